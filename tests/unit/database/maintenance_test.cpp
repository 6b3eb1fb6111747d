/*
 * Exercises migration, backup and restore, which rewrite or replace a whole database. Tests start
 * from a seeded version 1 database with one account, a count of 5 and one receipt, then damage
 * rows or files directly to provoke a refusal. The helpers turn success and failure alike into
 * text, so both can be compared in one check. Restore needs the data directory to itself, so
 * database handles are kept in short scopes or temporaries and closed before it runs. After a
 * refusal the tests look for unchanged tables and for temporary files left behind.
 */
#include <fstream>

#include "fixture.hpp"

namespace {

using namespace dbtest;
namespace database = vorlan_app::database;
using vorlan_app::manifest::Migration;

constexpr std::string_view password = "correct horse battery";

// The value is pasted in as raw JSON, so a caller supplies its quotes: entry("Int", "\"5\"") gives
// {"type":"Int","value":"5"}.
std::string entry(std::string_view type, std::string_view value) {
    return R"({"type":")" + std::string(type) + R"(","value":)" + std::string(value) + "}";
}

class MaintenanceTest : public DatabaseTest {
protected:
    // A database at version 1 with one account and a stored count of 5.
    void seed() {
        // Closed when seed returns, which a later migration or restore depends on.
        auto db = open_ok(project());
        auto user = db.register_user("alice", password, "user");
        ASSERT_TRUE(user);
        alice = *user;
        // Adds 5 to a missing count, which reads as 0, and leaves a receipt that later tests
        // expect to be kept or cleared.
        auto reply = db.invoke(project(), db_route(), Json::array({5}), alice, "seed");
        ASSERT_TRUE(reply) << reply.error();
    }
    // Returned by value because the projects here are often temporaries, and a reference from
    // route_of would dangle once they are gone.
    static Route db_route() { return dbtest::route("bump", "bump", "user", true); }

    // The version is the target that migrate must reach from the stored one; the steps may be
    // listed in any order.
    static Manifest at_version(std::uint32_t version, std::vector<Migration> steps) {
        auto m = manifest("app", "personal", version);
        m.migrations = std::move(steps);
        return m;
    }
    std::string migrate_text(const Manifest& m) {
        auto p = project(m);
        // Passing true lets the database open although its stored version is behind the
        // manifest's, which is the state a migration starts from.
        auto db = Database::open(p, data, true);
        if (!db) return db.error().text();
        auto done = db->migrate(p);
        return done ? std::to_string(*done) : done.error().text();
    }
    std::string stored(std::string_view key) {
        auto c = raw();
        auto v = c.text("SELECT value FROM kv WHERE owner=?1 AND key=?2", alice.id, key);
        // A failed query and a missing row both read as "absent".
        return v && *v ? **v : "absent";
    }
    std::string restore_text(const Manifest& m, const std::string& source) {
        // Restore is called on the class and opens the directory itself, so no Database may be
        // open on it at this point.
        auto done = Database::restore(project(m), data, source);
        return done ? std::string("restored") : done.error().text();
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data)) {
            const auto name = e.path().filename().string();
            // Finds only names that begin with the prefix, in whatever order the directory gives
            // them, so callers sort before comparing.
            if (name.starts_with("restore-")) out.push_back(name);
        }
        return out;
    }

    User alice;
};

TEST_F(MaintenanceTest, MigratesStepByStep) {
    seed();
    // A second key that no step names, to show that migration carries it over untouched.
    sql("INSERT INTO kv VALUES('" + alice.id + "','other','" + entry("Int", "\"7\"") + "')");
    // The steps are listed backwards, and each must be found by the version it starts from. 5
    // doubled is 10, and 10 plus 1000 is 1010; run in the listed order it would be 2010.
    const auto m = at_version(3, {Migration{2, 3, {{"count", "positive"}}}, Migration{1, 2, {{"count", "twice"}}}});
    EXPECT_EQ(migrate_text(m), "3");
    EXPECT_EQ(stored("count"), entry("Int", "\"1010\""));  // twice, then positive
    EXPECT_EQ(stored("other"), entry("Int", "\"7\""));
    EXPECT_EQ(count("SELECT value FROM meta WHERE key='storage_version'"), 3);
    // A migration drops the receipts, so the seeding request can no longer be replayed.
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 0);
}

TEST_F(MaintenanceTest, FailuresChangeNothing) {
    seed();
    // A negative number makes positive return an error Result, which the second case relies on.
    sql("UPDATE kv SET value='" + entry("Int", "\"-4\"") + "'");
    struct Case {
        Manifest manifest;
        std::string expected;
    };
    // The first case has a step from 2 to 3 but none from 1, so the chain cannot start. In the
    // second the step exists and its function refuses the value.
    const Case cases[] = {
        {at_version(3, {Migration{2, 3, {{"count", "twice"}}}}), "MIGRATION: missing migration step"},
        {at_version(2, {Migration{1, 2, {{"count", "positive"}}}}), "MIGRATION: transform returned an error"},
    };
    const auto before = dump();
    for (const auto& c : cases) {
        EXPECT_EQ(migrate_text(c.manifest), c.expected);
        EXPECT_EQ(dump(), before);
    }
    // Three kinds of bad value follow: valid JSON that is not an entry, text that is not JSON, and
    // a proper entry whose type does not fit the function's parameter.
    sql("UPDATE kv SET value='[1]'");
    EXPECT_EQ(migrate_text(at_version(2, {Migration{1, 2, {{"count", "twice"}}}})), "MIGRATION: invalid stored entry");
    sql("UPDATE kv SET value='{'");
    EXPECT_TRUE(migrate_text(at_version(2, {Migration{1, 2, {{"count", "twice"}}}})).starts_with("JSON: "));
    sql("UPDATE kv SET value='" + entry("String", "\"x\"") + "'");
    EXPECT_TRUE(migrate_text(at_version(2, {Migration{1, 2, {{"count", "twice"}}}})).starts_with("VOR-E-APP-"));
    // The stored rows were altered between these failures, so the version and the receipt are
    // checked directly and not through a dump.
    EXPECT_EQ(count("SELECT value FROM meta WHERE key='storage_version'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 1);
}

TEST_F(MaintenanceTest, UpToDateMigrationClearsReceipts) {
    seed();
    ASSERT_EQ(count("SELECT count(*) FROM requests"), 1);
    // No step is needed and the version stays 1, yet the receipts are still cleared.
    EXPECT_EQ(migrate_text(manifest()), "1");
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 0);
}

TEST_F(MaintenanceTest, MigratedOwnerLimit) {
    seed();
    // With the seeded count this makes 129 keys, one over the limit. The transform adds none, so
    // the check covers the owner's whole storage and not just the changed keys.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<128) "
        "INSERT INTO kv SELECT '" + alice.id + "','key'||i,'" + entry("Int", "\"1\"") + "' FROM n");
    const auto before = dump();
    EXPECT_EQ(migrate_text(at_version(2, {Migration{1, 2, {{"count", "twice"}}}})),
              "MIGRATION: transformed user storage exceeds limit");
    EXPECT_EQ(dump(), before);
}

TEST_F(MaintenanceTest, BackupIsPrivateAndNeverOverwrites) {
    seed();
    auto db = open_ok(project());
    const std::string out = (root / "backup.sqlite3").string();
    ASSERT_TRUE(db.backup(out));
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_EQ(db.backup(out).error(), "BACKUP: destination already exists");
    // A check that follows links would find nothing here and then create the target. The backup
    // has to refuse the link itself, and the target must still be missing afterwards.
    fs::create_symlink(root / "missing-target", root / "dangling");
    EXPECT_FALSE(db.backup((root / "dangling").string()));
    EXPECT_FALSE(fs::exists(root / "missing-target"));
    auto copy = Connection::open(out, database::OpenMode::ReadOnly);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text("SELECT value FROM kv").value().value(), entry("Int", "\"5\""));
    // The copy is not in WAL mode, so it can be read as a single file without a log beside it.
    EXPECT_EQ(copy->text("PRAGMA journal_mode").value().value(), "delete");

    // A directory reached through a link is still a place to back up to.
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "linked");
    ASSERT_TRUE(db.backup((root / "linked" / "copy.sqlite3").string()));
    // symlink_status does not follow a link at the last step, so this shows that a real file was
    // written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "real" / "copy.sqlite3")));
}

TEST_F(MaintenanceTest, RoundTripClearsSessionsAndKeepsAccounts) {
    seed();
    const std::string out = (root / "backup.sqlite3").string();
    {
        auto db = open_ok(project());
        // One good and one failed login come before the backup, so it is taken from a database
        // where sessions and attempts have been in use.
        ASSERT_TRUE(db.login("alice", password));
        ASSERT_EQ(db.login("alice", "wrong password!").error(), "AUTH: invalid username or password");
        ASSERT_TRUE(db.backup(out));
        // Raises the live count to 6 after the backup, so finding 5 later proves that the stored
        // copy replaced it.
        ASSERT_TRUE(db.invoke(project(), db_route(), Json::array({1}), alice, "after"));
    }
    EXPECT_EQ(restore_text(manifest(), out), "restored");
    // The backup is read where it lies and stays a single file: no log or
    // index is made beside it, so a backup in a read-only place restores.
    EXPECT_FALSE(fs::exists(out + "-wal"));
    EXPECT_FALSE(fs::exists(out + "-shm"));
    // Checked before the login at the end, which starts a session of its own.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0);
    EXPECT_EQ(stored("count"), entry("Int", "\"5\""));
    EXPECT_TRUE(leftovers().empty());
    auto db = open_ok(project());
    // The password still works, so the account came back with its credentials.
    EXPECT_TRUE(db.login("alice", password));
}

TEST_F(MaintenanceTest, RestoreIntoEmptyDirectory) {
    seed();
    const std::string out = (root / "backup.sqlite3").string();
    // The database is a temporary that closes once the backup is done.
    ASSERT_TRUE(open_ok(project()).backup(out));
    // This directory does not exist yet, so restore has to create it along with a private database
    // file.
    data = (root / "fresh").string();
    EXPECT_EQ(restore_text(manifest(), out), "restored");
    EXPECT_EQ(mode_of(data + "/app.sqlite3"), 0600u);
    EXPECT_EQ(stored("count"), entry("Int", "\"5\""));
}

TEST_F(MaintenanceTest, RestoreRefusals) {
    seed();
    const std::string out = (root / "backup.sqlite3").string();
    ASSERT_TRUE(open_ok(project()).backup(out));
    const auto before = dump();

    const std::string empty = (root / "empty").string();
    { std::ofstream touch(empty); }
    const std::string huge = (root / "huge").string();
    { std::ofstream touch(huge); }
    // One byte over 64 MiB. Resizing sets the length without writing the content.
    fs::resize_file(huge, 67108864 + 1);
    // Points at a valid backup, so a refusal can only be about the link.
    fs::create_symlink(out, root / "link");

    struct Case {
        Manifest manifest;
        std::string source;
        std::string expected;
    };
    // The backup itself is good, and one thing is wrong in each row: the source file in some, the
    // manifest's module, scope or version in others. The last row expects the operating system's
    // own message.
    const Case cases[] = {
        {manifest(), empty, "RESTORE: invalid backup size"},
        {manifest(), huge, "RESTORE: invalid backup size"},
        {manifest(), (root / "link").string(), "DATABASE_PATH: regular file required"},
        {manifest(), data + "/app.sqlite3", "RESTORE: source and destination must differ"},
        {manifest("other"), out, "DATABASE_SCHEMA: wrong project or storage format"},
        {manifest("app", "shared"), out, "DATABASE_SCOPE: personal/shared mode cannot be changed in place"},
        {manifest("app", "personal", 2), out, "MIGRATION_REQUIRED: storage version differs from project"},
        {manifest(), huge + "-missing", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restore_text(c.manifest, c.source), c.expected) << c.source;
        // Checked in every round, so a case that leaves something behind is caught before the next
        // one starts.
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(dump(), before);
    }

    {
        // An open database is enough to hold off a restore. The same call succeeds after the block
        // ends, so the earlier refusals did no lasting harm.
        auto held = open_ok(project());
        EXPECT_EQ(restore_text(manifest(), out), "DATABASE_BUSY: stop the server before exclusive maintenance");
    }
    EXPECT_EQ(restore_text(manifest(), out), "restored");
}

// What killed restores leave: removed by the next restore, which holds the
// exclusive lock; names of another shape and the source itself stay.
TEST_F(MaintenanceTest, RestoreRemovesLeftoverTemporaries) {
    seed();
    const std::string token(64, 'a');
    const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The shape is "restore-", 64 lowercase hex digits and ".sqlite3", with an optional -wal, -shm
    // or -journal. The last name has no main file beside it and is removed all the same.
    const std::string leftovers_made[] = {
        "restore-" + token + ".sqlite3",         "restore-" + token + ".sqlite3-wal",
        "restore-" + token + ".sqlite3-shm",     "restore-" + token + ".sqlite3-journal",
        "restore-" + other + ".sqlite3-journal",
    };
    // Each name misses the shape in one way: 63 or 65 digits, capitals, an unknown or doubled
    // ending, a shortened extension, or none.
    const std::string kept[] = {
        "restore-" + std::string(63, 'a') + ".sqlite3", "restore-" + std::string(65, 'a') + ".sqlite3",
        "restore-" + std::string(64, 'A') + ".sqlite3", "restore-" + token + ".sqlite3-old",
        "restore-" + token + ".sqlite",                 "restore-" + token + ".sqlite3-wal-shm",
        "restore-" + token,
    };
    for (const auto& name : leftovers_made) std::ofstream(data + "/" + name) << "partial";
    for (const auto& name : kept) std::ofstream(data + "/" + name) << "mine";
    const std::string outside = (root / "outside").string();
    std::ofstream(outside) << "precious";
    const std::string linked = "restore-" + std::string(64, 'b') + ".sqlite3";
    // The name fits, but it is a link: it stays in place, and the file it points to must keep its
    // content.
    fs::create_symlink(outside, data + "/" + linked);

    // A backup that itself carries a temporary's name is never removed.
    const std::string source = data + "/restore-" + std::string(64, 'c') + ".sqlite3";
    ASSERT_TRUE(open_ok(project()).backup(source));
    // Nor are SQLite's files beside it (empty, so no hot journal).
    std::ofstream(source + "-journal").close();
    // Contains a fitting name without starting with it, so the match must cover the whole name.
    // leftovers does not list it, hence the separate check at the end.
    std::ofstream(data + "/xrestore-" + token + ".sqlite3") << "mine";

    // A refused restore also tidies up: the lock was held all the same.
    EXPECT_EQ(restore_text(manifest("other"), source), "DATABASE_SCHEMA: wrong project or storage format");
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back(linked);
    expected.push_back(fs::path(source).filename().string());
    expected.push_back(fs::path(source).filename().string() + "-journal");
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    auto found = leftovers();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);

    // The refused restore removed these, so they are made again to test the same cleanup on a
    // restore that succeeds.
    for (const auto& name : leftovers_made) std::ofstream(data + "/" + name) << "partial";
    EXPECT_EQ(restore_text(manifest(), source), "restored");
    found = leftovers();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(fs::exists(data + "/xrestore-" + token + ".sqlite3"));
    EXPECT_EQ(stored("count"), entry("Int", "\"5\""));
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(MaintenanceTest, RestoreRefusesBrokenForeignKeys) {
    seed();
    const std::string out = (root / "backup.sqlite3").string();
    ASSERT_TRUE(open_ok(project()).backup(out));
    {
        auto c = Connection::open(out);
        ASSERT_TRUE(c);
        // SQLite enforces foreign keys per connection, so this one can store a row whose owner is
        // no user. Restore has to look for such rows itself.
        ASSERT_TRUE(c->execute("INSERT INTO kv VALUES('nobody','k','1')"));  // foreign keys off here
    }
    EXPECT_EQ(restore_text(manifest(), out), "RESTORE: integrity or foreign-key check failed");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(MaintenanceTest, RestoreRefusesAlteredSchema) {
    seed();
    const std::string out = (root / "backup.sqlite3").string();
    ASSERT_TRUE(open_ok(project()).backup(out));
    {
        auto c = Connection::open(out);
        ASSERT_TRUE(c);
        // The tables and rows stay as they were, so only a comparison of the schema objects can
        // notice the trigger, which would delete the users on the next insert into kv.
        ASSERT_TRUE(c->execute("CREATE TRIGGER t AFTER INSERT ON kv BEGIN DELETE FROM users; END"));
    }
    EXPECT_EQ(restore_text(manifest(), out), "DATABASE_SCHEMA: missing or unexpected schema objects");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
