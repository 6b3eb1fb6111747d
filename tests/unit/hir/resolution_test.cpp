// What the checker records for the interpreter, the digest, and projects.
#include <functional>
#include <vector>

#include "support.hpp"

namespace checker_test {
namespace {

namespace expr = ast::expr;
namespace stmt = ast::stmt;

// Compiles source text and inspects what the checked tree then carries: frame slots, call targets,
// field indexes and types, as well as the source digest and the linking of several modules. The
// block overload of each_expr walks the statements and hands their expressions to this one, which
// visits a parent before its children. The expected type and call lists rest on that order. An
// expression kind with children needs its own branch here, since a kind without one is treated as
// a leaf.
void each_expr(const ast::Expr& e, const std::function<void(const ast::Expr&)>& visit) {
    visit(e);
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, expr::List>) {
                for (const auto& item : k.items) each_expr(item, visit);
            } else if constexpr (std::is_same_v<K, expr::Record>) {
                for (const auto& [name, value] : k.fields) each_expr(value, visit);
            } else if constexpr (std::is_same_v<K, expr::Unary>) {
                each_expr(*k.operand, visit);
            } else if constexpr (std::is_same_v<K, expr::Binary>) {
                each_expr(*k.lhs, visit);
                each_expr(*k.rhs, visit);
            } else if constexpr (std::is_same_v<K, expr::Call>) {
                for (const auto& arg : k.args) each_expr(arg, visit);
            } else if constexpr (std::is_same_v<K, expr::Field>) {
                each_expr(*k.base, visit);
            } else if constexpr (std::is_same_v<K, expr::Index>) {
                each_expr(*k.base, visit);
                each_expr(*k.index, visit);
            }
        },
        e.kind);
}

// The last branch takes whatever is neither If nor While and relies on it having a value, so a new
// statement kind without that member fails to compile here rather than being skipped.
void each_expr(const ast::Block& block, const std::function<void(const ast::Expr&)>& visit) {
    for (const auto& s : block) {
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, stmt::If>) {
                    each_expr(k.cond, visit);
                    each_expr(k.then, visit);
                    each_expr(k.otherwise, visit);
                } else if constexpr (std::is_same_v<K, stmt::While>) {
                    each_expr(k.cond, visit);
                    each_expr(k.body, visit);
                } else {
                    each_expr(k.value, visit);
                }
            },
            s.kind);
    }
}

// z is declared before a, and field b before field a, so an index taken from declaration order
// would differ from the sorted order that the tests expect. The final p.b.x reads a field of a
// Bool, which makes the text invalid as it stands.
constexpr const char* resolved_source = R"(module t;
record P { b: Bool, a: Int }
fn z(n: Int) -> Int effects [pure] { return n; }
fn a(x: Int, y: Bool) -> Int effects [pure] {
  let mut s: Int = x;
  if (y) { let t: Int = 1; s = s + t; } else { let u: Int = 2; s = u; }
  while (s < 10) { let w: Int = z(s); s = w; }
  let p: P = P { a: s, b: y };
  return p.a + len([1]) + p.b.x;
}
)";

TEST(Resolution, SlotsTargetsFieldsAndTypes) {
    // p.b.x is not a field of Bool: take it out to get a valid program first.
    std::string text = resolved_source;
    // The removed text is 8 characters long, which leaves p.a + len([1]) as the returned value.
    text.replace(text.find(" + p.b.x"), 8, "");
    auto app = compile_text(text);
    ASSERT_TRUE(app) << app.error().text();
    const ast::Function& a = app->functions.at("a");
    // Two parameters and five lets give 7 slots. t and u live in opposite branches, yet they get 3
    // and 4: a slot is not reused once its block ends.
    EXPECT_EQ(a.frame_size, 7u);
    EXPECT_EQ(app->functions.at("z").frame_size, 1u);

    std::vector<std::pair<std::string, std::uint32_t>> lets;
    std::vector<std::pair<std::string, std::uint32_t>> assigns;
    // The lambda calls itself, which a plain auto variable could not do in its own initializer,
    // hence std::function.
    std::function<void(const ast::Block&)> walk = [&](const ast::Block& block) {
        for (const auto& s : block) {
            if (auto* let = std::get_if<stmt::Let>(&s.kind)) lets.emplace_back(let->name, let->slot);
            if (auto* as = std::get_if<stmt::Assign>(&s.kind)) assigns.emplace_back(as->name, as->slot);
            if (auto* i = std::get_if<stmt::If>(&s.kind)) {
                walk(i->then);
                walk(i->otherwise);
            }
            if (auto* w = std::get_if<stmt::While>(&s.kind)) walk(w->body);
        }
    };
    walk(a.body);
    using Slots = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(lets, (Slots{{"s", 2}, {"t", 3}, {"u", 4}, {"w", 5}, {"p", 6}}));
    // The three assignments sit in the two branches and the loop, and they refer back to the slot
    // of the outer s.
    EXPECT_EQ(assigns, (Slots{{"s", 2}, {"s", 2}, {"s", 2}}));

    std::map<std::string, std::vector<std::uint32_t>> name_slots;
    std::vector<std::string> calls;
    std::vector<std::uint32_t> fields;
    std::size_t untyped = 0;
    each_expr(a.body, [&](const ast::Expr& e) {
        if (!e.ty) ++untyped;
        if (auto* n = std::get_if<expr::Name>(&e.kind)) name_slots[n->name].push_back(n->slot);
        if (auto* c = std::get_if<expr::Call>(&e.kind)) {
            if (c->target == expr::Call::Target::Function) {
                calls.push_back(c->name + "#" + std::to_string(c->function));
            } else if (c->target == expr::Call::Target::Builtin) {
                calls.push_back(std::string(ast::builtin_name(c->builtin)));
            } else {
                calls.push_back("unresolved");
            }
        }
        if (auto* f = std::get_if<expr::Field>(&e.kind)) fields.push_back(f->index);
    });
    EXPECT_EQ(untyped, 0u);
    EXPECT_EQ(name_slots["x"], std::vector<std::uint32_t>{0});
    // y is read twice, as the if condition and as the value of field b. Parameters take the first
    // slots, x 0 and y 1.
    EXPECT_EQ(name_slots["y"], (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(name_slots["t"], std::vector<std::uint32_t>{3});
    EXPECT_EQ(name_slots["p"], std::vector<std::uint32_t>{6});
    for (auto slot : name_slots["s"]) EXPECT_EQ(slot, 2u);
    // Functions sorted: a is 0, z is 1.
    EXPECT_EQ(calls, (std::vector<std::string>{"z#1", "len"}));
    EXPECT_EQ(fields, std::vector<std::uint32_t>{0});  // a sorts before b

    // Spot-check recorded types: the record literal and the list literal.
    std::vector<std::string> types;
    each_expr(a.body, [&](const ast::Expr& e) {
        if (std::holds_alternative<expr::Record>(e.kind) || std::holds_alternative<expr::List>(e.kind)) {
            types.push_back(e.ty->text());
        }
    });
    EXPECT_EQ(types, (std::vector<std::string>{"Record(\"P\")", "List(Int)"}));
}

TEST(Resolution, FieldOfNonRecordReported) {
    auto app = compile_text(resolved_source);
    ASSERT_FALSE(app);
    const std::string text = resolved_source;
    EXPECT_EQ(app.error().message, "field access requires a record");
    // The offset is where the whole field expression starts, at p, and not at the .x that fails.
    EXPECT_EQ(app.error().offset, text.find("p.b.x"));
}

// Visiting parents first gives the four types: the outer list, the empty list, [1], and the 1
// inside it. The empty list has no item to take a type from, so its List(Int) has to come from the
// return type.
TEST(Resolution, ExpectationReachesNestedItems) {
    // An empty inner list takes its type from the declared outer type.
    auto app = compile_text("module t; fn f() -> List<List<Int>> effects [pure] { return [[], [1]]; }");
    ASSERT_TRUE(app) << app.error().text();
    std::vector<std::string> types;
    each_expr(app->functions.at("f").body, [&](const ast::Expr& e) { types.push_back(e.ty->text()); });
    EXPECT_EQ(types, (std::vector<std::string>{"List(List(Int))", "List(Int)", "List(Int)", "Int"}));
}

// The literal digest fixes what is hashed for a single source; a change to that input or its
// encoding fails here even if repeated compiles still agree with one another.
TEST(Digest, PinnedSource) {
    auto app = compile_text("module t;\nfn main() -> Int effects [pure] { return 1; }\n");
    ASSERT_TRUE(app) << app.error().text();
    EXPECT_EQ(app->source_sha256, "341932b3995694eea1c80da77d8648792f688b6332c80c71fd5e947a9e0bcf3b");
    EXPECT_EQ(app->module, "t");
}

TEST(Digest, FollowsEveryByte) {
    const std::string base = "module t;\nfn main() -> Int effects [pure] { return 1; }\n";
    const std::string variants[] = {
        base,
        base.substr(0, base.size() - 1),             // no final line break
        base + "// note\n",                          // a comment
        "module t;\nfn main() -> Int effects [pure] {  return 1; }\n",  // a blank
    };
    std::vector<std::string> digests;
    for (const auto& v : variants) {
        auto app = compile_text(v);
        ASSERT_TRUE(app) << app.error().text();
        // The program keeps its source byte for byte, comment and final line break included.
        EXPECT_EQ(app->source, v);
        digests.push_back(app->source_sha256);
    }
    for (std::size_t i = 0; i < digests.size(); ++i) {
        for (std::size_t j = i + 1; j < digests.size(); ++j) EXPECT_NE(digests[i], digests[j]) << i << " " << j;
    }
    // Compiling twice gives the same result.
    EXPECT_EQ(compile_text(base)->source_sha256, digests[0]);
}

using vorlan_syntax::lexer::SourceInput;

TEST(Project, NamesAreLinkedAndResolved) {
    const SourceInput sources[] = {
        {"src/m.vorlan", "module app.m;\nrecord Task { id: Int }\nfn f(t: Task) -> Int effects [pure] { return t.id; }\n"},
        {"src/main.vorlan",
         "module app.main;\nuse app.m as m;\nfn main() -> Int effects [pure] { return m.f(m.Task { id: 3 }); }\n"},
    };
    // The root module's main keeps its plain name, while f from app.m is stored under app.m::f.
    auto app = vorlan_compiler::application02::compile_project(sources, "app.main");
    ASSERT_TRUE(app) << app.error().text();
    ASSERT_EQ(app->functions.size(), 2u);
    // "app.m::f" sorts before "main".
    const auto& main = app->functions.at("main");
    const auto& ret = std::get<stmt::Return>(main.body.at(0).kind);
    const auto& call = std::get<expr::Call>(ret.value.kind);
    EXPECT_EQ(call.target, expr::Call::Target::Function);
    EXPECT_EQ(call.function, 0u);
    EXPECT_EQ(call.args.at(0).ty->text(), "Record(\"app.m::Task\")");

    // The same text as a single source hashes differently.
    auto single = compile_text(sources[0].text);
    ASSERT_TRUE(single) << single.error().text();
    // The span holds just the first file, which is enough because app.m uses no other module. It
    // is the same text as above, so the differing digest shows that a project is not hashed as its
    // bare text.
    auto project = vorlan_compiler::application02::compile_project(std::span(sources, 1), "app.m");
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_NE(single->source_sha256, project->source_sha256);
}

// Linking gives the functions of app.m names such as app.m::g, as the last message shows, so len
// would no longer clash if just the linked name were compared. The first two cases need the local
// name to be judged, and none of them needs main to use anything from app.m.
TEST(Project, LocalNamesOfOtherModulesAreJudged) {
    struct Case {
        const char* module_text;
        const char* message;
    };
    const Case cases[] = {
        {"module app.m;\nfn len(x: Int) -> Int effects [pure] { return x; }\n", "builtin name cannot be redefined"},
        {"module app.m;\nrecord String { }\nfn g() -> Unit effects [pure] { }\n", "reserved type name"},
        {"module app.m;\nfn g() -> Int effects [pure] { }\n", "function app.m::g can finish without returning"},
    };
    for (const auto& c : cases) {
        const SourceInput sources[] = {
            {"main.vorlan", "module app.main;\nuse app.m as m;\nfn main() -> Unit effects [pure] { }\n"},
            {"m.vorlan", c.module_text},
        };
        auto app = vorlan_compiler::application02::compile_project(sources, "app.main");
        ASSERT_FALSE(app) << c.module_text;
        EXPECT_EQ(app.error(), ast::diagnostic(ast::codes::type, 0, c.message));
    }
}

// A missing semicolon stops in the syntax stage and a module without functions in the module
// stage; compile_text returns either diagnostic with the code of its own stage.
TEST(Pipeline, EarlierStageErrorsPassThrough) {
    auto syntax = compile_text("module t; fn f() -> Int effects [pure] { return 1 }");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().code, ast::codes::syntax);
    auto module = compile_text("module t; record R { }");
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error(), ast::diagnostic(ast::codes::module, 0, "at least one function required"));
}

}  // namespace
}  // namespace checker_test
