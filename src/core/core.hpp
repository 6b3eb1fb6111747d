// What every program module shares: the JSON value, command options (with
// their one port syntax), the profile text, the error value and the access
// vocabulary.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/access.hpp"
#include "core/error.hpp"

namespace vorlan_app {

using Json = nlohmann::json;
// Option name (with its leading "--") to value.
using Options = std::map<std::string, std::string>;

inline std::optional<std::string_view> option(const Options& options, std::string_view name) {
    const auto found = options.find(std::string(name));
    if (found == options.end()) return std::nullopt;
    return found->second;
}

// An unsigned 16-bit decimal with an optional leading plus sign.
inline std::optional<std::uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The profile every reply names.
inline constexpr std::string_view profile = "application-0.2";

}  // namespace vorlan_app
