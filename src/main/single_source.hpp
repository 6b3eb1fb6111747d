// Single-source commands: check, call and serve of one source file.
#pragma once

#include <expected>
#include <string>

#include "core/core.hpp"
#include "main/commands.hpp"

namespace vorlan_app::main {

std::expected<Json, Error> check_source(const Call& call);
std::expected<Json, Error> call_source(const Call& call);
std::expected<Json, Error> serve_source(const Call& call);

}  // namespace vorlan_app::main
