// Route helpers that need no database: error statuses, body objects, the
// session cookie, the authentication limiter and the public origin.

#include <cctype>
#include <new>
#include <utility>

#include "web_project/web_project.hpp"

namespace vorlan_app::web_project {

namespace {

// Plain ranges, so the locale has no say. '/', '@', '?' and '[' are outside them, which rules out
// paths, user names, queries and bracketed IPv6 hosts; bytes above ASCII fail as well.
bool host_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':';
}

}  // namespace

// Workers call this at the same time, so the pruning, the count and the record happen under one
// lock; otherwise two could both take the last place.
std::expected<void, Error> admit(Limiter& limiter, Clock::time_point now) {
    std::lock_guard lock(limiter.mutex);
    // Nothing here resets the flag, so once set it refuses every later attempt.
    if (limiter.broken) return fail(Category::RateLimit, "authentication unavailable");
    while (!limiter.attempts.empty() && now - limiter.attempts.front() > auth_window) limiter.attempts.pop_front();
    // Counted after the old entries are gone. An entry exactly 60 seconds old still counts: after
    // 30 attempts at second 0, one at second 60 is refused and one just after it is admitted.
    // Refusals are not recorded, so retrying does not lengthen the wait.
    if (limiter.attempts.size() >= auth_attempts) {
        return fail(Category::RateLimit, "server authentication rate exceeded; wait one minute");
    }
    // An attempt that cannot be recorded must not be admitted, or the count would fall short; the
    // limiter shuts instead.
    try {
        limiter.attempts.push_back(now);
    } catch (const std::bad_alloc&) {
        limiter.broken = true;
        return fail(Category::RateLimit, "authentication unavailable");
    }
    return {};
}

std::expected<Origins, Error> origins(std::optional<std::string_view> public_origin, bool loopback_connector,
                                      std::string_view address) {
    // Without a public origin the bound address serves as host and origin over plain HTTP, and a
    // loopback test connector is allowed.
    if (!public_origin) return Origins{std::string(address), "http://" + std::string(address), false};
    constexpr std::string_view scheme = "https://";
    // The comparison is exact, so an upper-case scheme is refused.
    if (!public_origin->starts_with(scheme)) return fail(Category::PublicOrigin, "HTTPS origin required");
    std::string host(public_origin->substr(scheme.size()));
    // The 253 covers the whole text after the scheme, port included.
    bool valid = !host.empty() && host.size() <= 253;
    for (const char c : host) valid = valid && host_byte(c);
    // Browsers send the host in lower case and leave out the default port;
    // the later checks compare bytes, so an origin they never send is refused.
    if (!valid || host.ends_with(":443")) return fail(Category::PublicOrigin, "DNS host with optional port, no path");
    // "App:8443" becomes "app:8443". The cast matters because `tolower` is undefined for negative
    // values.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (loopback_connector) return fail(Category::ExtensionConfig, "loopback test connector cannot use public origin");
    // Built before `host` is moved into the result below; the other order would read a moved-from
    // string.
    std::string origin = std::string(scheme) + host;
    return Origins{std::move(host), std::move(origin), true};
}

// Every category without its own case, Input among them, becomes 422, so a newly added category
// does too until it is given a line here.
std::uint16_t status(Category category) {
    switch (category) {
        case Category::Auth: return 401;
        case Category::Forbidden: return 403;
        case Category::NotFound: return 404;
        case Category::Conflict: return 409;
        case Category::RateLimit: return 429;
        case Category::Database: return 503;
        default: return 422;
    }
}

Reply error(const Error& failure) {
    const std::uint16_t code = status(failure.category);
    // SQLite's own text stays in the server; the client may retry.
    if (failure.category == Category::Database) {
        return Reply::json(code,
                           Json{{"error", "DATABASE: storage unavailable; retry the same request id"}, {"ok", false}});
    }
    return Reply::json(code, Json{{"error", failure}, {"ok", false}});
}

// The pointer leads into `value` and lasts only as long as it does. With "args" required and
// "request_id" optional, {"args":1} passes and {"args":1,"x":2} fails. With nothing required and
// no optional name, only {} passes.
std::expected<const Json::object_t*, Error> object(const Json& value, std::initializer_list<std::string_view> required,
                                                   std::optional<std::string_view> optional) {
    if (!value.is_object()) return fail(Category::Input, "JSON object required");
    const auto& members = value.get_ref<const Json::object_t&>();
    bool valid = true;
    for (const std::string_view key : required) valid = valid && members.contains(std::string(key));
    for (const auto& [key, member] : members) {
        bool known = optional && key == *optional;
        for (const std::string_view name : required) known = known || key == name;
        valid = valid && known;
    }
    if (!valid) return fail(Category::Input, "missing or unexpected field");
    return &members;
}

std::expected<std::optional<std::string>, Error> cookie_token(std::string_view name,
                                                              const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("cookie");
    if (it == headers.end()) return std::optional<std::string>();
    std::optional<std::string> found;
    std::string_view rest = it->second;
    for (;;) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = http::trim(rest.substr(0, semicolon));
        // Splits at the first '=', so for the name "s" the piece "s=x=y" gives "x=y". The name
        // must match byte for byte.
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
            // Two cookies of this name are refused even when their values agree, so no choice
            // between them is ever made.
            if (found) return fail(Category::Auth, "duplicate session cookie");
            // "s=" gives an empty string, which is not the same as no cookie: callers go on to
            // look it up.
            found = std::string(piece.substr(equals + 1));
        }
        // Must come before the cut: `npos + 1` wraps to 0, nothing would be removed, and the last
        // piece would be read again.
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return found;
}

// Name and value are written as given, without escaping, so they must already be fit for a cookie
// header.
std::string session_cookie(std::string_view name, std::string_view value, std::uint32_t max_age, bool secure) {
    std::string out;
    // 80 is enough for the rest: 46 characters of fixed text with the '=', up to 10 digits, and 8
    // for "; Secure" make 64.
    out.reserve(name.size() + value.size() + 80);
    out += name;
    out += '=';
    out += value;
    out += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
    out += std::to_string(max_age);
    if (secure) out += "; Secure";
    return out;
}

}  // namespace vorlan_app::web_project
