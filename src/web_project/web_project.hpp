// The project HTTP server: one loaded project over HTTP/1.1 on 127.0.0.1,
// four workers, one request and one reply per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "net/net.hpp"

namespace vorlan_app::web_project {

using Clock = net::Clock;

inline constexpr std::size_t header_limit = 8192;
inline constexpr std::uint64_t body_limit = 65536;
inline constexpr std::uint64_t upload_limit = 360448;  // "/ext/files/put" with files on
inline constexpr auto request_time = std::chrono::seconds(3);

// One checked request.
struct Request {
    std::string method;                          // "GET" or "POST"
    std::string path;                            // the target exactly as sent
    std::map<std::string, std::string> headers;  // lower-case name -> trimmed value
    Json json;                                   // parsed POST body; null for GET
    std::string body;                            // raw POST body; empty for GET
};

struct Reply {
    std::string body;
    std::optional<std::string> cookie;  // a Set-Cookie value
    std::string_view content_type;      // a fixed text
    std::uint16_t status = 200;

    // Compact JSON (sorted keys), "application/json; charset=utf-8".
    static Reply json(std::uint16_t status, const Json& value);
    // Status 200 with a copy of the bytes.
    static Reply asset(std::string_view content_type, std::string_view bytes);

    // The reply head, through the empty line.
    std::string head() const;
    // Head then body, each written whole; the first write error is returned.
    std::expected<void, std::string> write(net::Socket& connection) &&;
};

std::string_view reason(std::uint16_t status);

// What a request is checked against: values of the served host.
struct Checks {
    std::string_view host;    // the Host header must equal it
    std::string_view origin;  // an Origin header must equal it
    bool files = false;       // the files extension raises the upload limit
};

// Fills the whole buffer before the deadline.
std::expected<void, std::string> read_before(net::Stream& connection, std::span<char> buffer,
                                             Clock::time_point deadline);

// Reads and checks one request; the error text becomes a 400 reply.
std::expected<Request, std::string> request(net::Stream& connection, const Checks& checks,
                                            Clock::time_point deadline);

// The same over bytes in memory (running out of bytes is "incomplete request").
std::expected<Request, std::string> parse(std::string_view bytes, const Checks& checks);

}  // namespace vorlan_app::web_project
