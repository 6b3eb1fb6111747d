// Types every program module shares: the JSON value, command options and
// the profile text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlan_app {

using Json = nlohmann::json;
// Option name (with its leading "--") to value.
using Options = std::map<std::string, std::string>;

// The profile every reply names.
inline constexpr std::string_view profile = "application-0.2";

}  // namespace vorlan_app
