/*
 * Builds an HTTP/1.1 reply and sends it over a socket. The static functions fill a Reply, head
 * turns its status, content type, body size and cookie into header text, and write sends that head
 * followed by the body. Every reply carries the fixed headers, including Connection: close, and
 * the set chosen by Security.
 */
#include "http/reply.hpp"

#include <utility>

#include "json/json.hpp"

namespace vorlan_app::http {

namespace {

// Each header line here and in security_headers ends in its own CR LF, because head joins them
// without adding separators.
constexpr std::string_view fixed_headers =
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n";

std::string_view security_headers(Security security) {
    switch (security) {
        case Security::same_origin:
            return "Referrer-Policy: no-referrer\r\n"
                   "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'\r\n";
        case Security::inline_page:
            return "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                   "style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                   "form-action 'none'\r\n";
    }
    // Reached only for a value outside the enumerators; such a reply would carry no security
    // headers.
    return {};
}

}  // namespace

std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        // 500 lands here too. A status newly put to use needs its own case, or its status line
        // carries this text.
        default: return "Internal Server Error";
    }
}

// content_type is kept as a view, here and in the other two makers, so it must refer to text that
// outlives the Reply.
Reply Reply::json(std::uint16_t status, const Json& value, std::string_view content_type) {
    return Reply{json::write(value), std::nullopt, content_type, status};
}

Reply Reply::json_text(std::uint16_t status, std::string text, std::string_view content_type) {
    return Reply{std::move(text), std::nullopt, content_type, status};
}

Reply Reply::asset(std::string_view content_type, std::string_view bytes) {
    return Reply{std::string(bytes), std::nullopt, content_type, 200};
}

std::string Reply::head(Security security) const {
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\nContent-Type: ";
    out += content_type;
    out += "\r\nContent-Length: ";
    // Counts bytes, not characters, and is 0 for an empty body.
    out += std::to_string(body.size());
    out += "\r\n";
    out += fixed_headers;
    out += security_headers(security);
    if (cookie) {
        out += "Set-Cookie: ";
        // The cookie is inserted as it is, so it must already be a complete Set-Cookie value
        // without line breaks.
        out += *cookie;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Callable only on an rvalue, as in std::move(reply).write(...). The first call is also told
// whether a body follows; if it fails, the body is not sent.
std::expected<void, Error> Reply::write(net::Socket& connection, Security security) && {
    VORLAN_PROPAGATE(connection.write_all(head(security), !body.empty()));
    VORLAN_PROPAGATE(connection.write_all(body));
    return {};
}

}  // namespace vorlan_app::http
