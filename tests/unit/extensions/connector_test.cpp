// Connector fetches against a small HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "extensions/internal.hpp"
#include "upstream.hpp"

namespace {

using vorlan_app::extensions::fetch;
using namespace std::chrono_literals;

using test_upstream::Upstream;

// Folds success and failure into one string, so a table can compare both kinds of case with a
// single check.
std::string outcome(const std::expected<nlohmann::json, vorlan_app::Error>& result) {
    return result ? result->dump() : result.error().text();
}

TEST(Connector, LoopbackFetches) {
    Upstream upstream;
    ASSERT_NE(upstream.port(), 0);
    struct Case {
        const char* path;
        std::string outcome;
    };
    // Valid JSON need not be an object, as /scalar shows. A redirect is treated like any other
    // non-success status, and a repeated key counts as invalid JSON.
    const Case cases[] = {
        {"/json", R"({"hello":["world",1]})"},
        {"/scalar", "42"},
        {"/redirect", "UPSTREAM: non-success response; redirects are not followed"},
        {"/missing", "UPSTREAM: non-success response; redirects are not followed"},
        {"/broken", "UPSTREAM: non-success response; redirects are not followed"},
        {"/text", "UPSTREAM: invalid JSON response"},
        {"/duplicate", "UPSTREAM: invalid JSON response"},
        {"/over", "UPSTREAM: response exceeds 64 KiB"},
        {"/short", "UPSTREAM: incomplete response"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(fetch(upstream.url(c.path), true, "")), c.outcome) << c.path;
    auto exact = fetch(upstream.url("/exact"), true, "");
    ASSERT_TRUE(exact.has_value()) << exact.error();
    // The limit is inclusive: 65534 characters and the two quotes around them make 65536 bytes,
    // exactly 64 KiB.
    EXPECT_EQ(exact->get<std::string>().size(), 65534u);
    EXPECT_NE(upstream.last_request().find("Accept: application/json\r\n"), std::string::npos);
    // The last request is the one for /exact, sent with no secret named, so it must have no
    // Authorization header at all.
    EXPECT_EQ(upstream.last_request().find("Authorization"), std::string::npos);
}

TEST(Connector, SilentUpstreamTimesOut) {
    Upstream upstream;
    // A steady clock, because a change of the system time during the wait would falsify the
    // measured span.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(fetch(upstream.url("/silent"), true, "")), "UPSTREAM: connection failed");
    auto spent = std::chrono::steady_clock::now() - started;
    // The error text is the same as for a refused connection, so the time tells them apart: at
    // least 2.5 s shows that fetch waited for an answer, under 5 s that it gave up by itself.
    EXPECT_GE(spent, 2500ms);
    EXPECT_LT(spent, 5s);
}

TEST(Connector, RefusedAddressesAreNeverConnected) {
    Upstream upstream;
    // Without the test flag 127.0.0.1 is not public.
    EXPECT_EQ(outcome(fetch(upstream.url("/json"), false, "")), "UPSTREAM: connection failed");
    EXPECT_EQ(outcome(fetch(upstream.url("/json", "127.0.0.2"), true, "")), "UPSTREAM: connection failed");
    EXPECT_EQ(outcome(fetch(upstream.url("/json", "[::1]"), true, "")), "UPSTREAM: connection failed");
    // A host name gets no further than the address it stands for.
    EXPECT_EQ(outcome(fetch(upstream.url("/json", "localhost"), false, "")), "UPSTREAM: connection failed");
    // Plain HTTP is refused for a normal connector even on a public address.
    EXPECT_EQ(outcome(fetch("http://8.8.8.8:9/", false, "")), "UPSTREAM: connection failed");
    // "connection failed" would also be the text for a connection that was tried and broke. The
    // server's count of zero is what proves that nothing reached it.
    EXPECT_EQ(upstream.accepted(), 0);
}

TEST(Connector, FailedTlsHandshakeIsAConnectionFailure) {
    Upstream upstream(true);
    std::string url = "https://127.0.0.1:" + std::to_string(upstream.port()) + "/";
    EXPECT_EQ(outcome(fetch(url, true, "")), "UPSTREAM: connection failed");
    // One accepted connection shows that the address was allowed and the failure came afterwards,
    // in the handshake.
    EXPECT_EQ(upstream.accepted(), 1);
}

TEST(Connector, BearerTokenFromTheEnvironment) {
    Upstream upstream;
    // fetch takes the name of an environment variable, not the token itself, so the test sets and
    // clears that variable between calls.
    const char* name = "VORLAN_TEST_BEARER";
    ::unsetenv(name);
    EXPECT_EQ(outcome(fetch(upstream.url("/json"), true, name)), "EXTENSION_CONFIG: required secret is not configured");
    ::setenv(name, std::string(31, 'k').c_str(), 1);
    // 31 characters, one short of the minimum of 32.
    EXPECT_EQ(outcome(fetch(upstream.url("/json"), true, name)),
              "EXTENSION_CONFIG: secret requires 32-4096 visible ASCII bytes");
    ::setenv(name, (std::string(20, 'k') + " " + std::string(20, 'k')).c_str(), 1);
    // 20 + 1 + 20 = 41 characters is long enough, so it is the space that is refused: it is ASCII
    // but not visible.
    EXPECT_EQ(outcome(fetch(upstream.url("/json"), true, name)),
              "EXTENSION_CONFIG: secret requires 32-4096 visible ASCII bytes");
    EXPECT_EQ(upstream.accepted(), 0);  // nothing sent without a usable secret
    std::string token(40, 't');
    ::setenv(name, token.c_str(), 1);
    EXPECT_TRUE(fetch(upstream.url("/json"), true, name).has_value());
    // The trailing line break in the search makes sure the header ends right after the token.
    EXPECT_NE(upstream.last_request().find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
    // Read again at each use: a changed variable takes effect at once.
    std::string rotated(40, 'r');
    ::setenv(name, rotated.c_str(), 1);
    EXPECT_TRUE(fetch(upstream.url("/json"), true, name).has_value());
    EXPECT_NE(upstream.last_request().find("Authorization: Bearer " + rotated + "\r\n"), std::string::npos);
    ::unsetenv(name);
}

}  // namespace
