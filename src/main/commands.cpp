#include "main/commands.hpp"

#include "main/single_source.hpp"
#include "workflow/workflow.hpp"

namespace vorlan_app {

namespace {

using Result = std::expected<Json, std::string>;

// Project commands take the path and the options.
template <Result (*command)(std::string_view, const Options&)>
Result project_command(const Call& call) {
    return command(call.path, call.options);
}

constexpr Mode P = Mode::project;
constexpr Mode S = Mode::single_source;

const Command table[] = {
    {"new", P, {"--template"}, "new DIR --template taskboard|inventory|booking|operations|commerce|community", true,
     false, false, true, project_command<workflow::create>},
    {"check", P, {}, "check PROJECT_OR_SOURCE", true, false, false, false, project_command<workflow::describe>},
    {"inspect", P, {}, "inspect PROJECT", true, false, false, false, project_command<workflow::describe>},
    {"sdk", P, {"--output"}, "sdk PROJECT --output NEW_DIR", true, false, false, false,
     project_command<workflow::generate_sdk>},
    {"test", P, {}, "test PROJECT", true, false, false, false, project_command<workflow::run_tests>},
    {"serve", P, {"--data-dir", "--port", "--public-origin"},
     "serve PROJECT --data-dir DIR [--port 3441] [--public-origin https://host]", true, false, false, false,
     project_command<workflow::serve>},
    {"user-add", P, {"--data-dir", "--role"},
     "user-add PROJECT --data-dir DIR [--role user|admin] (credentials JSON on stdin)", true, false, false, false,
     project_command<workflow::add_user>},
    {"backup", P, {"--data-dir", "--output"}, "backup PROJECT --data-dir DIR --output NEW_FILE", true, false, false,
     false, project_command<workflow::backup>},
    {"migrate", P, {"--data-dir", "--output"}, "migrate PROJECT --data-dir DIR --output NEW_BACKUP", true, false,
     false, false, project_command<workflow::migrate>},
    {"restore", P, {"--data-dir", "--backup"}, "restore PROJECT --data-dir DIR --backup FILE", true, false, false,
     false, project_command<workflow::restore>},
    {"check", S, {}, "check SOURCE", false, true, false, false, check_source},
    {"call", S, {"--args", "--data-dir"}, "call SOURCE ENTRY --args JSON [--data-dir DIR]", true, true, true, false,
     call_source},
    {"serve", S, {"--data-dir", "--ui", "--port"}, "serve SOURCE --data-dir DIR --ui HTML [--port 3440]", false, true,
     false, false, serve_source},
};

constexpr ModeTexts project_texts{"unknown project command", "option not allowed for command"};
constexpr ModeTexts single_source_texts{"unknown command", "option not allowed for this command"};

}  // namespace

std::span<const Command> commands() { return table; }

const ModeTexts& texts(Mode mode) { return mode == Mode::project ? project_texts : single_source_texts; }

}  // namespace vorlan_app
