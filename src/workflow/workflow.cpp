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

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::array<std::string_view, 7> template_names = {
    "taskboard", "inventory", "booking", "operations", "commerce", "community", "integrations",
};

std::expected<std::string_view, std::string> required(const Options& options, std::string_view name) {
    if (auto value = option(options, name)) return *value;
    return fail(std::string(name) + " required");
}

// Creates `name` inside `dir` as a new file holding `bytes`.
std::expected<void, std::string> write_new(int dir, const std::string& name, std::string_view bytes) {
    fs::FileDescriptor fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(fs::os_error(errno));
    int code = 0;
    if (!fs::write_all(fd.get(), bytes, code)) return fail(fs::os_error(code));
    if (::close(fd.release()) != 0) return fail(fs::os_error(errno));
    return {};
}

}  // namespace

std::expected<Json, std::string> create(std::string_view path, const Options& options) {
    const std::string_view name = option(options, "--template").value_or("taskboard");
    bool known = false;
    for (const auto t : template_names) known = known || t == name;
    if (!known) {
        return fail("TEMPLATE: taskboard, inventory, booking, operations, commerce, community or integrations required");
    }
    const std::string prefix = "templates/" + std::string(name) + "/";
    const auto manifest = assets::file(prefix + "vorlan.app.json");
    const auto main_module = assets::file(prefix + "src/main.vorlan");
    const auto models_module = assets::file(prefix + "src/models.vorlan");
    const auto tests = assets::file(prefix + "tests.json");
    const auto gitignore = assets::file("templates/gitignore");
    const auto guide = assets::file("templates/guide.md");
    if (!manifest || !main_module || !models_module || !tests || !gitignore || !guide) {
        return fail("TEMPLATE: template files missing from this build");
    }

    auto dir_path = fs::c_path(path);
    if (!dir_path) return std::unexpected(dir_path.error());
    if (::mkdir(dir_path->c_str(), 0777) != 0) {
        return fail("PROJECT_NEW: destination must not exist: " + fs::os_error(errno));
    }
    // Everything else is written relative to the directory just made, so a
    // rename of a parent cannot redirect the files.
    fs::FileDescriptor dir(::open(dir_path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(fs::os_error(errno));
    if (::mkdirat(dir.get(), "src", 0777) != 0) return fail(fs::os_error(errno));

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
    for (const auto& [file, bytes] : files) {
        auto written = write_new(dir.get(), file, bytes);
        if (!written) return std::unexpected(written.error());
    }

    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    return Json{{"ok", true}, {"path", std::string(path)}, {"project_sha256", project->project_sha256},
                {"template", std::string(name)}};
}

std::expected<Json, std::string> test(std::string_view root, const project::Project& project) {
    auto text = project::source_file(root, "tests.json");
    if (!text) return std::unexpected(text.error());
    auto value = json::parse(*text);
    if (!value) return std::unexpected(value.error());
    auto cases = read_cases(*value);
    if (!cases) return std::unexpected(cases.error());
    return run_cases(project.application, *cases);
}

std::expected<Json, std::string> describe(std::string_view path, const Options&) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    return project->describe();
}

std::expected<Json, std::string> run_tests(std::string_view path, const Options&) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    return test(path, *project);
}

std::expected<Json, std::string> generate_sdk(std::string_view path, const Options& options) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    auto output = required(options, "--output");
    if (!output) return std::unexpected(output.error());
    return sdk::generate(*project, *output);
}

std::expected<Json, std::string> serve(std::string_view path, const Options& options) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    auto data_dir = required(options, "--data-dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    const auto port = port_number(option(options, "--port").value_or("3441"));
    if (!port) return fail("invalid port");
    // Returns only when serving has failed.
    return fail(web_project::serve(std::move(*project), *data_dir, *port, option(options, "--public-origin")));
}

namespace {

// backup, and migrate after it.
std::expected<Json, std::string> save(std::string_view path, const Options& options, bool migrating) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    auto data_dir = required(options, "--data-dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    // A new data directory gets its database here, before --output is looked at.
    auto db = database::Database::open(*project, *data_dir, migrating);
    if (!db) return std::unexpected(db.error());
    auto output = required(options, "--output");
    if (!output) return std::unexpected(output.error());
    // The backup always comes first, so a failed migration leaves it behind.
    auto saved = db->backup(*output);
    if (!saved) return std::unexpected(saved.error());
    if (!migrating) return Json{{"backup", std::string(*output)}, {"ok", true}};
    auto version = db->migrate(*project);
    if (!version) return std::unexpected(version.error());
    return Json{{"backup", std::string(*output)}, {"ok", true}, {"storage_version", *version}};
}

}  // namespace

std::expected<Json, std::string> backup(std::string_view path, const Options& options) {
    return save(path, options, false);
}

std::expected<Json, std::string> migrate(std::string_view path, const Options& options) {
    return save(path, options, true);
}

std::expected<Json, std::string> restore(std::string_view path, const Options& options) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    auto data_dir = required(options, "--data-dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    auto backup = required(options, "--backup");
    if (!backup) return std::unexpected(backup.error());
    auto restored = database::Database::restore(*project, *data_dir, *backup);
    if (!restored) return std::unexpected(restored.error());
    return Json{{"ok", true}, {"sessions_invalidated", true}};
}

std::expected<Json, std::string> add_user(std::string_view path, const Options& options) {
    auto project = project::load(path);
    if (!project) return std::unexpected(project.error());
    // The credentials are checked before the database is opened.
    auto credentials = database::read_credentials(STDIN_FILENO);
    if (!credentials) return std::unexpected(credentials.error());
    auto data_dir = required(options, "--data-dir");
    if (!data_dir) return std::unexpected(data_dir.error());
    auto db = database::Database::open(*project, *data_dir, false);
    if (!db) return std::unexpected(db.error());
    auto user = db->register_user(credentials->username, credentials->password,
                                  option(options, "--role").value_or("user"));
    if (!user) return std::unexpected(user.error());
    return Json{{"ok", true}, {"user", user->json()}};
}

}  // namespace vorlan_app::workflow
