// The builtin functions one by one, and storage reads and writes.
#include "support.hpp"

namespace runtime_test {
namespace {

// The first three fields fill the template in program(); args is the text of a JSON array with one
// element per parameter.
struct BuiltinCase {
    std::string params;
    std::string ret;
    std::string body;
    std::string args;
    std::string outcome;
    std::int64_t work = -1;  // checked when not negative
};

// Compiles each case once, then runs it with fast paths on and off. Both runs are held to the same
// outcome and the same work, so a fast path may not change a result or charge differently from the
// checked walk.
void check(const std::vector<BuiltinCase>& cases) {
    for (const auto& c : cases) {
        const auto app = compiled(program(c.params, c.ret, c.body));
        for (const bool fast : {true, false}) {
            // measure() builds a new Machine each time, so no work or storage carries over between
            // the two runs.
            const Measured m = measure(app, Json::parse(c.args), fast);
            EXPECT_EQ(m.outcome, c.outcome) << c.body << " " << c.args;
            // Zero is a real expectation, as for is_ok(ok(1)), so only a negative value can mean
            // unchecked. The test also keeps -1 from being cast to a huge unsigned number.
            if (c.work >= 0) {
                EXPECT_EQ(m.work, static_cast<std::uint64_t>(c.work)) << c.body << " " << c.args;
            }
        }
    }
}

const std::string result_param = "r: Result<Int>";
// A Result argument is an object with ok plus either error or value. The outer brackets are the
// argument list, not part of the Result.
const std::string err_m = "[{\"ok\":false,\"error\":\"m\"}]";
const std::string ok_7 = "[{\"ok\":true,\"value\":7}]";

// Int results are printed as decimal strings, hence "5" in quotes. The err("no") case costs 2, the
// bytes of its literal, while ok(1) costs nothing. result_value on an error ends the run with
// "RESULT: " and the message, even when that message is empty.
TEST(Builtins, Results) {
    check({
        {"", "Bool", "return is_ok(ok(1));", "[]", "ok:true", 0},
        {result_param, "Bool", "return is_ok(r);", err_m, "ok:false"},
        {result_param, "String", "return error_message(r);", ok_7, "ok:\"\""},
        {result_param, "String", "return error_message(r);", err_m, "ok:\"m\""},
        {result_param, "Int", "return unwrap_or(r, 5);", err_m, "ok:\"5\""},
        {result_param, "Int", "return unwrap_or(r, 5);", ok_7, "ok:\"7\""},
        {result_param, "Int", "return result_value(r);", ok_7, "ok:\"7\""},
        {result_param, "Int", "return result_value(r);", err_m, "RESULT: m"},
        {result_param, "Int", "return result_value(r);", "[{\"ok\":false,\"error\":\"\"}]", "RESULT: "},
        {"", "Result<Int>", "return err(\"no\");", "[]", "ok:{\"error\":\"no\",\"ok\":false}", 2},
        {"", "Result<Unit>", "return ok(());", "[]", "ok:{\"ok\":true,\"value\":null}", 0},
    });
}

// A list of three Ints weighs 4, one for the list and one per element; three one-letter Strings
// weigh 1 + 3 * 2 = 7. The later cases check that lists behave as values: ys keeps [1,2,3] while
// xs becomes [7,2,3] and then [7,2], so pushing len(xs) onto ys gives [1,2,3,2].
TEST(Builtins, Lists) {
    const std::string xs = "xs: List<Int>";
    const std::string index = "INDEX: list index out of bounds";
    check({
        // Decoding 4, reading the variable 4, the new length 4.
        {xs, "List<Int>", "return list_push(xs, 4);", "[[1,2,3]]", "ok:[\"1\",\"2\",\"3\",\"4\"]", 12},
        {"xs: List<String>", "List<String>", "return list_remove(xs, 0);", "[[\"a\",\"b\",\"c\"]]",
         "ok:[\"b\",\"c\"]", 7 + 7 + 2},
        {xs, "List<Int>", "return list_remove(xs, 3);", "[[1,2,3]]", index},
        {xs, "List<Int>", "return list_remove(xs, -1);", "[[1,2,3]]", index},
        {xs, "List<Int>", "return list_set(xs, 1, 9);", "[[1,2,3]]", "ok:[\"1\",\"9\",\"3\"]", 4 + 4 + 3},
        {xs, "List<Int>", "return list_set(xs, 3, 9);", "[[1,2,3]]", index},
        {xs, "List<Int>", "return list_set(xs, -1, 9);", "[[1,2,3]]", index},
        // The variable a list came from keeps its value.
        {xs, "Int", "let ys: List<Int> = list_push(xs, 4); return len(xs) * 10 + len(ys);", "[[1,2,3]]",
         "ok:\"34\""},
        {"", "List<Int>", "let mut xs: List<Int> = [1]; xs = list_push(xs, xs[0] + len(xs)); return xs;", "[]",
         "ok:[\"1\",\"2\"]"},
        {"", "Int", "let mut xs: List<Int> = [1]; let ys: List<Int> = xs; xs = list_push(xs, 2); return len(ys);",
         "[]", "ok:\"1\""},
        {"", "List<Int>",
         "let mut xs: List<Int> = [1, 2, 3]; let ys: List<Int> = xs; xs = list_set(xs, 0, 7);"
         "xs = list_remove(xs, 2); return list_push(ys, len(xs));",
         "[]", "ok:[\"1\",\"2\",\"3\",\"2\"]"},
    });
}

TEST(Builtins, ListPushLimit) {
    // Returning len() keeps the big list out of the result, so the run measures only the argument
    // and the push.
    const auto app = compiled(program("xs: List<Int>", "Int", "return len(list_push(xs, 1));"));
    // 9999 elements weigh 10000 when decoded and again when read, and the push is charged its new
    // length, 10000. That makes 30000, and the resulting list is exactly at the largest accepted
    // size.
    const Measured fits = measure(app, Json::array({big_list(9999)}));
    EXPECT_EQ(fits.outcome, "ok:\"10000\"");
    EXPECT_EQ(fits.work, 3u * 10000);  // decoded, copied, grown
    EXPECT_EQ(outcome(run(app, Json::array({big_list(10000)}))), "VALUE_LIMIT: List limit");
}

// Lengths count code points while work counts bytes: U+0130 is 2 bytes, so decoding and reading
// cost 3 each, and its lowered form is 3 bytes but has length 2. Trimming also removes Unicode
// spaces such as U+00A0 and U+2003. Ints cost nothing to decode or read here, so int_to_string(-5)
// pays only for the 2 bytes it produces.
TEST(Builtins, Strings) {
    const std::string s = "s: String";
    check({
        {s, "Int", "return string_len(s);", "[\"\u00e9\u00e9\"]", "ok:\"2\""},
        {s, "Int", "return string_len(s);", "[\"\"]", "ok:\"0\""},
        // Decoding and reading 1 + 8 bytes each, then the trimmed byte.
        {s, "String", "return string_trim(s);", "[\"\u00a0 x\\t\u2003\"]", "ok:\"x\"", 9 + 9 + 1},
        {s, "String", "return string_trim(s);", "[\" \u00a0 \"]", "ok:\"\""},
        {s, "String", "return string_trim(s);", "[\"a b\"]", "ok:\"a b\""},
        {s, "String", "return string_lower(s);", "[\"\u0130\"]", "ok:\"i\u0307\"", 3 + 3 + 3},
        {s, "Int", "return string_len(string_lower(s));", "[\"\u0130\"]", "ok:\"2\""},
        {s, "String", "return string_lower(s);", "[\"\u00c0B\u03a3\"]", "ok:\"\u00e0b\u03c2\""},
        {s, "String", "return string_lower(s);", "[\"\"]", "ok:\"\"", 1 + 1},
        {s, "Bool", "return string_contains(s, \"\");", "[\"abc\"]", "ok:true", 4 + 4 + 3},
        // Decoding and reading 1 + 3, the literal 2, then both texts' bytes.
        {s, "Bool", "return string_contains(s, \"bd\");", "[\"abc\"]", "ok:false", 4 + 4 + 2 + 5},
        {s, "Bool", "return string_contains(s, \"bc\");", "[\"abc\"]", "ok:true", 4 + 4 + 2 + 5},
        {"n: Int", "String", "return int_to_string(n);", "[\"-5\"]", "ok:\"-5\"", 2},
        {"n: Int", "String", "return int_to_string(n);", "[\"-9223372036854775808\"]",
         "ok:\"-9223372036854775808\""},
        {"n: Int", "String", "return int_to_string(n);", "[0]", "ok:\"0\""},
    });
}

// The one builtin whose charge depends on both arguments: it pays for the
// bytes of the needle as well as of the haystack, found or not.
TEST(Builtins, ContainsChargesBothTexts) {
    const std::string hn = "h: String, n: String";
    const std::string body = "return string_contains(h, n);";
    // Each text is decoded and read (1 + its bytes, twice), then charged.
    auto work = [](std::int64_t h, std::int64_t n) { return 2 * (1 + h) + 2 * (1 + n) + h + n; };
    // For "abc" and "bc" the formula gives 2 * 4 + 2 * 3 + 3 + 2 = 19, and the failed search for
    // "bd" costs the same. A needle longer than the haystack cannot match but is still paid for:
    // work(1, 8) is 4 + 18 + 9 = 31.
    check({
        {hn, "Bool", body, "[\"abc\",\"bc\"]", "ok:true", work(3, 2)},
        {hn, "Bool", body, "[\"abc\",\"bd\"]", "ok:false", work(3, 2)},
        {hn, "Bool", body, "[\"abc\",\"abc\"]", "ok:true", work(3, 3)},
        {hn, "Bool", body, "[\"a\",\"abcdefgh\"]", "ok:false", work(1, 8)},
        {hn, "Bool", body, "[\"\",\"x\"]", "ok:false", work(0, 1)},
        {hn, "Bool", body, "[\"abc\",\"\"]", "ok:true", work(3, 0)},
        // Bytes, not characters: two-byte letters.
        {hn, "Bool", body, "[\"\u00e9t\u00e9\",\"\u00e9\"]", "ok:true", work(5, 2)},
    });
}

TEST(Builtins, ContainsNeedleCountsTowardsTheWorkLimit) {
    // A short haystack and a long needle: the needle's bytes alone pass the limit.
    const auto app = compiled(program("h: String, n: String", "Bool", "return string_contains(h, n);"));
    const Json args = Json::array({"a", std::string(1000, 'x')});
    // 4 for decoding and reading "a", 2002 for the needle, then 1001 for the search: 3007. A
    // budget equal to the total passes and one less fails, so the limit is inclusive. If the
    // needle's bytes were not charged in the search, 2007 would be enough and the second run would
    // not fail.
    const std::uint64_t total = 2 * 2 + 2 * 1001 + 1 + 1000;
    EXPECT_EQ(outcome(run(app, args, std::nullopt, {100000, 64, total})), "ok:false");
    EXPECT_EQ(outcome(run(app, args, std::nullopt, {100000, 64, total - 1})), "WORK_LIMIT: value work budget exhausted");
}

TEST(Builtins, LowercaseLimitIsOnTheResult) {
    const auto app = compiled(program("s: String", "Int", "return string_len(string_lower(s));"));
    std::string dotted;
    // 21845 letters lower to 65535 bytes, which still fits, and to 43690 code points, the length
    // expected below.
    for (int i = 0; i < 21845; ++i) dotted += "\u0130";  // 2 bytes, lowered to 3
    EXPECT_EQ(outcome(run(app, Json::array({dotted}))), "ok:\"43690\"");
    // One more letter makes the result 65538 bytes and fails, although the input is only 43692
    // bytes. A limit checked on the input alone would let this through.
    dotted += "\u0130";
    EXPECT_EQ(outcome(run(app, Json::array({dotted}))), "VALUE_LIMIT: lowercase String limit");
}

// ---------------------------------------------------------------- storage

Json entry(std::string_view type, Json value) {
    // Builds the stored form of a value: its type as text next to its JSON. Nothing checks that
    // the two agree, which lets tests build mismatched entries. Ints are given as decimal strings,
    // the form the runtime writes back.
    Json e = Json::object();
    e["type"] = type;
    e["value"] = std::move(value);
    return e;
}

// Declares the storage effect on main, but that alone grants nothing: the caller must also pass a
// map to run() or measure(), even if it is an empty one.
std::string stored_program(std::string_view ret, std::string_view body, std::string_view extra = "") {
    return program("", ret, body, extra, "storage");
}

TEST(Storage, ReadWriteWithinARun) {
    // The default 0 differs from the written 5, so the result shows that a read sees an earlier
    // write of the same run.
    const auto app = compiled(stored_program("Int", "store_write(\"k\", 5); return store_read(\"k\", 0);"));
    const auto r = run(app, Json::array(), rt::StorageMap{});
    ASSERT_EQ(outcome(r), "ok:\"5\"");
    // Guards the dereference below, since storage is an optional that can be empty even after a
    // successful run.
    ASSERT_TRUE(r->storage);
    EXPECT_EQ(rt::storage_json(*r->storage).dump(), "{\"k\":{\"type\":\"Int\",\"value\":\"5\"}}");
    // Two key literals, then reading the written entry (16) and its value (1).
    EXPECT_EQ(measure(app, Json::array(), true, standard, rt::StorageMap{}).work, 2u + 16 + 1);
}

// The default is returned without a charge for looking up the entry, and a missing key is not an
// error.
TEST(Storage, MissingKeyGivesTheDefaultForFree) {
    const auto app = compiled(stored_program("Int", "return store_read(\"k\", 7);"));
    const Measured m = measure(app, Json::array(), true, standard, rt::StorageMap{});
    EXPECT_EQ(m.outcome, "ok:\"7\"");
    EXPECT_EQ(m.work, 1u);  // the key literal
}

TEST(Storage, EntriesAreTypedAndChecked) {
    const std::string type = "STORAGE_TYPE: stored type differs from requested type";
    struct Case {
        std::string body;
        Json stored;
        std::string outcome;
    };
    // The message depends on how far an entry gets. One that is not an object is corrupt; an
    // object with a wrong field set, or a type that is not the expected text, is a type mismatch;
    // a matching type with a bad value fails in decoding. A write is held to the type of the entry
    // it would replace, so storing an Int over a String is refused.
    const std::vector<Case> cases = {
        {"return store_read(\"k\", 0);", entry("Int", "5"), "ok:\"5\""},
        {"return store_read(\"k\", 0);", entry("String", "x"), type},
        {"store_write(\"k\", 1); return 0;", entry("String", "x"), type},
        {"return store_read(\"k\", 0);", Json::array({"Int", "5"}), "STORAGE_CORRUPT: invalid entry"},
        {"return store_read(\"k\", 0);", Json("5"), "STORAGE_CORRUPT: invalid entry"},
        {"return store_read(\"k\", 0);", [] {
             // Type and value are both right here, so the additional field alone causes the
             // mismatch.
             Json e = entry("Int", "5");
             e["extra"] = 1;
             return e;
         }(), type},
        {"return store_read(\"k\", 0);", Json{{"type", "Int"}, {"other", "5"}}, type},
        {"return store_read(\"k\", 0);", Json{{"type", 5}, {"value", "5"}}, type},
        {"return store_read(\"k\", 0);", entry("Int", true), "INPUT: safe integer or decimal string required"},
        // The entry is the top node, so 36 arrays put the number at depth 37.
        {"return store_read(\"k\", 0);", entry("Int", Json::parse(std::string(36, '[') + "1" + std::string(36, ']'))),
         "STORAGE_CORRUPT: stored value nesting limit"},
    };
    for (const auto& c : cases) {
        const auto app = compiled(stored_program("Int", c.body));
        rt::StorageMap map;
        map["k"] = c.stored;
        EXPECT_EQ(outcome(run(app, Json::array(), map)), c.outcome) << c.body << " " << c.stored.dump();
    }
}

TEST(Storage, TypeTextOfRecordsAndLists) {
    const auto app = compiled(stored_program("Int",
                                             "let ts: List<Task> = [Task { id: 1, title: \"a\" }];"
                                             "store_write(\"tasks\", ts); return len(store_read(\"tasks\", ts));",
                                             "record Task { id: Int, title: String }"));
    const auto r = run(app, Json::array(), rt::StorageMap{});
    ASSERT_EQ(outcome(r), "ok:\"1\"");
    // The type text is saved with the value and compared on later reads, so changing how types are
    // spelled would make existing entries fail with STORAGE_TYPE. The quotes around Task are
    // escaped once by the JSON dump and again by the C++ literal.
    EXPECT_EQ(rt::storage_json(*r->storage).dump(),
              "{\"tasks\":{\"type\":\"List(Record(\\\"Task\\\"))\",\"value\":[{\"id\":\"1\",\"title\":\"a\"}]}}");
}

TEST(Storage, KeyRule) {
    const std::string invalid = "STORAGE_KEY: invalid key";
    // The map is empty, so an accepted key yields the default 0 and "ok" means only that the key
    // passed the rule. Keys have 1 to 64 characters; the rejected ones cover both ends of that
    // range, a space, a dot and a letter outside ASCII.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {std::string(64, 'k'), "ok:\"0\""},
        {"Az09_-", "ok:\"0\""},
        {std::string(65, 'k'), invalid},
        {"", invalid},
        {"a b", invalid},
        {"a.b", invalid},
        {"\u00e9", invalid},
    };
    const auto app = compiled(program("key: String", "Int", "return store_read(key, 0);", "", "storage"));
    for (const auto& [key, expected] : keys) {
        EXPECT_EQ(outcome(run(app, Json::array({key}), rt::StorageMap{})), expected) << key;
    }
}

// Makes the distinct keys k0 up to k(count - 1), so the map holds exactly count entries.
rt::StorageMap keys(int count) {
    rt::StorageMap map;
    for (int i = 0; i < count; ++i) map["k" + std::to_string(i)] = entry("Int", "1");
    return map;
}

TEST(Storage, KeyCapacity) {
    // The program never touches storage, so the failure with 129 keys comes from loading the map
    // and not from a builtin.
    const auto pure = compiled(program("", "Int", "return 1;"));
    EXPECT_EQ(outcome(run(pure, Json::array(), keys(128))), "ok:\"1\"");
    EXPECT_EQ(outcome(run(pure, Json::array(), keys(129))), "VALUE_LIMIT: storage key limit 128");

    const auto write = compiled(program("key: String", "Int", "store_write(key, 2); return 0;", "", "storage"));
    // Replacing k5 in a full map adds no key and is allowed. A new key would be the 129th and is
    // refused, while starting from 127 it becomes the 128th and fits.
    const auto existing = run(write, Json::array({"k5"}), keys(128));
    ASSERT_EQ(outcome(existing), "ok:\"0\"");
    EXPECT_EQ(existing->storage->at("k5"), entry("Int", "2"));
    EXPECT_EQ(outcome(run(write, Json::array({"new"}), keys(128))), "VALUE_LIMIT: storage key limit 128");
    EXPECT_EQ(outcome(run(write, Json::array({"new"}), keys(127))), "ok:\"0\"");
}

// Returning err is a successful run as far as execute() is concerned, so outcome() still begins
// with "ok:". What differs is the storage, which comes back empty and drops the write made before
// the return.
TEST(Storage, ErrorResultSavesNothing) {
    const auto app = compiled(stored_program("Result<Int>", "store_write(\"k\", 5); return err(\"no\");"));
    const auto r = run(app, Json::array(), rt::StorageMap{});
    ASSERT_EQ(outcome(r), "ok:{\"error\":\"no\",\"ok\":false}");
    EXPECT_FALSE(r->storage);

    const auto saved = compiled(stored_program("Result<Int>", "store_write(\"k\", 5); return ok(1);"));
    const auto s = run(saved, Json::array(), rt::StorageMap{});
    // Tests the expected first and the optional inside it second; reading storage from a failed
    // run would be undefined.
    ASSERT_TRUE(s && s->storage);
    EXPECT_EQ(s->storage->size(), 1u);
}

TEST(Storage, PureEntryGetsItsMapBackUnchanged) {
    const auto app = compiled(program("", "Int", "return 1;"));
    const auto r = run(app, Json::array(), keys(3));
    ASSERT_TRUE(r && r->storage);
    EXPECT_EQ(*r->storage, keys(3));
    // Without a map going in, none comes out, so an absent map stays distinct from an empty one.
    EXPECT_FALSE(run(app, Json::array())->storage);
}

TEST(Storage, LoadedEntriesAreWeighedAndCharged) {
    const auto app = compiled(program("", "Int", "return 1;"));
    rt::StorageMap one;
    one["a"] = entry("Int", "5");  // weighs 16
    // The third limit is the work budget. The entry weighs 16 and is charged on loading even
    // though main never reads it, so 16 is just enough and 15 is not.
    EXPECT_EQ(outcome(run(app, Json::array(), one, {100, 64, 16})), "ok:\"1\"");
    EXPECT_EQ(outcome(run(app, Json::array(), one, {100, 64, 15})),
              "WORK_LIMIT: stored value work budget exhausted");
    rt::StorageMap two = one;
    two["b"] = entry("Int", "5");
    EXPECT_EQ(outcome(run(app, Json::array(), two, {100, 64, 32})), "ok:\"1\"");
    // Each entry fits in 20 by itself, but the first leaves only 4 for the second. The message
    // therefore differs from the one above, where a single entry was already heavier than the
    // whole budget.
    EXPECT_EQ(outcome(run(app, Json::array(), two, {100, 64, 20})), "WORK_LIMIT: value work budget exhausted");
    rt::StorageMap wide;
    Json object = Json::object();
    // The value is an object under the type Int, yet the run reports the number of fields: loading
    // checks the shape of a value without decoding it to its type.
    for (int i = 0; i < 65; ++i) object["f" + std::to_string(i)] = 0;
    wide["a"] = entry("Int", object);
    EXPECT_EQ(outcome(run(app, Json::array(), wide)), "VALUE_LIMIT: stored record field limit");
}

TEST(Storage, RecordFieldsEvaluateInNameOrder) {
    // w appends its argument to the stored log, which turns the order of calls into a string the
    // test can read.
    const std::string extra =
        "record R { a: Int, b: Int }\n"
        "fn w(x: String) -> Int effects [storage] {\n"
        "    let s: String = store_read(\"log\", \"\");\n"
        "    store_write(\"log\", s + x);\n"
        "    return 1;\n"
        "}\n";
    // The literal names b before a, so evaluation in written order would leave "ba" in the log.
    const auto app = compiled(stored_program(
        "String", "let r: R = R { b: w(\"b\"), a: w(\"a\") }; return store_read(\"log\", \"\");", extra));
    EXPECT_EQ(outcome(run(app, Json::array(), rt::StorageMap{})), "ok:\"ab\"");
}

// Not reachable from checked programs: a storage builtin without a map.
TEST(Storage, NotGrantedAfterTheKeyCheck) {
    const auto app = compiled(program("", "Int", "return 1;"));
    // Passing no map is what leaves storage ungranted. The one machine serves all the calls below,
    // and error() reports the latest failure each time.
    rt::Machine machine(app, std::nullopt, standard);
    // Runs parallel to args. The builtin needs the static type of the second argument, so it is
    // set by hand here in place of the compiler.
    std::vector<ast::Expr> exprs(2);
    exprs[1].ty = ast::Type::int_();
    rt::Value args[2] = {rt::Value::from_string("k"), rt::Value::from_int(1)};
    rt::Value out;
    EXPECT_FALSE(machine.builtin(ast::Builtin::StoreRead, args, exprs, out));
    EXPECT_EQ(machine.error().message, "CAPABILITY: storage not granted");
    // Storage is still not granted, yet the key is what gets reported, so the key check comes
    // before the capability check.
    args[0] = rt::Value::from_string("bad key");
    EXPECT_FALSE(machine.builtin(ast::Builtin::StoreWrite, args, exprs, out));
    EXPECT_EQ(machine.error().message, "STORAGE_KEY: invalid key");
    args[0] = rt::Value::from_string("k");
    // With a good key but no type, the invariant is reported ahead of the missing grant.
    exprs[1].ty.reset();
    EXPECT_FALSE(machine.builtin(ast::Builtin::StoreRead, args, exprs, out));
    EXPECT_EQ(machine.error().message, "INVARIANT: missing typed expression");
    // The type is still missing at this point, so the message shows that the key must be a String
    // before the type is looked at.
    args[0] = rt::Value::from_int(1);
    EXPECT_FALSE(machine.builtin(ast::Builtin::StoreRead, args, exprs, out));
    EXPECT_EQ(machine.error().message, "INVARIANT: String required");
}

}  // namespace
}  // namespace runtime_test
