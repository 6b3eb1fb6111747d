// What a checked request does: the route table and its handlers.
#include <utility>

#include "assets/assets.hpp"
#include "database/crypto.hpp"
#include "extensions/extensions.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

constexpr std::uint32_t session_seconds = 43200;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Nothing: the reply went to the call's `later`.
using Result = std::expected<std::optional<Reply>, std::string>;

// One request on its way through a handler.
struct Call {
    const Host& host;
    Request& request;
    std::optional<std::string> token;    // set by the session gate
    std::optional<database::User> user;  // the token's live session
    Later* later = nullptr;              // set when a write need not be waited for
};

using Handler = Result (*)(Call&);

enum class Gate {
    Open,    // no cookie or CSRF header looked at
    Caller,  // the session cookie, when sent, must be live and match the CSRF header
};

struct Row {
    std::string_view method;
    std::string_view path;
    bool prefix;
    Gate gate;
    Handler handler;
};

Reply ok(const Json& value) { return Reply::json(200, value); }

std::string_view embedded(std::string_view path) { return assets::file(path).value_or(std::string_view()); }

// Embedded once; served from the same bytes every time.
template <const char* Path, const char* Type>
Result asset(Call&) {
    static const std::string_view bytes = embedded(Path);
    return Reply::asset(Type, bytes);
}

constexpr char html[] = "text/html; charset=utf-8";
constexpr char script[] = "text/javascript; charset=utf-8";
constexpr char css[] = "text/css; charset=utf-8";
constexpr char index_path[] = "web/index.html";
constexpr char app_path[] = "web/app.js";
constexpr char sdk_path[] = "web/sdk.mjs";
constexpr char css_path[] = "web/app.css";

Result ui(Call& call) { return ok(Json{{"ok", true}, {"ui", call.host.project.screen}}); }

Result schema(Call& call) { return ok(call.host.project.describe()); }

Result session(Call& call) {
    auto found = token(call.host, call.request.headers);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return fail("AUTH: login required");
    auto user = call.host.database.session(**found);
    if (!user) return std::unexpected(std::move(user.error()));
    return ok(Json{{"csrf", database::csrf(**found)}, {"ok", true}, {"user", user->json()}});
}

struct Credentials {
    std::string_view username;
    std::string_view password;
};

// Body checks first, then the limiter: only well-formed attempts count.
std::expected<Credentials, std::string> credentials(Call& call) {
    auto members = object(call.request.json, {"username", "password"});
    if (!members) return std::unexpected(std::move(members.error()));
    const Json& username = (*members)->at("username");
    const Json& password = (*members)->at("password");
    if (!username.is_string()) return fail("INPUT: username required");
    if (!password.is_string()) return fail("INPUT: password required");
    if (auto admitted = admit(call.host.limiter, Clock::now()); !admitted) {
        return std::unexpected(std::move(admitted.error()));
    }
    return Credentials{username.get_ref<const std::string&>(), password.get_ref<const std::string&>()};
}

Result register_user(Call& call) {
    auto given = credentials(call);
    if (!given) return std::unexpected(std::move(given.error()));
    auto user = call.host.database.register_user(given->username, given->password, "user");
    if (!user) return std::unexpected(std::move(user.error()));
    return ok(Json{{"ok", true}, {"user", user->json()}});
}

Result login(Call& call) {
    auto given = credentials(call);
    if (!given) return std::unexpected(std::move(given.error()));
    auto opened = call.host.database.login(given->username, given->password);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Reply reply = ok(Json{{"csrf", opened->csrf}, {"ok", true}, {"user", opened->user.json()}});
    reply.cookie = session_cookie(call.host, opened->token, session_seconds);
    return reply;
}

std::string_view header_or_empty(const Request& request, const char* name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string_view() : std::string_view(it->second);
}

Result hook(Call& call) {
    const Request& request = call.request;
    auto value = extensions::webhook(call.host.database, call.host.project,
                                     std::string_view(request.path).substr(std::string_view("/hooks/").size()),
                                     header_or_empty(request, "x-vorlan-timestamp"),
                                     header_or_empty(request, "x-vorlan-signature"), request.body, request.json);
    if (!value) return std::unexpected(std::move(value.error()));
    return ok(*value);
}

Result logout(Call& call) {
    if (auto members = object(call.request.json, {}); !members) return std::unexpected(std::move(members.error()));
    if (!call.token) return fail("AUTH: login required");
    if (auto done = call.host.database.logout(*call.token); !done) return std::unexpected(std::move(done.error()));
    Reply reply = ok(Json{{"ok", true}});
    reply.cookie = session_cookie(call.host, "", 0);
    return reply;
}

Result extension(Call& call) {
    auto value =
        extensions::dispatch(call.host.database, call.host.project, call.user, call.request.path, call.request.json);
    if (!value) return std::unexpected(std::move(value.error()));
    return ok(*value);
}

std::expected<Reply, std::string> route_reply(std::expected<database::RouteReply, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    return Reply::json_text(200, std::move(reply->text));
}

Result route(Call& call) {
    const std::string_view id = std::string_view(call.request.path).substr(5);
    const manifest::Route* target = nullptr;
    for (const manifest::Route& candidate : call.host.project.manifest.routes) {
        if (candidate.id == id) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) return fail("NOT_FOUND: unexported route");
    auto members = object(call.request.json, {"args"}, "request_id");
    if (!members) return std::unexpected(std::move(members.error()));
    std::string_view request_id;
    if (const auto it = (*members)->find("request_id"); it != (*members)->end()) {
        if (!it->second.is_string()) return fail("INPUT: request_id must be String");
        request_id = it->second.get_ref<const std::string&>();
    }
    const database::Database& database = call.host.database;
    const Json& args = (*members)->at("args");
    if (call.later == nullptr)
        return route_reply(database.invoke(call.host.project, *target, args, call.user, request_id));
    auto relay = [later = std::move(*call.later)](std::expected<database::RouteReply, std::string> reply,
                                                  std::exception_ptr thrown) mutable {
        if (thrown) return later(internal_error());
        auto answer = route_reply(std::move(reply));
        later(answer ? std::move(*answer) : error(answer.error()));
    };
    auto now = database.invoke(call.host.project, *target, args, call.user, request_id, std::move(relay));
    if (!now) return std::optional<Reply>();
    return route_reply(std::move(*now));
}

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

const Row* find(std::string_view method, std::string_view path) {
    for (const Row& row : table) {
        if (row.method == method && (row.prefix ? path.starts_with(row.path) : path == row.path)) return &row;
    }
    return nullptr;
}

// The session cookie, when sent, must name a live session and come with
// the matching CSRF header.
std::expected<void, std::string> caller(Call& call) {
    auto found = token(call.host, call.request.headers);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    auto user = call.host.database.session(**found);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!same(header_or_empty(call.request, "x-vorlan-csrf"), database::csrf(**found))) {
        return fail("FORBIDDEN: CSRF token mismatch");
    }
    call.token = std::move(*found);
    call.user = std::move(*user);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> token(const Host& host,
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
    if (request.method == "POST" && (row == nullptr || row->gate == Gate::Caller)) {
        if (auto checked = caller(call); !checked) return std::unexpected(std::move(checked.error()));
    }
    if (row == nullptr) return fail("NOT_FOUND: unknown route");
    return row->handler(call);
}

}  // namespace

std::expected<Reply, std::string> dispatch(const Host& host, Request request) {
    auto reply = run(host, request, nullptr);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(**reply);  // with nowhere to send it later, every reply comes now
}

std::expected<std::optional<Reply>, std::string> dispatch(const Host& host, Request request, Later later) {
    return run(host, request, &later);
}

}  // namespace vorlan_app::web_project
