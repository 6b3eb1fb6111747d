// The local single-source server: one page at "/" and calls posted to
// "/api/call", one connection at a time on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "net/net.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::web {

using Clock = net::Clock;

inline constexpr auto request_time = std::chrono::seconds(2);
inline constexpr auto io_timeout = std::chrono::seconds(2);

struct Reply {
    std::string body;
    std::string_view content_type;  // a fixed text
    std::uint16_t status = 200;     // 200, 400 or 422

    // Compact JSON with content type "application/json".
    static Reply json(std::uint16_t status, const Json& value);
    // The reply head, through the empty line.
    std::string head() const;
};

// What one served source answers with.
struct Site {
    const vorlan_verifier::application02::VerifiedApplication& application;
    std::string data_dir;
    std::string page;
    std::string address;  // "127.0.0.1:{port}"
    std::string origin;   // "http://" + address
};

// Fills the whole buffer before the deadline.
std::expected<void, std::string> read_before(net::Stream& connection, std::span<char> buffer,
                                             Clock::time_point deadline);

// Reads one request from the connection and answers it (a call runs here).
Reply answer(net::Stream& connection, const Site& site, Clock::time_point deadline);

// Serves until a failure; returns its text.
std::string serve(const vorlan_verifier::application02::VerifiedApplication& application, std::string_view data_dir,
                  std::string_view page, std::uint16_t port);

}  // namespace vorlan_app::web
