/*
 * Turns each project command into a JSON result or an Error. `create` builds a directory from
 * built-in template assets and then loads it back; the other commands load the project first and
 * pass it to the test runner, SDK generator, web server or database. VORLAN_PROPAGATE returns from
 * the enclosing function on failure, so the order of the steps decides which error a caller sees
 * when several things are wrong. Backup and migration share one routine, which keeps the backup
 * ahead of the migration.
 */
#include "workflow/workflow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "assets/assets.hpp"
#include "database/database.hpp"
#include "fs/fs.hpp"
#include "json/json.hpp"
#include "project/project.hpp"
#include "sdk/sdk.hpp"
#include "web_project/web_project.hpp"

namespace vorlan_app::workflow {

namespace {

// Each name is also a directory under templates/. The error text in `create` lists the names by
// hand, so a new template has to be added in both places.
constexpr std::array<std::string_view, 7> template_names = {
    "taskboard", "inventory", "booking", "operations", "commerce", "community", "integrations",
};

// Only absence is an error: an option given with an empty value passes and is returned as an empty
// view.
std::expected<std::string_view, Error> required(const Options& options, std::string_view name) {
    if (auto value = option(options, name)) return *value;
    return fail(Category::Text, std::string(name) + " required");
}

// Creates `name` inside `dir` as a new file holding `bytes`.
std::expected<void, Error> write_new(int dir, const std::string& name, std::string_view bytes) {
    // O_EXCL makes an existing name fail with EEXIST instead of being overwritten. The mode 0666
    // is narrowed by the process umask.
    fs::FileDescriptor fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(Category::Text, fs::os_error(errno));
    int code = 0;
    if (!fs::write_all(fd.get(), bytes, code)) return fail(Category::Text, fs::os_error(code));
    // `release` gives up ownership first, so the destructor does not close the descriptor a second
    // time. The result is checked because some file systems report a failed write only on close.
    if (::close(fd.release()) != 0) return fail(Category::Text, fs::os_error(errno));
    return {};
}

}  // namespace

std::expected<Json, Error> create(std::string_view path, const Options& options) {
    const std::string_view name = option(options, "--template").value_or("taskboard");
    bool known = false;
    for (const auto t : template_names) known = known || t == name;
    if (!known) {
        return fail(Category::Template,
                    "taskboard, inventory, booking, operations, commerce, community or integrations required");
    }
    // The name has matched the fixed list by now, so the prefix can only lead to one of the known
    // template directories.
    const std::string prefix = "templates/" + std::string(name) + "/";
    const auto manifest = assets::file(prefix + "vorlan.app.json");
    const auto main_module = assets::file(prefix + "src/main.vorlan");
    const auto models_module = assets::file(prefix + "src/models.vorlan");
    const auto tests = assets::file(prefix + "tests.json");
    const auto gitignore = assets::file("templates/gitignore");
    const auto guide = assets::file("templates/guide.md");
    // Every asset is looked up before the directory is made, so a missing template leaves nothing
    // on disk.
    if (!manifest || !main_module || !models_module || !tests || !gitignore || !guide) {
        return fail(Category::Template, "template files missing from this build");
    }

    auto dir_path = fs::c_path(path);
    VORLAN_PROPAGATE(dir_path);
    // mkdir itself enforces that the destination is new: it fails for a file, a link or even an
    // empty directory. A missing parent fails here too, and the appended system error tells the
    // cases apart.
    if (::mkdir(dir_path->c_str(), 0777) != 0) {
        return fail(Category::ProjectNew, "destination must not exist: " + fs::os_error(errno));
    }
    // Everything else is written relative to the directory just made, so a
    // rename of a parent cannot redirect the files.
    fs::FileDescriptor dir(::open(dir_path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(Category::Text, fs::os_error(errno));
    // openat does not create parent directories, so src has to exist before the two module files
    // are written.
    if (::mkdirat(dir.get(), "src", 0777) != 0) return fail(Category::Text, fs::os_error(errno));

    // `files` below holds a view of this string, so it must stay alive and unchanged until the
    // loop has finished.
    std::string readme = "# " + std::string(name) + "\n\n";
    readme += *guide;
    const std::array<std::pair<const char*, std::string_view>, 6> files = {{
        {"vorlan.app.json", *manifest},
        {"src/main.vorlan", *main_module},
        {"src/models.vorlan", *models_module},
        {"tests.json", *tests},
        {".gitignore", *gitignore},
        {"README.md", readme},
    }};
    // The first failure ends the command and leaves the directory with the files written so far.
    for (const auto& [file, bytes] : files) {
        auto written = write_new(dir.get(), file, bytes);
        VORLAN_PROPAGATE(written);
    }

    // Loading the new project checks that the written files form a valid one, and supplies the
    // hash for the result.
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    return Json{{"ok", true}, {"path", std::string(path)}, {"project_sha256", project->project_sha256},
                {"template", std::string(name)}};
}

std::expected<Json, Error> test(std::string_view root, const project::Project& project) {
    auto text = project::source_file(root, "tests.json");
    VORLAN_PROPAGATE(text);
    auto value = json::parse(*text);
    VORLAN_PROPAGATE(value);
    // All cases are read before the first one runs, so a malformed case is reported without
    // running any.
    auto cases = read_cases(*value);
    VORLAN_PROPAGATE(cases);
    return run_cases(project.application, *cases);
}

std::expected<Json, Error> describe(std::string_view path, const Options&) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    return project->describe();
}

std::expected<Json, Error> run_tests(std::string_view path, const Options&) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    return test(path, *project);
}

std::expected<Json, Error> generate_sdk(std::string_view path, const Options& options) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    // Checked after the load, so a project that does not load is reported ahead of a missing
    // --output.
    auto output = required(options, "--output");
    VORLAN_PROPAGATE(output);
    return sdk::generate(*project, *output);
}

std::expected<Json, Error> serve(std::string_view path, const Options& options) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    auto data_dir = required(options, "--data-dir");
    VORLAN_PROPAGATE(data_dir);
    // The default goes through the same parser as a given value. Port 0 is accepted, 65536 is not.
    const auto port = port_number(option(options, "--port").value_or("3441"));
    if (!port) return fail(Category::Text, "invalid port");
    // Returns only when serving has failed.
    return propagate(web_project::serve(std::move(*project), *data_dir, *port, option(options, "--public-origin")));
}

namespace {

// backup, and migrate after it.
std::expected<Json, Error> save(std::string_view path, const Options& options, bool migrating) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    auto data_dir = required(options, "--data-dir");
    VORLAN_PROPAGATE(data_dir);
    // A new data directory gets its database here, before --output is looked at.
    auto db = database::Database::open(*project, *data_dir, migrating);
    VORLAN_PROPAGATE(db);
    auto output = required(options, "--output");
    VORLAN_PROPAGATE(output);
    // The backup always comes first, so a failed migration leaves it behind.
    auto saved = db->backup(*output);
    VORLAN_PROPAGATE(saved);
    if (!migrating) return Json{{"backup", std::string(*output)}, {"ok", true}};
    auto version = db->migrate(*project);
    VORLAN_PROPAGATE(version);
    return Json{{"backup", std::string(*output)}, {"ok", true}, {"storage_version", *version}};
}

}  // namespace

std::expected<Json, Error> backup(std::string_view path, const Options& options) { return save(path, options, false); }

std::expected<Json, Error> migrate(std::string_view path, const Options& options) { return save(path, options, true); }

std::expected<Json, Error> restore(std::string_view path, const Options& options) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    auto data_dir = required(options, "--data-dir");
    VORLAN_PROPAGATE(data_dir);
    auto backup = required(options, "--backup");
    VORLAN_PROPAGATE(backup);
    // This is called on the class, without opening a Database here first. The result object below
    // is built only once it has succeeded.
    auto restored = database::Database::restore(*project, *data_dir, *backup);
    VORLAN_PROPAGATE(restored);
    return Json{{"ok", true}, {"sessions_invalidated", true}};
}

std::expected<Json, Error> add_user(std::string_view path, const Options& options) {
    auto project = project::load(path);
    VORLAN_PROPAGATE(project);
    // The credentials are checked before the database is opened.
    auto credentials = database::read_credentials(STDIN_FILENO);
    VORLAN_PROPAGATE(credentials);
    auto data_dir = required(options, "--data-dir");
    VORLAN_PROPAGATE(data_dir);
    auto db = database::Database::open(*project, *data_dir, false);
    VORLAN_PROPAGATE(db);
    // The role is passed on as text and checked by `register_user`, which refuses unknown names.
    auto user = db->register_user(credentials->username, credentials->password,
                                  option(options, "--role").value_or("user"));
    VORLAN_PROPAGATE(user);
    return Json{{"ok", true}, {"user", user->json()}};
}

}  // namespace vorlan_app::workflow
