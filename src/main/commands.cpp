/*
 * Holds the table that ties each command name and mode to its options, its synopsis and the
 * function that runs it. Dispatch searches the span from commands() by name and mode, and takes
 * the refusal wording for that mode from texts(). Project rows reach the workflow functions
 * through an adapter, while single-source rows point straight at functions with the Call
 * signature. check and serve appear twice, once for each mode, so a name alone does not identify a
 * row.
 */
#include "main/commands.hpp"

#include "main/single_source.hpp"
#include "workflow/workflow.hpp"

namespace vorlan_app::main {

namespace {

using Result = std::expected<Json, Error>;

// Project commands take the path and the options.
template <Result (*command)(std::string_view, const Options&)>
Result project_command(const Call& call) {
    // The wrapped function is a template argument, so each instantiation is a plain function that
    // fits the run pointer; call.entry is dropped here.
    return command(call.path, call.options);
}

constexpr Mode P = Mode::project;
constexpr Mode S = Mode::single_source;

// Each pair of name and mode must stay unique, since dispatch keeps the last match it finds.
// Options fill at most three slots, so a row needing a fourth means widening the array in Command.
// Row order is also the order of the --help and usage lists.
const Command table[] = {
    {.name = "new",
     .mode = P,
     .options = {"--template"},
     .synopsis = "new DIR --template taskboard|inventory|booking|operations|commerce|community",
     .in_help = true,
     .new_path = true,
     .run = project_command<workflow::create>},
    {.name = "check",
     .mode = P,
     .options = {},
     .synopsis = "check PROJECT_OR_SOURCE",
     .in_help = true,
     .run = project_command<workflow::describe>},
    {.name = "inspect",
     .mode = P,
     .options = {},
     .synopsis = "inspect PROJECT",
     .in_help = true,
     .run = project_command<workflow::describe>},
    {.name = "sdk",
     .mode = P,
     .options = {"--output"},
     .synopsis = "sdk PROJECT --output NEW_DIR",
     .in_help = true,
     .run = project_command<workflow::generate_sdk>},
    {.name = "test",
     .mode = P,
     .options = {},
     .synopsis = "test PROJECT",
     .in_help = true,
     .run = project_command<workflow::run_tests>},
    {.name = "serve",
     .mode = P,
     .options = {"--data-dir", "--port", "--public-origin"},
     .synopsis = "serve PROJECT --data-dir DIR [--port 3441] [--public-origin https://host]",
     .in_help = true,
     .run = project_command<workflow::serve>},
    {.name = "user-add",
     .mode = P,
     .options = {"--data-dir", "--role"},
     .synopsis = "user-add PROJECT --data-dir DIR [--role user|admin] (credentials JSON on stdin)",
     .in_help = true,
     .run = project_command<workflow::add_user>},
    {.name = "backup",
     .mode = P,
     .options = {"--data-dir", "--output"},
     .synopsis = "backup PROJECT --data-dir DIR --output NEW_FILE",
     .in_help = true,
     .run = project_command<workflow::backup>},
    {.name = "migrate",
     .mode = P,
     .options = {"--data-dir", "--output"},
     .synopsis = "migrate PROJECT --data-dir DIR --output NEW_BACKUP",
     .in_help = true,
     .run = project_command<workflow::migrate>},
    {.name = "restore",
     .mode = P,
     .options = {"--data-dir", "--backup"},
     .synopsis = "restore PROJECT --data-dir DIR --backup FILE",
     .in_help = true,
     .run = project_command<workflow::restore>},
    {.name = "check", .mode = S, .options = {}, .synopsis = "check SOURCE", .in_usage = true, .run = check_source},
    {.name = "call",
     .mode = S,
     .options = {"--args", "--data-dir"},
     .synopsis = "call SOURCE ENTRY --args JSON [--data-dir DIR]",
     .in_help = true,
     .in_usage = true,
     .entry = true,
     .run = call_source},
    {.name = "serve",
     .mode = S,
     .options = {"--data-dir", "--ui", "--port"},
     .synopsis = "serve SOURCE --data-dir DIR --ui HTML [--port 3440]",
     .in_usage = true,
     .run = serve_source},
};

constexpr ModeTexts project_texts{"unknown project command", "option not allowed for command"};
constexpr ModeTexts single_source_texts{"unknown command", "option not allowed for this command"};

}  // namespace

std::span<const Command> commands() { return table; }

// A mode other than project gets the single-source wording.
const ModeTexts& texts(Mode mode) { return mode == Mode::project ? project_texts : single_source_texts; }

}  // namespace vorlan_app::main
