// Stored entries kept as text against the same entries read into JSON
// values: every text must be accepted or refused alike, with the same
// result, the same error and the same work charged.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/machine.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

namespace rt = vorlan_runtime::application02;
using rt::Json;
using App = vorlan_compiler::application02::VerifiedApplication;

// Runs a table of stored texts through two readers and demands the same outcome from both.
// `parsed` turns each text into a JSON value, while `kept` only checks it and keeps the text. A
// small program built by `program` then reads "k" from either storage, and `run` records the
// result, the work charged and the entries handed back. The comparison is repeated under a list of
// work limits, so runs that exhaust their budget are compared too. Later tests look at single
// entries: their compact text, their measured shape and equality between the two forms. The
// records here are pasted into every program compiled below.
constexpr std::string_view records = R"(
record R { a: Int, b: String }
record E {}
)";

// A program whose main returns what `store_read("k", default)` gives for T.
const App& program(const std::string& type, const std::string& fallback) {
    // Keyed by type alone, so the fallback given on the first call for a type is the one compiled
    // in. The case table therefore has to use one fallback per type. Map nodes do not move, so
    // references returned earlier stay valid as more programs are added.
    static std::map<std::string, App> compiled;
    auto found = compiled.find(type);
    if (found != compiled.end()) return found->second;
    // For "Int" and "0" the body reads `let d: Int = 0;` and then `return store_read("k", d);`.
    std::string text = "module t;\n" + std::string(records) + "\nfn main() -> " + type +
                       " effects [storage] {\n    let d: " + type + " = " + fallback +
                       ";\n    return store_read(\"k\", d);\n}\n";
    auto app = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"t.vorlan", text});
    // ADD_FAILURE records the failure without leaving the function. A failed compile still caches
    // an empty App, so there is something to return a reference to, and later calls for that type
    // do not report it again.
    if (!app) ADD_FAILURE() << app.error().text() << "\n" << text;
    return compiled.emplace(type, app ? std::move(*app) : App{}).first->second;
}

// What one run shows to the outside. Two runs are alike when all fields match; the defaulted
// comparison picks up a field added later, but `operator<<` has to be extended by hand.
struct Outcome {
    std::string text;  // "ok:{json}", the runtime error, or the reader's error
    std::uint64_t work = 0;
    // Stays empty when the run fails or the machine has no storage to hand back.
    std::string saved;  // the compact text of every entry handed back
    bool operator==(const Outcome&) const = default;
};

// Lets gtest print both outcomes in full when they differ.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << o.text << " (work " << o.work << ") saved " << o.saved;
}

// Loads the storage into a fresh machine, calls `main` without arguments and gathers the outcome.
// The map comes in by value because the machine takes it by move; the caller keeps its own rows
// for the next budget.
Outcome run(const App& app, rt::StorageMap storage, std::uint64_t work) {
    Outcome o;
    // Only the third limit varies between runs, so a difference between the two forms cannot come
    // from the other two.
    rt::Machine machine(app, std::move(storage), rt::ExecutionLimits{100000, 64, work});
    rt::Value result;
    // If loading fails, `main` is not called, and the message reported below is the one left by
    // loading.
    const bool ok = machine.load_storage() && machine.call("main", {}, result);
    o.text = ok ? "ok:" + result.json().dump() : machine.error().message;
    // Read whether or not the run succeeded, so failing runs must agree on the work charged as
    // well.
    o.work = machine.work();
    if (ok && machine.storage()) {
        for (const auto& [key, entry] : *machine.storage()) {
            // Reduces both forms to written text, so an entry backed by text and one backed by a
            // value can be compared as plain strings.
            o.saved += key + "=" + entry.compact([](const Json& j) { return vorlan_app::json::write(j); }) + ";";
        }
    }
    return o;
}

// Each row's text under "k", and under "z" beside a good "k" (an entry the
// run never reads), both ways.
struct Side {
    // Empty when a row was refused; `refused` then holds the reader's error text.
    std::optional<rt::StorageMap> storage;
    std::string refused;
};

// Reads each row into a JSON value. The first bad row in key order ends the loop: rows already
// read are dropped and only its error is returned.
Side parsed(const std::map<std::string, std::string>& rows) {
    Side side{rt::StorageMap{}, {}};
    for (const auto& [key, text] : rows) {
        auto value = vorlan_app::json::parse(text);
        if (!value) return Side{std::nullopt, value.error().text()};
        side.storage->emplace(key, std::move(*value));
    }
    return side;
}

// The same loop as `parsed` with a check in place of the parse, so both sides stop at the same row
// as long as the two readers refuse the same texts.
Side kept(const std::map<std::string, std::string>& rows) {
    Side side{rt::StorageMap{}, {}};
    for (const auto& [key, text] : rows) {
        auto shape = vorlan_app::json::check(text);
        if (!shape) return Side{std::nullopt, shape.error().text()};
        // The arguments are positional and must follow the order StoredShape takes them. Nodes
        // plus bytes is the weight that `json_weight` computes for the parsed value, which
        // CheckMeasuresWhatTheWeightWalkSees confirms on a sample.
        side.storage->emplace(key, rt::StoredEntry::text(text, rt::StoredShape{shape->nodes + shape->bytes, shape->depth,
                                                                               shape->items, shape->members,
                                                                               shape->compact}));
    }
    return side;
}

// One row of the table. A text starting with "=" is a whole entry, used as it stands; any other
// text is a value that `entry_text` wraps in an entry of the right type.
struct Case {
    std::string type;      // the language's type
    std::string fallback;  // its default expression
    std::string text;      // the stored entry, or with "@" for {"type":TEXT,"value":@}
};

// Builds the entry for a case by dropping the '@' and wrapping the rest: `"5"@` for Int becomes
// `{"type":"Int","value":"5"}`. A text without a leading "=" must contain an '@'. With none, `at`
// is npos, `at + 1` wraps to 0 and the text would be appended twice.
std::string entry_text(const std::string& type_text, const std::string& text) {
    const auto at = text.find('@');
    if (text.starts_with("=")) return text.substr(1);
    // Dumping the type as JSON escapes its quotes, which matters for names such as `Record("R")`.
    return "{\"type\":" + Json(type_text).dump() + ",\"value\":" + text.substr(0, at) + text.substr(at + 1) + "}";
}

// nested(2, "1") gives `[[1]]`. With an empty inner text the innermost pair is itself an empty
// array, so nested(2, "") gives `[[]]`.
std::string nested(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// items(3, "1") gives `[1,1,1]`; a count of 0 gives `[]`.
std::string items(int count, std::string_view item) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out + "]";
}

std::string members(int count) {
    std::string out = "{";
    // Counting from 100 keeps the names distinct, equally long and in sorted order: members(2)
    // gives `{"m100":1,"m101":1}`.
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"m" + std::to_string(100 + i) + "\":1";
    return out + "}";
}

// Good and bad texts side by side, with no expected result in any row, because the tests compare
// two readers with each other. A row of a new type also needs an entry in `type_text` and in
// `good_value`.
std::vector<Case> cases() {
    const std::string I = "Int", S = "String", L = "List<Int>", LL = "List<List<Int>>", B = "Bool";
    const std::string Ri = "Result<Int>", Rs = "Result<String>", R = "R", LR = "List<R>", E = "E";
    const std::string i0 = "0", s0 = "\"\"", l0 = "[]", r0 = "ok(0)", rs0 = "ok(\"\")";
    const std::string rr = "R { a: 0, b: \"\" }", e0 = "E {}";
    std::vector<Case> c = {
        // The entry itself.
        {I, i0, "\"5\"@"},
        {I, i0, "= { \"type\" : \"Int\" ,\n \"value\" : \"5\" } \t"},
        {I, i0, "={\"value\":\"5\",\"type\":\"Int\"}"},
        {I, i0, "=[1]"},
        {I, i0, "=\"x\""},
        {I, i0, "=5"},
        {I, i0, "={}"},
        {I, i0, "={\"type\":\"Int\"}"},
        {I, i0, "={\"value\":\"5\"}"},
        {I, i0, "={\"type\":\"Int\",\"value\":\"5\",\"x\":1}"},
        {I, i0, "={\"a\":1,\"type\":\"Int\",\"value\":\"5\"}"},
        {I, i0, "={\"type\":\"Bool\",\"value\":\"5\"}"},
        {I, i0, "={\"type\":5,\"value\":\"5\"}"},
        {I, i0, "={\"type\":\"In\\u0074\",\"value\":\"5\"}"},
        {I, i0, "={\"type\":\"Int\",\"value\":\"5\",\"type\":\"Int\"}"},
        {I, i0, "={\"type\":\"Int\",\"value\":\"5\"} x"},
        {I, i0, "={\"type\":\"Int\",\"value\":\"5\""},
        {I, i0, "={\"type\":\"Int\",\"value\":}"},
        {I, i0, "="},
        {I, i0, "={\"type\":\"Int\",\"value\":\"5\",}"},
        {I, i0, "={\"type\":\"Int\" \"value\":\"5\"}"},
        // Int.
        {I, i0, "5@"}, {I, i0, "-0@"}, {I, i0, "\"-0\"@"}, {I, i0, "\"+5\"@"}, {I, i0, "\"05\"@"},
        {I, i0, "\"0\"@"}, {I, i0, "\"\"@"}, {I, i0, "\"5 \"@"}, {I, i0, "\"1\\u0030\"@"},
        {I, i0, "9007199254740991@"}, {I, i0, "9007199254740992@"}, {I, i0, "-9007199254740991@"},
        {I, i0, "-9007199254740992@"}, {I, i0, "\"9223372036854775807\"@"}, {I, i0, "\"9223372036854775808\"@"},
        {I, i0, "\"-9223372036854775808\"@"}, {I, i0, "\"-9223372036854775809\"@"}, {I, i0, "5.0@"},
        {I, i0, "1e2@"}, {I, i0, "-1E-2@"}, {I, i0, "18446744073709551615@"}, {I, i0, "18446744073709551616@"},
        {I, i0, "-9223372036854775808@"}, {I, i0, "-9223372036854775809@"}, {I, i0, "1e400@"}, {I, i0, "01@"},
        {I, i0, "-@"}, {I, i0, "1.@"}, {I, i0, "true@"}, {I, i0, "null@"}, {I, i0, "[]@"},
        // Bool.
        {B, "false", "true@"}, {B, "false", "false@"}, {B, "false", "tru@"}, {B, "false", "\"true\"@"},
        {B, "false", "nul@"},
        // String: escapes, surrogates, controls, UTF-8, the length limit.
        {S, s0, "\"a\\u00e9\\ud83d\\ude00\"@"}, {S, s0, "\"\\ud83d\\ude00\"@"}, {S, s0, "\"\\ud800\"@"},
        {S, s0, "\"\\udc00\"@"}, {S, s0, "\"\\ud800\\u0041\"@"}, {S, s0, "\"\\ud800x\"@"}, {S, s0, "\"\\u0000\"@"},
        {S, s0, "\"\\u001F\\u001f\\u0008\\b\"@"}, {S, s0, "\"\\/\\\"\\\\\\f\\n\\r\\t\"@"}, {S, s0, "\"\\x\"@"},
        {S, s0, "\"\\u12\"@"}, {S, s0, "\"\\u12g4\"@"}, {S, s0, "\"a\tb\"@"}, {S, s0, "\"\x7f\"@"},
        {S, s0, "\"\xc3\xa9\"@"}, {S, s0, "\"\xff\"@"}, {S, s0, "\"\xc3\"@"}, {S, s0, "\"\xe0\x80\xaf\"@"},
        {S, s0, "\"\xed\xa0\x80\"@"}, {S, s0, "\"\xf4\x90\x80\x80\"@"}, {S, s0, "\"abc@"}, {S, s0, "\"\\u00e9\"@"},
        {S, s0, "\"" + std::string(65536, 'x') + "\"@"}, {S, s0, "\"" + std::string(65537, 'x') + "\"@"},
        {S, s0, "\"" + std::string(65535, 'x') + "\\n\"@"}, {S, s0, "5@"},
        {S, s0, "\"" + std::string(40, 'x') + "\xc3\xa9\\\"" + std::string(20, 'y') + "\xf0\x9f\x98\x80\\n\"@"},
        // Lists, nesting and widths.
        {L, l0, "[]@"}, {L, l0, "[\"1\",\"2\"]@"}, {L, l0, "[ \"1\" , 2 ]@"}, {L, l0, "[\"1\",]@"},
        {L, l0, "[\"1\" \"2\"]@"}, {L, l0, "[1,\"x\"]@"}, {L, l0, "[1,true,\"x\"]@"}, {L, l0, "{}@"},
        {L, l0, items(10000, "1") + "@"}, {L, l0, items(10001, "1") + "@"}, {L, l0, items(10001, "\"x\"") + "@"},
        {LL, l0, "[[],[\"1\"]]@"}, {LL, l0, "[[[]]]@"}, {LL, l0, nested(35, "") + "@"},
        {LL, l0, nested(36, "") + "@"}, {LL, l0, nested(37, "1") + "@"}, {LL, l0, nested(126, "") + "@"},
        {LL, l0, nested(127, "") + "@"}, {LL, l0, "[" + nested(37, "") + "," + items(10001, "1") + "]@"},
        {LL, l0, "[" + items(10001, "1") + "," + nested(37, "") + "]@"}, {L, l0, "[" + members(65) + "]@"},
        {L, l0, "[" + members(64) + "]@"}, {L, l0, "[" + members(65) + "," + nested(37, "") + "]@"},
        {L, l0, "[" + nested(37, "") + "," + members(65) + "]@"},
        // Results.
        {Ri, r0, "{\"ok\":true,\"value\":\"1\"}@"}, {Ri, r0, "{\"error\":\"e\",\"ok\":false}@"},
        {Ri, r0, "{\"ok\":false,\"error\":\"e\"}@"}, {Ri, r0, "{\"value\":\"1\",\"ok\":true}@"},
        {Ri, r0, "{\"ok\":true}@"}, {Ri, r0, "{\"ok\":\"yes\",\"value\":\"1\"}@"},
        {Ri, r0, "{\"ok\":true,\"error\":\"e\"}@"}, {Ri, r0, "{\"error\":5,\"ok\":false}@"},
        {Ri, r0, "{\"ok\":false,\"value\":\"1\"}@"}, {Ri, r0, "{\"ok\":true,\"value\":\"1\",\"x\":1}@"},
        {Ri, r0, "{\"ok\":true,\"value\":true}@"}, {Ri, r0, "[]@"}, {Ri, r0, "{ \"ok\" : true , \"value\" : 7 }@"},
        {Rs, rs0, "{\"error\":\"" + std::string(65536, 'e') + "\",\"ok\":false}@"},
        {Rs, rs0, "{\"error\":\"" + std::string(65537, 'e') + "\",\"ok\":false}@"},
        {Rs, rs0, "{\"ok\":true,\"value\":\"" + std::string(65537, 'v') + "\"}@"},
        // Records.
        {R, rr, "{\"a\":\"1\",\"b\":\"x\"}@"}, {R, rr, "{\"b\":\"x\",\"a\":\"1\"}@"}, {R, rr, "{\"a\":\"1\"}@"},
        {R, rr, "{\"a\":\"1\",\"b\":\"x\",\"c\":1}@"}, {R, rr, "{\"a\":\"1\",\"c\":\"x\"}@"},
        {R, rr, "{\"a\":true,\"b\":\"x\"}@"}, {R, rr, "{\"a\":\"1\",\"b\":5}@"}, {R, rr, "[]@"},
        {R, rr, "{\"a\":\"1\",\"a\":\"2\"}@"}, {R, rr, "{\"\\u0061\":\"1\",\"b\":\"x\"}@"},
        {LR, l0, "[{\"a\":\"1\",\"b\":\"x\"},{\"a\":\"2\",\"b\":\"y\"}]@"},
        {LR, l0, "[{\"a\":\"1\",\"b\":\"x\"},{\"a\":\"2\"}]@"}, {E, e0, "{}@"}, {E, e0, "{ }@"},
        {E, e0, "{\"a\":1}@"}, {E, e0, "[]@"},
    };
    return c;
}

// The text form of each test type, as entries carry it.
std::string type_text(const std::string& type) {
    // Entries spell types with parentheses where the language uses angle brackets. `at` throws
    // std::out_of_range for a type that is not listed.
    static const std::map<std::string, std::string> texts = {
        {"Int", "Int"}, {"Bool", "Bool"}, {"String", "String"}, {"List<Int>", "List(Int)"},
        {"List<List<Int>>", "List(List(Int))"}, {"Result<Int>", "Result(Int)"}, {"Result<String>", "Result(String)"},
        {"R", "Record(\"R\")"}, {"List<R>", "List(Record(\"R\"))"}, {"E", "Record(\"E\")"},
    };
    return texts.at(type);
}

// A value every test type reads.
std::string good_value(const std::string& type) {
    // Supplies the sound "k" that stands beside a doubtful "z".
    static const std::map<std::string, std::string> values = {
        {"Int", "\"7\""}, {"Bool", "true"}, {"String", "\"s\""}, {"List<Int>", "[\"1\"]"},
        {"List<List<Int>>", "[[]]"}, {"Result<Int>", "{\"ok\":true,\"value\":\"1\"}"},
        {"Result<String>", "{\"error\":\"e\",\"ok\":false}"}, {"R", "{\"a\":\"1\",\"b\":\"x\"}"},
        {"List<R>", "[]"}, {"E", "{}"},
    };
    return values.at(type);
}

// Small limits stop a run early, large ones let it finish. The last must stay the largest, since
// successful reads are counted at `budgets.back()`.
const std::vector<std::uint64_t> budgets = {1, 2, 5, 15, 16, 17, 18, 20, 25, 30, 40, 60, 100, 10000, 65560,
                                            65600, 70000, 131120, 16000000};

TEST(StoredText, EveryTextReadsAsParsedThenDecoded) {
    int decoded = 0;
    for (const Case& c : cases()) {
        const App& app = program(c.type, c.fallback);
        const std::string text = entry_text(type_text(c.type), c.text);
        const std::string good = "{\"type\":" + Json(type_text(c.type)).dump() + ",\"value\":" + good_value(c.type) + "}";
        // The first map makes `main` decode the text. The second leaves it under "z", so it only
        // passes through loading and the entries handed back.
        for (const auto& rows : {std::map<std::string, std::string>{{"k", text}},
                                 std::map<std::string, std::string>{{"k", good}, {"z", text}}}) {
            Side a = parsed(rows), b = kept(rows);
            // Compared before any run, so a text refused by one reader only, or with a different
            // message, fails here.
            ASSERT_EQ(a.refused, b.refused) << text.substr(0, 200);
            if (!a.storage) continue;
            for (const std::uint64_t work : budgets) {
                // Each run gets its own copy of the rows, so nothing stored under one budget can
                // reach the next.
                const Outcome x = run(app, *a.storage, work), y = run(app, *b.storage, work);
                // The text is cut to 200 characters because some rows are longer than 65,000
                // bytes.
                ASSERT_EQ(x, y) << c.type << " " << text.substr(0, 200) << " work limit " << work;
                // Counted at the last budget only, so a set of rows adds at most one however many
                // limits it ran under.
                if (work == budgets.back() && x.text.starts_with("ok:")) ++decoded;
            }
        }
    }
    // Without this floor the test would also pass if both sides refused everything with the same
    // message.
    EXPECT_GT(decoded, 40);  // the table is not refused wholesale
}

// The text kept is exactly what writing the read value gives, or is written.
TEST(StoredText, CompactTextIsTheWrittenForm) {
    for (const Case& c : cases()) {
        const std::string text = entry_text(type_text(c.type), c.text);
        auto value = vorlan_app::json::parse(text);
        auto shape = vorlan_app::json::check(text);
        // Both readers must agree on acceptance before the forms are compared; a text refused by
        // both has nothing left to test.
        ASSERT_EQ(value.has_value(), shape.has_value()) << text.substr(0, 200);
        if (!value) continue;
        // The measures are left at zero because this entry is never loaded into a machine; only
        // the compact flag is carried over from the check.
        const rt::StoredEntry entry = rt::StoredEntry::text(text, rt::StoredShape{0, 0, 0, 0, shape->compact});
        const std::string written = vorlan_app::json::write(*value);
        // Kept only when it is the written form (a float is always written anew).
        if (shape->compact) {
            // This holds in one direction only: a flagged text must equal the written form, but an
            // unflagged one may happen to match it too.
            EXPECT_EQ(written, text);
        }
        // Holds whatever the flag says, so callers of `compact` need not know whether the text was
        // kept or written anew.
        EXPECT_EQ(entry.compact([](const Json& j) { return vorlan_app::json::write(j); }), written);
        const auto read = rt::read_stored(text);
        ASSERT_TRUE(read) << text.substr(0, 200);
        EXPECT_EQ(read->dump(), value->dump()) << text.substr(0, 200);
        // Compares an entry backed by text with one backed by a value, including texts with extra
        // blanks or escapes.
        EXPECT_TRUE(entry == rt::StoredEntry(*value));
    }
}

TEST(StoredText, CheckMeasuresWhatTheWeightWalkSees) {
    const std::string text = "{\"type\":\"List(Int)\",\"value\":[\"12\",[[]],{\"ab\":null}]}";
    auto shape = vorlan_app::json::check(text);
    ASSERT_TRUE(shape);
    auto value = vorlan_app::json::parse(text);
    // This equality is what lets a kept text be charged like a parsed one: `kept` passes the same
    // sum as the weight.
    EXPECT_EQ(*rt::json_weight(*value, 1000), shape->nodes + shape->bytes);
    // The outer object counts as 0, the value array as 1, `[[]]` as 2 and the empty array inside
    // it as 3.
    EXPECT_EQ(shape->depth, 3u);
    // The widest array, not the total: the value array holds three items, and the item inside
    // `[[]]` is not added.
    EXPECT_EQ(shape->items, 3u);
    // Again the widest: the outer object has two members, and "ab" in the inner object does not
    // raise that to three.
    EXPECT_EQ(shape->members, 2u);
    EXPECT_TRUE(shape->compact);
}

// Copies share the text, so a read route's kept copy costs nothing, and an
// entry written back with the same value still equals what was loaded.
TEST(StoredText, EqualityAcrossForms) {
    const std::string text = "{\"type\":\"Int\",\"value\":\"5\"}";
    // The shape is left at its defaults, so the comparisons below hold without any measures.
    const rt::StoredEntry a = rt::StoredEntry::text(text, {});
    const rt::StoredEntry b = a;
    EXPECT_EQ(a.stored(), b.stored());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == rt::StoredEntry(Json::parse(text)));
    EXPECT_FALSE(a == rt::StoredEntry(Json::parse("{\"type\":\"Int\",\"value\":\"6\"}")));
    // The leading blank makes the texts differ byte for byte, yet the entries are equal, so
    // equality follows the value.
    EXPECT_TRUE(rt::StoredEntry::text(" " + text, {}) == a);
}

}  // namespace
