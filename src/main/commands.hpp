// The command table. `--help`, the usage text, the known option names, the
// options each command accepts and dispatch are all read from it.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace vorlan_app::main {

enum class Mode { project, single_source };

// One command line as read.
struct Call {
    std::string_view path;
    std::optional<std::string_view> entry;  // for a command that takes one
    const Options& options;
};

struct Command {
    std::string_view name;
    Mode mode;
    std::array<std::string_view, 3> options;  // those it accepts; unused slots empty
    std::string_view synopsis;
    bool in_help = false;   // listed by --help
    bool in_usage = false;  // part of the usage text
    bool entry = false;     // an entry name follows the path
    bool new_path = false;  // creates its path, so its name alone picks the mode
    std::expected<Json, Error> (*run)(const Call& call) = nullptr;
};

// In --help order.
std::span<const Command> commands();

// The refusals of a mode's dispatcher.
struct ModeTexts {
    std::string_view unknown_command;
    std::string_view option_not_allowed;
};

const ModeTexts& texts(Mode mode);

}  // namespace vorlan_app::main
