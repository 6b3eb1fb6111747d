/*
 * Checks how a JSON value is turned into a fixed record, given either as an object with named
 * fields or as an array in field order. A sample record is described by a key table, and
 * read_sample parses text, hands the value to read_record and reduces the outcome to "ok" or the
 * error text. The tests use it to fix which failure is reported first and which defaults survive.
 * The list, optional and wording helpers are tested directly.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace vorlan_app::json;

// A record with every kind of field: required text, optional flag with a
// default, required any-value and optional number.
struct Sample {
    std::string name;
    bool flag = true;
    Json value;
    std::uint32_t count = 7;
};

// The position in this table is the index handed to the callback in read_sample and also the
// element position in the array form, so it must stay in step with the switch there. A key is
// required unless marked false.
constexpr std::array<Key, 4> sample_keys{{{"name"}, {"flag", false}, {"value"}, {"count", false}}};

std::string read_sample(const std::string& text, Sample& out) {
    const auto value = parse(text);
    if (!value) return value.error().text();
    auto read = read_record(*value, Shape{"Sample", sample_keys}, [&](std::size_t index, const Json& field) {
        switch (index) {
            case 0: return read_string(field, out.name);
            case 1: return read_bool(field, out.flag);
            case 2: return read_value(field, out.value);
            default: return read_u32(field, out.count);
        }
    });
    return read ? "ok" : read.error().text();
}

std::string read_sample(const std::string& text) {
    Sample ignored;
    return read_sample(text, ignored);
}

TEST(FixedRecord, OrderOfFailures) {
    struct Case {
        std::string text;
        std::string error;
    };
    // For an array that is too short, the length reported is the position of the first required
    // field without an element. ["a"] has one element, but flag at 1 may be left out and value at
    // 2 may not, so the error says 2. A present null satisfies value yet is refused for flag, so
    // null does not mean absent. A count of 1e3 is refused because it is read as floating point.
    const Case cases[] = {
        {R"({"name":"a","value":null})", "ok"},
        {R"({"name":"a","value":1,"flag":false,"count":0})", "ok"},
        {R"({"value":1})", "missing field `name`"},
        {R"({})", "missing field `name`"},
        // Sorted key order decides: "count" is judged before the unknown "extra".
        {R"({"extra":1,"count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"zzz":1,"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"aaa":1,"name":5})", "unknown field `aaa`, expected one of `name`, `flag`, `value`, `count`"},
        // An unknown key wins over a missing one.
        {R"({"other":1})", "unknown field `other`, expected one of `name`, `flag`, `value`, `count`"},
        {R"({"name":"a","value":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"a","value":1,"count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"name":"a","value":1,"count":4294967295})", "ok"},
        {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
        {R"(["a",true,null])", "ok"},
        {R"(["a",true,null,1])", "ok"},
        // Fields are read before left-over elements are counted.
        {R"(["a",true,null,"x",1])", "invalid type: string \"x\", expected u32"},
        {R"(["a",true,null,1,1])", "invalid length 5, expected fewer elements in array"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample"},
        {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.error) << c.text;
}

TEST(FixedRecord, DefaultsStayWhenLeftOut) {
    Sample sample;
    ASSERT_EQ(read_sample(R"(["a",false,[1]])", sample), "ok");
    EXPECT_EQ(sample.name, "a");
    EXPECT_FALSE(sample.flag);
    EXPECT_EQ(write(sample.value), "[1]");
    // The array ended before this field, so the initializer of Sample still shows.
    EXPECT_EQ(sample.count, 7u);
}

TEST(FixedRecord, ListsAndOptionalTexts) {
    std::vector<std::string> texts;
    const auto read_text = [](const Json& value, std::string& out) { return read_string(value, out); };
    EXPECT_TRUE(read_list(*parse(R"(["a","b"])"), texts, read_text));
    // The parentheses around the vector are needed: the preprocessor would split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_list(*parse(R"(["a",2])"), texts, read_text).error(), "invalid type: integer `2`, expected a string");
    EXPECT_EQ(read_list(*parse("{}"), texts, read_text).error(), "invalid type: map, expected a sequence");
    // Starts out filled, so that the null below must actively clear it.
    std::optional<std::string> maybe = "x";
    EXPECT_TRUE(read_optional_string(Json(nullptr), maybe));
    EXPECT_FALSE(maybe.has_value());
    EXPECT_EQ(read_optional_string(Json(false), maybe).error(), "invalid type: boolean `false`, expected a string");
}

TEST(FixedRecord, UnknownFieldListsByCount) {
    const std::array<std::string_view, 0> none{};
    EXPECT_EQ(unknown_field("x", none), "unknown field `x`, there are no fields");
    EXPECT_EQ(unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
    EXPECT_EQ(describe_value(Json(-3)), "integer `-3`");
}

}  // namespace
