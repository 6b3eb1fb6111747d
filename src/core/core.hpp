// Types every program module shares: the JSON value and command options.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlan_app {

using Json = nlohmann::json;
// Option name (with its leading "--") to value.
using Options = std::map<std::string, std::string>;

}  // namespace vorlan_app
