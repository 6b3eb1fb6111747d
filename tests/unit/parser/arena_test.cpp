// Lifetime of the nodes a parse carves from its arena: they must stay valid
// for as long as any function of that parse lives, whatever is moved, copied
// or assigned (ASan reports the first read or destruction of a freed node).
#include <array>
#include <string>
#include <utility>

#include "support.hpp"

namespace {

using namespace parser_test;

constexpr std::string_view two_functions =
    "module m;\n"
    "fn a(x: Int) -> Int effects [pure] { if (x > 0) { return -x * (x + 1); } return [x, 2][0]; }\n"
    "fn b() -> Int effects [pure] { return a(1) + a(2); }\n";
constexpr std::string_view a_body = "{ if (x > 0) { return ((-x) * (x + 1)); } else { } return [x, 2][0]; }";

ast::Function take(std::string_view source, const std::string& name) {
    auto app = vp::parse(input(source));
    EXPECT_TRUE(app.has_value()) << app.error().text();
    if (!app) return {};
    return std::move(app->program.functions.at(name));
}

TEST(TreeArena, FunctionKeepsItsNodesAfterTheApplicationIsGone) {
    ast::Function a = take(two_functions, "a");
    ASSERT_NE(a.arena, nullptr);
    EXPECT_EQ(a.arena.use_count(), 1);
    EXPECT_EQ(show(a.body), a_body);

    // A copy made outside the parse is independent of the arena.
    ast::Function copy = a;
    a = ast::Function{};
    EXPECT_EQ(show(copy.body), a_body);
}

TEST(TreeArena, AssignmentReleasesTheOldArenaAfterTheOldBody) {
    ast::Function f = take(two_functions, "a");
    ast::Function g = take(two_functions, "b");
    // f holds the only reference to its arena; both forms of assignment
    // must destroy f's old nodes before that arena goes.
    f = g;
    EXPECT_EQ(show(f.body), show(g.body));
    f = take(two_functions, "a");
    EXPECT_EQ(show(f.body), a_body);
    f = std::move(g);
    EXPECT_EQ(show(f.body), "{ return (a(1) + a(2)); }");
}

TEST(TreeArena, LinkedFunctionsOfAProjectShareOneArena) {
    const std::array<lx::SourceInput, 2> sources = {
        input("module app; use lib as l; fn main() -> Int effects [pure] { return l.twice(3); }", "app.vorlan"),
        input("module lib; fn twice(x: Int) -> Int effects [pure] { return x * 2; }", "lib.vorlan")};
    ast::Function twice;
    {
        auto app = vp::parse_project(sources, "app");
        ASSERT_TRUE(app.has_value()) << app.error().text();
        const ast::Function& main = app->program.functions.at("main");
        EXPECT_EQ(main.arena, app->program.functions.at("lib::twice").arena);
        twice = std::move(app->program.functions.at("lib::twice"));
    }
    EXPECT_EQ(show(twice.body), "{ return (x * 2); }");
}

TEST(TreeArena, FailedParsesFreeTheirPartialTrees) {
    // Errors deep inside nested expressions and blocks unwind through arena
    // nodes; each must be destroyed once (ASan and LeakSanitizer check).
    for (std::string_view bad : {"return (1 + [2, f(3, -4)]", "if (a) { while (b) { let x: Int = g(1, 2 + ; } }",
                                 "return R { a: 1, a: 2 };"}) {
        EXPECT_FALSE(vp::parse(input(body(bad))).has_value()) << bad;
    }
}

TEST(TreeArena, NodesGoToTheArenaOnlyInScope) {
    ast::TreeArena arena;
    ast::Box<ast::Expr> heap;
    EXPECT_EQ(arena.reserved(), 0u);
    std::optional<ast::Box<ast::Expr>> kept;
    {
        const ast::TreeArenaScope scope(&arena);
        ast::Box<ast::Expr> node(ast::Expr{ast::expr::Name{std::string(40, 'n')}, std::nullopt, 1, 0, 0});
        EXPECT_GT(arena.reserved(), 0u);
        {
            const ast::TreeArenaScope outside(nullptr);
            kept.emplace(node);  // a heap copy, so it may outlive the arena
        }
        heap = std::move(node);
    }
    const std::size_t reserved = arena.reserved();
    ast::Box<ast::Expr> later;
    EXPECT_EQ(arena.reserved(), reserved);
    EXPECT_EQ(show(**kept), std::string(40, 'n'));
    EXPECT_EQ(show(*heap), std::string(40, 'n'));
}

TEST(TreeArena, LargeAndAlignedRequests) {
    ast::TreeArena arena;
    for (std::size_t size : {1u, 8u, 3u, 1u << 20, 24u, 5u << 20, 16u}) {
        for (std::size_t align : {1u, 8u, 16u}) {
            auto* p = static_cast<unsigned char*>(arena.allocate(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << size << " " << align;
            p[0] = 1;
            p[size - 1] = 2;  // the whole request is writable
        }
    }
    EXPECT_GE(arena.reserved(), std::size_t{(1u << 20) + (5u << 20)});
}

}  // namespace
