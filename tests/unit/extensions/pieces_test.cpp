// Base64, body helpers, file name rules and secrets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"

namespace {

using namespace vorlan_app::extensions;
using Json = nlohmann::json;

// Lengths 0 to 299 are tried, one byte longer each round, so inputs with 0, 1 and 2 bytes left
// over after the last group of three all occur.
TEST(Base64, RoundTripsEveryTailLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        std::string encoded = base64_encode(bytes);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes);
        // Since 97 is odd, the values run through all 256 byte values before repeating: 13, 110,
        // 207, 48 and so on.
        bytes += static_cast<char>((i * 97 + 13) & 0xff);
    }
}

TEST(Base64, KnownVectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // The last pair reaches the two alphabet characters that are neither letters nor digits: the
    // bytes fb ff split into the six-bit groups 62, 63 and 60, which are '+', '/' and '8'.
    for (auto [plain, encoded] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                                  Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), std::string(plain));
    }
}

TEST(Base64, RefusesEveryMalformedKind) {
    // A decoder that ignored stray bits would accept several spellings of the same bytes. In
    // "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to no output byte, so they
    // must be zero. The entry with a NUL gives its length explicitly, because a view made from the
    // bare literal would end at "Zm".
    for (std::string_view text : std::initializer_list<std::string_view>{
             "Zg",          // padding missing
             "Zg=",         // padding short
             "Zm8",         // padding missing
             "Zh==",        // stray bits in the last character (one byte)
             "Zm9=",        // stray bits (two bytes)
             "Zm 9v",       // whitespace inside
             "Zm9v\n",      // trailing newline
             " Zm9v",       // leading space
             "Zm9v====",    // a whole block of padding
             "Z===",        // three padding characters
             "Zg==Zg==",    // padding in the middle
             "Z=g=",        // padding before data
             "Zm-_",        // URL-safe alphabet
             "Zm9\x80",     // byte outside the alphabet
             std::string_view("Zm\0v", 4),
         })
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

// The type is tested first, then the key set, which must match exactly in both directions. A
// missing key, an extra key and a wrong key share one error text.
TEST(Body, ObjRequiresExactlyTheKeys) {
    EXPECT_EQ(obj(Json::array(), {}).error(), "INPUT: object required");
    EXPECT_EQ(obj(Json("x"), {"id"}).error(), "INPUT: object required");
    EXPECT_TRUE(obj(Json::object(), {}).has_value());
    EXPECT_EQ(obj(Json{{"a", 1}}, {}).error(), "INPUT: missing or unexpected field");
    EXPECT_EQ(obj(Json{{"a", 1}}, {"id"}).error(), "INPUT: missing or unexpected field");
    EXPECT_EQ(obj(Json{{"id", 1}, {"x", 2}}, {"id"}).error(), "INPUT: missing or unexpected field");
    // The values are not looked at: args is a number here and still passes. Checking their types
    // is left to helpers such as text().
    EXPECT_TRUE(obj(Json{{"id", 1}, {"args", 2}}, {"id", "args"}).has_value());
}

TEST(Body, TextNamesTheKey) {
    Json body{{"id", "abc"}, {"n", 3}};
    EXPECT_EQ(text(body, "id").value(), "abc");
    EXPECT_EQ(text(body, "n").error(), "INPUT: n must be a string");
    // An absent key gives the same error as a value of the wrong type, so callers need no separate
    // presence check.
    EXPECT_EQ(text(body, "missing").error(), "INPUT: missing must be a string");
}

TEST(FileName, Rules) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Control characters are judged by code point, not by byte: c2 80 is U+0080 and refused, while
    // e2 80 80 is U+2000 and accepted although it contains the byte 0x80. The German name is split
    // into two literals because the hex escape \x9f would otherwise take in the following 'e'.
    const Case cases[] = {
        {"report.pdf", true},
        {std::string(160, 'a'), true},
        {std::string(161, 'a'), false},
        {"", false},
        {"a/b", false},
        {"a\\b", false},
        {"tab\there", false},
        {std::string("nul\0", 4), false},
        {"\x1f", false},
        {"del\x7f", false},
        {"\xc2\x80", false},         // U+0080
        {"\xc2\x9f", false},         // U+009F
        {"\xc2\xa0", true},          // U+00A0, no control
        {"Gr\xc3\xbc\xc3\x9f" "e.txt", true},  // German letters
        {"\xe6\x97\xa5\xe6\x9c\xac.png", true},  // CJK
        {"\xf0\x9f\x98\x80", true},  // emoji
        {"\xe2\x80\x80", true},      // a byte 0x80 that is no C1 control
        {std::string(53, 'a') + std::string(107, 'b'), true},
        {std::string(80, '\0'), false},
        {"\xc3", false},             // cut off
        {"\xc0\x80", false},         // overlong NUL
        {"\xed\xa0\x80", false},     // surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(valid_file_name(c.name), c.ok) << c.name;
    // 160 bytes of two-byte letters: 80 characters, still within the limit.
    std::string wide;
    for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";
    EXPECT_TRUE(valid_file_name(wide));
    // This is 161 bytes but only 81 characters, so the limit counts bytes.
    EXPECT_FALSE(valid_file_name(wide + "a"));
}

TEST(FileName, MimeExactAndCaseSensitive) {
    // The match is on the whole string: a capital letter, a trailing space or a charset parameter
    // is enough for a refusal.
    for (const char* mime : {"image/png", "text/plain", "image/jpeg", "application/pdf", "application/octet-stream"})
        EXPECT_TRUE(accepted_mime(mime));
    for (const char* mime : {"Image/png", "text/plain ", "image/gif", "", "text/plain; charset=utf-8"})
        EXPECT_FALSE(accepted_mime(mime));
}

TEST(Secret, LengthAndVisibleBytes) {
    // The environment belongs to the whole process, so the variable is cleared at the start and
    // again at the end to keep other tests independent of this one.
    const char* name = "VORLAN_TEST_SECRET_PIECES";
    ::unsetenv(name);
    EXPECT_EQ(secret(name).error(), "EXTENSION_CONFIG: required secret is not configured");
    struct Case {
        std::string value;
        bool ok;
    };
    // Both bounds are inclusive, 32 and 4096. '~' is the last visible ASCII character, and a space
    // does not count as visible. An empty value is set but too short, so it gets the length error
    // and not the one for an unset variable.
    const Case cases[] = {
        {std::string(31, 'x'), false},
        {std::string(32, 'x'), true},
        {std::string(4096, '~'), true},
        {std::string(4097, 'x'), false},
        {std::string(20, 'x') + " " + std::string(20, 'x'), false},
        {std::string(40, 'x') + "\t", false},
        {std::string(40, 'x') + "\xc3\xa9", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::setenv(name, c.value.c_str(), 1), 0);
        auto got = secret(name);
        if (c.ok)
            EXPECT_EQ(got.value(), c.value);
        else
            EXPECT_EQ(got.error(), "EXTENSION_CONFIG: secret requires 32-4096 visible ASCII bytes");
    }
    // Bytes that are not valid UTF-8 count as not configured, unlike the valid two-byte letter
    // above, which fails the visible ASCII rule.
    ASSERT_EQ(::setenv(name, "\xff\xfe not unicode", 1), 0);
    EXPECT_EQ(secret(name).error(), "EXTENSION_CONFIG: required secret is not configured");
    ::unsetenv(name);
}

}  // namespace
