// Reading one request head within a deadline and a byte limit, and its
// header map. The servers differ in limits and texts; they pass them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/net.hpp"

namespace vorlan_app::http {

using Clock = net::Clock;

// Lower-case header name -> value with surrounding white space removed.
using Headers = std::map<std::string, std::string>;

inline constexpr std::string_view deadline_exceeded = "request deadline exceeded";
inline constexpr std::string_view incomplete = "incomplete request";

// How one server reads: its head limit and its texts.
struct Reading {
    std::size_t head_limit = 0;      // bytes, the closing empty line included
    std::string_view head_too_long;  // no empty line within head_limit
    // A failed read gives this text; without one, the failure's own text.
    std::optional<std::string_view> read_failed;
};

// Fills the whole buffer before the deadline (a peer that closes first:
// `incomplete`).
std::expected<void, Error> read_before(net::Stream& connection, std::span<char> buffer, Clock::time_point deadline,
                                       const Reading& reading);

// The head through its closing CR LF CR LF. Nothing after it is consumed,
// so the body is still there to be read.
std::expected<std::string, Error> read_head(net::Stream& connection, Clock::time_point deadline,
                                            const Reading& reading);

// The texts of refused header lines.
struct FieldTexts {
    std::string_view no_colon;
    std::string_view bad_name;  // empty, or a byte outside A-Z a-z 0-9 "-"
    // Values holding a control byte other than TAB are refused with this
    // text; without one they are not checked.
    std::optional<std::string_view> bad_value;
    std::string_view duplicate;
};

// The first line of a head (without its CR LF).
std::string_view request_line(std::string_view head);

// The header lines after the request line; empty lines are skipped.
std::expected<Headers, Error> fields(std::string_view head, const FieldTexts& texts);

const std::string* find(const Headers& headers, std::string_view name);

// The Content-Length value, 0 when absent; `invalid` unless it is a
// non-empty run of ASCII digits that fits 64 bits unsigned.
std::expected<std::uint64_t, Error> content_length(const Headers& headers, std::string_view invalid);

// Text with leading and trailing white space removed (the Unicode
// White_Space characters, as header values are UTF-8).
std::string_view trim(std::string_view text);

// A non-empty run of ASCII digits that fits 64 bits unsigned.
bool decimal_u64(std::string_view text, std::uint64_t& value);

}  // namespace vorlan_app::http
