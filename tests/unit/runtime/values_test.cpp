// Values and their JSON forms: decoding by static type, the canonical Int
// text, stored-value weights and the cost of copies.
#include "support.hpp"

namespace runtime_test {
namespace {

using ast::Type;

// The static local is compiled on the first call and then shared, so it outlives every machine
// built from it. The record names must match those passed to Type::record in the tests. Pair
// declares b before a, yet the expected JSON has a first, so declaration order must not leak into
// the output.
const VerifiedApplication& records_app() {
    static const VerifiedApplication app = compiled(
        "module t;\n"
        "record Empty {}\n"
        "record Pair { b: String, a: Int }\n"
        "fn main() -> Int effects [pure] { return 0; }\n");
    return app;
}

// Zero levels gives plain Int and two gives a list of lists of Int. Paired with nested_arrays at
// the same level count, it puts the innermost value at a depth equal to that count.
Type nested_lists(int levels) {
    Type t = Type::int_();
    for (int i = 0; i < levels; ++i) t = Type::list(std::move(t));
    return t;
}

// With levels 2 and inner "1" this gives [[1]]. An empty inner leaves the innermost array empty,
// so the deepest node is then an array, one level higher than a number would be. A negative level
// count would turn into a huge length in the cast.
std::string nested_arrays(int levels, std::string_view inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

struct Decoded {
    std::string outcome;  // "ok:{json of the value}" or the error message
    std::uint64_t work = 0;
};

// Each call builds a new machine, so the work reported belongs to this one value and no earlier
// charge eats into the limits. Decoding starts at depth 0, from which the nesting limit is
// counted. The decoded value is written back as JSON, so one string comparison covers both the
// decoding and the output form.
Decoded decode(const Json& value, const Type& type, rt::ExecutionLimits limits = standard) {
    rt::Machine machine(records_app(), std::nullopt, limits);
    rt::Value out;
    Decoded d;
    d.outcome = machine.decode(value, type, 0, out) ? "ok:" + out.json().dump() : machine.error().message;
    d.work = machine.work();
    return d;
}

struct DecodeCase {
    Type type;
    std::string json;
    std::string outcome;
    // Rows that expect an error hold 0 here as a filler, whatever the machine had charged before
    // it failed.
    std::uint64_t work;  // checked on success
};

// The work column counts one unit for each value plus one for each byte of String text. Pair from
// {"a":1,"b":"xy"} costs 1 for the record, 1 for the Int and 1 + 2 for the String, so 5. The
// accented letter takes two bytes in UTF-8, which makes that two-letter text cost 4. An Int given
// as a string still costs 1, and an error Result costs its own unit plus the message bytes.
TEST(Decode, ByTypeWithEveryInputDetail) {
    const std::string safe = "INPUT: safe integer or decimal string required";
    // A JSON number is taken as Int only within plus or minus 2^53 - 1, the range a double holds
    // exactly; anything larger has to arrive as a string.
    const std::string int64 = "INPUT: signed int64 required";
    // This message is for text that does read as an int64 but is not the one accepted spelling,
    // such as "+5", "007" or "-0". Text that cannot be read as an int64 gets the message above
    // instead, so "+" alone and "+5" fail differently.
    const std::string canonical = "INPUT: canonical integer string required";
    const Type pair = Type::record("Pair");
    // Several rows fix which check comes first. An array given for the undeclared record Nowhere
    // is refused for its shape, and only an object gets as far as the unknown record error. In the
    // last three rows an Int inside 33 lists sits at depth 33 and is refused, inside 32 it passes,
    // and 33 lists with nothing inside pass too because the deepest list is at depth 32.
    const std::vector<DecodeCase> cases = {
        {Type::int_(), "9007199254740991", "ok:\"9007199254740991\"", 1},
        {Type::int_(), "-9007199254740991", "ok:\"-9007199254740991\"", 1},
        {Type::int_(), "0", "ok:\"0\"", 1},
        {Type::int_(), "9007199254740992", safe, 0},
        {Type::int_(), "-9007199254740992", safe, 0},
        {Type::int_(), "18446744073709551615", safe, 0},
        {Type::int_(), "5.0", safe, 0},
        {Type::int_(), "1e3", safe, 0},
        {Type::int_(), "true", safe, 0},
        {Type::int_(), "null", safe, 0},
        {Type::int_(), "[1]", safe, 0},
        {Type::int_(), "\"9007199254740992\"", "ok:\"9007199254740992\"", 1},
        {Type::int_(), "\"-9223372036854775808\"", "ok:\"-9223372036854775808\"", 1},
        {Type::int_(), "\"9223372036854775807\"", "ok:\"9223372036854775807\"", 1},
        {Type::int_(), "\"9223372036854775808\"", int64, 0},
        {Type::int_(), "\"-9223372036854775809\"", int64, 0},
        {Type::int_(), "\"\"", int64, 0},
        {Type::int_(), "\"12a\"", int64, 0},
        {Type::int_(), "\"-\"", int64, 0},
        {Type::int_(), "\"+\"", int64, 0},
        {Type::int_(), "\" 1\"", int64, 0},
        {Type::int_(), "\"1.0\"", int64, 0},
        {Type::int_(), "\"+5\"", canonical, 0},
        {Type::int_(), "\"007\"", canonical, 0},
        {Type::int_(), "\"-0\"", canonical, 0},
        {Type::int_(), "\"00\"", canonical, 0},
        {Type::int_(), "\"-012\"", canonical, 0},
        {Type::int_(), "\"00000000000000000000001\"", canonical, 0},
        {Type::bool_(), "true", "ok:true", 1},
        {Type::bool_(), "1", "INPUT: Bool required", 0},
        {Type::bool_(), "\"true\"", "INPUT: Bool required", 0},
        {Type::string(), "\"h\u00e9\"", "ok:\"h\u00e9\"", 4},
        {Type::string(), "5", "INPUT: String required", 0},
        {Type::unit(), "null", "ok:null", 1},
        {Type::unit(), "0", "INPUT: Unit requires null", 0},
        {Type::list(Type::int_()), "[1,\"2\"]", "ok:[\"1\",\"2\"]", 3},
        {Type::list(Type::int_()), "{}", "INPUT: List required", 0},
        {Type::list(Type::int_()), "[1,true,\"x\"]", safe, 0},
        {Type::result(Type::int_()), "{\"ok\":true,\"value\":\"5\"}", "ok:{\"ok\":true,\"value\":\"5\"}", 2},
        {Type::result(Type::int_()), "{\"error\":\"bad\",\"ok\":false}", "ok:{\"error\":\"bad\",\"ok\":false}", 4},
        {Type::result(Type::int_()), "[]", "INPUT: Result object required", 0},
        {Type::result(Type::int_()), "{\"ok\":true}", "INPUT: Result requires exactly ok and value/error", 0},
        {Type::result(Type::int_()), "{\"ok\":true,\"value\":1,\"x\":2}",
         "INPUT: Result requires exactly ok and value/error", 0},
        {Type::result(Type::int_()), "{\"ok\":true,\"error\":\"x\"}", "INPUT: invalid Result tag or fields", 0},
        {Type::result(Type::int_()), "{\"ok\":false,\"value\":1}", "INPUT: invalid Result tag or fields", 0},
        {Type::result(Type::int_()), "{\"ok\":\"yes\",\"value\":1}", "INPUT: invalid Result tag or fields", 0},
        {Type::result(Type::int_()), "{\"value\":1,\"error\":\"x\"}", "INPUT: invalid Result tag or fields", 0},
        {Type::result(Type::int_()), "{\"ok\":false,\"error\":5}", "INPUT: Result error must be String", 0},
        {Type::result(Type::int_()), "{\"ok\":true,\"value\":true}", safe, 0},
        {pair, "{\"a\":1,\"b\":\"xy\"}", "ok:{\"a\":\"1\",\"b\":\"xy\"}", 5},
        {pair, "[1,\"xy\"]", "INPUT: record object required", 0},
        {pair, "{\"a\":1}", "INPUT: record field mismatch", 0},
        {pair, "{\"a\":1,\"b\":\"x\",\"c\":1}", "INPUT: record field mismatch", 0},
        {pair, "{\"a\":1,\"c\":\"x\"}", "INPUT: record field mismatch", 0},
        {pair, "{\"a\":true,\"b\":\"x\"}", safe, 0},
        {Type::record("Empty"), "{}", "ok:{}", 1},
        {Type::record("Empty"), "{\"a\":1}", "INPUT: record field mismatch", 0},
        {Type::record("Nowhere"), "[]", "INPUT: record object required", 0},
        {Type::record("Nowhere"), "{}", "INVARIANT: unknown record", 0},
        {nested_lists(33), nested_arrays(33, "1"), "INPUT: value nesting limit 32", 0},
        {nested_lists(32), nested_arrays(32, "1"), "ok:" + nested_arrays(32, "\"1\""), 33},
        {nested_lists(33), nested_arrays(33, ""), "ok:" + nested_arrays(33, ""), 33},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(Json::parse(c.json), c.type);
        EXPECT_EQ(d.outcome, c.outcome) << c.type.text() << " from " << c.json;
        if (c.outcome.starts_with("ok:")) {
            EXPECT_EQ(d.work, c.work) << c.type.text() << " from " << c.json;
        }
    }
}

// Each limit is tried at its last accepted size and one past it. The accepted sizes also confirm
// the charge: 65536 bytes plus one unit for the String or the error Result, and 10000 Ints plus
// one for the list.
TEST(Decode, TextAndListLimits) {
    EXPECT_EQ(decode(Json(std::string(65536, 'a')), Type::string()).work, 65537u);
    EXPECT_EQ(decode(Json(std::string(65537, 'a')), Type::string()).outcome, "INPUT: String limit 64 KiB");
    Json error = {{"ok", false}, {"error", std::string(65536, 'e')}};
    EXPECT_EQ(decode(error, Type::result(Type::int_())).work, 65537u);
    error["error"] = std::string(65537, 'e');
    EXPECT_EQ(decode(error, Type::result(Type::int_())).outcome, "INPUT: Result error limit");
    EXPECT_EQ(decode(big_list(10000), Type::list(Type::int_())).work, 10001u);
    EXPECT_EQ(decode(big_list(10001), Type::list(Type::int_())).outcome, "INPUT: List limit 10000");
}

// The third limit is the work budget, and spending it exactly is allowed. The list costs 1 + 3 =
// 4, so it passes with 4 and fails with 3. The four-letter text costs 1 + 4 = 5 and fails with 4.
TEST(Decode, ChargesAndStopsAtTheWorkLimit) {
    const Json list = Json::parse("[1,2,3]");
    EXPECT_EQ(decode(list, Type::list(Type::int_()), {100, 64, 4}).outcome, "ok:[\"1\",\"2\",\"3\"]");
    EXPECT_EQ(decode(list, Type::list(Type::int_()), {100, 64, 3}).outcome, "WORK_LIMIT: value work budget exhausted");
    // The text is measured against its own limit before it is charged.
    EXPECT_EQ(decode(Json("abcd"), Type::string(), {100, 64, 4}).outcome, "WORK_LIMIT: value work budget exhausted");
}

// An Int is written as a JSON string, which keeps values beyond the exact range of a double
// intact, down to INT64_MIN. A default-constructed Value is written as null, the form Unit takes.
TEST(ValueJson, CanonicalForms) {
    EXPECT_EQ(rt::Value::from_int(0).json(), Json("0"));
    EXPECT_EQ(rt::Value::from_int(INT64_MIN).json(), Json("-9223372036854775808"));
    EXPECT_EQ(rt::Value::from_int(-42).json(), Json("-42"));
    EXPECT_EQ(rt::Value::ok(rt::Value()).json().dump(), "{\"ok\":true,\"value\":null}");
    EXPECT_EQ(rt::Value::error(std::string("m")).json().dump(), "{\"error\":\"m\",\"ok\":false}");
    std::vector<rt::Value> items;
    items.push_back(rt::Value::from_bool(true));
    items.push_back(rt::Value::from_string("x"));
    EXPECT_EQ(rt::Value::from_list(std::move(items)).json().dump(), "[true,\"x\"]");
}

// Asking for the wrong kind gives an error to be checked, not a converted value. The result may be
// dereferenced only when the kind matches, as in the last line.
TEST(ValueJson, AccessorsRefuseOtherKinds) {
    EXPECT_EQ(rt::Value::from_bool(true).int_().error().message, "INVARIANT: Int required");
    EXPECT_EQ(rt::Value::from_int(1).string().error().message, "INVARIANT: String required");
    EXPECT_EQ(rt::Value::from_string("x").boolean().error().message, "INVARIANT: Bool required");
    EXPECT_EQ(*rt::Value::from_int(7).int_(), 7);
}

// Equality compares contents, so two lists built separately are equal. Kind and tag count as well:
// Int 1 differs from String "1", and an ok Result holding "m" differs from an error with the
// message "m", although both carry the same text.
TEST(ValueEquality, StructuralAndKindStrict) {
    auto list = [](std::vector<std::int64_t> xs) {
        std::vector<rt::Value> items;
        for (auto x : xs) items.push_back(rt::Value::from_int(x));
        return rt::Value::from_list(std::move(items));
    };
    EXPECT_EQ(list({1, 2}), list({1, 2}));
    EXPECT_FALSE(list({1, 2}) == list({1, 2, 3}));
    EXPECT_FALSE(rt::Value::from_int(1) == rt::Value::from_string("1"));
    EXPECT_FALSE(rt::Value::ok(rt::Value::from_string("m")) == rt::Value::error(std::string("m")));
    EXPECT_EQ(rt::Value::error(std::string("m")), rt::Value::error(std::string("m")));
    const std::string literal = "ab";
    EXPECT_EQ(rt::Value::from_literal(literal), rt::Value::from_string("ab"));
}

struct WeightCase {
    std::string json;
    std::string outcome;  // "ok:{weight}" or the error
};

// Turns either a weight or an error into text, so that one table can hold both. The default bound
// equals the work limit in `standard`.
std::string weigh(const Json& j, std::uint64_t bound = 16000000) {
    auto w = rt::json_weight(j, bound);
    return w ? "ok:" + std::to_string(*w) : w.error().message;
}

// Two members give {"k0":0,"k1":0}. The numbering keeps the names distinct, as repeated names
// would not count as separate members. Names grow to three bytes from k10 on, which the expected
// weights take into account.
std::string object_of(int members) {
    std::string s = "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
}

// Unlike the charge for decoding, this weight includes the bytes of member names. The first row
// adds 1 for the object, 4 + 5 for its names, 1 + 3 for "Int" and 1 + 1 for "5", making 16. For 64
// members the sum is 1 + 64 nodes, ten names of two bytes and 54 of three, so 247.
TEST(JsonWeight, NodesTextsAndNames) {
    const std::vector<WeightCase> cases = {
        {"{\"type\":\"Int\",\"value\":\"5\"}", "ok:16"},
        {"null", "ok:1"},
        {"true", "ok:1"},
        {"1.5", "ok:1"},
        {"\"abc\"", "ok:4"},
        {"[]", "ok:1"},
        {"[1,2]", "ok:3"},
        {"{\"ab\":[1]}", "ok:5"},
        {nested_arrays(36, "1"), "ok:37"},
        {nested_arrays(37, "1"), "STORAGE_CORRUPT: stored value nesting limit"},
        {object_of(64), "ok:" + std::to_string(1 + 64 + 10 * 2 + 54 * 3)},
        {object_of(65), "VALUE_LIMIT: stored record field limit"},
        // Last child first: the wide object is met before the deep array...
        {"[" + nested_arrays(37, "1") + "," + object_of(65) + "]", "VALUE_LIMIT: stored record field limit"},
        // ...and the deep array before the wide object.
        {"[" + object_of(65) + "," + nested_arrays(37, "1") + "]", "STORAGE_CORRUPT: stored value nesting limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(weigh(Json::parse(c.json)), c.outcome) << c.json;
    EXPECT_EQ(weigh(big_list(10000)), "ok:10001");
    EXPECT_EQ(weigh(big_list(10001)), "VALUE_LIMIT: stored List limit");
}

// The bound is inclusive: an entry of weight 16 passes with 16 and fails with 15.
TEST(JsonWeight, BoundIsTheRunsWorkLimit) {
    const Json entry = Json::parse("{\"type\":\"Int\",\"value\":\"5\"}");
    EXPECT_EQ(weigh(entry, 16), "ok:16");
    EXPECT_EQ(weigh(entry, 15), "WORK_LIMIT: stored value work budget exhausted");
}

// The pair weighs 1 + 1 + 1 + 2 = 5, the same as its decoding cost, with nothing for the names a
// and b. Decoding uses up the first machine's whole budget of 5, so the copy needs a second
// machine with its own.
TEST(CloneValue, ChargesNodesAndTextBytesButNotFieldNames) {
    rt::Machine machine(records_app(), std::nullopt, {100, 64, 5});
    rt::Value pair;
    ASSERT_TRUE(machine.decode(Json::parse("{\"a\":1,\"b\":\"xy\"}"), Type::record("Pair"), 0, pair));
    EXPECT_EQ(machine.work(), 5u);
    rt::Machine copier(records_app(), std::nullopt, {100, 64, 5});
    rt::Value copy;
    ASSERT_TRUE(copier.clone_value(pair, copy));
    EXPECT_EQ(copier.work(), 5u);
    EXPECT_EQ(copy, pair);
    // The first copy spent the entire budget, so the same copy must now fail. The equality check
    // comes before this call because the call is given the same output variable.
    EXPECT_FALSE(copier.clone_value(pair, copy));
    EXPECT_EQ(copier.error().message, "WORK_LIMIT: value work budget exhausted");
}

// The message of an error is part of the Result's own node: 1 + 3 = 4. An ok Result wraps a full
// String value, which adds a node: 1 + 1 + 3 = 5.
TEST(CloneValue, ErrorResultCostsItsNodeAndMessage) {
    EXPECT_EQ(rt::Value::error(std::string("abc")).weight(), 4u);
    EXPECT_EQ(rt::Value::ok(rt::Value::from_string("abc")).weight(), 5u);
}

// The list starts at 1 + 3 = 4 and gains 4 from "cde". Replacing "ab" with an Int swaps 3 for 1,
// and removing index 1 drops "cde", leaving 2. The copy is taken before the first change, so it
// must keep weight 4 and its single item throughout.
TEST(CloneValue, WeightFollowsInPlaceListChanges) {
    std::vector<rt::Value> items;
    items.push_back(rt::Value::from_string("ab"));
    rt::Value list = rt::Value::from_list(std::move(items));
    rt::Value shared = list;
    list.list_push(rt::Value::from_string("cde"));
    EXPECT_EQ(list.weight(), 1u + 3u + 4u);
    EXPECT_EQ(shared.weight(), 1u + 3u);  // the shared copy is untouched
    list.list_set(0, rt::Value::from_int(1));
    EXPECT_EQ(list.weight(), 1u + 1u + 4u);
    list.list_remove(1);
    EXPECT_EQ(list.weight(), 2u);
    EXPECT_EQ(shared.json().dump(), "[\"ab\"]");
}

// Lists are rows of shared chunks: a long run of changes on copies must keep
// every copy equal to a plain model and every weight exact.
TEST(Lists, ChangesAcrossChunksKeepCopiesApart) {
    std::vector<std::vector<std::int64_t>> models(4);
    // All four lists are copies of one empty list, so sharing is already in play before the first
    // change.
    std::vector<rt::Value> lists(4, rt::Value::from_list({}));
    std::uint64_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing run repeats exactly. The
    // multiplication is meant to wrap in 64 bits. The shift drops the low bits, which repeat with
    // short periods in such a generator. The bound must not be zero.
    auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    for (int step = 0; step < 6000; ++step) {
        const std::size_t k = next(4);
        auto& model = models[k];
        rt::Value& list = lists[k];
        const std::uint64_t action = next(10);
        // Half of the actions push and a fifth remove, so the lists tend to grow. An empty model
        // always pushes, which also keeps the index draws below from asking for a number under
        // zero items.
        if (action < 5 || model.empty()) {
            const auto v = static_cast<std::int64_t>(next(1000));
            list.list_push(rt::Value::from_int(v));
            model.push_back(v);
        } else if (action < 7) {
            const std::size_t i = next(model.size());
            const auto v = static_cast<std::int64_t>(next(1000));
            list.list_set(i, rt::Value::from_int(v));
            model[i] = v;
        } else if (action < 9) {
            const std::size_t i = next(model.size());
            list.list_remove(i);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            // Source and target may be the same list, so self-assignment is exercised too. Later
            // changes to either list must not show in the other.
            const std::size_t from = next(4);
            lists[k] = lists[from];  // share
            model = models[from];
        }
    }
    for (std::size_t k = 0; k < 4; ++k) {
        // The sizes must agree before the loop, which indexes the list by the model's length.
        ASSERT_EQ(lists[k].list_size(), models[k].size());
        std::vector<rt::Value> items;
        for (std::size_t i = 0; i < models[k].size(); ++i) {
            ASSERT_EQ(lists[k].list_at(i).as_int(), models[k][i]) << k << " " << i;
            items.push_back(rt::Value::from_int(models[k][i]));
        }
        // Each Int weighs 1 and the list itself 1, so the running weight must still match after
        // every push, set, removal and share.
        EXPECT_EQ(lists[k].weight(), 1 + models[k].size());
        // A list built in one go must equal one shaped by thousands of edits, however the items
        // are spread over chunks.
        EXPECT_EQ(lists[k], rt::Value::from_list(std::move(items)));
    }
}

// Each index refers to the list as already shortened, so the order of removals matters. Removing
// 63 and then 0 leaves "64" at index 62 and 128 items, so index 127 is the last one, "129". That
// leaves 127 items ending in "128". The copy taken beforehand must still hold all 130, with "63"
// in place.
TEST(Lists, RemovingAcrossAChunkBorder) {
    std::vector<rt::Value> items;
    for (int i = 0; i < 130; ++i) items.push_back(rt::Value::from_string(std::to_string(i)));
    rt::Value list = rt::Value::from_list(std::move(items));
    const rt::Value kept = list;
    list.list_remove(63);
    list.list_remove(0);
    list.list_remove(127);
    EXPECT_EQ(list.list_size(), 127u);
    EXPECT_EQ(list.list_at(62).as_string(), "64");
    EXPECT_EQ(list.list_at(126).as_string(), "128");
    EXPECT_EQ(kept.list_size(), 130u);
    EXPECT_EQ(kept.list_at(63).as_string(), "63");
    EXPECT_EQ(kept.json().size(), 130u);
}

}  // namespace
}  // namespace runtime_test
