/*
 * Drives dispatch directly with hand-built requests, opening no socket, and checks status, JSON
 * error text, cookies and content type of the replies. Each test gets a Host built by the fixture
 * from a small compiled program, with its database in a fresh temporary directory. Most signed-in
 * tests follow one path: sign_in registers and logs in, then the token goes back in the cookie
 * header and the CSRF value in x-vorlan-csrf. Sessions, stored counts and limiter attempts live as
 * long as the test's host and directory, so the order of requests within a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/crypto.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "web_project/web_project.hpp"

namespace {

namespace fs = std::filesystem;
using vorlan_app::Json;
using namespace vorlan_app;
using namespace vorlan_app::web_project;

// The manifest in make_project refers to this text by name: the module app and the functions ping
// and bump must match on both sides. bump returns the new total, so a repeated execution shows up
// in its result, while ping touches no storage.
constexpr std::string_view source = R"(module app;

fn ping() -> Int effects [pure] {
    return 7;
}

fn bump(by: Int) -> Int effects [storage] {
    let n: Int = store_read("count", 0) + by;
    store_write("count", n);
    return n;
}
)";

const std::string password = "correct horse battery";

project::Project make_project() {
    auto application = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"main.vorlan", std::string(source)});
    EXPECT_TRUE(application);
    manifest::Manifest manifest;
    manifest.schema = std::string(manifest::manifest_schema);
    manifest.name = "Test";
    manifest.module = "app";
    manifest.sources = {"src/main.vorlan"};
    manifest.ui = "screen";
    manifest.storage_version = 1;
    // The two routes differ in access so that both gates can be tested: ping answers without a
    // cookie, bump refuses with 401 unless a session is presented.
    manifest.routes = {manifest::Route{"ping", "ping", vorlan_app::Access::Public, false, false},
                       manifest::Route{"bump", "bump", vorlan_app::Access::User, true, false}};
    // The explicit Json::array calls keep ["title","T"] a list. A bare brace pair is how the
    // request bodies below spell an object member, and /api/ui is expected to return nested
    // arrays.
    return project::Project::assemble(std::move(manifest), std::move(*application), std::string(64, 'a'),
                                      Json::array({Json::array({"title", "T"})}));
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "web-project-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so pattern must be a mutable string and
        // holds the real directory name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        start(std::nullopt);
    }
    void TearDown() override {
        // The host owns the database, so it goes first and the files are removed only once nothing
        // holds them open.
        host.reset();
        fs::remove_all(root);
    }

    // Builds the host, and can be called again inside a test to swap the origin settings while
    // keeping the same data directory. A failed ASSERT returns from this function only and leaves
    // host null.
    void start(std::optional<std::string_view> public_origin) {
        // The previous host must release its database before the same directory is opened again
        // below.
        host.reset();
        auto project = make_project();
        // open reads project here, so this has to come before project is moved into the Host.
        auto database = database::Database::open(project, (root / "data").string(), false);
        ASSERT_TRUE(database) << database.error();
        auto checked = origins(public_origin, false, "127.0.0.1:3441");
        ASSERT_TRUE(checked);
        host = std::make_unique<Host>(std::move(project), std::move(*database), std::move(*checked),
                                      cookie_name("app"));
    }

    // Turns a failed dispatch into a Reply through error(), so tests check refusals and successes
    // the same way. A null body stands for a request without one.
    Reply send(std::string method, std::string path, Json body = nullptr,
               std::map<std::string, std::string> headers = {}) {
        Request request{std::move(method), std::move(path), std::move(headers), std::move(body), {}};
        // Reads request.json because the body parameter has already been moved from. Null becomes
        // an empty string, not the text "null".
        request.body = request.json.is_null() ? "" : request.json.dump();
        auto reply = dispatch(*host, std::move(request));
        return reply ? std::move(*reply) : error(reply.error());
    }

    static Json body(const Reply& reply) { return Json::parse(reply.body); }
    // Gives "<ok>" when there is no error field, so an unexpected success shows as a readable
    // mismatch. It parses the body, so it suits JSON replies only.
    static std::string error_of(const Reply& reply) {
        const Json value = body(reply);
        return value.contains("error") ? value["error"].get<std::string>() : "<ok>";
    }

    // Registers and logs in; the token and the CSRF value.
    std::pair<std::string, std::string> sign_in(const std::string& name) {
        EXPECT_EQ(send("POST", "/auth/register", {{"username", name}, {"password", password}}).status, 200);
        Reply reply = send("POST", "/auth/login", {{"username", name}, {"password", password}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_TRUE(reply.cookie);
        const std::string prefix = host->cookie + "=";
        // The cookie starts with name=value. With a 23-character name the prefix is 24 long, so
        // the token is the 64 characters from offset 24, before any attributes.
        const std::string token = reply.cookie->substr(prefix.size(), 64);
        return {token, body(reply)["csrf"].get<std::string>()};
    }

    std::string cookie(const std::string& token) const { return host->cookie + "=" + token; }

    fs::path root;
    std::unique_ptr<Host> host;
};

TEST_F(Dispatch, CookieName) {
    EXPECT_EQ(host->cookie.size(), 23u);
    EXPECT_EQ(host->cookie.substr(0, 7), "vorlan_");
    EXPECT_EQ(host->cookie, "vorlan_" + database::hash("app").substr(0, 16));
}

TEST_F(Dispatch, PagesAndDescriptions) {
    const std::pair<const char*, const char*> assets[] = {
        {"/", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/sdk.mjs", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"},
    };
    for (const auto& [path, type] : assets) {
        const Reply reply = send("GET", path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.content_type, type) << path;
        EXPECT_FALSE(reply.body.empty()) << path;
    }
    EXPECT_EQ(send("GET", "/api/ui").body, R"({"ok":true,"ui":[["title","T"]]})");
    EXPECT_EQ(body(send("GET", "/api/schema")), host->project.describe());
    // Paths match exactly: a query string, a trailing slash or a GET on an /api/ name that is not
    // a page all miss.
    for (const char* path : {"/api/ui?x=1", "/index.html", "/api/call", "/app.js/"}) {
        const Reply reply = send("GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(error_of(reply), "NOT_FOUND: unknown route") << path;
    }
    // Without the trailing slash this is no route call at all; "/api/" with an empty name gets
    // "unexported route" instead.
    EXPECT_EQ(error_of(send("POST", "/api", Json::object())), "NOT_FOUND: unknown route");
    EXPECT_EQ(error_of(send("POST", "/", Json::object())), "NOT_FOUND: unknown route");
    EXPECT_EQ(error_of(send("POST", "/auth/other", Json::object())), "NOT_FOUND: unknown route");
}

TEST_F(Dispatch, SessionAndCsrf) {
    EXPECT_EQ(error_of(send("GET", "/api/session")), "AUTH: login required");
    const auto [token, csrf] = sign_in("alice");
    EXPECT_EQ(csrf, database::csrf(token));

    // The session cookie is found by name among others, so it need not come first.
    const Reply live = send("GET", "/api/session", nullptr, {{"cookie", "other=1; " + cookie(token)}});
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(body(live)["csrf"], csrf);
    EXPECT_EQ(body(live)["user"]["username"], "alice");
    // Two cookies of the session name are refused even when their values are equal.
    EXPECT_EQ(error_of(send("GET", "/api/session", nullptr, {{"cookie", cookie(token) + ";" + cookie(token)}})),
              "AUTH: duplicate session cookie");

    const Json call = {{"args", Json::array({"2"})}, {"request_id", "r1"}};
    EXPECT_EQ(error_of(send("POST", "/api/bump", call, {{"cookie", cookie(token)}})),
              "FORBIDDEN: CSRF token mismatch");
    // The right value plus one extra character must fail, so a prefix match is not enough.
    EXPECT_EQ(send("POST", "/api/bump", call, {{"cookie", cookie(token)}, {"x-vorlan-csrf", csrf + "0"}}).status,
              403);
    const Reply ran = send("POST", "/api/bump", call, {{"cookie", cookie(token)}, {"x-vorlan-csrf", csrf}});
    EXPECT_EQ(ran.status, 200) << ran.body;
    // Int arguments and results travel as strings. count starts at 0, so 0 + 2 gives "2"; running
    // bump again would give "4", which is what tells a replay from a second run.
    EXPECT_EQ(body(ran)["result"], "2");
    // The same request id replays the stored reply.
    EXPECT_EQ(send("POST", "/api/bump", call, {{"cookie", cookie(token)}, {"x-vorlan-csrf", csrf}}).body, ran.body);

    // A dead session fails before any CSRF check, on every gated path.
    const std::string dead = cookie(std::string(64, 'f'));
    // The list mixes real and unknown paths. /x without a cookie would be a routing matter, but a
    // presented dead cookie is answered with 401 first.
    for (const char* path : {"/api/bump", "/api/nope", "/ext/changes", "/auth/logout", "/x"}) {
        const Reply reply = send("POST", path, Json::object(), {{"cookie", dead}});
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(error_of(reply), "AUTH: login required") << path;
    }
}

TEST_F(Dispatch, RoutesWithoutCookie) {
    const Reply pinged = send("POST", "/api/ping", {{"args", Json::array()}});
    EXPECT_EQ(pinged.status, 200) << pinged.body;
    EXPECT_EQ(body(pinged)["result"], "7");
    EXPECT_EQ(send("POST", "/api/bump", {{"args", Json::array({"1"})}, {"request_id", "x"}}).status, 401);
    EXPECT_EQ(error_of(send("POST", "/api/ping", {{"args", Json::array()}, {"request_id", 5}})),
              "INPUT: request_id must be String");
    EXPECT_EQ(error_of(send("POST", "/api/ping", {{"args", Json::array()}, {"x", 5}})),
              "INPUT: missing or unexpected field");
    EXPECT_EQ(error_of(send("POST", "/api/ping", Json::array())), "INPUT: JSON object required");
    const Reply missing = send("POST", "/api/absent", {{"args", Json::array()}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "NOT_FOUND: unexported route");
    EXPECT_EQ(error_of(send("POST", "/api/", {{"args", Json::array()}})), "NOT_FOUND: unexported route");
}

TEST_F(Dispatch, LoginBodiesAndLogout) {
    // The cases also pin the order of checks: object, then exact field set, then username, then
    // password. With both values wrong, username is the one reported.
    const std::pair<Json, std::string> bad[] = {
        {Json{{"username", "bob"}, {"password", password}, {"x", 1}}, "INPUT: missing or unexpected field"},
        {Json{{"username", "bob"}}, "INPUT: missing or unexpected field"},
        {Json{{"username", "bob"}, {"password", 5}}, "INPUT: password required"},
        {Json{{"username", 5}, {"password", 5}}, "INPUT: username required"},
        {Json::array(), "INPUT: JSON object required"},
    };
    for (const auto& [request, text] : bad) {
        for (const char* path : {"/auth/login", "/auth/register"}) {
            const Reply reply = send("POST", path, request);
            EXPECT_EQ(reply.status, 422) << path;
            EXPECT_EQ(error_of(reply), text) << request.dump();
        }
    }
    // Ten malformed requests leave no attempt behind, so the body is checked before the limiter
    // counts.
    EXPECT_TRUE(host->limiter.attempts.empty());

    const auto [token, csrf] = sign_in("carol");
    const std::map<std::string, std::string> signed_in{{"cookie", cookie(token)}, {"x-vorlan-csrf", csrf}};
    // The refused logout must leave the session alive, since the same headers log out successfully
    // below.
    EXPECT_EQ(error_of(send("POST", "/auth/logout", {{"a", 1}}, signed_in)), "INPUT: missing or unexpected field");
    EXPECT_EQ(error_of(send("POST", "/auth/logout", Json::object())), "AUTH: login required");
    const Reply out = send("POST", "/auth/logout", Json::object(), signed_in);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"ok":true})");
    EXPECT_EQ(out.cookie, host->cookie + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    // Max-Age=0 only clears the browser's copy; sending the old token again shows that the server
    // ended the session too.
    EXPECT_EQ(error_of(send("GET", "/api/session", nullptr, {{"cookie", cookie(token)}})), "AUTH: login required");
}

TEST_F(Dispatch, ServerWideLimiter) {
    // Even i registers and odd i logs in, each under a new name, so the 31st request is refused by
    // one count shared across both paths and all users.
    for (int i = 0; i < 30; ++i) {
        const Reply reply = send("POST", i % 2 ? "/auth/login" : "/auth/register",
                                 {{"username", "u" + std::to_string(i)}, {"password", "short"}});
        EXPECT_NE(reply.status, 429) << i;
    }
    const Reply refused = send("POST", "/auth/login", {{"username", "dave"}, {"password", password}});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_of(refused), "RATE_LIMIT: server authentication rate exceeded; wait one minute");
}

TEST_F(Dispatch, SecureCookieBehindPublicOrigin) {
    // Replaces the host from SetUp, which has no public origin, to get the Secure attribute on the
    // login cookie. Max-Age 43200 is 12 hours.
    start("https://app.example.com");
    const Reply registered = send("POST", "/auth/register", {{"username", "erin"}, {"password", password}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    EXPECT_FALSE(registered.cookie);
    const Reply reply = send("POST", "/auth/login", {{"username", "erin"}, {"password", password}});
    ASSERT_TRUE(reply.cookie);
    EXPECT_TRUE(reply.cookie->ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Secure"));
}

TEST_F(Dispatch, ExtensionsAndHooksWhenOff) {
    const auto [token, csrf] = sign_in("frank");
    const std::map<std::string, std::string> signed_in{{"cookie", cookie(token)}, {"x-vorlan-csrf", csrf}};
    EXPECT_EQ(send("POST", "/ext/changes", Json::object(), signed_in).status, 404);
    // The session gate comes before the extension lookup: the same path gives 404 when signed in
    // and a login error when not.
    EXPECT_EQ(error_of(send("POST", "/ext/changes", Json::object())), "AUTH: login required");
    // Webhooks never look at the cookie.
    const Reply hook = send("POST", "/hooks/none", Json::object(), {{"cookie", cookie(std::string(64, 'f'))}});
    // The same dead cookie yields 401 on the gated paths in SessionAndCsrf, so 404 here shows it
    // was ignored.
    EXPECT_EQ(hook.status, 404);
}

}  // namespace
