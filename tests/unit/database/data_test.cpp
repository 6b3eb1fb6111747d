/*
 * Tests how a database directory is created, locked, validated and reopened, and how connections
 * are set up and handed on. Most tests open a project in the fixture's data directory, change the
 * files or rows behind its back, then open again and compare the error text, or "opened" on
 * success. Some assign a new path to data first, and the helpers that follow use that one. Several
 * compare dumps or file bytes before and after, to show that an open wrote nothing. The Keep tests
 * mark a connection with a TEMP table to recognise it later.
 */
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "database/crypto.hpp"
#include "database/internal.hpp"
#include "fixture.hpp"

namespace {

using namespace dbtest;
namespace database = vorlan_app::database;

constexpr std::string_view busy = "DATABASE_BUSY: stop the server before exclusive maintenance";
constexpr std::string_view wrong_project = "DATABASE_SCHEMA: wrong project or storage format";
constexpr std::string_view migration_required = "MIGRATION_REQUIRED: storage version differs from project";

// Pins the exact size of both schema texts, so that even a changed space is noticed here.
TEST(Schema, BatchesHaveTheirStoredLengths) {
    EXPECT_EQ(database::core_schema.size(), 825u);
    EXPECT_EQ(database::extension_schema.size(), 306u);
}

TEST_F(DatabaseTest, NewDirectoryAndFileArePrivate) {
    // Neither parent directory exists yet, so the open has to create the whole chain, each level
    // closed to other users.
    data = (root / "a" / "b" / "data").string();
    auto db = open_ok(project());
    EXPECT_EQ(mode_of((root / "a").string()), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data + "/app.sqlite3"), 0600u);
    // Another local user who could open the lock file could hold it.
    EXPECT_EQ(mode_of(data + "/app.lock"), 0600u);
    EXPECT_EQ(db.root, fs::canonical(data).string());
    EXPECT_TRUE(db.dummy_hash.starts_with(database::phc_prefix));
    EXPECT_EQ(count("SELECT count(*) FROM meta"), 4);
    auto c = raw();
    EXPECT_EQ(c.text("PRAGMA journal_mode").value().value(), "wal");
    EXPECT_EQ(c.text("SELECT value FROM meta WHERE key='storage_version'").value().value(), "1");
}

// An existing directory may be open to others on purpose; opening a database in it must not
// tighten or widen its mode.
TEST_F(DatabaseTest, ExistingDirectoryKeepsItsMode) {
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    open_ok(project());
    EXPECT_EQ(mode_of(data), 0755u);
}

TEST_F(DatabaseTest, SharedLocksCoexistExclusiveDoesNot) {
    // Both databases stay alive to the end of the test, and with them the shared locks that make
    // the exclusive guard fail.
    auto first = open_ok(project());
    auto second = open_ok(project());
    auto exclusive = database::guard(data, true);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error(), busy);
    {
        // The exclusive guard lasts until the end of this block. Inside it even a shared guard is
        // refused, and after it the same call succeeds, which shows that the lock goes with its
        // object.
        auto held = database::guard((root / "other").string(), true);
        ASSERT_TRUE(held);
        EXPECT_EQ(database::guard((root / "other").string(), false).error(), busy);
    }
    EXPECT_TRUE(database::guard((root / "other").string(), false));
}

TEST_F(DatabaseTest, NonRegularDataFilesAndDirectoriesAreRefused) {
    const std::string regular_file = "DATABASE_PATH: regular file required";
    for (const char* name : {"app.sqlite3", "app.sqlite3-wal", "app.sqlite3-shm", "app.lock"}) {
        fs::remove_all(data);
        fs::create_directory(data);
        // The link's target does not exist. A check that followed links would see no file there
        // and go on to create one elsewhere, so the link itself has to be noticed.
        fs::create_symlink(root / "nowhere", fs::path(data) / name);
        EXPECT_EQ(open_error(project()), regular_file) << name;
    }
    fs::remove_all(data);
    fs::create_directory(data);
    fs::create_directory(fs::path(data) / "app.sqlite3");
    EXPECT_EQ(open_error(project()), regular_file);

    fs::remove_all(data);
    fs::create_directory(root / "real");
    // A link to a real directory is refused like a plain file, although it could be used as one.
    fs::create_directory_symlink(root / "real", data);
    EXPECT_EQ(open_error(project()), "DATABASE_PATH: regular directory required");
    fs::remove(data);
    {
        std::ofstream file(data);
    }
    EXPECT_EQ(open_error(project()), "DATABASE_PATH: regular directory required");
    const std::string beneath_file = data;
    // Here a parent of the data directory is a regular file, so creating the path fails in the
    // system call and its own error comes through: 20 is ENOTDIR on Linux.
    data = beneath_file + "/sub/data";
    EXPECT_EQ(open_error(project()), "Not a directory (os error 20)");
}

TEST_F(DatabaseTest, ReopeningChangesNothing) {
    {
        auto db = open_ok(project());
    }
    // The first open has created everything by now, so a difference after the second could only
    // come from the validation itself.
    const auto before = dump();
    {
        auto db = open_ok(project());
    }
    EXPECT_EQ(dump(), before);
}

TEST_F(DatabaseTest, MetaRowsBindTheDatabaseToItsProject) {
    // The steps below build on one another: each changes the meta rows that the step before left.
    open_ok(project());
    EXPECT_EQ(open_error(project(manifest("other"))), wrong_project);
    EXPECT_EQ(open_error(project(manifest("app", "shared"))),
              "DATABASE_SCOPE: personal/shared mode cannot be changed in place");
    sql("DELETE FROM meta WHERE key='storage_scope'");
    EXPECT_EQ(open_error(project()), "opened");  // a missing scope row is personal
    sql("UPDATE meta SET value='vorlan.sqlite-host/0.1' WHERE key='schema'");
    EXPECT_EQ(open_error(project()), wrong_project);
    sql("DELETE FROM meta WHERE key='schema'");
    // A missing schema row is an error, unlike the missing scope row above.
    EXPECT_EQ(open_error(project()), "DATABASE: Query returned no rows");
}

TEST_F(DatabaseTest, SharedPrincipalMustStay) {
    open_ok(project(manifest("app", "shared")));
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE id='vorlan:shared' AND username='$vorlan:shared'"), 1);
    // The row is not created again on open: the database is refused instead.
    sql("DELETE FROM users WHERE id='vorlan:shared'");
    EXPECT_EQ(open_error(project(manifest("app", "shared"))), "DATABASE_SCOPE: locked shared principal missing");
}

TEST_F(DatabaseTest, StorageVersionRules) {
    // Creates the database with version 2; each case then overwrites the stored version and opens
    // with its own project version.
    open_ok(project(manifest("app", "personal", 2)));
    struct Case {
        std::string stored;
        std::uint32_t project;
        bool allow_older;
        std::string expected;
    };
    // Equal versions open. With allow_older a lower stored version opens too, as 2 does for
    // project 3, but 4 is newer and still refused, and so is 0. Texts that are not a whole
    // unsigned 32-bit number are a schema error instead: 4294967296 is one more than the largest.
    const Case cases[] = {
        {"2", 2, false, "opened"},
        {"2", 3, false, std::string(migration_required)},
        {"2", 3, true, "opened"},
        {"4", 3, true, std::string(migration_required)},
        {"0", 3, true, std::string(migration_required)},
        {"2x", 3, true, "DATABASE_SCHEMA: invalid version"},
        {"", 3, true, "DATABASE_SCHEMA: invalid version"},
        {"-1", 3, true, "DATABASE_SCHEMA: invalid version"},
        {"4294967296", 3, true, "DATABASE_SCHEMA: invalid version"},
    };
    for (const auto& c : cases) {
        sql("UPDATE meta SET value='" + c.stored + "' WHERE key='storage_version'");
        EXPECT_EQ(open_error(project(manifest("app", "personal", c.project)), c.allow_older), c.expected) << c.stored;
    }
}

TEST_F(DatabaseTest, SchemaMustMatchExactly) {
    open_ok(project());
    // Even a harmless index counts as a difference, since the stored objects must be exactly the
    // expected ones.
    sql("CREATE INDEX extra ON kv(value)");
    EXPECT_EQ(open_error(project()), "DATABASE_SCHEMA: missing or unexpected schema objects");
    // The web_extensions row promises the extension tables. With the extra index gone the core
    // schema is right again, but those tables are missing.
    sql("DROP INDEX extra; INSERT INTO meta(key,value) VALUES('web_extensions','1')");
    EXPECT_EQ(open_error(project()), "DATABASE_SCHEMA: missing or unexpected schema objects");
    // An unknown extension version is reported as such, ahead of the missing tables.
    sql("UPDATE meta SET value='2' WHERE key='web_extensions'");
    EXPECT_EQ(open_error(project()), "DATABASE_SCHEMA: unsupported extension version");
    sql("DELETE FROM meta WHERE key='web_extensions'");
    EXPECT_EQ(open_error(project()), "opened");
}

// Reads the whole file, to show that a refused open left it byte for byte as it was.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a crash during the first creation leaves holds no schema object: the
// next open creates the database in it. Anything else is judged as ever.
TEST_F(DatabaseTest, FileWithoutSchemaObjectsIsCreatedInPlace) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::string outcome;
    };
    // Makes a step that runs SQL on the file through a connection of its own, closed again before
    // the test reads the bytes. The batch is copied into the closure, which outlives this call.
    auto with_sql = [](std::string batch) {
        return [batch](const std::string& path) {
            auto c = Connection::open(path);
            ASSERT_TRUE(c.has_value());
            ASSERT_TRUE(c->execute(batch).has_value()) << batch;
        };
    };
    // The first four files hold no table, index or view, though three of them were already written
    // by SQLite. In the others something exists that must not be overwritten, so they are refused.
    const Case cases[] = {
        {"zero length", [](const std::string& path) { ASSERT_TRUE(database::private_file(path)); }, "opened"},
        {"header only", with_sql("PRAGMA user_version=7"), "opened"},
        {"objects dropped", with_sql("CREATE TABLE t(x); DROP TABLE t"), "opened"},
        {"empty in WAL mode", with_sql("PRAGMA journal_mode=WAL; PRAGMA user_version=1"), "opened"},
        {"half a schema", with_sql("CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL)"),
         "DATABASE: Query returned no rows"},
        {"foreign table", with_sql("CREATE TABLE other(x)"), "DATABASE: no such table: meta"},
        {"foreign view", with_sql("CREATE VIEW v AS SELECT 1"), "DATABASE: no such table: meta"},
        {"not SQLite",
         [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); },
         "DATABASE: file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directory(data);
        const std::string path = data + "/app.sqlite3";
        c.make(path);
        ::chmod(path.c_str(), 0600);
        const std::string before = file_bytes(path);
        EXPECT_EQ(open_error(project()), c.outcome);
        // A refused file may belong to someone else's data, so not one byte of it may change.
        if (c.outcome != "opened") {
            EXPECT_EQ(file_bytes(path), before);
            continue;
        }
        EXPECT_EQ(count("SELECT count(*) FROM meta"), 4);
        EXPECT_EQ(mode_of(path), 0600u);
        const auto created = dump();
        EXPECT_EQ(open_error(project()), "opened");  // the second open only validates
        EXPECT_EQ(dump(), created);
    }
}

// Threads of one process race like processes do: each opens its own file
// descriptors and SQLite connections.
TEST_F(DatabaseTest, RacingFirstOpensBothSucceedWithOneSchema) {
    constexpr int rounds = 12;
    constexpr int openers = 3;
    for (int round = 0; round < rounds; ++round) {
        // A new directory for each round, so that the openers race for a first creation every time
        // and not for a plain reopening.
        data = (root / ("race-" + std::to_string(round))).string();
        std::vector<std::string> outcomes(openers);
        {
            std::vector<std::thread> threads;
            for (int k = 0; k < openers; ++k) {
                // Each thread writes only its own element of outcomes, and the vector is not
                // resized meanwhile, so no lock is needed. The index is captured by value because
                // the loop goes on changing it.
                threads.emplace_back([&, k] {
                    auto db = Database::open(project(manifest("app", "shared")), data, false);
                    outcomes[k] = db ? std::string("opened") : db.error().text();
                });
            }
            for (auto& thread : threads) thread.join();
        }
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "opened") << "round " << round;
        EXPECT_EQ(count("SELECT count(*) FROM meta"), 4);
        // The one user is the shared principal; a second creation would have failed on it or added
        // another.
        EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='table'"), 6);
    }
}

TEST_F(DatabaseTest, ExtensionsCreateTablesOnceAndPrincipals) {
    open_ok(project());
    // Without extensions neither the tables nor the row that announces them exist; they appear at
    // the first open that asks for them.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name LIKE 'web_%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key='web_extensions'"), 0);
    auto files = manifest();
    files.extensions.files = true;
    open_ok(project(files));
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('web_files','web_revisions')"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key='web_extensions' AND value='1'"), 1);
    const auto with_files = dump();
    open_ok(project(files));
    EXPECT_EQ(dump(), with_files);

    data = (root / "shared").string();
    auto m = manifest("app", "shared");
    // The webhook's name gives its principal both names: payments becomes the id
    // vorlan:hook:payments and the username $hook:payments.
    m.extensions.webhooks = {{"payments", "admin_bump", "VORLAN_SECRET"}};
    open_ok(project(m));
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE id='vorlan:hook:payments' AND username='$hook:payments' AND "
                    "role='admin' AND password_hash='' AND created=0"),
              1);
    const auto before = dump();
    open_ok(project(m));
    EXPECT_EQ(dump(), before);
    m.extensions = {};  // turning extensions off keeps tables, row and principals
    open_ok(project(m));
    EXPECT_EQ(dump(), before);
}

TEST_F(DatabaseTest, ChangedCountsRevisions) {
    auto m = manifest();
    m.extensions.changes = true;
    auto db = open_ok(project(m));
    // Revisions refer to their owner in users, so a real account is needed first.
    auto user = db.register_user("alice", "correct horse battery", "user");
    ASSERT_TRUE(user) << user.error();
    auto c = db.connection();
    ASSERT_TRUE(c);
    // The first call makes the row and the next two count it up, which gives 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(vorlan_app::database::extensions::changed(*c, user->id));
    EXPECT_EQ(c->integer("SELECT revision FROM web_revisions WHERE owner=?1", user->id).value(), 3);
    auto orphan = vorlan_app::database::extensions::changed(*c, "nobody");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "DATABASE: FOREIGN KEY constraint failed");
}

// SQLite keeps foreign_keys, busy_timeout, synchronous and the page cap per connection, not in the
// file, so they have to be set each time one is opened.
TEST_F(DatabaseTest, ConnectionSettings) {
    auto db = open_ok(project());
    auto c = db.connection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->integer("PRAGMA foreign_keys").value(), 1);
    // With SQLite's default page of 4096 bytes this is 64 MiB.
    EXPECT_EQ(c->integer("PRAGMA max_page_count").value(), 16384);
    EXPECT_EQ(c->integer("PRAGMA synchronous").value(), 2);  // FULL
    EXPECT_EQ(c->integer("PRAGMA busy_timeout").value(), 3000);
}

// A TEMP table lives only on the connection that made it: it tells whether
// two operations were handed the same connection.
bool marked(database::Lease& c) {
    return c.integer("SELECT count(*) FROM sqlite_temp_master WHERE name='mark'").value() == 1;
}

TEST_F(DatabaseTest, KeepHandsOneConnectionFromOperationToOperation) {
    auto db = open_ok(project());
    {
        auto c = db.connection();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->execute("CREATE TEMP TABLE mark(x)"));
    }
    {
        auto c = db.connection();  // no Keep: every operation opens its own
        EXPECT_FALSE(marked(*c));
    }
    {
        database::Keep keep(db);
        {
            // The inner block ends the lease, which gives the connection back to keep; the next
            // call to connection() then receives the same one.
            auto c = db.connection();
            ASSERT_TRUE(c->execute("CREATE TEMP TABLE mark(x)"));
        }
        auto c = db.connection();
        EXPECT_TRUE(marked(*c));
        // Settings are those of its opening, for every operation it serves.
        EXPECT_EQ(c->integer("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(c->integer("PRAGMA max_page_count").value(), 16384);
        EXPECT_EQ(c->integer("PRAGMA synchronous").value(), 2);
        EXPECT_EQ(c->integer("PRAGMA busy_timeout").value(), 3000);
        // While one is out, another operation gets a fresh one.
        auto other = db.connection();
        // The marked connection is still leased to c, so this one cannot be it.
        EXPECT_FALSE(marked(*other));
    }
    // The earlier Keep ended with its block, and the marked connection with it.
    database::Keep keep(db);  // a new Keep starts with none
    auto c = db.connection();
    EXPECT_FALSE(marked(*c));
}

TEST_F(DatabaseTest, KeepNeverHandsOnAnOpenTransaction) {
    auto db = open_ok(project());
    database::Keep keep(db);
    {
        auto c = db.connection();
        ASSERT_TRUE(c->execute("CREATE TEMP TABLE mark(x)"));
        ASSERT_TRUE(c->execute("BEGIN IMMEDIATE"));  // left open: this one is closed
    }
    // The connection with the open transaction was not kept, so this one is new and has neither
    // the mark nor a transaction.
    auto c = db.connection();
    EXPECT_FALSE(marked(*c));
    EXPECT_TRUE(c->autocommit());
    // The write lock went with the closed connection.
    auto other = raw();
    // BEGIN IMMEDIATE needs the write lock, so it succeeds only if no other connection still holds
    // it.
    EXPECT_TRUE(other.execute("BEGIN IMMEDIATE; ROLLBACK"));
}

TEST_F(DatabaseTest, KeepServesOnlyItsOwnDatabase) {
    auto first = open_ok(project());
    auto other_dir = (root / "other").string();
    auto second = database::Database::open(project(), other_dir, false);
    ASSERT_TRUE(second) << second.error();
    database::Keep outer(first);
    {
        // The inner Keep belongs to the second database. A lookup that stopped at the innermost
        // Keep would miss the one that serves first, or hand out a connection to the wrong file.
        database::Keep inner(*second);
        {
            auto c = first.connection();  // found through the outer Keep
            ASSERT_TRUE(c->execute("CREATE TEMP TABLE mark(x)"));
        }
        auto c = second->connection();
        // The marked connection is free at this point, but it belongs to the first database and
        // must not be offered to the second.
        EXPECT_FALSE(marked(*c));
        auto again = first.connection();
        // Found again through the outer Keep, so it was returned there and not to the inner one.
        EXPECT_TRUE(marked(*again));
    }
    auto c = first.connection();
    EXPECT_TRUE(marked(*c));
}

TEST(Clock, NowIsUnixSeconds) {
    const auto t = database::now();
    // The lower bound rules out a clock that counts from the start of the machine or process; the
    // comparison below allows for the second turning between the two readings.
    EXPECT_GT(t, 1700000000u);
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(std::time(nullptr)), 1.0);
}

}  // namespace
