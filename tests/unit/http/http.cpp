/*
 * Checks the HTTP layer on in-memory streams, from reading a request head to the exact bytes of a
 * reply. The read tests use Stall, whose reads fail, and Trickle, which is given a text and a
 * piece size, so that limits and errors can be shown not to depend on how the bytes arrive. The
 * field tests feed complete heads to the parser under two rule sets, and the reply tests compare
 * whole heads as text. Each test builds its own streams and values; only constant texts and read
 * settings are shared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "streams.hpp"

#include "http/head.hpp"
#include "http/reply.hpp"

namespace {

using vorlan_test::Trickle;

using vorlan_app::Json;
using namespace vorlan_app::http;

// The two ways servers report a failed read.
const Reading named{8192, "header limit 8 KiB", incomplete};
// Without a text of its own, this setting passes the stream's error through unchanged, while the
// one above replaces it with "incomplete request".
const Reading os_text{8192, "header limit 8 KiB", std::nullopt};

const std::string os_error = "Resource temporarily unavailable (os error 11)";

// A stream whose every read fails as a read time-out does.
class Stall final : public vorlan_app::net::Stream {
public:
    // Keeps the value so that a test can see which timeout was derived from the deadline.
    std::expected<void, vorlan_app::Error> set_read_timeout(Clock::duration timeout) override {
        last_timeout = timeout;
        return {};
    }
    std::expected<std::size_t, vorlan_app::Error> read(std::span<char>) override {
        return std::unexpected(vorlan_app::Error{vorlan_app::Category::Text, os_error});
    }
    std::expected<std::size_t, vorlan_app::Error> peek(std::span<char> buffer) override { return read(buffer); }
    Clock::duration last_timeout{};
};


// Computed anew for each call, so time spent in earlier reads does not use up the deadline of
// later ones.
Clock::time_point soon() { return Clock::now() + std::chrono::seconds(3); }

TEST(Read, DeadlineAndFailedReads) {
    Stall stall;
    char buffer[4];
    // The deadline has already passed and the stream would fail as well. The deadline error wins,
    // so it is checked before reading.
    EXPECT_EQ(read_before(stall, buffer, Clock::now() - std::chrono::milliseconds(1), named).error(),
              "request deadline exceeded");
    EXPECT_EQ(read_before(stall, buffer, Clock::now() + std::chrono::seconds(2), named).error(), "incomplete request");
    // The timeout is the time left until the deadline. It is at most 2 seconds because the clock
    // has moved on since, and the lower bound leaves a second of slack for a slow machine.
    EXPECT_GT(stall.last_timeout, std::chrono::seconds(1));
    EXPECT_LE(stall.last_timeout, std::chrono::seconds(2));
    EXPECT_EQ(read_before(stall, buffer, soon(), os_text).error(), os_error);
    // An empty buffer needs no bytes, so the call succeeds even after the deadline.
    EXPECT_TRUE(read_before(stall, std::span<char>(), Clock::now() - std::chrono::seconds(1), named));

    EXPECT_EQ(read_head(stall, Clock::now() - std::chrono::milliseconds(1), os_text).error(),
              "request deadline exceeded");
    EXPECT_EQ(read_head(stall, soon(), named).error(), "incomplete request");
    EXPECT_EQ(read_head(stall, soon(), os_text).error(), os_error);

    // A peer that closes early is incomplete either way.
    for (const Reading* reading : {&named, &os_text}) {
        Trickle closed("GET / HTTP/1.1\r\n", 5);
        EXPECT_EQ(read_head(closed, soon(), *reading).error(), "incomplete request");
        // Two bytes arrive for a buffer of three: read_before fills the whole buffer or fails, and
        // never reports a short read as success.
        Trickle short_body("ab", 5);
        char body[3];
        EXPECT_EQ(read_before(short_body, body, soon(), *reading).error(), "incomplete request");
    }
}

TEST(Read, HeadEndsAtTheEmptyLineWhateverThePieces) {
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n\r\n";
    // The body contains an empty line too, so reading must stop at the first one and not at the
    // last.
    const std::string raw = head + "{\"a\":\"\r\n\r\n\"}";
    // Small pieces split the four closing bytes across reads, while the largest offers head and
    // body at once.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 100000u}) {
        Trickle stream(raw, piece);
        auto got = read_head(stream, soon(), os_text);
        ASSERT_TRUE(got) << piece << ": " << got.error();
        EXPECT_EQ(*got, head) << piece;
        // Nothing after the head may be consumed, since whoever reads the body continues on the
        // same stream.
        EXPECT_EQ(stream.rest(), "{\"a\":\"\r\n\r\n\"}") << piece;
    }
}

TEST(Read, HeadLimit) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    // Exactly 8192 bytes including the closing empty line: 23 for the start, 8165 of padding and 4
    // for the end. This is the largest head that is accepted.
    const std::string exact = start + std::string(8192 - start.size() - 4, 'a') + "\r\n\r\n";
    const std::string over = start + std::string(9000, 'a');
    // One byte longer, 8193 in all: the limit is reached when the last line feed is still to come.
    const std::string late_end = exact.substr(0, 8192 - 4) + "a\r\n\r\n";
    for (std::size_t piece : {1u, 4096u, 100000u}) {
        const std::string with_body = exact + "BODY";
        Trickle fits(with_body, piece);
        EXPECT_EQ(read_head(fits, soon(), named).value(), exact) << piece;
        EXPECT_EQ(fits.rest(), "BODY");
        Trickle long_head(over, piece);
        EXPECT_EQ(read_head(long_head, soon(), named).error(), "header limit 8 KiB") << piece;
        // Reading stops at the limit even if more is on offer: of 9023 bytes, 831 stay in the
        // stream.
        EXPECT_EQ(long_head.rest().size(), over.size() - 8192) << piece;
        Trickle one_more(late_end, piece);
        EXPECT_EQ(read_head(one_more, soon(), os_text).error(), "header limit 8 KiB") << piece;
    }
    // The limit comes from the Reading and is not fixed: this head has 18 bytes, two more than
    // allowed.
    const Reading tiny{16, "too long", incomplete};
    Trickle small("GET / HTTP/1.1\r\n\r\n", 100);
    EXPECT_EQ(read_head(small, soon(), tiny).error(), "too long");
}

TEST(Fields, HeaderLinesUnderBothRuleSets) {
    const FieldTexts strict{"no colon", "bad name", "bad value", "duplicate"};
    // Leaving out the text for bad values switches that check off; the other three rules still
    // apply.
    const FieldTexts lenient{"no colon", "bad name", std::nullopt, "duplicate"};
    struct Case {
        std::string lines;
        std::string strict;  // error, or "" when accepted
        std::string lenient;
    };
    // Names are compared without regard to case, so Host and HOST are duplicates. A lone line feed
    // does not end a line but counts as part of the value, and a tab is allowed there. The control
    // byte is written in octal because \x01b would read the 'b' as another hex digit. In the last
    // case the first faulty line decides the error.
    const Case cases[] = {
        {"Host: a\r\nX-Y: b\r\n", "", ""},
        {"NoColon\r\n", "no colon", "no colon"},
        {": 1\r\n", "bad name", "bad name"},
        {"X_Y: 1\r\n", "bad name", "bad name"},
        {"X Y: 1\r\n", "bad name", "bad name"},
        {"X: a\001b\r\n", "bad value", ""},
        {"X: a\x7f\r\n", "bad value", ""},
        {"X: a\nb\r\n", "bad value", ""},
        {"X: a\tb\r\n", "", ""},
        {"Host: a\r\nHOST: b\r\n", "duplicate", "duplicate"},
        {"X_Y: 1\r\nX: \x01\r\n", "bad name", "bad name"},
    };
    for (const Case& c : cases) {
        const std::string head = "GET / HTTP/1.1\r\n" + c.lines + "\r\n";
        auto s = fields(head, strict);
        auto l = fields(head, lenient);
        EXPECT_EQ(s ? "" : s.error().text(), c.strict) << c.lines;
        EXPECT_EQ(l ? "" : l.error().text(), c.lenient) << c.lines;
    }

    auto got = fields("GET / HTTP/1.1\r\nCONTENT-Type:  application/json \t\r\nX-Empty:\r\n\r\n", strict);
    ASSERT_TRUE(got);
    // Names come back in lower case and values without surrounding blanks, so lookups with find
    // use lower-case names. A header with nothing after the colon is kept with an empty value.
    EXPECT_EQ(*got, (Headers{{"content-type", "application/json"}, {"x-empty", ""}}));
    EXPECT_EQ(*find(*got, "content-type"), "application/json");
    EXPECT_EQ(find(*got, "host"), nullptr);
    EXPECT_EQ(request_line("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), "GET / HTTP/1.1");
}

TEST(Fields, ContentLength) {
    // Negative numbers are markers: -1 expects the error, and -2 expects the largest unsigned
    // 64-bit value, which the signed column cannot hold. One more than that value must be refused
    // and not wrap around to 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"0", 0},
        {"65536", 65536},
        {"18446744073709551615", -2},
        {"18446744073709551616", -1},
        {"+5", -1},
        {"", -1},
        {"5 5", -1},
        {"-1", -1},
        {"0x10", -1},
    };
    for (const auto& [text, expected] : cases) {
        auto got = content_length(Headers{{"content-length", text}}, "invalid");
        if (expected == -1) {
            EXPECT_EQ(got.error(), "invalid") << text;
        } else if (expected == -2) {
            EXPECT_EQ(got.value(), UINT64_MAX);
        } else {
            EXPECT_EQ(got.value(), static_cast<std::uint64_t>(expected)) << text;
        }
    }
    // A missing header means length 0, whereas a header with an empty value is an error.
    EXPECT_EQ(content_length(Headers{}, "invalid").value(), 0u);
}

TEST(Fields, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    // White space outside ASCII is removed as whole characters: U+00A0 and U+3000 in front, U+2028
    // at the end.
    EXPECT_EQ(trim("\u00a0\u3000x\u2028"), "x");
    // A malformed byte is not white space, so trimming stops there and the blanks behind it stay
    // as well.
    EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff");  // malformed bytes stay
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Reply, WrittenBytes) {
    Reply reply = Reply::json(200, Json{{"ok", true}, {"b", Json::array({1, "x"})}});
    const std::string common = "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    const std::string same_origin =
        common +
        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; "
        "style-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n";
    // Keys are written in sorted order, not in the order given above, which keeps the bytes
    // predictable. The length of 23 in the head below counts exactly this text.
    EXPECT_EQ(reply.body, "{\"b\":[1,\"x\"],\"ok\":true}");
    EXPECT_EQ(reply.head(Security::same_origin),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 23\r\n" +
                  same_origin + "\r\n");
    Reply page = Reply::asset("text/css; charset=utf-8", "a{}");
    page.cookie = "vorlan_0123456789abcdef=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
    // A status without a phrase of its own keeps its number but borrows the phrase of 500.
    page.status = 418;
    EXPECT_EQ(page.head(Security::same_origin),
              "HTTP/1.1 418 Internal Server Error\r\nContent-Type: text/css; charset=utf-8\r\n"
              "Content-Length: 3\r\n" +
                  same_origin +
                  "Set-Cookie: vorlan_0123456789abcdef=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0\r\n\r\n");

    // The third argument replaces the default content type, so no charset is added. The
    // inline_page policy permits inline scripts and styles, forbids form targets and sends no
    // Referrer-Policy line.
    Reply local = Reply::json(422, Json{{"error", "x"}, {"ok", false}}, "application/json");
    EXPECT_EQ(local.head(Security::inline_page),
              "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: application/json\r\nContent-Length: 24\r\n" +
                  common +
                  "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
                  "'unsafe-inline'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                  "form-action 'none'\r\n\r\n");
}

TEST(Reply, ReasonPhrases) {
    // 201 has no entry of its own although it is a success code, so a reply that starts using it
    // needs a phrase added first.
    const std::pair<int, const char*> table[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {503, "Service Unavailable"},
        {201, "Internal Server Error"},
        {500, "Internal Server Error"},
    };
    for (const auto& [status, text] : table) EXPECT_EQ(reason(static_cast<std::uint16_t>(status)), text);
}

}  // namespace
