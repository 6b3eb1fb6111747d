/*
 * Exercises the HTTP request reader in two forms: parse takes a whole request as one string, and
 * request pulls one from a stream under a deadline. Small helpers build the raw request text, and
 * error_of turns a result into a string so that tables of inputs can be compared with exact error
 * texts. The tests share only constants, so they can run in any order. Where an input breaks more
 * than one rule, the expected text also fixes which check has to come first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "streams.hpp"

#include "web_project/web_project.hpp"

namespace {

using vorlan_test::Trickle;

using vorlan_app::Json;
using namespace vorlan_app::web_project;

const Checks checks{"127.0.0.1:3441", "http://127.0.0.1:3441", false};
// Differs from checks only in the last flag. With it set, /ext/files/put may carry a larger body,
// while /ext/files/list keeps the 64 KiB limit.
const Checks with_files{"127.0.0.1:3441", "http://127.0.0.1:3441", true};

const std::string host = "Host: 127.0.0.1:3441\r\n";
// The block has to end in CRLF because post appends Content-Length directly after it. Tests that
// need a refusal pass their own block with one of these headers left out or changed.
const std::string browser = "Origin: http://127.0.0.1:3441\r\nX-Vorlan-Client: 1\r\nContent-Type: application/json\r\n";

// Content-Length is counted from the body, so the two agree unless the caller cuts the result
// afterwards, as the incomplete request case does by dropping the last byte.
std::string post(const std::string& path, const std::string& body, const std::string& extra = browser) {
    return "POST " + path + " HTTP/1.1\r\n" + host + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A GET whose header block, end marker included, is `size` bytes long.
std::string get_of_size(std::size_t size) {
    std::string start = "GET / HTTP/1.1\r\n" + host + "X-Pad: ";
    // The start is 45 bytes and the end marker 4, so a size of 8192 gives 8143 padding bytes. A
    // size below 49 would wrap around, since the subtraction is unsigned.
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// The marker for success lets accepted and refused inputs sit in the same table and be compared in
// the same way.
std::string error_of(const std::string& raw, const Checks& c = checks) {
    auto got = parse(raw, c);
    return got ? std::string("<accepted>") : got.error().text();
}

TEST(Request, RefusalsInOrder) {
    // One byte over 64 KiB. Spaces alone are not valid JSON either, so the expected limit text
    // shows that the size is checked before the body is parsed.
    const std::string big(65537, ' ');
    struct Case {
        std::string raw;
        std::string error;
    };
    // The first row's header block is exactly 8192 bytes and passes; the second also has 8192
    // bytes (8189 + 3) but an unfinished end marker, so it is refused for size rather than as
    // incomplete. Header names are compared without case, hence Host and host are duplicates. The
    // length 18446744073709551616 is 2^64, one more than 64 bits can hold. Paths under /hooks/
    // pass without Origin and X-Vorlan-Client, yet a foreign Origin or a type other than JSON is
    // still refused. In the last row, column 10 is the closing quote of the second key.
    const Case cases[] = {
        {get_of_size(8192) + "x", "<accepted>"},
        {get_of_size(8193).substr(0, 8193 - 4) + "\r\n\r", "header limit 8 KiB"},
        {std::string(9000, 'a'), "header limit 8 KiB"},
        {"GET / HTTP/1.1\r\nHost: \xff\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.0\r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"PUT / HTTP/1.1\r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"get / HTTP/1.1\r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"GET  / HTTP/1.1\r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"GET / HTTP/1.1 \r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"GET /\r\n" + host + "\r\n", "only GET/POST HTTP/1.1 supported"},
        {"GET / HTTP/1.1\r\n" + host + "host: 127.0.0.1:3441\r\n\r\n", "duplicate header"},
        {"GET / HTTP/1.1\r\n" + host + "X_Y: 1\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + ": 1\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + "X: a\x01" "b\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + "X: a\x7f\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + "X: a\nb\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\n" + host + "X: a\tb\r\n\r\n", "<accepted>"},
        {"GET / HTTP/1.1\r\n\r\n", "Host mismatch or unsupported Transfer-Encoding"},
        {"GET / HTTP/1.1\r\nHost: localhost:3441\r\n\r\n", "Host mismatch or unsupported Transfer-Encoding"},
        {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "Host mismatch or unsupported Transfer-Encoding"},
        {"GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:3441\r\n\r\n", "cross-origin request denied"},
        {"GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:3441\r\n\r\n", "<accepted>"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n", "invalid length"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", "invalid length"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n", "invalid length"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "<accepted>"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", "body limit 64 KiB; GET bodies unsupported"},
        {post("/api/x", big), "body limit 64 KiB; GET bodies unsupported"},
        {post("/api/x", "{}", "Content-Type: application/json\r\nX-Vorlan-Client: 1\r\n"), std::string(
            "POST requires matching Origin, JSON and X-Vorlan-Client: 1")},
        {post("/api/x", "{}", "Origin: http://127.0.0.1:3441\r\nContent-Type: application/json\r\n"),
         "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {post("/api/x", "{}", "Origin: http://127.0.0.1:3441\r\nX-Vorlan-Client: 2\r\nContent-Type: application/json\r\n"),
         "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {post("/api/x", "{}",
              "Origin: http://127.0.0.1:3441\r\nX-Vorlan-Client: 1\r\nContent-Type: application/json; charset=utf-8\r\n"),
         "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {"POST /api/x HTTP/1.1\r\n" + host + browser + "\r\n", "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {post("/api/x", ""), "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {post("/hooks/h", "{}", "Content-Type: application/json\r\n"), "<accepted>"},
        {post("/hooks/h", "{}", "Origin: https://evil.example\r\nContent-Type: application/json\r\n"),
         "cross-origin request denied"},
        {post("/hooks/h", "{}", "Content-Type: text/plain\r\n"),
         "POST requires matching Origin, JSON and X-Vorlan-Client: 1"},
        {post("/api/x", "{}").substr(0, post("/api/x", "{}").size() - 1), "incomplete request"},
        {"GET / HTTP/1.1\r\n" + host, "incomplete request"},
        {post("/api/x", "{\"a\":1,\"a\":2}"), "JSON: duplicate JSON key at line 1 column 10"},
    };
    for (const Case& c : cases) {
        // The input is cut to 120 characters because some rows are tens of kilobytes long.
        EXPECT_EQ(error_of(c.raw), c.error) << c.raw.substr(0, 120);
    }
}

TEST(Request, UploadLimitFollowsTheFilesExtension) {
    // 360448 is 352 * 1024, the largest body accepted for the upload path.
    const std::string exact(360448, ' ');
    const std::string over(360449, ' ');
    // White space after a JSON value is legal, so this body reaches the limit exactly and still
    // parses. The bodies made of spaces alone serve only where the size is refused first.
    const std::string json = "{}" + std::string(360448 - 2, ' ');
    EXPECT_EQ(error_of(post("/ext/files/put", json), with_files), "<accepted>");
    EXPECT_EQ(error_of(post("/ext/files/put", over), with_files), "body limit 64 KiB; GET bodies unsupported");
    EXPECT_EQ(error_of(post("/ext/files/put", exact), checks), "body limit 64 KiB; GET bodies unsupported");
    EXPECT_EQ(error_of(post("/ext/files/list", exact), with_files), "body limit 64 KiB; GET bodies unsupported");
    // The same upload path without the files flag: 65536 bytes are still accepted, so the ordinary
    // limit includes its last byte.
    const std::string small = "{}" + std::string(65536 - 2, ' ');
    EXPECT_EQ(error_of(post("/ext/files/put", small), checks), "<accepted>");
}

TEST(Request, FieldsOfAcceptedRequests) {
    // Mixed case in a name, blanks around a value and an empty value are all put in one request.
    // Names come back in lower case and values trimmed, while the path keeps its query and its
    // percent escape undecoded.
    auto got = parse(post("/api/add?x=%20", "{\"args\":[\"1\"]}",
                          "ORIGIN:   http://127.0.0.1:3441 \t\r\nX-Vorlan-Client: 1\r\nContent-Type: application/json\r\n"
                          "X-Empty:\r\n") + "trailing bytes are never read",
                     checks);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->path, "/api/add?x=%20");
    EXPECT_EQ(got->headers.at("origin"), "http://127.0.0.1:3441");
    EXPECT_EQ(got->headers.at("x-empty"), "");
    EXPECT_EQ(got->headers.at("content-length"), "14");
    EXPECT_EQ(got->body, "{\"args\":[\"1\"]}");
    EXPECT_EQ(got->json, Json::parse("{\"args\":[\"1\"]}"));

    auto plain = parse("GET /api/ui HTTP/1.1\r\n" + host + "\r\n", checks);
    ASSERT_TRUE(plain);
    // Without a body the JSON stays null, which differs from an empty object.
    EXPECT_TRUE(plain->json.is_null());
    EXPECT_TRUE(plain->body.empty());
    EXPECT_EQ(plain->headers.size(), 1u);
}

TEST(Request, PublicOriginHost) {
    // The accepted Host comes from the Checks value, so the loopback address is refused once a
    // public host is configured.
    const Checks public_host{"app.example.com:8443", "https://app.example.com:8443", false};
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\nHost: app.example.com:8443\r\n\r\n", public_host), "<accepted>");
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\n" + host + "\r\n", public_host),
              "Host mismatch or unsupported Transfer-Encoding");
}


TEST(Request, HeaderEndFoundAcrossPieces) {
    // The body holds JSON escapes, not real line ends, and they turn into CRLF only when parsed.
    // NEXT stands for bytes after the request, which have to stay in the stream.
    const std::string raw = post("/api/x", "{\"a\":\"\\r\\n\\r\\n\"}") + "NEXT";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 100000u}) {
        Trickle stream(raw, piece);
        auto got = request(stream, checks, Clock::now() + std::chrono::seconds(3));
        ASSERT_TRUE(got) << piece << ": " << got.error();
        EXPECT_EQ(got->json, Json({{"a", "\r\n\r\n"}})) << piece;
        EXPECT_EQ(stream.rest(), "NEXT") << piece;
    }
    const std::string over = std::string("GET / HTTP/1.1\r\n") + std::string(9000, 'a');
    for (std::size_t piece : {1u, 4096u, 100000u}) {
        Trickle stream(over, piece);
        EXPECT_EQ(request(stream, checks, Clock::now() + std::chrono::seconds(3)).error(), "header limit 8 KiB");
        // The input is 16 + 9000 = 9016 bytes, so 824 must remain: the reader takes no more than
        // 8192 bytes before it refuses, even when a piece could deliver the whole input.
        EXPECT_EQ(stream.rest().size(), over.size() - 8192) << piece;
    }
}

}  // namespace
