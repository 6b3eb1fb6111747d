// One reply and its bytes: status line, fixed headers, security headers,
// optional cookie, body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "net/net.hpp"

namespace vorlan_app::http {

inline constexpr std::string_view json_utf8 = "application/json; charset=utf-8";

// "OK", "Bad Request", ...; "Internal Server Error" for a status without one.
std::string_view reason(std::uint16_t status);

// The security headers a server sends with every reply.
enum class Security {
    same_origin,  // scripts and styles from the server only, no referrer
    inline_page,  // one page with inline scripts and styles that posts nowhere
};

struct Reply {
    std::string body;
    std::optional<std::string> cookie;  // a Set-Cookie value
    std::string_view content_type;      // a fixed text
    std::uint16_t status = 200;

    // Compact JSON (sorted keys).
    static Reply json(std::uint16_t status, const Json& value, std::string_view content_type = json_utf8);
    // JSON text already written, sent as it is.
    static Reply json_text(std::uint16_t status, std::string text, std::string_view content_type = json_utf8);
    // Status 200 with a copy of the bytes.
    static Reply asset(std::string_view content_type, std::string_view bytes);

    // The reply head, through the empty line.
    std::string head(Security security) const;
    // Head then body, each written whole; the first write error is returned.
    std::expected<void, Error> write(net::Socket& connection, Security security) &&;
};

}  // namespace vorlan_app::http
