// Whole runs: exact step and work figures, budgets, nesting and call depth,
// runtime errors and the checks of `execute`.
#include "support.hpp"

namespace runtime_test {
namespace {

// One program with its exact cost. The label what appears in failure messages, since the source
// alone would be hard to recognise. Both counters are exact expectations and not upper bounds.
struct Counted {
    const char* what;
    std::string source;
    std::string args;
    std::string outcome;
    std::uint64_t steps;
    std::uint64_t work;
};

// Prices small programs so that a change in counting shows up by construct. A call, a statement
// and an expression node take one step each, so returning a literal takes 3. Reading an Int costs
// 1 unit, a list 1 plus its elements, and a text 1 plus its bytes. In the counting loop with n =
// 10, work is 1 for decoding, 22 for eleven conditions, 10 for the increments and 1 for the
// return, 34 in total.
std::vector<Counted> counted_programs() {
    const std::string pair = "record In { b: Int }\nrecord Out { a: In }\nrecord P { x: Int, y: Int }\n";
    const std::string add = "fn add(a: Int, b: Int) -> Int effects [pure] { return a + b; }\n";
    // Paired rows show what a direct variable access saves. Indexing xs by i leaves the list
    // uncopied and costs 5 for decoding and 1 for i, while i + 0 forces a copy of xs for 4 more.
    // Likewise len(xs) adds nothing to the 4 of decoding. In the rows that stop early, the
    // division by zero would end the run if the right side were evaluated.
    return {
        {"literal", program("", "Int", "return 1;"), "[]", "ok:\"1\"", 3, 0},
        // 9 + 8 per pass: call, let (2), while, each condition 3, each pass
        // 1 + the assignment 4, the last condition, the return (2).
        {"counting loop", program("n: Int", "Int", "let mut i: Int = 0; while (i < n) { i = i + 1; } return i;"),
         "[\"10\"]", "ok:\"10\"", 89, 34},
        {"loop never entered", program("", "Int", "let mut i: Int = 5; while (i < 0) { i = i + 1; } return i;"),
         "[]", "ok:\"5\"", 9, 2},
        {"loop with a branch",
         program("n: Int", "Int",
                 "let mut i: Int = 0; let mut odd: Int = 0;"
                 "while (i < n) { if (i % 2 == 1) { odd = odd + 1; } i = i + 1; } return odd;"),
         "[5]", "ok:\"2\"", 89, 26},
        {"field path borrowed", program("r: Out", "Int", "return r.a.b;", pair), "[{\"a\":{\"b\":\"7\"}}]",
         "ok:\"7\"", 3, 4},
        {"index by a variable", program("xs: List<Int>, i: Int", "Int", "return xs[i];"), "[[1,2,3],1]", "ok:\"2\"",
         4, 6},
        {"index the slow way", program("xs: List<Int>, i: Int", "Int", "return xs[i + 0];"), "[[1,2,3],1]",
         "ok:\"2\"", 7, 10},
        {"len of a variable", program("xs: List<Int>", "Int", "return len(xs);"), "[[1,2,3]]", "ok:\"3\"", 4, 4},
        {"len the slow way", program("xs: List<Int>", "Int", "return len(list_push(xs, 9));"), "[[1,2,3]]",
         "ok:\"4\"", 6, 12},
        {"string literal and copy", program("", "Int", "let s: String = \"abc\"; return string_len(s);"), "[]",
         "ok:\"3\"", 6, 7},
        {"record literal", program("", "Int", "let p: P = P { y: 2, x: 1 }; return p.x;", pair), "[]", "ok:\"1\"", 7,
         3},
        {"list literal", program("", "Int", "let xs: List<Int> = [1, 2, 3]; return len(xs);"), "[]", "ok:\"3\"", 9,
         3},
        {"and stops early", program("", "Bool", "return false && 1 / 0 == 1;"), "[]", "ok:false", 4, 0},
        {"or stops early", program("", "Bool", "return true || 1 / 0 == 1;"), "[]", "ok:true", 4, 0},
        {"and both sides", program("n: Int", "Bool", "return n > 0 && n < 10;"), "[5]", "ok:true", 9, 3},
        {"and left side only", program("n: Int", "Bool", "return n > 0 && n < 10;"), "[-1]", "ok:false", 6, 2},
        {"user call", program("", "Int", "return add(1, 2);", add), "[]", "ok:\"3\"", 10, 2},
        {"unit without return", program("", "Unit", "let x: Int = 1;"), "[]", "ok:null", 3, 0},
        {"if then", program("n: Int", "Int", "if (n > 0) { return 1; } else { return 2; }"), "[5]", "ok:\"1\"", 7,
         2},
        {"string equality", program("", "Bool", "return \"ab\" == \"ab\";"), "[]", "ok:true", 5, 4},
        {"negation", program("n: Int", "Int", "return -n;"), "[5]", "ok:\"-5\"", 4, 2},
        {"not", program("n: Int", "Bool", "return !(n > 3);"), "[5]", "ok:false", 6, 2},
    };
}

// Checks the figures twice: as reported by both ways of running, and as budgets, where the exact
// number must suffice and one less must fail.
TEST(Steps, ExactFiguresOnBothPaths) {
    for (const auto& c : counted_programs()) {
        const auto app = compiled(c.source);
        const Json args = Json::parse(c.args);
        for (const bool fast : {true, false}) {
            const Measured m = measure(app, args, fast);
            EXPECT_EQ(m.outcome, c.outcome) << c.what << (fast ? "" : " (checked walk)");
            EXPECT_EQ(m.steps, c.steps) << c.what << (fast ? "" : " (checked walk)");
            EXPECT_EQ(m.work, c.work) << c.what << (fast ? "" : " (checked walk)");
        }
        const auto exact = run(app, args, std::nullopt, {c.steps, 64, 16000000});
        EXPECT_EQ(outcome(exact), c.outcome) << c.what;
        // A failed run holds no result to read. The expectation above has already reported it, so
        // the loop can go on with the next program.
        if (exact) {
            EXPECT_EQ(exact->steps, c.steps) << c.what;
        }
        // One less than a figure of 1 would be 0, which is rejected as an invalid limit and would
        // give a different message.
        if (c.steps > 1) {
            EXPECT_EQ(outcome(run(app, args, std::nullopt, {c.steps - 1, 64, 16000000})),
                      "STEP_LIMIT: execution budget exhausted")
                << c.what;
        }
        // Several programs cost no work or a single unit, so they have no smaller valid budget to
        // try.
        if (c.work > 1) {
            EXPECT_EQ(outcome(run(app, args, std::nullopt, {100000, 64, c.work})), c.outcome) << c.what;
            EXPECT_EQ(outcome(run(app, args, std::nullopt, {100000, 64, c.work - 1})),
                      "WORK_LIMIT: value work budget exhausted")
                << c.what;
        }
    }
}

// Every step limit around the end of a loop: the register code must hand
// over to the checked walk without losing or adding a step.
TEST(Steps, LoopAtEveryLimitNearItsEnd) {
    const auto app = compiled(program(
        "n: Int", "Int",
        "let mut i: Int = 0; let mut odd: Int = 0;"
        "while (i < n) { if (i % 2 == 1) { odd = odd + 1; } i = i + 1; } return odd;"));
    const Json args = Json::parse("[5]");
    // A pass takes 14 steps when i is even and 18 when it is odd, after 6 steps of setup. The
    // fourth pass therefore covers steps 53 to 70, the last pass ends at 84, the final condition
    // at 87 and the return at 89. Limits from 60 to 88 stop the run in all of these places.
    for (std::uint64_t limit = 60; limit < 89; ++limit) {
        EXPECT_EQ(outcome(run(app, args, std::nullopt, {limit, 64, 16000000})),
                  "STEP_LIMIT: execution budget exhausted")
            << limit;
    }
    // The whole run costs 26 units, so these budgets end it in different passes and in the final
    // read of odd.
    for (std::uint64_t work = 2; work < 26; ++work) {
        EXPECT_EQ(outcome(run(app, args, std::nullopt, {100000, 64, work})), "WORK_LIMIT: value work budget exhausted")
            << work;
    }
    // Both budgets can be used up exactly in the same run.
    EXPECT_EQ(run(app, args, std::nullopt, {89, 64, 26})->steps, 89u);
}

// Makes k + 1 calls for an argument k. A level that recurses takes 10 steps: the call, the if, 3
// for the condition, the return, the call expression and 3 for k - 1. The last level takes 7. Each
// level reads k twice, except the last, which reads it once.
const char* down_source =
    "module t;\n"
    "fn down(k: Int) -> Int effects [pure] {\n"
    "    if (k == 0) { return 0; }\n"
    "    return down(k - 1);\n"
    "}\n";

// The entry body runs at nesting 1 and every further call adds two levels
// (the call expression and the call), so the 48th call's condition is where
// nesting 96 is reached.
TEST(Nesting, RecursionStopsAtTheCombinedLimit) {
    // An argument of 46 makes 47 calls and still fits, while 47 makes the 48th call and fails. The
    // 2 added to the work is one unit for decoding k and one for the last condition. Both ways of
    // running must stop at the same argument, whatever their real use of the native stack.
    const auto app = compiled(down_source);
    for (const bool fast : {true, false}) {
        const Measured ok = measure(app, Json::parse("[46]"), fast, standard, std::nullopt, "down");
        EXPECT_EQ(ok.outcome, "ok:\"0\"");
        EXPECT_EQ(ok.steps, 10u * 46 + 7);
        EXPECT_EQ(ok.work, 2u * 46 + 2);
        EXPECT_EQ(measure(app, Json::parse("[47]"), fast, standard, std::nullopt, "down").outcome,
                  "FRAME_LIMIT: combined expression/block/call depth exhausted");
    }
}

// With a limit of 5, an argument of 4 uses all five calls and 5 needs a sixth. A limit of 1 still
// lets the entry function run, as long as it calls nothing. The depth stays far below the nesting
// limit here, so the call budget is what stops the run.
TEST(CallDepth, LimitCountsTheEntryCall) {
    const auto app = compiled(down_source);
    EXPECT_EQ(outcome(run(app, Json::parse("[4]"), std::nullopt, {100000, 5, 16000000}, "down")), "ok:\"0\"");
    EXPECT_EQ(outcome(run(app, Json::parse("[5]"), std::nullopt, {100000, 5, 16000000}, "down")),
              "CALL_DEPTH: call budget exhausted");
    EXPECT_EQ(outcome(run(app, Json::parse("[0]"), std::nullopt, {100000, 1, 16000000}, "down")), "ok:\"0\"");
}

// Calls placed inside other expressions: sum has one as the right side of an addition, and squares
// has one inside a loop. The function even passes a negated Bool along, so its result depends on
// the number of levels: seven flips turn false into true and the final negation gives false.
const char* sum_source =
    "module t;\n"
    "fn sum(k: Int) -> Int effects [pure] {\n"
    "    if (k == 0) { return 0; }\n"
    "    return k + sum(k - 1);\n"
    "}\n"
    "fn even(n: Int, flip: Bool) -> Bool effects [pure] {\n"
    "    if (n == 0) { return !flip; }\n"
    "    return even(n - 1, !flip);\n"
    "}\n"
    "fn sq(x: Int) -> Int effects [pure] { return x * x; }\n"
    "fn squares(n: Int) -> Int effects [pure] {\n"
    "    let mut i: Int = 0; let mut total: Int = 0;\n"
    "    while (i < n) { total = total + sq(i); i = i + 1; }\n"
    "    return total;\n"
    "}\n";

// `return k + sum(k - 1)`: 12 steps and 3 units a level, 7 steps and 1 unit
// at the bottom, and 3 more levels of nesting per call (the sum, the call
// and the call itself), so the 32nd level cannot enter its argument.
TEST(Calls, InsideScalarExpressions) {
    // The sum 1 to 31 is 496. Its work is 3 * 31 for the levels, 1 for the last condition and 1
    // for decoding the argument, 95 in all.
    const auto app = compiled(sum_source);
    for (const bool fast : {true, false}) {
        const Measured ok = measure(app, Json::parse("[31]"), fast, standard, std::nullopt, "sum");
        EXPECT_EQ(ok.outcome, "ok:\"496\"");
        EXPECT_EQ(ok.steps, 12u * 31 + 7);
        EXPECT_EQ(ok.work, 3u * 31 + 2);
        EXPECT_EQ(measure(app, Json::parse("[32]"), fast, standard, std::nullopt, "sum").outcome,
                  "FRAME_LIMIT: combined expression/block/call depth exhausted");
        EXPECT_EQ(measure(app, Json::parse("[7, false]"), fast, standard, std::nullopt, "even").outcome, "ok:false");
        EXPECT_EQ(measure(app, Json::parse("[8, false]"), fast, standard, std::nullopt, "even").outcome, "ok:true");
    }
    // Adding the numbers 1 to 4 takes five calls including the one with 0, so it just fits the
    // call limit of 5.
    EXPECT_EQ(outcome(run(app, Json::parse("[4]"), std::nullopt, {100000, 5, 16000000}, "sum")), "ok:\"10\"");
    EXPECT_EQ(outcome(run(app, Json::parse("[5]"), std::nullopt, {100000, 5, 16000000}, "sum")),
              "CALL_DEPTH: call budget exhausted");
    // Here the two ways are compared with each other and only the outcome is fixed: the squares of
    // 0 to 19 add up to 2470.
    const Measured fast = measure(app, Json::parse("[20]"), true, standard, std::nullopt, "squares");
    const Measured walk = measure(app, Json::parse("[20]"), false, standard, std::nullopt, "squares");
    EXPECT_EQ(fast.outcome, "ok:\"2470\"");
    EXPECT_EQ(fast.outcome, walk.outcome);
    EXPECT_EQ(fast.steps, walk.steps);
    EXPECT_EQ(fast.work, walk.work);
}

// Budgets running out before, inside and after a call in a scalar tree.
TEST(Calls, EveryLimitAroundCalls) {
    // For an argument of 5 the run takes 67 steps and 17 units. The sweeps start at 1 because 0 is
    // not a valid limit, and they end one below the full figure, so every run in them has to fail
    // with the message of the budget that was cut.
    const auto app = compiled(sum_source);
    const Json five = Json::parse("[5]");
    const Measured full = measure(app, five, true, standard, std::nullopt, "sum");
    ASSERT_EQ(full.steps, 12u * 5 + 7);
    for (std::uint64_t steps = 1; steps < full.steps; ++steps) {
        EXPECT_EQ(outcome(run(app, five, std::nullopt, {steps, 64, 16000000}, "sum")),
                  "STEP_LIMIT: execution budget exhausted")
            << steps;
    }
    for (std::uint64_t work = 1; work < full.work; ++work) {
        EXPECT_EQ(outcome(run(app, five, std::nullopt, {100000, 64, work}, "sum")),
                  "WORK_LIMIT: value work budget exhausted")
            << work;
    }
    // Both budgets set to the exact need at once, to show that neither is charged anything beyond
    // the measured figures.
    EXPECT_EQ(outcome(run(app, five, std::nullopt, {full.steps, 64, full.work}, "sum")), "ok:\"15\"");
    // The same sweep over a loop that calls a function in each pass. The bounds come from the
    // checked walk, so a run that charged less than the walk would succeed too early and fail
    // here.
    const Json squares = Json::parse("[6]");
    const Measured walk = measure(app, squares, false, standard, std::nullopt, "squares");
    for (std::uint64_t steps = 1; steps < walk.steps; ++steps) {
        EXPECT_EQ(outcome(run(app, squares, std::nullopt, {steps, 64, 16000000}, "squares")),
                  "STEP_LIMIT: execution budget exhausted")
            << steps;
    }
    for (std::uint64_t work = 1; work < walk.work; ++work) {
        EXPECT_EQ(outcome(run(app, squares, std::nullopt, {100000, 64, work}, "squares")),
                  "WORK_LIMIT: value work budget exhausted")
            << work;
    }
}

// Register code against the checked walk for one entry: the same outcome
// and, when it succeeds, the same counts, at every step and work limit up to
// one past what the run takes and at call depths 1 to 12. A failed run
// reports no counts, so only successful ones must match.
void expect_paths_agree(const VerifiedApplication& app, const std::string& entry, const Json& args) {
    // A first run under the standard limits supplies the upper ends of the step and work sweeps
    // below.
    const Measured walk = measure(app, args, false, standard, std::nullopt, entry);
    // Runs both ways under the same limits. The outcome is compared even for failures, so the two
    // must also agree on which limit is hit first when several are close.
    auto agree = [&](rt::ExecutionLimits limits) {
        const Measured w = measure(app, args, false, limits, std::nullopt, entry);
        const Measured f = measure(app, args, true, limits, std::nullopt, entry);
        // Names the entry, its arguments and the three limits in the order steps, calls, work,
        // which is enough to repeat a failing combination by itself.
        const std::string where =
            entry + args.dump() + " " + std::to_string(limits.steps) + "/" + std::to_string(limits.calls) + "/" +
            std::to_string(limits.work);
        EXPECT_EQ(f.outcome, w.outcome) << where;
        if (w.outcome.starts_with("ok:")) {
            EXPECT_EQ(f.steps, w.steps) << where;
            EXPECT_EQ(f.work, w.work) << where;
        }
    };
    agree(standard);
    // Going one past the need covers three situations: too little, exactly enough and one to
    // spare. Only the swept limit is tight.
    for (std::uint64_t steps = 1; steps <= walk.steps + 1; ++steps) agree({steps, 64, 16000000});
    for (std::uint64_t work = 1; work <= walk.work + 1; ++work) agree({100000, 64, work});
    // The number of nested calls is not measured, so this range is fixed. For a deeper entry, the
    // sweep stays within limits that fail.
    for (std::uint64_t calls = 1; calls <= 12; ++calls) agree({100000, calls, 16000000});
}

// Each entry's outcome on register code, and register code against the walk.
struct EntryCase {
    // The arguments are JSON text for a whole argument array, as in the other tables.
    const char* entry;
    const char* args;
    const char* outcome;
};

// The expected text is checked on register code alone. The comparison that follows starts with the
// standard limits, so it holds the walk to the same text.
void expect_entries(const VerifiedApplication& app, const std::vector<EntryCase>& cases) {
    for (const auto& c : cases) {
        const Json args = Json::parse(c.args);
        EXPECT_EQ(measure(app, args, true, standard, std::nullopt, c.entry).outcome, c.outcome) << c.entry << c.args;
        expect_paths_agree(app, c.entry, args);
    }
}

// Bodies made of several statements holding calls, calls inside calls and
// errors deep in them.
TEST(Calls, RegisterCodeAgreesWithTheWalkAtEveryLimit) {
    // The functions hold calls in let values, in conditions by way of a Bool variable, and as
    // operands. In twice, an argument of 1 gives a = 2, 7 and 17 on the way down and then 76,
    // together 102. In down, 2 gives 60 / -1 + 60 / -2 = -90, while 5 reaches part(3) two calls
    // deeper and divides by zero. In count, the even numbers 0 and 2 contribute 79 and 56.
    const auto app = compiled(
        "module t;\n"
        "fn inc(k: Int) -> Int effects [pure] { return k + 1; }\n"
        "fn twice(k: Int) -> Int effects [pure] {\n"
        "    let a: Int = inc(k);\n"
        "    let b: Int = 2 * inc(a);\n"
        "    if (b > 40) { return b; }\n"
        "    return a + twice(b);\n"
        "}\n"
        "fn part(k: Int) -> Int effects [pure] { return 60 / (k - 3); }\n"
        "fn down(k: Int) -> Int effects [pure] {\n"
        "    if (k == 0) { return 0; }\n"
        "    let p: Int = part(k);\n"
        "    return p + down(k - 1);\n"
        "}\n"
        "fn flag(k: Int) -> Bool effects [pure] { return k % 2 == 0; }\n"
        "fn count(n: Int) -> Int effects [pure] {\n"
        "    let mut i: Int = 0; let mut even: Int = 0;\n"
        "    while (i < n) { let f: Bool = flag(i); if (f) { even = even + twice(i); } i = i + 1; }\n"
        "    return even;\n"
        "}\n");
    expect_entries(app, {
        {"twice", "[1]", "ok:\"102\""},
        {"down", "[2]", "ok:\"-90\""},
        {"down", "[5]", "ARITHMETIC: overflow or zero divisor"},
        {"count", "[4]", "ok:\"135\""},
    });
}

// Loops whose passes mix inline statements with ones only the walk runs
// (list building, an inner loop, a branch that returns, a record), down to
// the nesting limit.
TEST(Loops, StatementsOnTheWalkInsideRegisterCode) {
    // Each function mixes the two kinds of statement in its own way. The list 0, 3, 6, 9, 12 in
    // build sums to 30, and three passes give 90. The early return in find has to leave the loop
    // from inside a branch, with 4 * 4 = 16 as the match. In until_zero the error arises in the
    // loop condition itself, after three elements were pushed.
    const auto app = compiled(
        "module t;\n"
        "record P { x: Int, y: Int }\n"
        "fn build(n: Int, passes: Int) -> Int effects [pure] {\n"
        "    let mut xs: List<Int> = []; let mut i: Int = 0;\n"
        "    while (i < n) { xs = list_push(xs, i * 3); i = i + 1; }\n"
        "    let mut sum: Int = 0; let mut p: Int = 0;\n"
        "    while (p < passes) {\n"
        "        let mut j: Int = 0;\n"
        "        while (j < len(xs)) { sum = sum + xs[j]; j = j + 1; }\n"
        "        p = p + 1;\n"
        "    }\n"
        "    return sum;\n"
        "}\n"
        "fn find(n: Int, at: Int) -> Int effects [pure] {\n"
        "    let mut i: Int = 0;\n"
        "    while (i < n) {\n"
        "        let q: P = P { x: i, y: i * i };\n"
        "        if (q.y == at) { return q.x; }\n"
        "        i = i + 1;\n"
        "    }\n"
        "    return -1;\n"
        "}\n"
        "fn until_zero(n: Int) -> Int effects [pure] {\n"
        "    let mut xs: List<Int> = []; let mut i: Int = 0;\n"
        "    while (100 / (n - i) > 0) { xs = list_push(xs, i); i = i + 1; }\n"
        "    return len(xs);\n"
        "}\n"
        "fn grow(xs: List<Int>, n: Int) -> Int effects [pure] {\n"
        "    let mut ys: List<Int> = xs; let mut i: Int = 0;\n"
        "    while (i < n) { ys = list_push(ys, i); i = i + 1; }\n"
        "    return len(ys) + len(xs);\n"
        "}\n"
        "fn nest(k: Int) -> Int effects [pure] {\n"
        "    let mut xs: List<Int> = []; let mut i: Int = 0;\n"
        "    while (i < 2) { i = i + 1; xs = list_push(xs, i); }\n"
        "    if (k == 0) { return len(xs); }\n"
        "    return nest(k - 1);\n"
        "}\n");
    expect_entries(app, {
        {"build", "[5, 3]", "ok:\"90\""},
        {"find", "[6, 16]", "ok:\"4\""},
        {"find", "[3, 16]", "ok:\"-1\""},
        {"until_zero", "[3]", "ARITHMETIC: overflow or zero divisor"},
    });
    // Up to the list limit, from a list another variable still holds.
    for (const auto& [n, expected] : {std::pair{2, "ok:\"19998\""}, std::pair{3, "VALUE_LIMIT: List limit"}}) {
        // These runs are compared at the standard limits alone, as sweeping every step and work
        // limit over a list of this size would take very many runs.
        const Json args = Json::array({big_list(9998), n});
        EXPECT_EQ(measure(app, args, true, standard, std::nullopt, "grow").outcome, expected) << n;
        EXPECT_EQ(measure(app, args, false, standard, std::nullopt, "grow").outcome, expected) << n;
        // Counts are compared for the successful case, since the failing one reports none.
        if (n == 2) {
            const Measured fast = measure(app, args, true, standard, std::nullopt, "grow");
            const Measured walk = measure(app, args, false, standard, std::nullopt, "grow");
            EXPECT_EQ(fast.steps, walk.steps);
            EXPECT_EQ(fast.work, walk.work);
        }
    }
    // Each level of nest runs its own loop before recursing, so the nesting limit is approached
    // with a loop body open. No fixed outcome is expected: the two ways must merely agree on it
    // for each k. The second set of limits has a work budget of 40, which runs out after a few
    // levels and moves the failure from nesting to work.
    for (int k = 0; k <= 48; ++k) {
        const Json args = Json::array({k});
        for (const rt::ExecutionLimits limits : {standard, rt::ExecutionLimits{100000, 64, 40}}) {
            EXPECT_EQ(measure(app, args, true, limits, std::nullopt, "nest").outcome,
                      measure(app, args, false, limits, std::nullopt, "nest").outcome)
                << k;
        }
    }
}

// A program, its arguments and the expected text. The table that uses it also has rows that
// succeed, to mark the near side of a limit or to fix a rounding rule.
struct Failing {
    std::string source;
    std::string args;
    std::string outcome;
};

TEST(RuntimeErrors, ArithmeticIndexAndLimits) {
    // The extreme Ints are written as JSON strings, because the input accepts large values as
    // decimal text.
    const std::string min = "\"-9223372036854775808\"";
    const std::string max = "\"9223372036854775807\"";
    const std::string two = "a: Int, b: Int";
    const std::string arithmetic = "ARITHMETIC: overflow or zero divisor";
    const std::string index = "INDEX: list index out of bounds";
    // Arithmetic reports overflow instead of wrapping, including the lowest Int divided by -1 and
    // its remainder. Division rounds toward zero and the remainder takes the sign of the left
    // side: -7 / 2 is -3 and -7 % 2 is -1. Negating the lowest Int fails with its own message, yet
    // its literal is accepted. Rows that add 0 to an operand or index repeat a case with a
    // computed expression in place of a plain variable. The String limit is 65536 bytes for
    // literals too.
    const std::vector<Failing> cases = {
        {program(two, "Int", "return a / b;"), "[1, 0]", arithmetic},
        {program(two, "Int", "return a % b;"), "[1, 0]", arithmetic},
        {program(two, "Int", "return a / b;"), "[" + min + ", -1]", arithmetic},
        {program(two, "Int", "return a % b;"), "[" + min + ", -1]", arithmetic},
        {program(two, "Int", "return a + b;"), "[" + max + ", 1]", arithmetic},
        {program(two, "Int", "return a - b;"), "[" + min + ", 1]", arithmetic},
        {program(two, "Int", "return a * b;"), "[" + max + ", 2]", arithmetic},
        {program(two, "Int", "return (a + 0) * (b + 0);"), "[" + max + ", 2]", arithmetic},
        {program(two, "Int", "return a / b;"), "[-7, 2]", "ok:\"-3\""},
        {program(two, "Int", "return a % b;"), "[-7, 2]", "ok:\"-1\""},
        {program(two, "Int", "return a % b;"), "[7, -2]", "ok:\"1\""},
        {program(two, "Int", "return a + b;"), "[" + min + ", " + max + "]", "ok:\"-1\""},
        {program("a: Int", "Int", "return -a;"), "[" + min + "]", "OVERFLOW: negation"},
        {program("", "Int", "return -9223372036854775808;"), "[]", "ok:" + min},
        {program("xs: List<Int>, i: Int", "Int", "return xs[i];"), "[[1,2,3], -1]", index},
        {program("xs: List<Int>, i: Int", "Int", "return xs[i];"), "[[1,2,3], 3]", index},
        {program("xs: List<Int>, i: Int", "Int", "return xs[i + 0];"), "[[1,2,3], -1]", index},
        {program("xs: List<List<Int>>", "Int", "return xs[1][0];"), "[[[1]]]", index},
        {program("xs: List<Int>", "Int",
                 "let mut j: Int = 0; let mut sum: Int = 0;"
                 "while (j <= len(xs)) { sum = sum + xs[j]; j = j + 1; } return sum;"),
         "[[1,2,3]]", index},
        {program("xs: List<Int>", "Int",
                 "let mut j: Int = 0; let mut sum: Int = 0;"
                 "while (j < len(xs)) { sum = sum + xs[j] * xs[j]; j = j + 1; } return sum;"),
         "[[1,2,3]]", "ok:\"14\""},
        {program("xs: List<List<Int>>", "Int", "return len(xs[1]);"), "[[[1]]]", index},
        {program("", "Int", "fail(\"boom\"); return 1;"), "[]", "APPLICATION: boom"},
        {program("", "Int", "fail(\"\"); return 1;"), "[]", "APPLICATION: "},
        {program("", "Int", "let s: String = \"" + std::string(65537, 'x') + "\"; return 1;"), "[]",
         "VALUE_LIMIT: String limit"},
        {program("", "Int", "let s: String = \"" + std::string(65536, 'x') + "\"; return string_len(s);"), "[]",
         "ok:\"65536\""},
    };
    for (const auto& c : cases) {
        const auto app = compiled(c.source);
        // Errors must have the same text both ways, so a fast path cannot replace one by a more
        // general message.
        for (const bool fast : {true, false}) {
            EXPECT_EQ(measure(app, Json::parse(c.args), fast).outcome, c.outcome)
                << c.source << c.args << (fast ? "" : " (checked walk)");
        }
    }
}

// The text holds 10001 zeros, one more than a list may have. Cutting the first two characters
// removes a zero and its comma and leaves exactly 10000.
TEST(RuntimeErrors, ListLiteralLimit) {
    std::string items = "0";
    for (int i = 1; i < 10001; ++i) items += ",0";
    const auto app = compiled(program("", "Int", "let xs: List<Int> = [" + items + "]; return len(xs);"));
    EXPECT_EQ(outcome(run(app, Json::array())), "VALUE_LIMIT: List limit");
    const auto fits = compiled(program("", "Int", "let xs: List<Int> = [" + items.substr(2) + "]; return len(xs);"));
    EXPECT_EQ(outcome(run(fits, Json::array())), "ok:\"10000\"");
}

// Two halves of 32768 bytes join to the limit of 65536. A text weighs one more than its bytes:
// 32769 is paid four times, twice for decoding and twice for reading, then 65536 for the joined
// bytes and 65537 for reading c. One byte more in b fails at the join, although either half is
// well within the limit.
TEST(RuntimeErrors, ConcatenationLimit) {
    const auto app = compiled(program("a: String, b: String", "Int", "let c: String = a + b; return string_len(c);"));
    const Json fits = Json::array({std::string(32768, 'a'), std::string(32768, 'b')});
    // Decoding, reading both texts, the joined text and reading it.
    const Measured m = measure(app, fits);
    EXPECT_EQ(m.outcome, "ok:\"65536\"");
    EXPECT_EQ(m.work, 4u * 32769 + 65536 + 65537);
    const Json over = Json::array({std::string(32768, 'a'), std::string(32769, 'b')});
    EXPECT_EQ(outcome(run(app, over)), "VALUE_LIMIT: String concatenation limit");
}

// Covers two hazards of appending in place. The copy in t must still read "ab" after s has grown,
// and in s + s the text being extended is also the text being appended, so "abcd" must double
// exactly once.
TEST(RuntimeErrors, GrowingTextInPlaceKeepsOtherCopies) {
    const auto app = compiled(program(
        "", "String",
        "let mut s: String = \"ab\"; let t: String = s; s = s + \"cd\"; s = s + s; return t + \"/\" + s;"));
    EXPECT_EQ(outcome(run(app, Json::array())), "ok:\"ab/abcdabcd\"");
}

TEST(Execute, ChecksInOrder) {
    // The second function is appended to the program text because it declares the storage effect,
    // which the first does not. It does not use storage, so the declaration alone demands a map.
    const auto app = compiled(program("n: Int", "Int", "return n;") +
                              "fn keep(n: Int) -> Int effects [storage] { return n; }\n");
    const Json one = Json::parse("[1]");
    EXPECT_EQ(outcome(run(app, one, std::nullopt, standard, "nope")), "ENTRY: unknown function");
    // Several runs here are wrong in two ways at once, and the message tells which check comes
    // first. An unknown entry is reported before invalid limits.
    EXPECT_EQ(outcome(run(app, one, std::nullopt, {0, 0, 0}, "nope")), "ENTRY: unknown function");
    EXPECT_EQ(outcome(run(app, one, std::nullopt, standard, "keep")),
              "CAPABILITY: --data-dir is required for storage effects");
    // The missing map is reported before the argument that is not an array.
    EXPECT_EQ(outcome(run(app, Json("x"), std::nullopt, standard, "keep")),
              "CAPABILITY: --data-dir is required for storage effects");
    EXPECT_EQ(outcome(run(app, Json("x"))), "INPUT: arguments must be a JSON array");
    EXPECT_EQ(outcome(run(app, Json::object())), "INPUT: arguments must be a JSON array");
    // The argument count is compared before the limits are validated, so limits of zero do not
    // hide the mismatch.
    EXPECT_EQ(outcome(run(app, Json::parse("[1, 2]"), std::nullopt, {0, 0, 0})), "INPUT: argument count mismatch");
    EXPECT_EQ(outcome(run(app, Json::parse("[true]"))), "INPUT: safe integer or decimal string required");
    // With a map, even an empty one, the same function runs.
    EXPECT_EQ(outcome(run(app, one, rt::StorageMap{}, standard, "keep")), "ok:\"1\"");
}

// Valid limits are 1 to 1000000 steps, 1 to 64 calls and 1 to 64000000 units of work. Each invalid
// row leaves one of these ranges by one and keeps the other two valid, so a rejection can be
// traced to a single field.
TEST(Execute, LimitRanges) {
    const auto app = compiled(program("", "Int", "return 1;"));
    const std::vector<rt::ExecutionLimits> invalid = {
        {0, 64, 16000000}, {1000001, 64, 16000000}, {100000, 0, 16000000},
        {100000, 65, 16000000}, {100000, 64, 0}, {100000, 64, 64000001},
    };
    for (const auto& limits : invalid) {
        EXPECT_EQ(outcome(run(app, Json::array(), std::nullopt, limits)), "LIMIT: invalid execution limits");
    }
    EXPECT_EQ(outcome(run(app, Json::array(), std::nullopt, {1000000, 64, 64000000})), "ok:\"1\"");
    // The smallest budget for this program: its three steps, the entry call, and the least work
    // that is accepted although it uses none.
    EXPECT_EQ(outcome(run(app, Json::array(), std::nullopt, {3, 1, 1})), "ok:\"1\"");
    EXPECT_EQ(outcome(run(app, Json::array(), std::nullopt, {2, 64, 1})), "STEP_LIMIT: execution budget exhausted");
}

// Trees no checker would pass still end in clean INVARIANT errors.
TEST(Invariants, HandBuiltApplications) {
    // Attaches a type to a node, as the interpreter expects of a checked tree. This way the tests
    // below fail for the defect they build and not for a missing type.
    auto expr = [](ast::ExprKind kind, ast::Type ty) {
        ast::Expr e;
        e.kind = std::move(kind);
        e.ty = std::move(ty);
        return e;
    };
    // Wraps one function as "main", the entry used when a run names none. Nothing else in the
    // application is filled in.
    auto app_with = [](ast::Function f) {
        VerifiedApplication app;
        app.functions.emplace("main", std::move(f));
        return app;
    };

    // An Int function with an empty body runs off its end without a value to return.
    ast::Function no_return;
    no_return.ret = ast::Type::int_();
    EXPECT_EQ(outcome(run(app_with(no_return), Json::array())), "INVARIANT: missing return");

    ast::Function unbound;
    unbound.ret = ast::Type::int_();
    // The name refers to slot 7, which no statement has bound. The lookup has to notice this
    // instead of reading an empty slot.
    unbound.body.push_back(ast::Statement{ast::stmt::Return{expr(ast::expr::Name{"x", 7}, ast::Type::int_())}});
    EXPECT_EQ(outcome(run(app_with(unbound), Json::array())), "INVARIANT: binding missing");

    // The call has no resolved target and its name matches no builtin, so looking it up by name
    // fails as well.
    ast::Function unknown;
    unknown.ret = ast::Type::int_();
    ast::expr::Call call;
    call.name = "nothing";
    unknown.body.push_back(ast::Statement{ast::stmt::Return{expr(std::move(call), ast::Type::int_())}});
    EXPECT_EQ(outcome(run(app_with(unknown), Json::array())), "INVARIANT: unknown builtin");

    // An unresolved call still finds the builtin by its name.
    ast::Function by_name;
    // Builds string_len(int_to_string(5)). The variable len holds the inner call, and the outer
    // one takes it as its argument. The text "5" has one character, so the result is 1.
    by_name.ret = ast::Type::int_();
    ast::expr::Call len;
    len.name = "int_to_string";
    len.args.push_back(expr(ast::expr::Int{5}, ast::Type::int_()));
    ast::expr::Call outer;
    outer.name = "string_len";
    outer.args.push_back(expr(std::move(len), ast::Type::string()));
    by_name.body.push_back(ast::Statement{ast::stmt::Return{expr(std::move(outer), ast::Type::int_())}});
    EXPECT_EQ(outcome(run(app_with(by_name), Json::array())), "ok:\"1\"");

    ast::Function bad_let;
    // The return type is Unit so that the absence of a return is no error in itself, which leaves
    // the let as the cause.
    bad_let.ret = ast::Type::unit();
    ast::stmt::Let let;
    let.value = expr(ast::expr::Int{1}, ast::Type::int_());
    // The let writes to slot 3 although the function was built without any slot information, and
    // the run reports this as a scope error.
    let.slot = 3;
    bad_let.body.push_back(ast::Statement{std::move(let)});
    EXPECT_EQ(outcome(run(app_with(bad_let), Json::array())), "INVARIANT: scope");
}

}  // namespace
}  // namespace runtime_test
