// Single-source commands: check, call and serve.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app {

// `entry` is present exactly for `call`.
std::expected<Json, std::string> single_source(std::string_view command, std::string_view path,
                                               std::optional<std::string_view> entry, const Options& options);

}  // namespace vorlan_app
