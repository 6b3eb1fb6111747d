/*
 * Checks the connector and webhook settings of a manifest, and holds the URI parser this relies
 * on. parse_uri sorts text into a path, an absolute URI or a bare authority, using small character
 * tests and run_of to accept or refuse each component; the parts are stored as written, without
 * decoding. validate calls it for connector URLs and stops at the first rule broken. describe
 * gives a reduced view of the same settings.
 */
#include <set>

#include "manifest/manifest.hpp"

namespace vorlan_app::manifest {

namespace {

// Plain ASCII ranges rather than the C library's tests, so the locale has no effect and bytes
// above 0x7F are simply not letters.
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default: return false;
    }
}

// Every byte is `allowed` or starts a complete percent-encoding.
template <typename Allowed>
bool run_of(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both hex digits must lie inside the text: "%4" fails here, while "%41" has size 3
            // and passes.
            if (i + 2 >= text.size()) return false;
            if (!hex(text[i + 1]) || !hex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

bool pchar(char c) { return unreserved(c) || sub_delim(c) || c == ':' || c == '@'; }

bool ipv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < text.size() && digit(text[i])) ++i;
        const std::size_t length = i - start;
        // An empty number catches "1..2" and a trailing dot; the three-digit cap also keeps value
        // far from overflow.
        if (length == 0 || length > 3) return false;
        // "0" is fine but "01" is not, so an address has one spelling.
        if (length > 1 && text[start] == '0') return false;
        int value = 0;
        for (std::size_t k = start; k < i; ++k) value = value * 10 + (text[k] - '0');
        if (value > 255) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

bool ipv6(std::string_view text) {
    // Groups of 1 to 4 hex digits separated by ":", at most one "::", an
    // optional IPv4 tail counting as two groups.
    int groups = 0;
    bool elided = false;
    std::size_t i = 0;
    if (text.starts_with("::")) {
        elided = true;
        i = 2;
        if (i == text.size()) return true;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() && hex(text[i])) ++i;
        if (i < text.size() && text[i] == '.') {
            if (!ipv4(text.substr(start))) return false;
            groups += 2;
            i = text.size();
            break;
        }
        const std::size_t length = i - start;
        if (length == 0 || length > 4) return false;
        ++groups;
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < text.size() && text[i] == ':') {
            // A second "::" would make the number of omitted groups ambiguous.
            if (elided) return false;
            elided = true;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            // A single colon at the end, as in "1:", promises a group that is not there.
            return false;
        }
    }
    // With "::" at least one group must be left out, hence at most 7 written; without it all 8 are
    // needed. "1::2" has 2 groups and passes, "1:2" has 2 and fails.
    return elided ? groups <= 7 : groups == 8;
}

bool ip_literal(std::string_view inside) {
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
        const auto dot = inside.find('.');
        // dot < 2 means there is no version digit between the "v" and the dot, as in "v.x"; the
        // part after the dot may not be empty either.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
        for (std::size_t i = 1; i < dot; ++i) {
            if (!hex(inside[i])) return false;
        }
        for (std::size_t i = dot + 1; i < inside.size(); ++i) {
            const char c = inside[i];
            if (!unreserved(c) && !sub_delim(c) && c != ':') return false;
        }
        return true;
    }
    return ipv6(inside);
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool parse_authority(std::string_view text, Uri& uri) {
    // The last "@" ends the userinfo; an earlier one would fall inside it and be refused, since
    // "@" is not among its allowed bytes.
    const auto at = text.rfind('@');
    if (at != std::string_view::npos) {
        const auto info = text.substr(0, at);
        if (!run_of(info, [](char c) { return unreserved(c) || sub_delim(c) || c == ':'; })) return false;
        uri.userinfo = std::string(info);
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !ip_literal(text.substr(1, close - 1))) return false;
        // The brackets stay part of the stored host, giving "[::1]", and the port is looked for
        // only after them because the address has colons of its own.
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (!run_of(host, [](char c) { return unreserved(c) || sub_delim(c); })) return false;
    }
    if (!rest.empty()) {
        if (rest[0] != ':') return false;
        rest.remove_prefix(1);
        for (const char c : rest) {
            if (!digit(c)) return false;
        }
        uri.port = std::string(rest);
    }
    uri.host = std::string(host);
    return true;
}

// path [ "?" query ] [ "#" fragment ]; a rooted path is empty or begins
// with "/" (path-abempty), an unrooted one is any run of segments.
bool parse_path(std::string_view text, Uri& uri, bool rooted = true) {
    // The fragment is cut off first because it may contain "?": "/a?b#c?d" gives path "/a", query
    // "b" and fragment "c?d".
    const auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        const auto fragment = text.substr(hash + 1);
        if (!run_of(fragment, [](char c) { return pchar(c) || c == '/' || c == '?'; })) return false;
        uri.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    const auto question = text.find('?');
    if (question != std::string_view::npos) {
        const auto query = text.substr(question + 1);
        if (!run_of(query, [](char c) { return pchar(c) || c == '/' || c == '?'; })) return false;
        uri.query = std::string(query);
        text = text.substr(0, question);
    }
    if (rooted && !text.empty() && text[0] != '/') return false;
    if (!run_of(text, [](char c) { return pchar(c) || c == '/'; })) return false;
    uri.path = std::string(text);
    return true;
}

bool environment_name(std::string_view name) {
    if (name.size() < 7 || name.size() > 80 || !name.starts_with("VORLAN_")) return false;
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || digit(c) || c == '_')) return false;
    }
    return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::string_view too_many = "at most 16 connectors and webhooks";
constexpr std::string_view bad_url = "invalid connector URL";
constexpr std::string_view bad_connector = "invalid connector configuration";
constexpr std::string_view bad_test = "test connector requires HTTP 127.0.0.1 without credentials";
constexpr std::string_view needs_https = "connector requires HTTPS";
constexpr std::string_view bad_webhook = "webhook requires unique id, secret env and a shared admin actor write route";

}  // namespace

// Returns nothing for text that fits none of the forms. The order of attempts matters: a leading
// "/" means a path, then comes a scheme with "//", then a bare authority, and last a scheme
// followed by an unrooted path.
std::optional<Uri> parse_uri(std::string_view text) {
    Uri uri;
    if (text.empty()) return std::nullopt;
    if (text[0] == '/') {
        uri.form = Uri::Form::Path;
        if (!parse_path(text, uri)) return std::nullopt;
        return uri;
    }
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
    std::size_t i = 0;
    if (alpha(text[0])) {
        i = 1;
        while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                                   text[i] == '.')) {
            ++i;
        }
    }
    const bool scheme = i > 0 && i < text.size() && text[i] == ':';
    if (scheme && text.substr(i + 1).starts_with("//")) {
        uri.form = Uri::Form::Absolute;
        uri.scheme = std::string(text.substr(0, i));
        const auto rest = text.substr(i + 3);
        const auto end = rest.find_first_of("/?#");
        // The authority may be empty ("https:///p"): the URI is sound, it just names no host.
        if (!parse_authority(rest.substr(0, end), uri)) return std::nullopt;
        if (end != std::string_view::npos && !parse_path(rest.substr(end), uri)) return std::nullopt;
        return uri;
    }
    // "host:443" reads as a bare authority before it reads as scheme and path.
    if (Uri bare; parse_authority(text, bare)) {
        // Parsed into its own Uri, because a failed attempt may already have stored userinfo and
        // must not leave it in the result.
        bare.form = Uri::Form::Authority;
        return bare;
    }
    if (!scheme) return std::nullopt;
    // Without "//" there is no authority: "mailto:x", "https:/p", "https:".
    uri.form = Uri::Form::Absolute;
    uri.scheme = std::string(text.substr(0, i));
    if (!parse_path(text.substr(i + 1), uri, false)) return std::nullopt;
    return uri;
}

// Connectors appear by id and access and webhooks by id alone; URLs, routes and the names of
// environment variables are left out.
Json Extensions::describe() const {
    Json out = Json::object();
    out["files"] = files;
    out["changes"] = changes;
    Json list = Json::array();
    for (const auto& connector : connectors) {
        list.push_back(Json{{"id", connector.id}, {"access", name(connector.access)}});
    }
    out["connectors"] = std::move(list);
    Json hooks = Json::array();
    for (const auto& webhook : webhooks) hooks.push_back(webhook.id);
    out["webhooks"] = std::move(hooks);
    return out;
}

std::expected<void, Error> validate(const Manifest& manifest) {
    const auto& settings = manifest.extensions;
    if (settings.connectors.size() > 16 || settings.webhooks.size() > 16) return fail(Category::Extension, too_many);
    std::set<std::string, std::less<>> ids;
    for (const auto& connector : settings.connectors) {
        const auto uri = parse_uri(connector.url);
        if (!uri) return fail(Category::Extension, bad_url);
        // The test itself fills the set: insert reports false for a repeat. ids lives on into the
        // webhook loop, so a webhook cannot reuse a connector's id.
        if (!identifier(connector.id) || !ids.insert(connector.id).second)
            return fail(Category::Extension, bad_connector);
        // An access name that read_named could not map is an empty optional, equals neither value
        // and is refused here.
        if (connector.access != Access::User && connector.access != Access::Admin)
            return fail(Category::Extension, bad_connector);
        // Rules out a fragment and userinfo, and refuses "@" anywhere else in the URL too.
        if (connector.url.size() > 2048 || connector.url.find_first_of("#@") != std::string::npos) {
            return fail(Category::Extension, bad_connector);
        }
        if (connector.bearer_env && !environment_name(*connector.bearer_env))
            return fail(Category::Extension, bad_connector);
        if (uri->form != Uri::Form::Absolute || uri->host.empty()) return fail(Category::Extension, bad_connector);
        if (connector.loopback_test) {
            // The host is compared exactly, so "localhost" and "[::1]" are refused; the port is
            // left free.
            if (!equal_ignoring_case(uri->scheme, "http") || uri->host != "127.0.0.1" || connector.bearer_env) {
                return fail(Category::Extension, bad_test);
            }
        } else if (!equal_ignoring_case(uri->scheme, "https")) {
            return fail(Category::Extension, needs_https);
        }
    }
    std::set<std::string, std::less<>> secrets;
    for (const auto& webhook : settings.webhooks) {
        if (!identifier(webhook.id) || !ids.insert(webhook.id).second) return fail(Category::Extension, bad_webhook);
        // The signature does not cover the webhook id, so a shared secret
        // would let a delivery for one webhook be replayed to another.
        if (!environment_name(webhook.secret_env) || !secrets.insert(webhook.secret_env).second) {
            return fail(Category::Extension, bad_webhook);
        }
        // Checked inside the loop, so the scope matters here only when there is at least one
        // webhook.
        if (manifest.storage_scope != Scope::Shared) return fail(Category::Extension, bad_webhook);
        bool found = false;
        for (const auto& route : manifest.routes) {
            if (route.id == webhook.route && route.access == Access::Admin && route.write && route.actor) {
                found = true;
                break;
            }
        }
        if (!found) return fail(Category::Extension, bad_webhook);
    }
    return {};
}

}  // namespace vorlan_app::manifest
