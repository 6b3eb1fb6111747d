// Project command dispatcher.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace vorlan_app::workflow {

std::expected<Json, std::string> run(std::string_view command, std::string_view path, const Options& options);

}  // namespace vorlan_app::workflow
