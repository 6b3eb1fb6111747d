// Types, statements and expressions: tree shapes, spans, errors and limits.
#include <algorithm>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace parser_test;

// Parses `text` as one expression with a fresh parser over its own tokens,
// so offsets are those of `text`.
struct ExprParse {
    // Owns the source. The lexer and the parser both read this copy, and failure messages print
    // it.
    std::string text;
    // Starts as a placeholder error and is overwritten with what `expr` returns, so a test must
    // check `has_value()` before it dereferences this.
    std::expected<ast::Expr, ast::Diagnostic> result;
    // True when the expression used up every token. An expression can succeed and still leave
    // input behind, so a good tree alone does not show that the whole text was accepted.
    bool at_end = false;
};

// Calls the expression parser directly, with no surrounding module or function. The lexer check is
// an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
ExprParse parse_expr(std::string text) {
    // The argument is moved from here on, so the lines below must read `out.text` and not `text`.
    ExprParse out{std::move(text), std::unexpected(ast::Diagnostic{}), false};
    lx::LexOutput lexed = lx::lex(input(out.text));
    EXPECT_TRUE(lexed.diagnostics.empty()) << out.text;
    vp::Parser p(std::move(lexed.tokens), out.text);
    out.result = p.expr(0);
    // Has to be read after `expr`, since it reports where that call left the token position.
    out.at_end = p.at_end();
    return out;
}

// Takes the first entry of the function table, so the application must hold at least one function.
// The reference points into `app`, which must outlive it.
const ast::Function& only_function(const vp::ValidApplication& app) {
    return app.program.functions.begin()->second;
}

// `tree` is the output of `show`, which puts parentheses around binary and unary operations.
// Grouping chosen by precedence is therefore visible, while redundant parentheses in the source
// vanish: `((x))` prints as `x`.
struct ShapeCase {
    const char* expr;
    const char* tree;
};

// Several rows fix rules that are easy to break. Postfix binds tighter than unary minus, so `-a.b`
// negates the field. `-5` stays a negation of 5, but `-9223372036854775808` becomes one literal,
// because its magnitude alone does not fit in int64. Record fields print in name order, whatever
// the source order. `mut`, `as` and `storage` work as ordinary names.
TEST(ParserExpressions, TreeShapes) {
    const ShapeCase cases[] = {
        {"a + b * 2", "(a + (b * 2))"},
        {"a * b + 2", "((a * b) + 2)"},
        {"a - b - c", "((a - b) - c)"},
        {"a / b % c * d", "(((a / b) % c) * d)"},
        {"a < b < c", "((a < b) < c)"},
        {"a == b == c", "((a == b) == c)"},
        {"a != b == c", "((a != b) == c)"},
        {"a <= b >= c > d", "(((a <= b) >= c) > d)"},
        {"a || b && c", "(a || (b && c))"},
        {"a && b || c && d", "((a && b) || (c && d))"},
        {"a || b || c", "((a || b) || c)"},
        {"a == b < c", "(a == (b < c))"},
        {"a + b < c * d", "((a + b) < (c * d))"},
        {"a == b && c != d", "((a == b) && (c != d))"},
        {"(a + b) * c", "((a + b) * c)"},
        {"a - -b", "(a - (-b))"},
        {"-a.b", "(-a.b)"},
        {"-a * b", "((-a) * b)"},
        {"!a == b", "((!a) == b)"},
        {"!!a", "(!(!a))"},
        {"- - a", "(-(-a))"},
        {"-f(1)[0]", "(-f(1)[0])"},
        {"-5", "(-5)"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"- 9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"0", "0"},
        {"true", "true"},
        {"false", "false"},
        {"\"a\\u{41}\\n\"", "\"aA\n\""},
        {"()", "()"},
        {"(x)", "x"},
        {"((x))", "x"},
        {"[]", "[]"},
        {"[1,]", "[1]"},
        {"[1, [2], []]", "[1, [2], []]"},
        {"f()", "f()"},
        {"f(a,)", "f(a)"},
        {"f(g(1), [2], x.y)", "f(g(1), [2], x.y)"},
        {"x.f(1)", "x.f(1)"},
        {"(x).f(1)", "x.f(1)"},
        {"a.b.c", "a.b.c"},
        {"xs[0][i + 1]", "xs[0][(i + 1)]"},
        {"f(1)[0].x", "f(1)[0].x"},
        {"(a + b).len", "(a + b).len"},
        {"P { x: 1, }", "P{x: 1}"},
        {"P { b: 1, a: P {} }", "P{a: P{}, b: 1}"},
        {"P {}", "P{}"},
        {"m.P { x: 1 }", "m.P{x: 1}"},
        {"m.P { x: 1 }.x", "m.P{x: 1}.x"},
        {"mut + as + storage", "((mut + as) + storage)"},
    };
    for (const ShapeCase& c : cases) {
        ExprParse r = parse_expr(c.expr);
        // ASSERT ends the test at the first failing row, because the next line dereferences the
        // result. gtest evaluates the streamed `error()` only on failure, so it is not called on a
        // result that holds a value.
        ASSERT_TRUE(r.result.has_value()) << c.expr << ": " << r.result.error().text();
        EXPECT_EQ(show(*r.result), c.tree) << c.expr;
        // Catches a parse that stops early with a plausible tree for only the front of the text.
        EXPECT_TRUE(r.at_end) << c.expr;
    }
}

// One qualifier is accepted before a record literal, as `m.P { x: 1 }` shows in the table above;
// two are not. The parse still succeeds, and the brace is left for the caller to deal with.
TEST(ParserExpressions, ExpressionStopsBeforeUnqualifiedBrace) {
    // "m.p.Q {" is not a record literal: the expression ends at "{".
    ExprParse r = parse_expr("m.p.Q { }");
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(show(*r.result), "m.p.Q");
    EXPECT_FALSE(r.at_end);
}

// Expected position and depth of the root node only; children are checked in the next test.
struct SpanCase {
    const char* expr;
    // `start` and `end` are offsets into the text with `end` exclusive, so `a + b * 2` spans 0 to
    // 9. A leaf has depth 1 and a parent is one more than its deepest child: `b * 2` is 2 and the
    // sum is 3.
    std::size_t start, end, depth;
};

// Parentheses stay outside the span of what they enclose, so `(x)` gives 1 to 2, but a node built
// on top starts at the parenthesis: `(a + b) * c` starts at 0. The folded minimum integer is a
// single leaf of depth 1 whose span still covers the sign and any space after it.
TEST(ParserExpressions, SpansAndDepths) {
    const SpanCase cases[] = {
        {"a + b * 2", 0, 9, 3},
        {"-5", 0, 2, 2},
        {"-9223372036854775808", 0, 20, 1},
        {"- 9223372036854775808", 0, 21, 1},
        {"(x)", 1, 2, 1},
        {" ( x + y ) ", 3, 8, 2},
        {"()", 0, 2, 1},
        {"(a).b", 0, 5, 2},
        {"(a + b) * c", 0, 11, 3},
        {"[]", 0, 2, 1},
        {"[[1]]", 0, 5, 3},
        {"f()", 0, 3, 1},
        {"f(1, 2 )", 0, 8, 2},
        {"x.f(g(1))", 0, 9, 3},
        {"P {}", 0, 4, 1},
        {"P { x: 1 }", 0, 10, 2},
        {"m.P { x: -1 }", 0, 13, 3},
        {"xs[0]", 0, 5, 2},
        {"a.bc", 0, 4, 2},
        {"\"s\"", 0, 3, 1},
        {"!a == b", 0, 7, 3},
    };
    for (const SpanCase& c : cases) {
        ExprParse r = parse_expr(c.expr);
        ASSERT_TRUE(r.result.has_value()) << c.expr << ": " << r.result.error().text();
        EXPECT_EQ(r.result->start, c.start) << c.expr;
        EXPECT_EQ(r.result->end, c.end) << c.expr;
        EXPECT_EQ(r.result->depth, c.depth) << c.expr;
        // Parsing must leave the type slot empty on the root node.
        EXPECT_FALSE(r.result->ty.has_value()) << c.expr;
    }
}

TEST(ParserExpressions, ChildSpansOfABinaryTree) {
    ExprParse r = parse_expr("a + b * 2");
    ASSERT_TRUE(r.result.has_value());
    // `std::get` throws if the root is some other kind of node, which gtest reports as a failure.
    const auto& plus = std::get<ast::expr::Binary>(r.result->kind);
    EXPECT_EQ(plus.op, ast::BinaryOp::Add);
    EXPECT_EQ(plus.lhs->start, 0u);
    EXPECT_EQ(plus.lhs->end, 1u);
    EXPECT_EQ(plus.lhs->depth, 1u);
    // The right child is `b * 2`, at offsets 4 to 9, so its depth of 2 is what raises the root to
    // 3.
    EXPECT_EQ(plus.rhs->start, 4u);
    EXPECT_EQ(plus.rhs->end, 9u);
    EXPECT_EQ(plus.rhs->depth, 2u);
    // A postfix chain after a parenthesised base starts at its "(".
    ExprParse field = parse_expr("(a).b.c");
    ASSERT_TRUE(field.result.has_value());
    const auto& outer = std::get<ast::expr::Field>(field.result->kind);
    EXPECT_EQ(outer.base->start, 0u);
    EXPECT_EQ(outer.base->end, 5u);
    // Two levels down is the bare `a` at offset 1. Only the field nodes around it were widened to
    // include the opening parenthesis at 0.
    EXPECT_EQ(std::get<ast::expr::Field>(outer.base->kind).base->start, 1u);
}

// A missing `else` prints the same as an empty one, so the tree does not tell them apart. Type
// names are case sensitive: `Int` is built in, while `int` becomes a record name, and so does
// `List.x` because of its dot. Adjacent `>>` must close two type argument lists just as `> >`
// does.
TEST(ParserStatements, BlockShapes) {
    struct Case {
        const char* statements;
        const char* tree;
    };
    const Case cases[] = {
        {"", "{ }"},
        {"let x: Int = 1;", "{ let x: Int = 1; }"},
        {"let mut x: List<Result<m.T>> = [];", "{ let mut x: List(Result(Record(\"m.T\"))) = []; }"},
        {"let mut mut: Int = 1; mut = mut + 1;", "{ let mut mut: Int = 1; mut = (mut + 1); }"},
        {"let xs: List<Int> = [];", "{ let xs: List(Int) = []; }"},
        {"let v: List<List<Int> > = [];", "{ let v: List(List(Int)) = []; }"},
        {"let r: int = x;", "{ let r: Record(\"int\") = x; }"},
        {"let r: List.x = x;", "{ let r: Record(\"List.x\") = x; }"},
        {"x = 1;", "{ x = 1; }"},
        {"f(x);", "{ f(x); }"},
        {"x;", "{ x; }"},
        {"return x == 1;", "{ return (x == 1); }"},
        {"if (c) { return 1; }", "{ if c { return 1; } else { } }"},
        {"if (c) { } else { x = 2; }", "{ if c { } else { x = 2; } }"},
        {"while (i < n) { i = i + 1; } return i;", "{ while (i < n) { i = (i + 1); } return i; }"},
        {"if (a) { if (b) { } } else { while (c) { } }", "{ if a { if b { } else { } } else { while c { } } }"},
        {"// comment\nreturn 1; // trailing\n", "{ return 1; }"},
    };
    for (const Case& c : cases) {
        const std::string text = body(c.statements);
        auto app = vp::parse(input(text));
        ASSERT_TRUE(app.has_value()) << c.statements << ": " << app.error().text();
        // Compares the whole statement list at once, so an extra or dropped statement fails the
        // row as well.
        EXPECT_EQ(show(only_function(*app).body), c.tree) << c.statements;
    }
}

// One rejected input with the exact message and position expected for it.
struct ErrorCase {
    const char* text;  // backquote marks the expected offset
    const char* message;
};

// Checks the rows in [begin, end). With `wrap` the text is a list of statements to be placed in a
// function body, otherwise it is a complete source. A failed ASSERT returns from this helper only,
// so the remaining rows are skipped while the calling test goes on.
void expect_errors(const ErrorCase* begin, const ErrorCase* end, bool wrap) {
    for (const ErrorCase* c = begin; c != end; ++c) {
        const Marked m = marked(c->text);
        // A row without a marker must stop here: adding the prefix length to `npos` would wrap
        // around to a small offset that looks valid.
        ASSERT_NE(m.offset, std::string::npos) << c->text;
        const std::string text = wrap ? body(m.text) : m.text;
        // The marker is counted within the statement text, so wrapping shifts it by the prefix.
        // For "return `{ };" the marker is at 7 and the error is expected at 7 plus the prefix
        // length.
        const std::size_t offset = wrap ? m.offset + body_prefix.size() : m.offset;
        auto app = vp::parse(input(text));
        ASSERT_FALSE(app.has_value()) << c->text;
        EXPECT_EQ(app.error().code, ast::codes::syntax) << c->text;
        EXPECT_EQ(app.error().message, c->message) << c->text;
        EXPECT_EQ(app.error().offset, offset) << c->text;
    }
}

// The offsets show when each check fires. An assignment target is judged after `=` is consumed, so
// the error points at the value; a callee is judged after its `(`, and a duplicate field after its
// second value. In the row `(x) = 1; f() = 1;` the error lies in the second statement, so a
// parenthesised variable is an accepted target. The minimum integer needs its minus directly
// before it: parentheses or a subtraction do not count.
TEST(ParserStatements, RejectedStatements) {
    const ErrorCase cases[] = {
        {"return `9223372036854775808;", "signed int64 literal required"},
        {"return 0 - `9223372036854775808;", "signed int64 literal required"},
        {"return -(`9223372036854775808);", "signed int64 literal required"},
        {"return - -`9223372036854775809;", "signed int64 literal required"},
        {"return `99999999999999999999999999;", "signed int64 literal required"},
        {"return [`,];", "identifier required"},
        {"return f(1)(`2);", "named function call required"},
        {"return (a + b)(`);", "named function call required"},
        {"return [f](`1);", "named function call required"},
        {"return a.b.c(`1);", "import alias required"},
        {"return f(1).g(`);", "import alias required"},
        {"m.p.Q `{ };", "expected ;"},
        {"return P { x: 1, x: 2 `};", "duplicate record field"},
        {"return P { x: 1, x: 2`, };", "duplicate record field"},
        {"1 = `2;", "assignment target must be a mutable variable"},
        {"p.x = `1;", "assignment target must be a mutable variable"},
        {"xs[0] = `1;", "assignment target must be a mutable variable"},
        {"(x) = 1; f() = `1;", "assignment target must be a mutable variable"},
        {"if (c) { } else `if (d) { }", "expected {"},
        {"let mut`: Int = 1;", "identifier required"},
        {"let `1: Int = 1;", "identifier required"},
        {"let x: `= 1;", "identifier required"},
        {"return`;", "identifier required"},
        {"`match x;", "identifier required"},
        {"`for;", "identifier required"},
        {"`loop { }", "identifier required"},
        {"`break;", "identifier required"},
        {"`const x: Int = 1;", "identifier required"},
        {"return `_;", "identifier required"},
        {"return `--x;", "identifier required"},
        {"return `{ };", "identifier required"},
        {"let xs: List<Int`>= [];", "expected >"},
        {"let xs: List`[Int] = [];", "expected <"},
        {"let xs: List<List<Int>`;", "expected >"},
        {"let x: Int `1;", "expected ="},
        {"let x `Int = 1;", "expected :"},
        {"let x: Int = 1 `let", "expected ;"},
        {"if `c { }", "expected ("},
        {"if (c `x) { }", "expected )"},
        {"while (c) `return 1;", "expected {"},
        {"while `c", "expected ("},
        {"return f(1 `2);", "expected ,"},
        {"return [1 `2];", "expected ,"},
        {"return xs[0 `;", "expected ]"},
        {"return P { x `1 };", "expected :"},
        {"return P { x: 1 `y: 2 };", "expected ,"},
        {"return P { `1: 2 };", "identifier required"},
        {"return a.`1;", "identifier required"},
        {"return (1 `;", "expected )"},
        {"x `y;", "expected ;"},
        {"return 1 `:;", "expected ;"},
        {"x `:: y;", "expected ;"},
        {"return a `=> b;", "expected ;"},
        {"let r: a.b`.c = x;", "expected ="},
        {"let r: a.`1 = x;", "identifier required"},
    };
    expect_errors(std::begin(cases), std::end(cases), true);
}

// Each marker is at the very end, so the error must point at the end of the source. In the last
// row that lies beyond a comment and a newline, not right after the last real token.
TEST(ParserStatements, InputCutOffAtTheEnd) {
    const ErrorCase cases[] = {
        {"module m; fn f() -> Int effects [pure] { return 1`", "expected ;"},
        {"module m; fn f() -> Int effects [pure] { return `", "identifier required"},
        {"module m; fn f() -> Int effects [pure] { return 1;`", "identifier required"},
        {"module m; fn f() -> Int effects [pure] { if (c) { x = f(1`", "expected ,"},
        {"module m; fn f() -> Int effects [pure] { let x: List<`", "identifier required"},
        {"module m; fn f() -> Int effects [pure] { return \"s\" // note\n`", "expected ;"},
    };
    expect_errors(std::begin(cases), std::end(cases), false);
}

// Returns `piece` written `n` times, or an empty string for zero. Reserving the full size up front
// avoids regrowing the string for the inputs of 256 KiB.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Takes a complete source and an absolute offset, so callers add the prefix length themselves. The
// ASSERT matters because `error()` may only be read when parsing failed.
void expect_error_at(const std::string& text, std::string_view message, std::size_t offset) {
    auto app = vp::parse(input(text));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().code, ast::codes::syntax);
    EXPECT_EQ(app.error().message, message);
    EXPECT_EQ(app.error().offset, offset);
}

// Tree depth is a limit of its own, separate from parser nesting: long operator or postfix chains
// reach it without any nested brackets.
TEST(ParserLimits, TreeDepth) {
    // 63 additions: depth 64 and accepted; the 64th fails at the token after it.
    {
        // The literal has depth 1 and each `+1` puts one node on top, so 63 additions give 1 + 63
        // = 64.
        const std::string ok = body("return 1" + repeat("+1", 63) + ";");
        auto app = vp::parse(input(ok));
        ASSERT_TRUE(app.has_value()) << app.error().text();
        const auto& ret = std::get<ast::stmt::Return>(only_function(*app).body[0].kind);
        EXPECT_EQ(ret.value.depth, 64u);
        const std::string bad = "return 1" + repeat("+1", 64);
        expect_error_at(body(bad + ";"), "expression tree depth limit 64", body_prefix.size() + bad.size());
    }
    // Postfix chains do not nest the parser but do deepen the tree.
    {
        ASSERT_TRUE(vp::parse(input(body("return a" + repeat(".b", 63) + ";"))).has_value());
        const std::string bad = "return a" + repeat(".b", 64);
        // The extra space moves the next token one further, which proves that the error points at
        // that token and not at the end of the expression.
        expect_error_at(body(bad + " ;"), "expression tree depth limit 64", body_prefix.size() + bad.size() + 1);
        ASSERT_TRUE(vp::parse(input(body("return a" + repeat("[0]", 63) + ";"))).has_value());
        const std::string idx = "return a" + repeat("[0]", 64);
        expect_error_at(body(idx + ";"), "expression tree depth limit 64", body_prefix.size() + idx.size());
    }
    // Depth counts the deepest child: a call over a 63-deep argument is 64.
    {
        // 62 additions make the argument 63 deep, and the call brings it to 64. With one more
        // addition the argument itself is a legal 64, and it is the call that fails, so the error
        // lies after the closing parenthesis.
        const std::string arg = "1" + repeat("+1", 62);
        ASSERT_TRUE(vp::parse(input(body("return f(0, " + arg + ");"))).has_value());
        const std::string bad = "return f(0, " + arg + "+1)";
        expect_error_at(body(bad + ";"), "expression tree depth limit 64", body_prefix.size() + bad.size());
    }
}

// One counter serves all three constructs, so each section starts it at a different level and
// checks both the last accepted depth and the first refused one.
TEST(ParserLimits, NestingCounterSharedByBlocksTypesAndExpressions) {
    // Body at 1, 63 nested blocks reach 64: only "}" may follow there.
    const std::string open = repeat("if (c) {", 63);
    const std::string close = repeat("}", 63);
    ASSERT_TRUE(vp::parse(input(body(open + close))).has_value());
    // At level 64 these rows all need one more level, for a type, an expression or a condition,
    // and the marker shows where level 65 would begin.
    const ErrorCase inner[] = {
        {"return `1;", "nesting limit 64"},
        {"let x: `Int = 1;", "nesting limit 64"},
        {"`x = 1;", "nesting limit 64"},
        {"if (`c) { }", "nesting limit 64"},
        {"while (`c) { }", "nesting limit 64"},
    };
    for (const ErrorCase& c : inner) {
        const Marked m = marked(c.text);
        expect_error_at(body(open + m.text + close), c.message, body_prefix.size() + open.size() + m.offset);
    }
    // Parameter types start at 1: List nested 63 times holds, 64 times fails
    // at the innermost type.
    const std::string head = "module m;\nfn f(a: ";
    const std::string tail = ") -> Int effects [pure] { return 1; }";
    ASSERT_TRUE(vp::parse(input(head + repeat("List<", 63) + "Int" + repeat(">", 63) + tail)).has_value());
    // `Int` inside 64 lists would be level 65. Each `List<` is five characters, so it starts 64 *
    // 5 after the head.
    expect_error_at(head + repeat("List<", 64) + "Int" + repeat(">", 64) + tail, "nesting limit 64",
                    head.size() + 64 * 5);
    // A return expression starts at 2: 62 parentheses hold, 63 fail.
    ASSERT_TRUE(vp::parse(input(body("return " + repeat("(", 62) + "x" + repeat(")", 62) + ";"))).has_value());
    // With 63 parentheses `x` would be level 2 + 63 = 65. It lies after the 7 characters of
    // `return ` and the 63 parentheses.
    expect_error_at(body("return " + repeat("(", 63) + "x" + repeat(")", 63) + ";"), "nesting limit 64",
                    body_prefix.size() + 7 + 63);
    // A type in a let of a block nested in the body starts at 3.
    ASSERT_TRUE(
        vp::parse(input(body("if (c) { let x: " + repeat("List<", 61) + "Int" + repeat(">", 61) + " = 1; }")))
            .has_value());
    const std::string let = "if (c) { let x: ";
    // The body is 1, the block 2 and the outermost type 3, so 61 lists put `Int` at 64 and 62
    // lists put it at 65.
    expect_error_at(body(let + repeat("List<", 62) + "Int" + repeat(">", 62) + " = 1; }"), "nesting limit 64",
                    body_prefix.size() + let.size() + 62 * 5);
}

// Each of these fills a whole 256 KiB source; the parser must stop at its
// limit without exhausting the stack.
TEST(ParserLimits, HugeInputsStopAtTheLimit) {
    struct Case {
        const char* piece;
        const char* message;
        // The first piece after `return` is at level 2, so the piece with index k is at level k +
        // 2 and index 63 is the first beyond 64. The two tree depth rows get their offset computed
        // separately below.
        std::size_t failing_piece;  // index of the piece the error points at
    };
    const Case cases[] = {
        {"(", "nesting limit 64", 63},
        {"[", "nesting limit 64", 63},
        {"!", "nesting limit 64", 63},
        {"- ", "nesting limit 64", 63},
        {"f(", "nesting limit 64", 63},
        {"P{a:", "nesting limit 64", 63},
        {"-", "identifier required", 0},  // "--" is one prohibited token
        {"a.", "expression tree depth limit 64", 64},
        {"1+", "expression tree depth limit 64", 64},
        {"x[", "nesting limit 64", 63},
    };
    const std::string prefix = std::string(body_prefix) + "return ";
    for (const Case& c : cases) {
        const std::string_view piece = c.piece;
        // Integer division may leave a few characters over, which the padding loop fills with
        // spaces to reach exactly 262144.
        std::string text = prefix + repeat(piece, (262144 - prefix.size()) / piece.size());
        // Postfix chains need a name after each ".": end the run cleanly.
        if (piece == "a.") text.back() = 'a';
        // Drops the last `+`, so that the run does not end in an operator without an operand.
        if (piece == "1+") text.back() = ' ';
        while (text.size() < 262144) text += ' ';
        ASSERT_EQ(text.size(), 262144u);
        std::size_t offset = prefix.size() + c.failing_piece * piece.size();
        // Name k starts at 2k and its dot is at 2k + 1. Name 0 is the base with depth 1, so name
        // 64 makes depth 65, and the error is reported at the token after it, at 129.
        if (piece == "a.") offset = prefix.size() + 64 * 2 + 1;       // the "." after the 64th field name
        if (piece == "1+") offset = prefix.size() + 64 * 2 + 1;       // the "+" after the 65th operand
        expect_error_at(text, c.message, offset);
    }
    // Types nest the same counter.
    const std::string head = "module m;\nfn f(a: ";
    std::string types = head + repeat("List<", (262144 - head.size()) / 5);
    while (types.size() < 262144) types += ' ';
    // List number 64, counting from zero, would be the 65th level, so the error is at its own
    // name.
    expect_error_at(types, "nesting limit 64", head.size() + 64 * 5);
    // So do blocks reached through statements.
    std::string blocks = std::string(body_prefix) + repeat("if(c){", (262144 - body_prefix.size()) / 6);
    while (blocks.size() < 262144) blocks += ' ';
    // The body and 63 blocks use up all 64 levels. The next `if` fails at its condition, three
    // characters in, before its block is reached.
    expect_error_at(blocks, "nesting limit 64", body_prefix.size() + 63 * 6 + 3);
}

// The value is far outside int64, so a converting call that throws on overflow would break this
// test. The error must point at the first digit: 7 characters into the statement, or 8 with the
// minus.
TEST(ParserLiterals, HugeIntegerLiteralsAreRefusedWithoutThrowing) {
    const std::string digits(200000, '7');
    expect_error_at(body("return " + digits + ";"), "signed int64 literal required", body_prefix.size() + 7);
    expect_error_at(body("return -" + digits + ";"), "signed int64 literal required", body_prefix.size() + 8);
    // Values near the edge.
    auto app = vp::parse(input(body("return [9223372036854775807, -9223372036854775807, -9223372036854775808];")));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // Only the minimum value is folded into a literal. Its neighbour, one higher, fits without the
    // sign and stays a negation, hence the parentheses.
    EXPECT_EQ(show(std::get<ast::stmt::Return>(only_function(*app).body[0].kind).value),
              "[9223372036854775807, (-9223372036854775807), -9223372036854775808]");
}

// Walks one parser through three tokens at offsets 0, 2 and 4. The order of calls matters, since
// each step depends on where the last one left the position.
TEST(ParserTokens, EatExpectAndNameFollowTheCurrentToken) {
    const std::string text = "a ( mut";
    lx::LexOutput lexed = lx::lex(input(text));
    vp::Parser p(std::move(lexed.tokens), text);
    EXPECT_EQ(p.raw(), "a");
    // A failed `eat` leaves the token in place, so `name` can still read `a`.
    EXPECT_FALSE(p.eat("("));
    auto a = p.name();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, "a");
    // A failed `name` consumes nothing either: the `expect` that follows still finds the
    // parenthesis at offset 2.
    auto bad = p.name();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "identifier required");
    EXPECT_EQ(bad.error().offset, 2u);
    EXPECT_TRUE(p.expect("(").has_value());
    // The current token is now `mut` at offset 4. It survives this failure and is taken by the
    // `eat` below.
    auto wrong = p.expect(";");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, "expected ;");
    EXPECT_EQ(wrong.error().offset, 4u);
    EXPECT_TRUE(p.eat("mut"));
    EXPECT_TRUE(p.at_end());
    EXPECT_FALSE(p.eat(""));  // the end-of-input token is never consumed
    auto end = p.expect(")");
    ASSERT_FALSE(end.has_value());
    // With no token left, the error points one past the last character, at 7.
    EXPECT_EQ(end.error().offset, text.size());
}

// The parser matches keywords and punctuation by token kind: each spelling
// it asks for must lex as exactly that kind, and a string literal of the
// same text must not.
TEST(ParserTokens, SpellingsTheParserMatchesByKind) {
    using K = lx::TokenKind;
    const std::pair<const char*, K> cases[] = {
        {".", K::Dot},          {"<", K::Less},        {">", K::Greater},      {"{", K::LeftBrace},
        {"}", K::RightBrace},   {":", K::Colon},       {"=", K::Equal},        {";", K::Semicolon},
        {"(", K::LeftParen},    {")", K::RightParen},  {",", K::Comma},        {"[", K::LeftBracket},
        {"]", K::RightBracket}, {"-", K::Minus},       {"!", K::Bang},         {"let", K::Let},
        {"return", K::Return},  {"if", K::If},         {"else", K::Else},      {"while", K::While},
        {"true", K::True},      {"false", K::False},   {"||", K::PipePipe},    {"&&", K::AmpAmp},
        {"==", K::EqualEqual},  {"!=", K::BangEqual},  {"<=", K::LessEqual},   {">=", K::GreaterEqual},
        {"+", K::Plus},         {"*", K::Star},        {"/", K::Slash},        {"%", K::Percent},
    };
    for (const auto& [text, kind] : cases) {
        lx::LexOutput lexed = lx::lex(input(text));
        // The spelling must be a single token followed by the end token. If `<=` were split in
        // two, there would be three.
        ASSERT_EQ(lexed.tokens.size(), 2u) << text;
        EXPECT_EQ(lexed.tokens[0].kind, kind) << text;
        const std::string quoted = std::string("\"") + text + "\"";
        // The quotes must change the kind, or a string holding `return` would be taken for the
        // keyword.
        EXPECT_EQ(lx::lex(input(quoted)).tokens[0].kind, K::StringLiteral) << text;
    }
    // Keywords inside a string are not keywords.
    auto app = vp::parse(input(body("\"return\"; let x: Int = 1;")));
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // The string forms an expression statement of its own, and the real `let` after it is still
    // recognised.
    EXPECT_EQ(show(only_function(*app).body), "{ \"return\"; let x: Int = 1; }");
}

}  // namespace
