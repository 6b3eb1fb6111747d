/*
 * Pins down the JSON reader by comparing exact error texts, value types and the form a value is
 * written back in. The tables of refusals, string breaks and accepted values go through both parse
 * and check, which must agree on the verdict and, for a refusal, on the message. Two builders make
 * wide and deep input whose error columns can be worked out by counting bytes. The remaining tests
 * cover nesting depth and the wording of the record helpers' errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "json/record.hpp"

namespace {

using vorlan_app::json::Json;
using vorlan_app::json::check;
using vorlan_app::json::parse;

// An object of `width` distinct members, then `tail` before its close.
std::string wide(int width, std::string_view tail) {
    std::string text = "{";
    // Members k0 to k9 take 6 bytes each and k10 to k19 take 7, so with 19 commas and the brace
    // wide(20, ...) puts its tail at column 151. The repeated ,"k3":1 therefore ends its key at
    // column 155, and ,"k19":1 at 156. The first member has no comma, and a tail that adds a
    // member must bring its own.
    for (int k = 0; k < width; ++k) text += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":0";
    return text + std::string(tail) + "}";
}

// Joins depth openers, inner once and depth closers: nested(3, "[", "]", "1") gives [[[1]]]. With
// an empty opener or closer it yields one side alone, so a caller can put its own content between
// two halves.
std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string text;
    for (int k = 0; k < depth; ++k) text += open;
    text += inner;
    for (int k = 0; k < depth; ++k) text += close;
    return text;
}

struct Failure {
    std::string input;
    std::string error;
};

// Columns count bytes from 1 and start over after a newline. A refusal points at the byte that
// settled it, such as the closing quote of a repeated key or the second byte of \xc3\x28. At end
// of input it points at the last byte read, so empty text gives column 0.
TEST(JsonParse, RefusesWithExactDescriptionAndPosition) {
    const Failure cases[] = {
        // The three rules of the reader.
        {R"({"a":1,"a":2})", "JSON: duplicate JSON key at line 1 column 10"},
        {R"({"a":1,"\u0061":2})", "JSON: duplicate JSON key at line 1 column 15"},
        {wide(20, R"(,"k3":1)"), "JSON: duplicate JSON key at line 1 column 155"},
        {wide(20, R"(,"k19":1)"), "JSON: duplicate JSON key at line 1 column 156"},
        {"{\"x\":{},\n  \"x\" : 1}", "JSON: duplicate JSON key at line 2 column 5"},
        {"[] x", "JSON: trailing characters at line 1 column 4"},
        {"1 2", "JSON: trailing characters at line 1 column 3"},
        {"[]\n\n]", "JSON: trailing characters at line 3 column 1"},
        {nested(128, "[", "]"), "JSON: recursion limit exceeded at line 1 column 128"},
        {nested(127, "[", "]", "{}"), "JSON: recursion limit exceeded at line 1 column 128"},
        {nested(200, "{\"k\":", "}", "1"), "JSON: recursion limit exceeded at line 1 column 636"},
        // End of input.
        {"", "JSON: EOF while parsing a value at line 1 column 0"},
        {"  \t", "JSON: EOF while parsing a value at line 1 column 3"},
        {" \n ", "JSON: EOF while parsing a value at line 2 column 1"},
        {"[", "JSON: EOF while parsing a list at line 1 column 1"},
        {"[1", "JSON: EOF while parsing a list at line 1 column 2"},
        {"[1,", "JSON: EOF while parsing a value at line 1 column 3"},
        {"{", "JSON: EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "JSON: EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "JSON: EOF while parsing a value at line 1 column 5"},
        {R"({"a":1,)", "JSON: EOF while parsing an object at line 1 column 7"},
        {R"("abc)", "JSON: EOF while parsing a string at line 1 column 4"},
        {R"("a\)", "JSON: EOF while parsing a string at line 1 column 3"},
        {R"("\u12)", "JSON: EOF while parsing a string at line 1 column 5"},
        {"tru", "JSON: EOF while parsing a value at line 1 column 3"},
        {"-", "JSON: EOF while parsing a value at line 1 column 1"},
        {"1.", "JSON: EOF while parsing a value at line 1 column 2"},
        {"1e+", "JSON: EOF while parsing a value at line 1 column 3"},
        // Grammar.
        {"x", "JSON: expected value at line 1 column 1"},
        {"[,1]", "JSON: expected value at line 1 column 2"},
        {"[1 2]", "JSON: expected `,` or `]` at line 1 column 4"},
        {"[1,]", "JSON: trailing comma at line 1 column 4"},
        {R"({"a":1,})", "JSON: trailing comma at line 1 column 8"},
        {"{1:2}", "JSON: key must be a string at line 1 column 2"},
        {R"({"a" 1})", "JSON: expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "JSON: expected `,` or `}` at line 1 column 8"},
        {"trux", "JSON: expected ident at line 1 column 4"},
        {"nul", "JSON: EOF while parsing a value at line 1 column 3"},
        {"NaN", "JSON: expected value at line 1 column 1"},
        {"01", "JSON: invalid number at line 1 column 2"},
        {"-x", "JSON: invalid number at line 1 column 2"},
        {"1.e5", "JSON: invalid number at line 1 column 3"},
        {"+1", "JSON: expected value at line 1 column 1"},
        {"1e400", "JSON: number out of range at line 1 column 5"},
        {"[-1e999]", "JSON: number out of range at line 1 column 7"},
        // Strings.
        {"\"a\tb\"", "JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"\0\"", 3), "JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"abcdefghijklmnop\tq\"", "JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"[\"abcdefghijklmnop\xff\"]", "JSON: invalid UTF-8 in string at line 1 column 19"},
        {R"("\q")", "JSON: invalid escape at line 1 column 3"},
        {R"("\u12g4")", "JSON: invalid escape at line 1 column 6"},
        {"\"\xff\"", "JSON: invalid UTF-8 in string at line 1 column 2"},
        {"\"\xc3\x28\"", "JSON: invalid UTF-8 in string at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "JSON: invalid UTF-8 in string at line 1 column 3"},  // encoded surrogate
        {"\"\xc0\xaf\"", "JSON: invalid UTF-8 in string at line 1 column 2"},      // overlong
        {"\"\xf4\x90\x80\x80\"", "JSON: invalid UTF-8 in string at line 1 column 3"},
        {"\"\xe2\x82", "JSON: EOF while parsing a string at line 1 column 3"},
        {"\xef\xbb\xbf{}", "JSON: expected value at line 1 column 1"},
        // Surrogate escapes that cannot become a character.
        {R"("\ud800")", "JSON: unpaired surrogate in hex escape at line 1 column 8"},
        {R"("\udc00")", "JSON: unpaired surrogate in hex escape at line 1 column 7"},
        {R"("\ud800x")", "JSON: unpaired surrogate in hex escape at line 1 column 8"},
        {R"("\ud800\n")", "JSON: unpaired surrogate in hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "JSON: unpaired surrogate in hex escape at line 1 column 13"},
        {R"("\ud800\ud800")", "JSON: unpaired surrogate in hex escape at line 1 column 13"},
        {R"({"\udfff":1})", "JSON: unpaired surrogate in hex escape at line 1 column 8"},
        {R"("\ud800)", "JSON: EOF while parsing a string at line 1 column 7"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.input);
        // ASSERT leaves the whole test at the first bad input that is accepted, since the error
        // read below exists just for a refused result.
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error(), c.error) << c.input;
        // The checks alone refuse the same way.
        const auto checked = check(c.input);
        ASSERT_FALSE(checked.has_value()) << c.input;
        EXPECT_EQ(checked.error(), c.error) << c.input;
    }
}

// Strings are scanned in blocks: a byte that ends a plain run is found at
// every offset of a long string, before, inside and after a block's edges.
TEST(JsonParse, RunBreaksAreFoundAtEveryOffset) {
    struct Break {
        std::string bytes;    // put after `at` plain bytes
        std::string value;    // the string read, "" when refused
        std::string refusal;  // the description, at the column of the first byte of `bytes`
    };
    // The bytes of each entry carry the closing quote, so the string is complete apart from the
    // break under test. The control range stops at 0x1f, which is why 0x7f is kept as text.
    const Break breaks[] = {
        {"\"", "", ""},
        {"\\n\"", "\n", ""},
        {"\xc3\xa9\"", "\xc3\xa9", ""},
        {"\x7f\"", "\x7f", ""},
        {"\x1f\"", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\xff\"", "", "invalid UTF-8 in string"},
        {"\x80\"", "", "invalid UTF-8 in string"},
    };
    for (std::size_t at = 0; at < 70; ++at) {
        const std::string plain(at, 'a');
        for (const auto& b : breaks) {
            // Padding after the string keeps the block reads inside the text.
            const std::string text = "\"" + plain + b.bytes + std::string(b.refusal.empty() ? 40 : 0, ' ');
            // After a complete value just whitespace may follow, so accepted strings are padded
            // with spaces. Refused ones get x bytes: a reader that passed over the bad byte and
            // closed the string would report trailing characters, and the comparison would fail.
            const auto result = parse(b.refusal.empty() ? text : text + std::string(40, 'x'));
            const auto checked = check(b.refusal.empty() ? text : text + std::string(40, 'x'));
            if (b.refusal.empty()) {
                ASSERT_TRUE(result.has_value()) << at << " " << b.bytes;
                EXPECT_EQ(result->get<std::string>(), plain + b.value) << at;
                EXPECT_TRUE(checked.has_value()) << at;
            } else {
                // The opening quote is column 1 and the plain bytes fill columns 2 to at + 1, so
                // the break begins at at + 2: column 2 for at = 0, column 71 for at = 69.
                const std::string error = "JSON: " + b.refusal + " at line 1 column " + std::to_string(at + 2);
                ASSERT_FALSE(result.has_value()) << at;
                EXPECT_EQ(result.error(), error) << at;
                ASSERT_FALSE(checked.has_value()) << at;
                EXPECT_EQ(checked.error(), error) << at;
            }
        }
    }
}

TEST(JsonParse, AcceptsAndClassifiesValues) {
    struct Accepted {
        std::string input;
        Json::value_t type;
        std::string written;  // compact form of the result
    };
    // Whole numbers are unsigned up to 2^64 - 1 and, with a minus sign, signed down to -2^63; one
    // step past either limit they become floating point. -0 has the signed type yet is written as
    // 0. A fraction or exponent makes a number floating even when its value is whole, as 1e2
    // shows. Underflow is accepted, so 1e-400 reads as 0.0, while 1e400 is refused.
    const Accepted cases[] = {
        {"42", Json::value_t::number_unsigned, "42"},
        {"-42", Json::value_t::number_integer, "-42"},
        {"-0", Json::value_t::number_integer, "0"},
        {"0", Json::value_t::number_unsigned, "0"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
        {"1.0", Json::value_t::number_float, "1.0"},
        {"1e2", Json::value_t::number_float, "100.0"},
        {"-0.5E-1", Json::value_t::number_float, "-0.05"},
        {"1e-400", Json::value_t::number_float, "0.0"},
        {"\"x\"", Json::value_t::string, "\"x\""},
        {"null", Json::value_t::null, "null"},
        {" true\n", Json::value_t::boolean, "true"},
        {"[] \t\r\n", Json::value_t::array, "[]"},
        {R"({"a":{"a":1}})", Json::value_t::object, R"({"a":{"a":1}})"},
        {R"({"b":1,"a":[1,{"b":2}]})", Json::value_t::object, R"({"a":[1,{"b":2}],"b":1})"},
        {R"([{"a":1},{"a":2}])", Json::value_t::array, R"([{"a":1},{"a":2}])"},
        {R"("\"\\\/\b\f\n\r\t")", Json::value_t::string, R"("\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\u20AC")", Json::value_t::string, "\"\xc3\xa9\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", Json::value_t::string, "\"\xf0\x9f\x98\x80\""},
        {R"("\u0000")", Json::value_t::string, R"("\u0000")"},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", Json::value_t::string, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {nested(127, "[", "]"), Json::value_t::array, nested(127, "[", "]")},
        {nested(127, "[", "]", "1"), Json::value_t::array, nested(127, "[", "]", "1")},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.input);
        // The message may call error() here because gtest evaluates it only when the assertion
        // fails, and then there is an error to read.
        ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
        EXPECT_EQ(result->type(), c.type) << c.input;
        EXPECT_EQ(vorlan_app::json::write(*result), c.written) << c.input;
        EXPECT_TRUE(check(c.input).has_value()) << c.input;
    }
}

TEST(JsonParse, DepthIsRestoredWhenContainersClose) {
    // Many sibling containers at depth 127 each: only depth counts.
    std::string text = nested(126, "[", "");
    // The 126 open brackets plus one sibling reach the limit of 127. If closing did not lower the
    // count, the second [] would already stand at 128 and be refused.
    for (int k = 0; k < 1000; ++k) text += k ? ",[]" : "[]";
    text += nested(126, "", "]");
    EXPECT_TRUE(parse(text).has_value());
}

TEST(JsonParse, DeepInputFailsWithoutExhaustingTheStack) {
    // These are 1048576 unclosed brackets. The error names column 128 and not the end of the text,
    // so the reader has to give up at the limit instead of recursing once per bracket.
    const std::string text(1 << 20, '[');
    const auto result = parse(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "JSON: recursion limit exceeded at line 1 column 128");
}

TEST(RecordDescriptions, NameTheValueAndTheExpectation) {
    using namespace vorlan_app::json;
    EXPECT_EQ(invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(invalid_type(Json(1.5), "a map"), "invalid type: floating point `1.5`, expected a map");
    EXPECT_EQ(invalid_type(Json("x"), "a map"), "invalid type: string \"x\", expected a map");
    // Containers and null are named by kind alone, while the scalars above also show their value.
    EXPECT_EQ(invalid_type(Json::array(), "struct Route"), "invalid type: sequence, expected struct Route");
    EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(unknown_field("extra", {"schema", "module", "entries"}),
              "unknown field `extra`, expected one of `schema`, `module`, `entries`");
    EXPECT_EQ(unknown_field("x", {"key", "function"}), "unknown field `x`, expected `key` or `function`");
    EXPECT_EQ(missing_field("schema"), "missing field `schema`");
    EXPECT_EQ(invalid_length(2, "struct Route with 5 elements"), "invalid length 2, expected struct Route with 5 elements");
}

}  // namespace
