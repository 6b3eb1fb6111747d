// The local single-source server: one page at "/" and calls posted to
// "/api/call", one connection at a time on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "http/head.hpp"
#include "http/reply.hpp"
#include "net/net.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::web {

using Clock = net::Clock;

inline constexpr auto request_time = std::chrono::seconds(2);
inline constexpr auto io_timeout = std::chrono::seconds(2);

using Reply = http::Reply;

// The security headers of every reply.
inline constexpr http::Security security = http::Security::inline_page;

// What one served source answers with.
struct Site {
    const vorlan_verifier::application02::VerifiedApplication& application;
    std::string data_dir;
    std::string page;
    std::string address;  // "127.0.0.1:{port}"
    std::string origin;   // "http://" + address
};

// Reads one request from the connection and answers it (a call runs here).
Reply answer(net::Stream& connection, const Site& site, Clock::time_point deadline);

// Serves until a failure; returns its text.
std::string serve(const vorlan_verifier::application02::VerifiedApplication& application, std::string_view data_dir,
                  std::string_view page, std::uint16_t port);

}  // namespace vorlan_app::web
