// What a checked request does: the route table and its handlers.
#include <utility>

#include "assets/assets.hpp"
#include "database/crypto.hpp"
#include "extensions/extensions.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

// Twelve hours in seconds, sent as the cookie's Max-Age at login; logout sends 0 instead.
constexpr std::uint32_t session_seconds = 43200;

// Nothing: the reply went to the call's `later`.
using Result = std::expected<std::optional<Reply>, Error>;

// One request on its way through a handler.
struct Call {
    // `host` and `request` are borrowed from the running `dispatch`, so a view taken from them
    // lasts no longer than that call. The host is const, yet its limiter is mutable and does
    // change.
    const Host& host;
    Request& request;
    std::optional<std::string> token;    // set by the session gate
    std::optional<database::User> user;  // the token's live session
    Later* later = nullptr;              // set when a write need not be waited for
};

using Handler = Result (*)(Call&);

// Looked at for POST only: `run` never gates a GET, so a GET row marked Caller would get neither
// check nor user.
enum class Gate {
    Open,    // no cookie or CSRF header looked at
    Caller,  // the session cookie, when sent, must be live and match the CSRF header
};

// With `prefix` set, any path that starts with `path` matches and the handler cuts out the rest
// itself; otherwise the whole path must be equal.
struct Row {
    std::string_view method;
    std::string_view path;
    bool prefix;
    Gate gate;
    Handler handler;
};

Reply ok(const Json& value) { return Reply::json(200, value); }

// A path with no embedded file gives an empty view, so the reply is then an empty body and not an
// error.
std::string_view embedded(std::string_view path) { return assets::file(path).value_or(std::string_view()); }

// Embedded once; served from the same bytes every time.
template <const char* Path, const char* Type>
Result asset(Call&) {
    // Each Path and Type pair is its own function with its own static, filled by the first
    // request; the language makes that first fill happen once even when several workers arrive
    // together.
    static const std::string_view bytes = embedded(Path);
    return Reply::asset(Type, bytes);
}

// These are named arrays because a string literal cannot be the argument of a `const char*`
// template parameter.
constexpr char html[] = "text/html; charset=utf-8";
constexpr char script[] = "text/javascript; charset=utf-8";
constexpr char css[] = "text/css; charset=utf-8";
constexpr char index_path[] = "web/index.html";
constexpr char app_path[] = "web/app.js";
constexpr char sdk_path[] = "web/sdk.mjs";
constexpr char css_path[] = "web/app.css";

Result ui(Call& call) { return ok(Json{{"ok", true}, {"ui", call.host.project.screen}}); }

Result schema(Call& call) { return ok(call.host.project.describe()); }

// A GET, so the gate has not run and the cookie is looked up here. No CSRF header is asked for,
// since this reply is what hands the value to a client that holds only the cookie. It is computed
// from the token just as `caller` computes it.
Result session(Call& call) {
    auto found = token(call.host, call.request.headers);
    VORLAN_PROPAGATE(found);
    if (!*found) return fail(Category::Auth, "login required");
    auto user = call.host.database.session(**found);
    VORLAN_PROPAGATE(user);
    return ok(Json{{"csrf", database::csrf(**found)}, {"ok", true}, {"user", user->json()}});
}

// Both are views into the request's parsed body and must be used while that request lives.
struct Credentials {
    std::string_view username;
    std::string_view password;
};

// Body checks first, then the limiter: only well-formed attempts count.
std::expected<Credentials, Error> credentials(Call& call) {
    auto members = object(call.request.json, {"username", "password"});
    VORLAN_PROPAGATE(members);
    // `object` has already refused a body without these keys, so `at` cannot throw.
    const Json& username = (*members)->at("username");
    const Json& password = (*members)->at("password");
    if (!username.is_string()) return fail(Category::Input, "username required");
    if (!password.is_string()) return fail(Category::Input, "password required");
    // Register and login share the one limiter, so 20 logins and 10 registrations inside the
    // window use up all 30. A refusal comes before the database is asked.
    VORLAN_PROPAGATE(admit(call.host.limiter, Clock::now()));
    return Credentials{username.get_ref<const std::string&>(), password.get_ref<const std::string&>()};
}

// The last argument is fixed here, and the body cannot override it because a third member is
// refused. No cookie is set: a new user still has to log in.
Result register_user(Call& call) {
    auto given = credentials(call);
    VORLAN_PROPAGATE(given);
    auto user = call.host.database.register_user(given->username, given->password, "user");
    VORLAN_PROPAGATE(user);
    return ok(Json{{"ok", true}, {"user", user->json()}});
}

// The token travels only in the cookie, which is HttpOnly and so out of reach of page scripts; the
// CSRF value goes in the body because the client must read it to send it back as a header.
Result login(Call& call) {
    auto given = credentials(call);
    VORLAN_PROPAGATE(given);
    auto opened = call.host.database.login(given->username, given->password);
    VORLAN_PROPAGATE(opened);
    Reply reply = ok(Json{{"csrf", opened->csrf}, {"ok", true}, {"user", opened->user.json()}});
    reply.cookie = session_cookie(call.host, opened->token, session_seconds);
    return reply;
}

// A missing header and an empty one look the same to the caller. The view points into the request.
std::string_view header_or_empty(const Request& request, const char* name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string_view() : std::string_view(it->second);
}

// The row matched by prefix, so the path has at least the 7 characters of "/hooks/" and `substr`
// cannot throw; "/hooks/pay" passes on "pay". The body goes along both raw and parsed.
Result hook(Call& call) {
    const Request& request = call.request;
    auto value = extensions::webhook(call.host.database, call.host.project,
                                     std::string_view(request.path).substr(std::string_view("/hooks/").size()),
                                     header_or_empty(request, "x-vorlan-timestamp"),
                                     header_or_empty(request, "x-vorlan-signature"), request.body, request.json);
    VORLAN_PROPAGATE(value);
    return ok(*value);
}

// Only `{}` is accepted as body, and that is checked first: a bad body gets 422 even without a
// login. The gate lets a request without a cookie through, hence the token check here.
Result logout(Call& call) {
    VORLAN_PROPAGATE(object(call.request.json, {}));
    if (!call.token) return fail(Category::Auth, "login required");
    VORLAN_PROPAGATE(call.host.database.logout(*call.token));
    Reply reply = ok(Json{{"ok", true}});
    // Max-Age=0 makes the browser drop the cookie; the name and Path must match those of login for
    // it to hit the same one.
    reply.cookie = session_cookie(call.host, "", 0);
    return reply;
}

// `user` is empty when no cookie was sent, and that case is passed on, not refused here. Unlike
// `hook`, this hands over the whole path, prefix included.
Result extension(Call& call) {
    auto value =
        extensions::dispatch(call.host.database, call.host.project, call.user, call.request.path, call.request.json);
    VORLAN_PROPAGATE(value);
    return ok(*value);
}

// The text goes out as it is, without being parsed again. Waiting and relayed calls both end here,
// so they give the same reply for the same outcome.
std::expected<Reply, Error> route_reply(std::expected<database::RouteReply, Error> reply) {
    VORLAN_PROPAGATE(reply);
    return Reply::json_text(200, std::move(reply->text));
}

Result route(Call& call) {
    // 5 is the length of "/api/", so "/api/add" looks for the id "add". The fixed "/api/ui" is a
    // GET row, so a POST to it lands here and looks for a route called "ui".
    const std::string_view id = std::string_view(call.request.path).substr(5);
    const manifest::Route* target = nullptr;
    for (const manifest::Route& candidate : call.host.project.manifest.routes) {
        if (candidate.id == id) {
            target = &candidate;
            break;
        }
    }
    // Checked before the body, so an unknown id gives 404 whatever was sent.
    if (target == nullptr) return fail(Category::NotFound, "unexported route");
    auto members = object(call.request.json, {"args"}, "request_id");
    VORLAN_PROPAGATE(members);
    // Stays empty when the member is absent, so an absent id and an empty one reach `invoke`
    // alike.
    std::string_view request_id;
    if (const auto it = (*members)->find("request_id"); it != (*members)->end()) {
        if (!it->second.is_string()) return fail(Category::Input, "request_id must be String");
        request_id = it->second.get_ref<const std::string&>();
    }
    const database::Database& database = call.host.database;
    const Json& args = (*members)->at("args");
    if (call.later == nullptr)
        return route_reply(database.invoke(call.host.project, *target, args, call.user, request_id));
    // Owns `later` from here on, since `dispatch` may have returned by the time it runs. It is
    // `mutable` because calling a `move_only_function<void(Reply)>` needs a non-const object.
    auto relay = [later = std::move(*call.later)](std::expected<database::RouteReply, Error> reply,
                                                  std::exception_ptr thrown) mutable {
        // This may run outside the `try` around `dispatch`, so a fault arrives as a value and is
        // turned into the 500 reply here.
        if (thrown) return later(internal_error());
        auto answer = route_reply(std::move(reply));
        later(answer ? std::move(*answer) : error(answer.error()));
    };
    auto now = database.invoke(call.host.project, *target, args, call.user, request_id, std::move(relay));
    // Success holding no reply: the relay has the answer in hand, and the caller must not send one
    // as well.
    if (!now) return std::optional<Reply>();
    return route_reply(std::move(*now));
}

// The first match wins. No two rows overlap today; a shorter prefix such as "/" for POST would
// have to come last or it would hide the rows below it.
constexpr Row table[] = {
    {"GET", "/", false, Gate::Open, asset<index_path, html>},
    {"GET", "/app.js", false, Gate::Open, asset<app_path, script>},
    {"GET", "/sdk.mjs", false, Gate::Open, asset<sdk_path, script>},
    {"GET", "/app.css", false, Gate::Open, asset<css_path, css>},
    {"GET", "/api/ui", false, Gate::Open, ui},
    {"GET", "/api/schema", false, Gate::Open, schema},
    {"GET", "/api/session", false, Gate::Open, session},
    {"POST", "/auth/register", false, Gate::Open, register_user},
    {"POST", "/auth/login", false, Gate::Open, login},
    {"POST", "/hooks/", true, Gate::Open, hook},
    {"POST", "/auth/logout", false, Gate::Caller, logout},
    {"POST", "/ext/", true, Gate::Caller, extension},
    {"POST", "/api/", true, Gate::Caller, route},
};

// Compares bytes without tidying the path: "/api/ui/" does not match "/api/ui". The result points
// into the static table and stays valid.
const Row* find(std::string_view method, std::string_view path) {
    for (const Row& row : table) {
        if (row.method == method && (row.prefix ? path.starts_with(row.path) : path == row.path)) return &row;
    }
    return nullptr;
}

// The session cookie, when sent, must name a live session and come with
// the matching CSRF header.
std::expected<void, Error> caller(Call& call) {
    auto found = token(call.host, call.request.headers);
    VORLAN_PROPAGATE(found);
    // No cookie is not a failure: `token` and `user` stay empty, and the handler decides whether
    // it needs a login.
    if (!*found) return {};
    // A cookie that names no live session fails the request; it is not downgraded to an anonymous
    // call.
    auto user = call.host.database.session(**found);
    VORLAN_PROPAGATE(user);
    if (!same(header_or_empty(call.request, "x-vorlan-csrf"), database::csrf(**found))) {
        return fail(Category::Forbidden, "CSRF token mismatch");
    }
    // Set only after both checks passed, so a handler that sees a token also has its user.
    call.token = std::move(*found);
    call.user = std::move(*user);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, Error> token(const Host& host,
                                                       const std::map<std::string, std::string>& headers) {
    return cookie_token(host.cookie, headers);
}

std::string session_cookie(const Host& host, std::string_view value, std::uint32_t max_age) {
    return session_cookie(host.cookie, value, max_age, host.secure);
}

namespace {

Result run(const Host& host, Request& request, Later* later) {
    Call call{host, request, std::nullopt, std::nullopt, later};
    const Row* row = find(request.method, request.path);
    // An unknown POST path goes through the gate too, so a bad session or CSRF header is reported
    // before the 404. Open rows skip it, which lets a client with a stale cookie still log in.
    if (request.method == "POST" && (row == nullptr || row->gate == Gate::Caller)) {
        VORLAN_PROPAGATE(caller(call));
    }
    if (row == nullptr) return fail(Category::NotFound, "unknown route");
    return row->handler(call);
}

}  // namespace

std::expected<Reply, Error> dispatch(const Host& host, Request request) {
    auto reply = run(host, request, nullptr);
    VORLAN_PROPAGATE(reply);
    return std::move(**reply);  // with nowhere to send it later, every reply comes now
}

// `later` lives in this frame. `route` moves it out when it builds the relay; on every other path
// it is destroyed unused on return.
std::expected<std::optional<Reply>, Error> dispatch(const Host& host, Request request, Later later) {
    return run(host, request, &later);
}

}  // namespace vorlan_app::web_project
