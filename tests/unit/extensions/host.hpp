// A served project's pieces for extension tests: a compiled application,
// a manifest, a real SQLite database in a temporary directory and users.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "database/crypto.hpp"
#include "database/database.hpp"
#include "extensions/extensions.hpp"
#include "project/project.hpp"
#include "vorlan_compiler/compiler.hpp"

namespace test_host {

namespace fs = std::filesystem;
using vorlan_app::Json;
using vorlan_app::database::Database;
using vorlan_app::database::User;
using vorlan_app::manifest::Manifest;
using vorlan_app::manifest::Route;
using vorlan_app::project::Project;

// Amounts add up in a stored total that starts at 0, so deliveries of 7 and then 8 leave 15. A
// negative amount returns err before any write, which gives tests a rejection that leaves the
// total as it was.
inline constexpr std::string_view source = R"(module ledger;

record Actor { id: String, username: String, role: String }

fn ingest(actor: Actor, amount: Int) -> Result<Int> effects [storage] {
    if (amount < 0) { return err("negative amount"); }
    let total: Int = store_read("total", 0) + amount;
    store_write("total", total);
    return ok(total);
}

fn total() -> Int effects [storage] {
    return store_read("total", 0);
}

fn screen() -> List<List<String>> effects [pure] {
    return [];
}
)";

// With shared set, the application's storage has one owner for everyone. Otherwise the scope is
// personal.
inline Manifest manifest(bool shared) {
    Manifest m;
    m.schema = "vorlan.web-project/0.2";
    m.name = "Ledger";
    m.module = "ledger";
    m.sources = {"ledger.vorlan"};
    m.ui = "screen";
    m.storage_scope = shared ? vorlan_app::Scope::Shared : vorlan_app::Scope::Personal;
    m.storage_version = 1;
    // Order matters here: the webhook tests pick these routes by position, routes[0] for ingest
    // and routes[1] for total. Add new routes at the end.
    m.routes = {Route{"ingest", "ingest", vorlan_app::Access::Admin, true, true},
                Route{"total", "total", vorlan_app::Access::User, false, false}};
    m.extensions.files = true;
    m.extensions.changes = true;
    return m;
}

// Fixture that leads from settings to a running project. A test adjusts settings, calls open(),
// and only then uses add_user, scalar or call, which all dereference the optional database.
class Host : public ::testing::Test {
protected:
    // Builds the project and opens its database; call from a test after
    // adjusting `settings`.
    void open() {
        auto application = vorlan_compiler::application02::compile({"ledger.vorlan", source});
        ASSERT_TRUE(application.has_value()) << application.error().message;
        project = Project::assemble(settings, std::move(*application), std::string(64, 'a'), Json::array());
        std::string pattern = (fs::temp_directory_path() / "extensions-test-XXXXXX").string();
        // mkdtemp writes the real directory name over the X characters in place, so it needs the
        // mutable buffer of pattern. root is set only after it succeeds, which keeps TearDown from
        // removing anything that was not created here.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        auto opened = Database::open(project, (root / "data").string(), false);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        database.emplace(std::move(*opened));
    }
    void TearDown() override {
        // The database is closed before its directory goes away. An empty root means that open()
        // never ran or stopped early, so there is nothing to remove.
        database.reset();
        if (!root.empty()) fs::remove_all(root);
    }

    // Writes the row directly with SQL and returns the matching User. One role argument feeds both
    // the enum in the User and the text in the row, so the two agree. For example,
    // add_user("root", "admin") yields the id "u-root".
    User add_user(const std::string& name, const std::string& role = "user") {
        User user{"u-" + name, name, vorlan_app::role_named(role).value()};
        auto connection = database->connection();
        EXPECT_TRUE(connection.has_value());
        auto done = connection->run("INSERT INTO users(id,username,password_hash,role,created) VALUES(?1,?2,'',?3,0)",
                                    user.id, user.username, role);
        EXPECT_TRUE(done.has_value()) << done.error().message;
        return user;
    }

    // An empty parameter means that nothing is bound, so this helper cannot bind an empty string.
    // A failed query records a test failure and yields -1.
    std::int64_t scalar(const std::string& sql, const std::string& parameter = "") {
        auto connection = database->connection();
        EXPECT_TRUE(connection.has_value());
        auto value = parameter.empty() ? connection->integer(sql) : connection->integer(sql, parameter);
        EXPECT_TRUE(value.has_value()) << sql;
        return value.value_or(-1);
    }

    // The value or the error text, for compact comparisons.
    static std::string outcome(const std::expected<Json, vorlan_app::Error>& result) {
        return result ? result->dump() : result.error().text();
    }

    std::expected<Json, vorlan_app::Error> call(const std::optional<User>& user, std::string_view path, const Json& body) {
        return vorlan_app::extensions::dispatch(*database, project, user, path, body);
    }

    // Personal scope unless a test replaces it. Changes belong before open(), which assembles the
    // project from this value.
    Manifest settings = manifest(false);
    Project project;
    fs::path root;
    std::optional<Database> database;
};

}  // namespace test_host
