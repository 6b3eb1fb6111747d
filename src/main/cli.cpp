/*
 * Turns the argument vector into one line of JSON on standard output and an exit status. run reads
 * the arguments from left to right, answers --help and --version at once, then picks a mode from
 * the path and hands a Call to the matching table row. main wraps the result, success or error, in
 * the reply it prints. Names, options and help text come from commands(), so nothing here lists
 * the commands separately.
 */
#include "main/cli.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "json/json.hpp"
#include "main/commands.hpp"

namespace vorlan_app::main {

namespace {

std::string usage() {
    std::string text = "usage: vorlan-app";
    // The first synopsis follows a space and later ones a bar, as in "usage: vorlan-app A | B".
    std::string_view separator = " ";
    for (const Command& c : commands()) {
        if (!c.in_usage) continue;
        text += separator;
        text += c.synopsis;
        separator = " | ";
    }
    return text;
}

Json help() {
    Json lines = Json::array();
    for (const Command& c : commands()) {
        if (c.in_help) lines.push_back(c.synopsis);
    }
    return Json{{"commands", std::move(lines)}, {"ok", true}};
}

bool accepts(const Command& command, std::string_view option) {
    for (const auto o : command.options) {
        // Unused option slots are empty strings, so without this test an empty argument would
        // match one and pass as an option.
        if (!o.empty() && o == option) return true;
    }
    return false;
}

// The names any command accepts.
bool known_option(std::string_view name) {
    for (const Command& c : commands()) {
        if (accepts(c, name)) return true;
    }
    return false;
}

// Looks at the name alone, in either mode, because the entry is read before the mode is worked
// out.
bool takes_entry(std::string_view name) {
    for (const Command& c : commands()) {
        if (c.name == name && c.entry) return true;
    }
    return false;
}

bool new_path(std::string_view name) {
    for (const Command& c : commands()) {
        if (c.name == name && c.new_path) return true;
    }
    return false;
}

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
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<Json, Error> run(std::span<const std::string_view> arguments) {
    std::size_t i = 1;
    // Arguments are checked for UTF-8 as they are read, so what the fixed
    // replies ignore never fails them.
    auto next = [&]() -> std::optional<std::expected<std::string_view, Error>> {
        // The outer optional says the arguments ran out; the inner expected carries the error of a
        // bad argument.
        if (i >= arguments.size()) return std::nullopt;
        const std::string_view arg = arguments[i++];
        if (!json::valid_utf8(arg)) return fail(Category::Text, "arguments must be valid UTF-8");
        return arg;
    };

    auto first = next();
    if (!first) return fail(Category::Text, usage());
    VORLAN_PROPAGATE(*first);
    const std::string_view command = **first;
    if (command == "--help") return help();
    if (command == "--version") return Json{{"ok", true}, {"version", version}};

    auto path_arg = next();
    if (!path_arg) return fail(Category::Text, "project or source path required");
    VORLAN_PROPAGATE(*path_arg);
    const std::string_view path = **path_arg;

    std::optional<std::string_view> entry;
    if (takes_entry(command)) {
        auto entry_arg = next();
        if (!entry_arg) return fail(Category::Text, "entry required");
        VORLAN_PROPAGATE(*entry_arg);
        entry = **entry_arg;
    }

    Options options;
    while (auto name_arg = next()) {
        VORLAN_PROPAGATE(*name_arg);
        const std::string_view name = **name_arg;
        // Checked before the value is read, so a misspelt last option is reported as unknown
        // rather than as lacking a value.
        if (!known_option(name)) return fail(Category::Text, "unknown option " + std::string(name));
        // The next argument is the value whatever it looks like: "--port --ui" gives --port the
        // value "--ui".
        auto value_arg = next();
        if (!value_arg) return fail(Category::Text, "option value required");
        VORLAN_PROPAGATE(*value_arg);
        if (!options.emplace(std::string(name), std::string(**value_arg)).second)
            return fail(Category::Text, "duplicate option");
    }

    // check on a directory selects the project row, and on a regular file the single-source row. A
    // path that cannot be examined counts as not a directory.
    const Mode mode = new_path(command) || is_directory(path) ? Mode::project : Mode::single_source;
    const Command* found = nullptr;
    for (const Command& c : commands()) {
        if (c.mode == mode && c.name == command) found = &c;
    }
    if (found == nullptr) return fail(Category::Text, texts(mode).unknown_command);
    // An option known to some command may still not belong to this row: --ui passes for serve on a
    // source but is refused for serve on a project.
    for (const auto& [name, value] : options) {
        if (!accepts(*found, name)) return fail(Category::Text, texts(mode).option_not_allowed);
    }
    return found->run(Call{path, entry, options});
}

int main(int argc, char** argv) {
    // A closed output must surface as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> arguments;
    arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int k = 0; k < argc; ++k) arguments.emplace_back(argv[k]);
    // With argc 0 a name is put in, keeping the rule that element 0 is the program.
    if (arguments.empty()) arguments.emplace_back("vorlan-app");

    int status = 0;
    Json reply;
    auto result = run(arguments);
    if (result) {
        reply = std::move(*result);
    } else {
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

}  // namespace vorlan_app::main
