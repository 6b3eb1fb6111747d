// Accepted and refused source programs, rule by rule. In a refused source
// '@' marks the byte offset the diagnostic must name (none: offset 0).
#include "support.hpp"

namespace checker_test {
namespace {

// Feeds small source programs through compile_text and pins which are accepted and, for the
// others, the exact code, message and byte offset. The tables are grouped by declarations,
// statements, expressions and calls, and a loop passes their entries to expect_refused or
// expect_accepted. Several refused programs break two rules at once, so the diagnostic received
// shows which check runs first. A change in the order of checks therefore fails here even when the
// same programs are still refused. The members only point at text, which must outlive the Refused
// value.
struct Refused {
    const char* source;
    std::string_view code;
    const char* message;
};

// mark supplies the text to compile and the offset to expect. ASSERT_FALSE returns from this
// helper alone, so a program accepted by mistake is reported and the caller's loop carries on with
// the next entry; it also keeps error() from being asked of a successful result. Message, code and
// offset use EXPECT, so one run reports all that differ.
void expect_refused(const Refused& c) {
    const Marked m = mark(c.source);
    auto app = compile_text(m.text);
    ASSERT_FALSE(app) << "accepted:\n" << m.text;
    EXPECT_EQ(app.error().message, c.message) << m.text;
    EXPECT_EQ(app.error().code, c.code) << m.text;
    EXPECT_EQ(app.error().offset, m.offset) << m.text;
}

void expect_accepted(const char* source) {
    auto app = compile_text(source);
    // The error is read only when compilation failed; on success there is none to read.
    EXPECT_TRUE(app) << source << "\n" << (app ? "" : app.error().text());
}

constexpr std::string_view T = ast::codes::type;
// In the tables below this code belongs to storage calls made from a pure function; the other
// refusals carry T.
constexpr std::string_view E = ast::codes::effect;

// ------------------------------------------------------------ declarations

TEST(Declarations, Refused) {
    // None of these sources has a mark, so offset 0 is expected throughout. Where two rules are
    // broken the earlier check wins: f() -> Nope with return 1 reports the return type before the
    // body is judged. A function that returns a value must do so on the paths the checker sees
    // without evaluating conditions: an if counts when both branches return, and a while does not
    // count, even while (true) with a return inside. List<Task> inside Task is recursive just like
    // the pair A and B.
    const Refused cases[] = {
        {"module t; record Int { a: Int } fn f() -> Unit effects [pure] { }", T, "reserved type name"},
        {"module t; record Result { } fn f() -> Unit effects [pure] { }", T, "reserved type name"},
        {"module t; record R { a: Missing } fn f() -> Unit effects [pure] { }", T, "unknown record Missing"},
        {"module t; record Task { subtasks: List<Task> } fn f() -> Unit effects [pure] { }", T,
         "recursive record types are not supported"},
        {"module t; record A { b: B } record B { a: Result<A> } fn f() -> Unit effects [pure] { }", T,
         "recursive record types are not supported"},
        // Records are judged before any function.
        {"module t; fn a() -> Unit effects [pure] { return 1; } record Z { z: Nope }", T, "unknown record Nope"},
        {"module t; fn len() -> Unit effects [pure] { }", T, "builtin name cannot be redefined"},
        {"module t; fn store_read() -> Unit effects [storage] { }", T, "builtin name cannot be redefined"},
        {"module t; fn f(a: Int, a: Bool) -> Unit effects [pure] { }", T, "duplicate parameter"},
        {"module t; fn f(a: Nope, a: Int) -> Unit effects [pure] { }", T, "unknown record Nope"},
        // Each parameter's type is judged before its name.
        {"module t; fn f(a: Int, a: Nope) -> Unit effects [pure] { }", T, "unknown record Nope"},
        {"module t; fn f() -> Nope effects [pure] { return 1; }", T, "unknown record Nope"},
        {"module t; fn f() -> Int effects [pure] { }", T, "function f can finish without returning"},
        {"module t; fn f(c: Bool) -> Int effects [pure] { if (c) { return 1; } }", T,
         "function f can finish without returning"},
        {"module t; fn f() -> Int effects [pure] { while (true) { return 1; } }", T,
         "function f can finish without returning"},
        {"module t; fn f(c: Bool) -> Int effects [pure] { if (c) { return 1; } else { } }", T,
         "function f can finish without returning"},
        // Functions are judged in name order.
        {"module t; fn b() -> Int effects [pure] { } fn a() -> Int effects [pure] { }", T,
         "function a can finish without returning"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST(Declarations, Accepted) {
    // Shows the accepted side of the same rules. A nested if returns when both of its inner
    // branches do, and a Unit function needs no return. Record b names a before a is declared, so
    // declaration order does not matter for records either. Reserved type names are matched by
    // case: int is free although Int is reserved. Empty { } is a complete literal for a record
    // without fields.
    const char* cases[] = {
        "module t; fn f(c: Bool) -> Int effects [pure] { if (c) { return 1; } else { return 2; } }",
        "module t; fn f() -> Unit effects [pure] { }",
        "module t; fn f(c: Bool) -> Int effects [pure] { if (c) { if (!c) { return 1; } else { return 3; } } "
        "else { return 2; } }",
        "module t; record Empty { } fn f() -> Empty effects [pure] { return Empty { }; }",
        "module t; record b { x: a } record a { y: Int } fn f(v: b) -> Int effects [pure] { return v.x.y; }",
        "module t; record int { x: Int } fn f() -> Unit effects [pure] { }",
        // Calls resolve against the whole map: itself, and functions declared after it.
        "module t; fn a(n: Int) -> Int effects [pure] { if (n < 1) { return z(n); } else { return a(n - 1); } } "
        "fn z(n: Int) -> Int effects [pure] { return n; }",
    };
    for (const char* c : cases) expect_accepted(c);
}

// The deepest nesting is 32 levels below the top; one more is refused.
TEST(Declarations, TypeNestingLimit) {
    // Wraps from the inside out: nested(2) is List<List<Int > >. The count is of lists around Int,
    // so nested(32) is exactly 32 levels deep.
    auto nested = [](int levels) {
        std::string t = "Int";
        for (int i = 0; i < levels; ++i) t = "List<" + t + " >";
        return t;
    };
    // The std::string is a temporary that lives until the end of this full expression, so c_str()
    // stays valid during the call. Keeping a Refused built this way in a variable would leave its
    // source dangling; pass it directly, as the calls below do.
    expect_accepted(("module t; fn f(x: " + nested(32) + ") -> Unit effects [pure] { }").c_str());
    expect_refused({("module t; fn f(x: " + nested(33) + ") -> Unit effects [pure] { }").c_str(), T,
                    "type nesting limit 32"});
    // A let inside a body meets the same limit as a parameter. The empty list takes whatever list
    // type is declared, so the declared type alone causes the refusal.
    expect_refused({("module t; fn f() -> Unit effects [pure] { let x: " + nested(33) + " = []; }").c_str(), T,
                    "type nesting limit 32"});
    // The same 32 lists that pass as a parameter fail as a field, because the record itself is a
    // level: 32 + 1 = 33. f does not mention R, so the record is measured at its own declaration
    // and not at a use.
    expect_refused(
        {("module t; record R { x: " + nested(32) + " } fn f() -> Unit effects [pure] { }").c_str(), T,
         "type nesting limit 32"});
}

// ------------------------------------------------------------ statements

TEST(Statements, Refused) {
    // A statement after a return is refused, and so is one after an if whose two branches both
    // return. Binding errors point at the value: in let y: Int = @2 the offset is that of 2, not
    // of the name y. Shadowing is refused across blocks and for parameters, even with another
    // type, and parameters cannot be assigned. An expression used as a statement must have type
    // Unit, so a result cannot be dropped: g(); returning Int is refused, and so is list_push(xs,
    // 1); because it yields a list.
    const Refused cases[] = {
        {"module t; fn f() -> Int effects [pure] { return 1; let x: Int = 2; }", T, "unreachable statement"},
        {"module t; fn f(c: Bool) -> Int effects [pure] { if (c) { return 1; } else { return 2; } return 3; }", T,
         "unreachable statement"},
        {"module t; fn f(c: Bool) -> Unit effects [pure] { if (c) { return (); fail(\"x\"); } }", T,
         "unreachable statement"},
        {"module t; fn f(x: Int) -> Unit effects [pure] { if (true) { let x: Int = @1; } }", T,
         "duplicate or shadowed binding x"},
        {"module t; fn f() -> Unit effects [pure] { let y: Int = 1; while (true) { let y: Bool = @true; } }", T,
         "duplicate or shadowed binding y"},
        {"module t; fn f() -> Unit effects [pure] { let y: Int = 1; let y: Int = @2; }", T,
         "duplicate or shadowed binding y"},
        // The declared type is judged before the name.
        {"module t; fn f(p: Int) -> Unit effects [pure] { let p: Nope = 1; }", T, "unknown record Nope"},
        // The value is checked before the name is bound.
        {"module t; fn f() -> Unit effects [pure] { let x: Int = @x; }", T, "unknown binding x"},
        {"module t; fn f() -> Unit effects [pure] { let x: Int = @true; }", T, "expected Int, got Bool"},
        {"module t; fn f() -> Unit effects [pure] { y = @1; }", T, "unknown binding y"},
        {"module t; fn f(p: Int) -> Unit effects [pure] { p = @1; }", T, "assignment requires let mut"},
        {"module t; fn f() -> Unit effects [pure] { let x: Int = 1; x = @2; }", T, "assignment requires let mut"},
        {"module t; fn f() -> Unit effects [pure] { let mut x: Int = 1; x = @\"s\"; }", T,
         "expected Int, got String"},
        {"module t; fn f() -> Int effects [pure] { return @\"s\"; }", T, "expected Int, got String"},
        {"module t; fn f() -> Unit effects [pure] { return @1; }", T, "expected Unit, got Int"},
        {"module t; fn f() -> Unit effects [pure] { if (@1) { } }", T, "expected Bool, got Int"},
        {"module t; fn f() -> Unit effects [pure] { while (@1) { } }", T, "expected Bool, got Int"},
        {"module t; fn g() -> Int effects [pure] { return 1; } fn f() -> Unit effects [pure] { @g(); }", T,
         "expected Unit, got Int"},
        {"module t; fn f(xs: List<Int>) -> Unit effects [pure] { list_push(@xs, 1); }", T,
         "expected Unit, got List(Int)"},
        {"module t; fn f() -> Unit effects [pure] { @1 + 2; }", T, "expected Unit, got Int"},
        // Bindings end with their block.
        {"module t; fn f(c: Bool) -> Int effects [pure] { if (c) { let y: Int = 1; } return @y; }", T,
         "unknown binding y"},
        {"module t; fn f() -> Int effects [pure] { while (false) { let y: Int = 1; } return @y; }", T,
         "unknown binding y"},
        {"module t; fn f(c: Bool) -> Unit effects [pure] { if (c) { let y: Int = 1; } else { let mut z: Int = @y; } }",
         T, "unknown binding y"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST(Statements, Accepted) {
    // In the first program y is bound three times with three types, which works because the two
    // inner ones end with their branches before the outer one begins. while (true) { return 1; }
    // is not taken as a certain return, so return 2 after it is both reachable and needed. In [[],
    // [1]] the empty list gets List<Int> from the declared type. The word mut can also be a name:
    // in let mut mut, the first makes the binding assignable and the second names it.
    const char* cases[] = {
        "module t; fn f(c: Bool) -> Unit effects [pure] { if (c) { let y: Int = 1; } else { let y: Bool = true; } "
        "let y: String = \"s\"; }",
        "module t; fn f() -> Unit effects [pure] { let mut x: Int = 1; while (x < 3) { x = x + 1; } }",
        "module t; fn f() -> Unit effects [pure] { let xs: List<Int> = []; let ys: List<List<Int>> = [[], [1]]; }",
        "module t; fn f() -> Unit effects [pure] { return (); }",
        "module t; fn f() -> Unit effects [pure] { fail(\"stop\"); }",
        "module t; fn f() -> Int effects [pure] { while (true) { return 1; } return 2; }",
        "module t; fn f() -> Unit effects [pure] { let mut mut: Int = 1; mut = 2; }",
    };
    for (const char* c : cases) expect_accepted(c);
}

// ------------------------------------------------------------ expressions

TEST(Expressions, Refused) {
    // The marks show which operand is blamed. The right operand is checked against the type of the
    // left, so 1 + true fails at true; if the types agree but the operator does not take them, as
    // in 1 && 2, the offset is at the left operand. 1 < 2 < 3 groups to the left: 1 < 2 is Bool,
    // so 3 gets expected Bool, got Int. In len([[], [1]]) the first item has no context, and the
    // later [1] does not supply one. Records P and Q differ although their fields are equal.
    const Refused cases[] = {
        {"module t; fn f() -> Int effects [pure] { return @nope; }", T, "unknown binding nope"},
        {"module t; fn f() -> Int effects [pure] { let n: Int = len(@[]); return n; }", T,
         "empty list requires a List<T> context"},
        {"module t; fn f() -> Int effects [pure] { return len([1, @true]); }", T, "expected Int, got Bool"},
        {"module t; fn f() -> Int effects [pure] { return len([@[], [1]]); }", T, "empty list requires a List<T> context"},
        {"module t; fn f() -> Unit effects [pure] { let xs: List<Int> = [1, @true]; }", T, "expected Int, got Bool"},
        {"module t; fn f() -> Unit effects [pure] { let xs: List<Int> = @\"s\"; }", T, "expected List(Int), got String"},
        {"module t; fn f() -> Unit effects [pure] { let xs: Int = @[1]; }", T, "expected Int, got List(Int)"},
        {"module t; fn f() -> Int effects [pure] { return @Q { a: 1 }.a; }", T, "unknown record"},
        {"module t; record P { a: Int, b: Int } fn f() -> P effects [pure] { return @P { a: 1 }; }", T,
         "record requires exactly its declared fields"},
        {"module t; record P { a: Int } fn f() -> P effects [pure] { return @P { a: 1, c: 2 }; }", T,
         "record requires exactly its declared fields"},
        {"module t; record P { a: Int } fn f() -> P effects [pure] { return @P { b: 1 }; }", T,
         "record requires exactly its declared fields"},
        {"module t; record P { a: Int, b: Bool } fn f() -> P effects [pure] { return P { b: @2, a: 1 }; }", T,
         "expected Bool, got Int"},
        {"module t; record P { a: Int } record Q { a: Int } fn f() -> P effects [pure] { return @Q { a: 1 }; }", T,
         "expected Record(\"P\"), got Record(\"Q\")"},
        {"module t; fn f() -> Bool effects [pure] { return !@1; }", T, "expected Bool, got Int"},
        {"module t; fn f() -> Int effects [pure] { return -@true; }", T, "expected Int, got Bool"},
        {"module t; fn f() -> Int effects [pure] { return @-1 == 1; }", T, "expected Int, got Bool"},
        {"module t; fn f() -> Int effects [pure] { return 1 + @true; }", T, "expected Int, got Bool"},
        {"module t; fn f(xs: List<Int>) -> Bool effects [pure] { return @xs == xs; }", T,
         "operator does not accept these types"},
        {"module t; fn f() -> Bool effects [pure] { return @() == (); }", T, "operator does not accept these types"},
        {"module t; fn f(r: Result<Int>) -> Bool effects [pure] { return @r != r; }", T,
         "operator does not accept these types"},
        {"module t; record P { } fn f(p: P) -> Bool effects [pure] { return @p == p; }", T,
         "operator does not accept these types"},
        {"module t; fn f() -> String effects [pure] { return @\"a\" - \"b\"; }", T, "operator does not accept these types"},
        {"module t; fn f() -> Bool effects [pure] { return @true < false; }", T, "operator does not accept these types"},
        {"module t; fn f() -> Bool effects [pure] { return @1 && 2; }", T, "operator does not accept these types"},
        {"module t; fn f() -> Bool effects [pure] { return @true + true; }", T, "operator does not accept these types"},
        {"module t; fn f() -> Bool effects [pure] { return 1 < 2 < @3; }", T, "expected Bool, got Int"},
        {"module t; fn f() -> Bool effects [pure] { return 1 + 2 == @\"3\"; }", T, "expected Int, got String"},
        {"module t; fn f(x: Int) -> Int effects [pure] { return @x.a; }", T, "field access requires a record"},
        {"module t; record P { a: Int } fn f(p: P) -> Int effects [pure] { return @p.b; }", T, "unknown record field"},
        {"module t; record P { a: Int } fn f(p: P) -> Bool effects [pure] { return @p.a; }", T, "expected Bool, got Int"},
        {"module t; fn f(x: Int) -> Int effects [pure] { return @x[0]; }", T, "index requires a list"},
        {"module t; fn f(xs: List<Int>) -> Int effects [pure] { return xs[@true]; }", T, "expected Int, got Bool"},
        {"module t; fn f(xs: List<Bool>) -> Int effects [pure] { return @xs[0]; }", T, "expected Int, got Bool"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST(Expressions, Accepted) {
    // Equality takes Int, String and Bool operands, and + takes two strings as well as two Ints.
    // The digits 9223372036854775808 are one above the largest signed 64-bit value, so that
    // literal fits 64 bits only with its minus. len([[1], []]) passes because the first item gives
    // the empty one its type. P { b: true, a: [] } lists its fields in another order than the
    // declaration, from which a gets List<Int>. Index steps peel one list each: [[1, 2],
    // [3]][0][1] goes from List<List<Int>> to List<Int> to Int.
    const char* cases[] = {
        "module t; fn f() -> Bool effects [pure] { return 1 == 1 && \"a\" == \"b\" || true != false; }",
        "module t; fn f() -> String effects [pure] { return \"a\" + \"b\"; }",
        "module t; fn f() -> Int effects [pure] { return -9223372036854775808 % 7 / 2 * 3 - -1; }",
        "module t; fn f() -> Bool effects [pure] { return !(1 <= 2) && 3 >= 2 && 1 > 0; }",
        "module t; fn f() -> Int effects [pure] { return len([[1], []]) + len([true]); }",
        "module t; fn f() -> Int effects [pure] { return [[1, 2], [3]][0][1]; }",
        "module t; record P { a: List<Int>, b: Bool } fn f() -> Int effects [pure] { "
        "let p: P = P { b: true, a: [] }; return len(p.a); }",
        "module t; record P { q: Q } record Q { n: Int } fn f() -> Int effects [pure] { "
        "return P { q: Q { n: 4 } }.q.n; }",
    };
    for (const char* c : cases) expect_accepted(c);
}

// ------------------------------------------------------------ calls

TEST(Calls, Refused) {
    // A call is checked for its effect, then its argument count, then its arguments. s(nope)
    // reports the effect although the count is wrong and nope is unknown. The store_ prefix alone
    // triggers the effect check: store_anything() is an effect error in a pure function and an
    // unknown function in a storage one, while store() is unknown even in a pure one. The expected
    // type reaches the first list argument: list_push(1, 2) returned as List<Int> reports expected
    // List(Int), got Int, but inside len, without that context, it reports that a list is
    // required.
    const Refused cases[] = {
        // The effect is judged before the arguments are looked at.
        {"module t; fn s() -> Unit effects [storage] { } fn f() -> Unit effects [pure] { @s(nope); }", E,
         "storage call requires effects [storage]"},
        {"module t; fn g(a: Int, b: Int) -> Int effects [pure] { return a; } "
         "fn f() -> Int effects [pure] { return @g(1); }",
         T, "expected 2 arguments"},
        {"module t; fn g() -> Int effects [pure] { return 1; } fn f() -> Int effects [pure] { return @g(1); }", T,
         "expected 0 arguments"},
        {"module t; fn g(a: Int, b: Bool) -> Int effects [pure] { return a; } "
         "fn f() -> Int effects [pure] { return g(1, @2); }",
         T, "expected Bool, got Int"},
        {"module t; fn g() -> Int effects [pure] { return 1; } fn f() -> Bool effects [pure] { return @g(); }", T,
         "expected Bool, got Int"},
        {"module t; fn f() -> Int effects [pure] { return @store_read(\"k\", 0); }", E,
         "storage builtin requires effects [storage]"},
        {"module t; fn f() -> Unit effects [pure] { @store_write(\"k\", 1); }", E,
         "storage builtin requires effects [storage]"},
        {"module t; fn f() -> Unit effects [pure] { @store_anything(); }", E,
         "storage builtin requires effects [storage]"},
        {"module t; fn f() -> Unit effects [storage] { @store_anything(); }", T, "unknown function store_anything"},
        {"module t; fn f() -> Unit effects [pure] { @store(); }", T, "unknown function store"},
        {"module t; fn f() -> Unit effects [pure] { @nope(1, 2); }", T, "unknown function nope"},
        // Builtin argument counts come before the arguments.
        {"module t; fn f(xs: List<Int>) -> Int effects [pure] { return @len(xs, nope); }", T, "expected 1 arguments"},
        {"module t; fn f() -> Int effects [pure] { return @len(); }", T, "expected 1 arguments"},
        {"module t; fn f() -> Bool effects [pure] { return @string_contains(\"a\"); }", T, "expected 2 arguments"},
        {"module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { return @list_set(xs, 0); }", T,
         "expected 3 arguments"},
        {"module t; fn f() -> Unit effects [storage] { @store_write(\"k\"); }", T, "expected 2 arguments"},
        // ok, err
        {"module t; fn f() -> Result<Bool> effects [pure] { return ok(@1); }", T, "expected Bool, got Int"},
        {"module t; fn f() -> Int effects [pure] { return @ok(1); }", T, "expected Int, got Result(Int)"},
        {"module t; fn f() -> Unit effects [pure] { @err(\"x\"); }", T, "err requires a Result<T> context"},
        {"module t; fn f() -> Bool effects [pure] { return is_ok(@err(\"x\")); }", T, "err requires a Result<T> context"},
        {"module t; fn f() -> Result<Int> effects [pure] { return err(@1); }", T, "expected String, got Int"},
        // len and the text builtins
        {"module t; fn f() -> Int effects [pure] { return @len(\"abc\"); }", T, "len requires List<T>"},
        {"module t; fn f() -> Int effects [pure] { return len(@nope); }", T, "unknown binding nope"},
        {"module t; fn f(xs: List<Int>) -> Bool effects [pure] { return @len(xs); }", T, "expected Bool, got Int"},
        {"module t; fn f() -> Unit effects [pure] { fail(@1); }", T, "expected String, got Int"},
        {"module t; fn f() -> Int effects [pure] { return string_len(@1); }", T, "expected String, got Int"},
        {"module t; fn f() -> Int effects [pure] { return @string_trim(\"a\"); }", T, "expected Int, got String"},
        {"module t; fn f() -> String effects [pure] { return string_lower(@true); }", T, "expected String, got Bool"},
        {"module t; fn f() -> String effects [pure] { return int_to_string(@\"1\"); }", T, "expected Int, got String"},
        {"module t; fn f() -> Bool effects [pure] { return string_contains(\"a\", @1); }", T,
         "expected String, got Int"},
        // Result builtins
        {"module t; fn f() -> Bool effects [pure] { return @is_ok(1); }", T, "Result<T> required"},
        {"module t; fn f() -> String effects [pure] { return @error_message(\"e\"); }", T, "Result<T> required"},
        {"module t; fn f(xs: List<Int>) -> Int effects [pure] { return @result_value(xs); }", T, "Result<T> required"},
        {"module t; fn f() -> Int effects [pure] { return @unwrap_or(1, nope); }", T, "Result<T> required"},
        {"module t; fn f(r: Result<Int>) -> Int effects [pure] { return unwrap_or(r, @true); }", T,
         "expected Int, got Bool"},
        {"module t; fn f(r: Result<Int>) -> Bool effects [pure] { return @result_value(r); }", T,
         "expected Bool, got Int"},
        // List builtins: the first argument is checked against the call's expected type.
        {"module t; fn f() -> List<Int> effects [pure] { return list_push(@1, 2); }", T, "expected List(Int), got Int"},
        {"module t; fn f() -> Int effects [pure] { return len(@list_push(1, 2)); }", T,
         "list operation requires List<T>"},
        {"module t; fn f(x: Int) -> Int effects [pure] { return @list_remove(x, 0); }", T,
         "list operation requires List<T>"},
        {"module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { return list_push(xs, @true); }", T,
         "expected Int, got Bool"},
        {"module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { return list_remove(xs, @true); }", T,
         "expected Int, got Bool"},
        {"module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { return list_set(xs, @\"0\", 1); }", T,
         "expected Int, got String"},
        {"module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { return list_set(xs, 0, @true); }", T,
         "expected Int, got Bool"},
        {"module t; fn f(xs: List<Bool>) -> List<Int> effects [pure] { return list_push(@xs, 1); }", T,
         "expected List(Int), got List(Bool)"},
        // Storage builtins
        {"module t; fn f() -> Int effects [storage] { return store_read(@1, 0); }", T, "expected String, got Int"},
        {"module t; fn f() -> Int effects [storage] { return store_read(\"k\", @\"d\"); }", T,
         "expected Int, got String"},
        {"module t; fn f() -> Int effects [storage] { store_write(@1, 1); return 1; }", T, "expected String, got Int"},
        {"module t; fn f() -> Int effects [storage] { return @store_write(\"k\", 1); }", T, "expected Int, got Unit"},
        {"module t; fn f() -> Unit effects [storage] { store_write(\"k\", @[]); }", T,
         "empty list requires a List<T> context"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST(Calls, Accepted) {
    // ok(1) needs no context, since its argument gives Result(Int), whereas err and [] must get
    // their type from outside: return err("no") takes the declared result, and store_read("k", [])
    // takes List<Int> from the let. fail("x") does not count as a return, so the statement after
    // it is reachable, and the same holds for the return after if (true). The expected List<Int>
    // passes down through list_set, list_remove and list_push to xs. The value given to
    // store_write may be a list or a Result, as long as it has a type without help.
    const char* cases[] = {
        // A storage function may call anything; a pure one pure functions and builtins.
        "module t; fn p(n: Int) -> Int effects [pure] { return n; } "
        "fn s() -> Int effects [storage] { store_write(\"k\", [1]); let xs: List<Int> = store_read(\"k\", []); "
        "return p(len(xs)); } "
        "fn t() -> Unit effects [storage] { let n: Int = s(); }",
        "module t; fn f() -> Bool effects [pure] { return is_ok(ok(1)); }",
        "module t; fn f() -> Result<List<Int>> effects [pure] { if (true) { return ok([]); } return err(\"no\"); }",
        "module t; fn f(r: Result<String>) -> String effects [pure] { "
        "return unwrap_or(r, \"d\") + error_message(r) + result_value(r); }",
        "module t; fn f(xs: List<Int>) -> List<Int> effects [pure] { "
        "return list_set(list_remove(list_push(xs, 1), 0), 0, 2); }",
        "module t; fn f(xs: List<Int>) -> Int effects [pure] { return len(list_push(xs, 1)); }",
        "module t; fn f() -> Bool effects [pure] { fail(\"x\"); return string_contains(string_lower(string_trim(\" A \")), "
        "int_to_string(string_len(\"ab\"))); }",
        "module t; fn f() -> Unit effects [storage] { store_write(\"k\", ok(1)); }",
    };
    for (const char* c : cases) expect_accepted(c);
}

}  // namespace
}  // namespace checker_test
