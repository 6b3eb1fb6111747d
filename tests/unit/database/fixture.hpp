// Shared pieces of the database tests: a temporary data directory, a small
// compiled project and full dumps of every table.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "vorlan_compiler/compiler.hpp"

namespace dbtest {

namespace fs = std::filesystem;
using vorlan_app::Json;
using vorlan_app::database::Connection;
using vorlan_app::database::Database;
using vorlan_app::database::User;
using vorlan_app::manifest::Manifest;
using vorlan_app::manifest::Route;
using vorlan_app::project::Project;

// ping, twice and positive are pure, while the others declare the storage effect and so need a
// signed-in user behind their route. bump and positive return a Result, so a negative argument
// yields an error value instead of a failed run. bulk doubles a one-character text until it
// reaches 65536, which it meets exactly because that is a power of two.
inline constexpr std::string_view source = R"(module app;

record Actor {
    id: String,
    username: String,
    role: String,
}

fn ping(n: Int) -> Int effects [pure] {
    return n + 1;
}

fn count() -> Int effects [storage] {
    return store_read("count", 0);
}

fn bump(by: Int) -> Result<Int> effects [storage] {
    if (by < 0) {
        return err("negative");
    }
    let n: Int = store_read("count", 0) + by;
    store_write("count", n);
    return ok(n);
}

fn sign(actor: Actor, tag: String) -> String effects [storage] {
    store_write("last", actor.username + tag);
    return actor.role;
}

fn fill(n: Int) -> Int effects [storage] {
    let mut i: Int = 0;
    while (i < n) {
        store_write("k" + int_to_string(i), i);
        i = i + 1;
    }
    return n;
}

// Stores `keys` texts of 64 KiB and returns `items` of them.
fn bulk(keys: Int, items: Int) -> List<String> effects [storage] {
    let mut text: String = "x";
    while (string_len(text) < 65536) {
        text = text + text;
    }
    let mut i: Int = 0;
    while (i < keys) {
        store_write("b" + int_to_string(i), text);
        i = i + 1;
    }
    let mut out: List<String> = [];
    while (len(out) < items) {
        out = list_push(out, text);
    }
    return out;
}

fn twice(v: Int) -> Int effects [pure] {
    return v * 2;
}

fn positive(v: Int) -> Result<Int> effects [pure] {
    if (v < 0) {
        return err("negative");
    }
    return ok(v + 1000);
}
)";

// The defaults make a read-only route without an actor; a route that stores something must pass
// write as true.
inline vorlan_app::manifest::Route route(std::string id, std::string entry, std::string access, bool write = false,
                                         bool actor = false) {
    return Route{std::move(id), std::move(entry), vorlan_app::access_named(access), write, actor};
}

// Builds a fresh value on each call, so a test can add routes or set extensions on its own copy
// without affecting other tests.
inline Manifest manifest(std::string module = "app", std::string scope = "personal", std::uint32_t version = 1) {
    Manifest m;
    m.schema = "vorlan.web-project/0.2";
    m.name = "Test";
    m.module = std::move(module);
    m.sources = {"main.vorlan"};
    m.ui = "screen";
    m.storage_scope = vorlan_app::scope_named(scope);
    m.storage_version = version;
    // bump, admin_bump and sneaky run the same entry and differ only in access and the write flag.
    // sign sets the actor flag, so its first parameter comes from the session and not from the
    // client's arguments.
    m.routes = {
        route("ping", "ping", "public"),
        route("count", "count", "user"),
        route("bump", "bump", "user", true),
        route("admin_bump", "bump", "admin", true),
        route("sign", "sign", "user", true, true),
        route("fill", "fill", "user", true),
        route("bulk", "bulk", "user", true),
        route("sneaky", "bump", "user", false),
    };
    return m;
}

// Compiles on the first call and hands out the same object afterwards. If compiling fails, the
// failure is recorded in the test that came first and an empty application is kept for the rest of
// the run.
inline const vorlan_verifier::application02::VerifiedApplication& application() {
    static const auto compiled = [] {
        auto app = vorlan_compiler::application02::compile({"main.vorlan", source});
        if (!app) {
            ADD_FAILURE() << app.error().text();
            return vorlan_verifier::application02::VerifiedApplication{};
        }
        return *app;
    }();
    return compiled;
}

// Two projects made here differ only in their manifest, so a refusal between them comes from the
// manifest and not from the program.
inline Project project(Manifest m = manifest()) {
    return Project::assemble(std::move(m), application(), std::string(64, 'a'), Json::array());
}

// The manifest's route with this id; a test naming no such route stops.
inline const Route& route_of(const Project& p, std::string_view id) {
    // The result refers into the project's own route list, so the project must outlive it.
    for (const auto& r : p.manifest.routes) {
        if (r.id == id) return r;
    }
    std::abort();
}

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, which is why the pattern is a
        // mutable string and is read back afterwards.
        std::string pattern = (fs::temp_directory_path() / "database-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Only the path is set here; the directory itself comes into being when a database is
        // opened or restored there.
        data = (root / "data").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // Uses the current value of data, so a test can point that at another directory first.
    Database open_ok(const Project& p, bool allow_older = false) {
        auto db = Database::open(p, data, allow_older);
        EXPECT_TRUE(db.has_value()) << db.error();
        // There is no Database to return, and gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        if (!db) std::abort();
        return std::move(*db);
    }
    std::string open_error(const Project& p, bool allow_older = false) {
        auto db = Database::open(p, data, allow_older);
        return db ? std::string("opened") : db.error().text();
    }

    // A raw connection to the data directory's database for inspection.
    Connection raw() {
        auto c = Connection::open(data + "/app.sqlite3");
        EXPECT_TRUE(c.has_value());
        if (!c) std::abort();
        return std::move(*c);
    }
    // The connection lives only for this call, so no lock outlasts it. A failed ASSERT returns
    // from this helper alone; the calling test goes on.
    void sql(std::string_view batch) {
        auto c = raw();
        auto done = c.execute(batch);
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    std::int64_t count(std::string_view query) {
        auto c = raw();
        auto n = c.integer(query);
        EXPECT_TRUE(n.has_value()) << n.error().message;
        // A failed query gives -1, which no count(*) can produce.
        return n.value_or(-1);
    }

    // Every row of every table, as text, table by table.
    std::map<std::string, std::vector<std::string>> dump() {
        auto c = raw();
        std::vector<std::string> tables;
        {
            auto s = c.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
            EXPECT_TRUE(s.has_value());
            while (s && s->step().value_or(false)) tables.push_back(s->text(0));
        }
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& table : tables) {
            // A fixed row order lets two dumps be compared with ==.
            auto s = c.prepare("SELECT * FROM " + table + " ORDER BY rowid");
            EXPECT_TRUE(s.has_value());
            // Creates the entry even for a table without rows, so an emptied table shows as an
            // empty list and not as a missing one.
            auto& rows = out[table];
            while (s && s->step().value_or(false)) {
                std::string row;
                for (int i = 0; i < s->columns(); ++i) row += (s->is_null(i) ? "NULL" : s->text(i)) + "|";
                rows.push_back(row);
            }
        }
        return out;
    }

    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Drops the file type bits and keeps the permission, set-id and sticky bits, so a private
        // file compares equal to 0600.
        return st.st_mode & 07777;
    }

    fs::path root;
    std::string data;
};

}  // namespace dbtest
