// Checking functions while the source is parsed must leave exactly what the
// checker's own walk in name order gives: the same first diagnostic and the
// same annotations (types, slots, call targets and positions, field indices).
#include <string>
#include <type_traits>
#include <variant>

#include "support.hpp"
#include "vorlan_hir/hir.hpp"
#include "vorlan_parser/parser.hpp"

namespace checker_test {
namespace {

namespace expr = ast::expr;
namespace stmt = ast::stmt;
namespace hir = vorlan_hir::application02;
namespace parser = vorlan_parser::application02;

// Compares two ways of checking a program by turning each result into text. One path parses first
// and then analyzes; the other hands an early checker to the parser and passes the same checker on
// to the analysis. The renderers walk statements and expressions and print the annotations the
// checker filled in, and a refusal at either stage becomes its message, so one string comparison
// covers success and failure alike. The sources place functions and records in orders that make
// early checking hard, and a flag proves that it took place at least once.
void render(const ast::Expr& e, std::string& out);

void render(const ast::Block& block, std::string& out) {
    for (const auto& s : block) {
        // Each statement kind is matched at compile time. The final branch takes the kinds that
        // just hold a value, so a new kind without one fails to compile instead of being skipped.
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, stmt::Let> || std::is_same_v<K, stmt::Assign>) {
                    // The slot is written before the value, so a variable placed in a different
                    // slot changes the text even when the types agree.
                    out += "slot" + std::to_string(k.slot) + "=";
                    render(k.value, out);
                } else if constexpr (std::is_same_v<K, stmt::If>) {
                    render(k.cond, out);
                    out += "{";
                    render(k.then, out);
                    // Both braces are written even for an empty block, so a statement cannot move
                    // between the two branches unnoticed.
                    out += "}{";
                    render(k.otherwise, out);
                    out += "}";
                } else if constexpr (std::is_same_v<K, stmt::While>) {
                    render(k.cond, out);
                    out += "{";
                    render(k.body, out);
                    out += "}";
                } else {
                    render(k.value, out);
                }
                out += ";";
            },
            s.kind);
    }
}

void render(const ast::Expr& e, std::string& out) {
    out += "(";
    // A missing type is printed as a word, so an expression that one path left without an
    // annotation shows up as a difference instead of a crash.
    out += e.ty ? e.ty->text() : "untyped";
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, expr::Name>) {
                out += " slot" + std::to_string(k.slot);
            } else if constexpr (std::is_same_v<K, expr::List>) {
                for (const auto& item : k.items) render(item, out);
            } else if constexpr (std::is_same_v<K, expr::Record>) {
                // Field names are left out, as are operators elsewhere: both paths parse the same
                // source, so only what the checker adds can differ.
                for (const auto& [name, value] : k.fields) render(value, out);
            } else if constexpr (std::is_same_v<K, expr::Unary>) {
                render(*k.operand, out);
            } else if constexpr (std::is_same_v<K, expr::Binary>) {
                render(*k.lhs, out);
                render(*k.rhs, out);
            } else if constexpr (std::is_same_v<K, expr::Call>) {
                // All three call annotations are printed whatever the target is, so a leftover
                // value in a field the target does not use also counts as a difference.
                out += " target" + std::to_string(static_cast<int>(k.target)) + " fn" + std::to_string(k.function) +
                       " builtin" + std::to_string(static_cast<int>(k.builtin));
                for (const auto& arg : k.args) render(arg, out);
            } else if constexpr (std::is_same_v<K, expr::Field>) {
                // The field's position depends on the record's declaration, which may come later
                // in the source than this use.
                out += " field" + std::to_string(k.index);
                render(*k.base, out);
            } else if constexpr (std::is_same_v<K, expr::Index>) {
                render(*k.base, out);
                render(*k.index, out);
            }
        },
        e.kind);
    // Kinds without a branch above, such as literals, print just their type; the parentheses keep
    // the nesting unambiguous.
    out += ")";
}

// The first diagnostic, or every function's annotations.
template <typename Checked>
std::string outcome(const Checked& checked) {
    // Works for any result that converts to bool and has an error with text, so the analysis and
    // the full compile can share it.
    if (!checked) return "refused: " + checked.error().text();
    std::string out;
    for (const auto& [name, function] : checked->functions) {
        out += name + " frame" + std::to_string(function.frame_size) + ": ";
        render(function.body, out);
        out += "\n";
    }
    return out;
}

std::string walked_after_parse(const std::string& source) {
    auto parsed = parser::parse(vorlan_syntax::lexer::SourceInput{"t.vorlan", source});
    // Parse errors carry the same prefix as checker errors, so a path that reports the wrong one
    // of the two fails the comparison.
    if (!parsed) return "refused: " + parsed.error().text();
    return outcome(hir::analyze(std::move(*parsed)));
}

std::string checked_while_parsing(const std::string& source, bool& any_early) {
    // The checker has to live through both calls below: it gathers results during parsing, and the
    // analysis uses them afterwards.
    hir::EarlyChecker early;
    auto parsed = parser::parse(vorlan_syntax::lexer::SourceInput{"t.vorlan", source}, &early);
    if (!parsed) return "refused: " + parsed.error().text();
    // This has to run before the program is moved into the analysis. The flag is only ever raised,
    // so it adds up over all cases.
    for (const auto& [name, function] : parsed->program.functions) any_early = any_early || early.passed(function);
    // Passing the checker on is what sets this path apart; without it the analysis would do the
    // full walk as in the other function.
    return outcome(hir::analyze(std::move(*parsed), &early));
}

// Order refers to Owner, which is kept in its own string so that a case can place it after
// everything that reaches it.
constexpr const char* records = R"(
record Item { name: String, cents: Int, tags: List<String> }
record Order { items: List<Item>, owner: Owner }
)";
constexpr const char* owner = "record Owner { id: Int, name: String }\n";

// Functions are sorted by name in the checked program; these sit in source
// order unlike that order, call forwards and backwards, use records declared
// after them, and recurse.
constexpr const char* zeta = R"(
fn zeta(o: Order) -> Int effects [pure] {
    let n: Int = alpha(o.items, 0);
    return n + mid(o.owner);
}
)";
// Calls itself and two builtins, and needs the fields of Item, so it depends on both function and
// record lookups.
constexpr const char* alpha = R"(
fn alpha(items: List<Item>, i: Int) -> Int effects [pure] {
    if (i >= len(items)) {
        return 0;
    }
    let it: Item = items[i];
    return it.cents + string_len(it.name) + alpha(items, i + 1);
}
)";
// Calls a function declared after it. Source order is zeta, alpha, mid, zeta_count, while name
// order is alpha, mid, zeta, zeta_count, so positions taken from the source would be wrong.
constexpr const char* mid = R"(
fn mid(w: Owner) -> Int effects [pure] {
    let copy: Owner = Owner { id: w.id, name: w.name };
    return copy.id + zeta_count(3);
}
fn zeta_count(k: Int) -> Int effects [pure] {
    return k * 2;
}
)";

struct Case {
    const char* what;
    std::string source;
};

TEST(EarlyChecking, SameResultAsTheWalkInNameOrder) {
    const std::string head = "module t;\n";
    // Several cases hold more than one candidate error. With z declared before y and both faulty,
    // the error in y has to win because it comes first by name, even though z is parsed first. A
    // syntax error further down replaces any type error found before it. Other cases call a name,
    // or use a record, whose declaration is not yet known when the body is parsed, so an early
    // answer must not be final there.
    const Case cases[] = {
        {"records first, calls forwards and backwards", head + records + owner + zeta + alpha + mid},
        {"records after the functions", head + zeta + alpha + mid + records + owner},
        {"a record reached through another declared late", head + records + zeta + alpha + mid + owner},
        {"a call of a function never declared", head + records + owner + alpha +
                                                    "fn beta(x: Int) -> Int effects [pure] { return gamma(x); }\n"},
        {"a function named like a builtin, declared after its callers",
         head + "fn a(xs: List<Int>) -> Int effects [pure] { return len(xs); }\n"
                "fn len(x: Int) -> Int effects [pure] { return x; }\n"},
        {"a builtin name before a later type error",
         head + "fn b(x: Int) -> Int effects [pure] { return x; }\n"
                "fn ok(x: Int) -> Int effects [pure] { return x; }\n"
                "fn a(x: Int) -> Bool effects [pure] { return x; }\n"},
        {"type errors in two functions: the first by name wins",
         head + "fn z(x: Int) -> Bool effects [pure] { return x; }\n"
                "fn y(x: Int) -> String effects [pure] { return x + 1; }\n"},
        {"a later parse error beats an earlier type error",
         head + "fn a(x: Int) -> Bool effects [pure] { return x; }\nfn b( -> Int effects [pure] { return 1; }\n"},
        {"a recursive record", head + "record R { next: List<R> }\n"
                                      "fn a(r: R) -> Int effects [pure] { return 1; }\n"},
        {"storage effects through a later function",
         head + "fn a(k: String) -> Int effects [pure] { return b(k); }\n"
                "fn b(k: String) -> Int effects [storage] { return store_read(k, 0); }\n"},
        {"an unknown field of a late record",
         head + "fn a(o: Owner) -> Int effects [pure] { return o.age; }\n" + owner},
    };
    // Shared by all cases, since some of them can rightly leave no function that passes early.
    bool any_early = false;
    for (const Case& c : cases) {
        // The expected text comes from the plain walk and is not written out, so a change to the
        // checker's messages or annotations needs no edit here.
        EXPECT_EQ(checked_while_parsing(c.source, any_early), walked_after_parse(c.source)) << c.what;
    }
    // The cases must exercise the early path, not only fall back to the walk.
    EXPECT_TRUE(any_early);
}

TEST(EarlyChecking, CompileResolvesCallsToSortedPositions) {
    const std::string source = std::string("module t;\n") + records + owner + zeta + alpha + mid;
    // Goes through the whole compile instead of the two explicit steps, so it shows which result
    // callers get.
    auto app = compile_text(source);
    ASSERT_TRUE(app) << app.error().text();
    // Call positions are part of the rendered text, so the calls from zeta to alpha and mid have
    // to carry the same numbers as after the plain walk.
    EXPECT_EQ(outcome(app), walked_after_parse(source));
}

}  // namespace
}  // namespace checker_test
