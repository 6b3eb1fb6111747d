// Command line: argument reading, the fixed replies and mode dispatch.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace vorlan_app::main {

inline constexpr std::string_view version = "0.2.0-dev.4";

// Reads the arguments (the first is the program's name) and runs the command.
std::expected<Json, Error> run(std::span<const std::string_view> arguments);

// Runs, prints the one result line and returns the exit status.
int main(int argc, char** argv);

}  // namespace vorlan_app::main
