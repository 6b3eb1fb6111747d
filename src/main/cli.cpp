/*
 * Turns the argument list into one JSON line on standard output and an exit status. `run` pulls
 * arguments one at a time, so a failure is reported for the first bad one, then hands the command
 * to the project workflow or to the single-source path. Both give back a value or an error text,
 * and `main` wraps either into the reply line.
 */
#include "main/cli.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "json/json.hpp"
#include "main/single_source.hpp"
#include "workflow/workflow.hpp"

namespace vorlan_app {

namespace {

constexpr std::string_view usage =
    "usage: vorlan-app check SOURCE | call SOURCE ENTRY --args JSON [--data-dir DIR] | serve SOURCE --data-dir DIR "
    "--ui HTML [--port 3440]";

constexpr std::array<std::string_view, 11> help_commands = {
    "new DIR --template taskboard|inventory|booking|operations|commerce|community",
    "check PROJECT_OR_SOURCE",
    "inspect PROJECT",
    "sdk PROJECT --output NEW_DIR",
    "test PROJECT",
    "serve PROJECT --data-dir DIR [--port 3441] [--public-origin https://host]",
    "user-add PROJECT --data-dir DIR [--role user|admin] (credentials JSON on stdin)",
    "backup PROJECT --data-dir DIR --output NEW_FILE",
    "migrate PROJECT --data-dir DIR --output NEW_BACKUP",
    "restore PROJECT --data-dir DIR --backup FILE",
    "call SOURCE ENTRY --args JSON [--data-dir DIR]",
};

constexpr std::array<std::string_view, 9> option_names = {
    "--ui", "--args", "--port", "--role", "--output", "--backup", "--data-dir", "--template", "--public-origin",
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The copy gives `stat` the terminating zero a view may lack. Links are followed, and a path that
// cannot be examined counts as no directory.
bool is_directory(std::string_view path) {
    struct stat st {};
    const std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `text`; false on a failed or short write.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return false;
        // A partial write is continued: if 60 of 100 bytes were taken, the next call gets the last
        // 40.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<Json, std::string> run(std::span<const std::string_view> arguments) {
    std::size_t i = 1;
    // Arguments are checked for UTF-8 as they are read, so what the fixed
    // replies ignore never fails them.
    auto next = [&]() -> std::optional<std::expected<std::string_view, std::string>> {
        // Two layers: an empty optional means the arguments have run out, an error inside means a
        // bad argument. Callers must test the outer layer first.
        if (i >= arguments.size()) return std::nullopt;
        const std::string_view arg = arguments[i++];
        if (!json::valid_utf8(arg)) return fail("arguments must be valid UTF-8");
        return arg;
    };

    auto first = next();
    if (!first) return fail(usage);
    if (!*first) return std::unexpected(first->error());
    const std::string_view command = **first;
    if (command == "--help") {
        Json commands = Json::array();
        for (const auto c : help_commands) commands.push_back(c);
        return Json{{"commands", std::move(commands)}, {"ok", true}};
    }
    if (command == "--version") return Json{{"ok", true}, {"version", version}};

    auto path_arg = next();
    // The path is demanded before the command's name is judged, so a misspelt command without a
    // path gets this message.
    if (!path_arg) return fail("project or source path required");
    if (!*path_arg) return std::unexpected(path_arg->error());
    const std::string_view path = **path_arg;

    std::optional<std::string_view> entry;
    if (command == "call") {
        auto entry_arg = next();
        if (!entry_arg) return fail("entry required");
        if (!*entry_arg) return std::unexpected(entry_arg->error());
        entry = **entry_arg;
    }

    Options options;
    while (auto name_arg = next()) {
        if (!*name_arg) return std::unexpected(name_arg->error());
        const std::string_view name = **name_arg;
        bool known = false;
        // This tests the name against the options of all commands together; whether the chosen
        // command takes it is decided later.
        for (const auto o : option_names) known = known || o == name;
        if (!known) return fail("unknown option " + std::string(name));
        // The value is taken as it stands, even if it looks like an option: `--ui --port` stores
        // "--port" under `--ui`.
        auto value_arg = next();
        if (!value_arg) return fail("option value required");
        if (!*value_arg) return std::unexpected(value_arg->error());
        // `emplace` keeps the first value and reports the repeat, so a second `--port` is refused
        // rather than overriding.
        if (!options.emplace(std::string(name), std::string(**value_arg)).second) return fail("duplicate option");
    }

    // `new` goes to the workflow whatever its path is; other commands go by the path, so `check`
    // on a directory and on a file take different branches.
    if (command == "new" || is_directory(path)) return workflow::run(command, path, options);
    return single_source(command, path, entry, options);
}

int main(int argc, char** argv) {
    // A closed output must surface as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> arguments;
    // A negative count cast to `size_t` would ask for an enormous reservation.
    arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int k = 0; k < argc; ++k) arguments.emplace_back(argv[k]);
    // A process can be started with no arguments at all; `run` expects the program's name in first
    // place.
    if (arguments.empty()) arguments.emplace_back("vorlan-app");

    int status = 0;
    Json reply;
    auto result = run(arguments);
    if (result) {
        reply = std::move(*result);
    } else {
        // Failures are printed on standard output too, so a caller can parse one line in either
        // case and read `ok`.
        reply = Json{{"error", std::move(result.error())}, {"ok", false}};
        status = 1;
    }
    std::string line = json::write(reply);
    line += '\n';
    // The result line is the whole output: if it cannot be written, the
    // run has failed whatever the command did.
    if (!write_all(STDOUT_FILENO, line)) return 1;
    return status;
}

}  // namespace vorlan_app
