/*
 * Tests the helpers around request handling: error replies, JSON field checks, session cookies,
 * rate limiting, origin settings, string comparison and the two-lane queue. Most are plain tables
 * that map an input to an exact value or error text. The limiter and queue tests instead step one
 * object through a sequence, so their lines depend on the state left by the lines before and
 * cannot be reordered. Time is passed to the limiter as an argument, which lets a minute go by
 * without waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "web_project/queue.hpp"
#include "web_project/web_project.hpp"

namespace {

using vorlan_app::Json;
using namespace vorlan_app::web_project;

TEST(Error, StatusByCategory) {
    using vorlan_app::Category;
    using vorlan_app::Error;
    // The status follows the category alone. Categories without a status of their own fall to 422,
    // and so does an empty text.
    const std::pair<Error, int> table[] = {
        {{Category::Auth, "login required"}, 401},
        {{Category::Forbidden, "CSRF token mismatch"}, 403},
        {{Category::Conflict, "x"}, 409},
        {{Category::RateLimit, ""}, 429},
        {{Category::NotFound, "unknown route"}, 404},
        {{Category::Input, "x"}, 422},
        {{Category::DatabaseSchema, "x"}, 422},
        {{Category::DatabaseBusy, "x"}, 422},
        // A text of its own takes no status from how it starts.
        {{Category::Text, "AUTH: login required"}, 422},
        {{Category::Text, "auth: x"}, 422},
        {{Category::Text, "STEP_LIMIT: execution budget exhausted"}, 422},
        {{Category::Text, ""}, 422},
    };
    for (const auto& [failure, status] : table) {
        const Reply reply = error(failure);
        EXPECT_EQ(reply.status, status) << failure;
        EXPECT_EQ(reply.body, Json({{"error", failure.text()}, {"ok", false}}).dump()) << failure;
    }
    // A storage failure is the exception to passing the text on: the reply carries a fixed
    // message, and the disk detail does not reach the client.
    const Reply db = error(Error{Category::Database, "disk I/O error"});
    EXPECT_EQ(db.status, 503);
    EXPECT_EQ(db.body, "{\"error\":\"DATABASE: storage unavailable; retry the same request id\",\"ok\":false}");
}

TEST(Object, RequiredAndOptionalKeys) {
    struct Case {
        const char* json;
        std::string error;  // empty: accepted
    };
    // An object passes when it has each required key and nothing else but the optional one. The
    // optional key cannot make up for a missing required key.
    const Case cases[] = {
        {"[]", "INPUT: JSON object required"},
        {"null", "INPUT: JSON object required"},
        {R"({"args":[]})", ""},
        {R"({"args":[],"request_id":"r"})", ""},
        {R"({"request_id":"r"})", "INPUT: missing or unexpected field"},
        {R"({"args":[],"x":1})", "INPUT: missing or unexpected field"},
        {R"({})", "INPUT: missing or unexpected field"},
    };
    for (const Case& c : cases) {
        const auto got = object(Json::parse(c.json), {"args"}, "request_id");
        EXPECT_EQ(got ? std::string() : got.error().text(), c.error) << c.json;
    }
    // With nothing required and no optional key named, only an empty object passes, so the next
    // line's single key is refused.
    EXPECT_TRUE(object(Json::object(), {}));
    EXPECT_EQ(object(Json{{"a", 1}}, {}).error(), "INPUT: missing or unexpected field");
    // The order in which the required names are listed makes no difference.
    EXPECT_TRUE(object(Json{{"password", ""}, {"username", ""}}, {"username", "password"}));
}

TEST(Cookie, TokenFromHeader) {
    const std::string name = "vorlan_0123456789abcdef";
    struct Case {
        const char* header;  // nullptr: no Cookie header
        std::string token;   // "-" none, "!" duplicate
    };
    // Blanks before a name are skipped, but one between name and equals sign makes it a different
    // name. The value starts after the first equals sign, so x=y stays whole. An empty value
    // counts as a cookie that is present, unlike a name without an equals sign. Two cookies of the
    // same name are refused even when their values agree.
    const Case cases[] = {
        {nullptr, "-"},
        {"other=1", "-"},
        {"vorlan_0123456789abcdef=abc", "abc"},
        {"a=1;  vorlan_0123456789abcdef = x ; b", "-"},
        {"a=1;  vorlan_0123456789abcdef=x=y ;b", "x=y"},
        {"vorlan_0123456789abcdef", "-"},
        {"vorlan_0123456789abcdef=", ""},
        {"vorlan_0123456789abcdef=a; vorlan_0123456789abcdef=a", "!"},
        {"VORLAN_0123456789abcdef=a", "-"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers;
        // The key is in lower case, the form in which parsed requests store header names.
        if (c.header) headers["cookie"] = c.header;
        const auto got = cookie_token(name, headers);
        // Folds three outcomes into one string: an error, no cookie, and a token that may itself
        // be empty.
        const std::string seen =
            !got ? (got.error() == "AUTH: duplicate session cookie" ? "!" : got.error().text()) : got->value_or("-");
        EXPECT_EQ(seen, c.token) << (c.header ? c.header : "(none)");
    }
    EXPECT_EQ(session_cookie(name, "tok", 43200, false),
              "vorlan_0123456789abcdef=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
    // An empty value with Max-Age=0 makes the browser drop the cookie. The last argument adds
    // Secure.
    EXPECT_EQ(session_cookie(name, "", 0, true),
              "vorlan_0123456789abcdef=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

TEST(Limiter, ThirtyPerMinute) {
    Limiter limiter;
    const auto start = Clock::now();
    // The thirty attempts are 1 ms apart, so later they leave the window one at a time instead of
    // all together.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(admit(limiter, start + std::chrono::milliseconds(i)));
    EXPECT_EQ(admit(limiter, start + std::chrono::seconds(60)).error(),
              "RATE_LIMIT: server authentication rate exceeded; wait one minute");
    EXPECT_EQ(limiter.attempts.size(), 30u);  // a refusal is not recorded
    // The oldest is exactly 60 s old: still counted; past that it is dropped.
    EXPECT_FALSE(admit(limiter, start + std::chrono::seconds(60)));
    // One nanosecond past the minute only the attempt at 0 ms has expired: 29 remain and this one
    // makes 30. The next call is refused because the attempt at 1 ms is still inside the window.
    EXPECT_TRUE(admit(limiter, start + std::chrono::seconds(60) + std::chrono::nanoseconds(1)));
    EXPECT_FALSE(admit(limiter, start + std::chrono::seconds(60) + std::chrono::nanoseconds(2)));
    limiter.broken = true;
    // An hour later the old attempts no longer count, so this refusal comes from the broken flag
    // alone.
    EXPECT_EQ(admit(limiter, start + std::chrono::hours(1)).error(), "RATE_LIMIT: authentication unavailable");
}

TEST(Origins, PublicOriginRules) {
    // Without a public origin the bind address serves as host, over plain http and with secure
    // off.
    const auto local = origins(std::nullopt, true, "127.0.0.1:3441");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->host, "127.0.0.1:3441");
    EXPECT_EQ(local->origin, "http://127.0.0.1:3441");
    EXPECT_FALSE(local->secure);

    const auto public_origin = origins("https://app.example.com:8443", false, "127.0.0.1:3441");
    ASSERT_TRUE(public_origin);
    EXPECT_EQ(public_origin->host, "app.example.com:8443");
    EXPECT_EQ(public_origin->origin, "https://app.example.com:8443");
    EXPECT_TRUE(public_origin->secure);
    // Browsers send the host in lower case and without the default port,
    // and the checks compare byte for byte.
    const auto mixed = origins("https://App.Example.COM:8443", false, "127.0.0.1:3441");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->host, "app.example.com:8443");
    EXPECT_EQ(mixed->origin, "https://app.example.com:8443");

    // Only the host is folded to lower case; the scheme has to be written in lower case already.
    // An explicit :443 is refused because a browser would leave it out and its Origin would then
    // never match.
    const std::pair<std::string, std::string> refused[] = {
        {"http://app.example.com", "PUBLIC_ORIGIN: HTTPS origin required"},
        {"https:/", "PUBLIC_ORIGIN: HTTPS origin required"},
        {"HTTPS://app.example.com", "PUBLIC_ORIGIN: HTTPS origin required"},
        {"https://", "PUBLIC_ORIGIN: DNS host with optional port, no path"},
        {"https://app.example.com/", "PUBLIC_ORIGIN: DNS host with optional port, no path"},
        {"https://user@app.example.com", "PUBLIC_ORIGIN: DNS host with optional port, no path"},
        {"https://" + std::string(254, 'a'), "PUBLIC_ORIGIN: DNS host with optional port, no path"},
        {"https://app.example.com:443", "PUBLIC_ORIGIN: DNS host with optional port, no path"},
    };
    for (const auto& [origin, text] : refused) EXPECT_EQ(origins(origin, false, "a").error(), text) << origin;
    // 253 characters is the longest host accepted; the refused table has the same name with one
    // more.
    EXPECT_TRUE(origins("https://" + std::string(253, 'a'), false, "a"));
    EXPECT_EQ(origins("https://app.example.com", true, "a").error(),
              "EXTENSION_CONFIG: loopback test connector cannot use public origin");
}

TEST(Same, ConstantTimeEquality) {
    EXPECT_TRUE(same("", ""));
    EXPECT_TRUE(same("abc", "abc"));
    EXPECT_FALSE(same("abc", "abd"));
    // A shared prefix is not enough: different lengths compare unequal.
    EXPECT_FALSE(same("abc", "ab"));
    EXPECT_FALSE(same("", "a"));
}

// Work coming back is taken before new connections, also past a full
// bounded lane; after the accepting side is gone the workers still answer
// what was queued.
TEST(Queue, FirstLaneBeforeBoundedLaneAndDrainsAfterClose) {
    Queue<int> queue(2);
    for (int item : {1, 2}) ASSERT_TRUE(queue.try_push(item));
    int third = 3;
    EXPECT_FALSE(queue.try_push(third));  // full
    // Goes in although the bounded lane already holds its two items, and comes out ahead of them.
    queue.push_first(10);
    EXPECT_EQ(queue.pop(), 10);
    EXPECT_EQ(queue.pop(), 1);
    queue.close();
    // Popping 1 has freed a place, so this refusal is due to the close and not to a full lane.
    EXPECT_FALSE(queue.try_push(third));
    queue.push_first(11);  // never refused
    EXPECT_EQ(queue.pop(), 11);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_FALSE(queue.pop());  // closed and empty: the worker ends
}

}  // namespace
