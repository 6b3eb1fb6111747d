/*
 * Checks the connection wrapper against real SQLite databases: transaction rollback, error
 * reporting, statement caching, when a connection may be kept, and how paths are opened. Tests of
 * plain SQL take a database from memory(), while those about files work in a temporary directory.
 * Results test false on failure and then carry an error with a code and a message, so a test
 * asserts on the result before going on. The inner scopes matter: leaving one destroys a
 * transaction or a connection, and the checks after it look at what that left behind.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/sqlite.hpp"

namespace {

using namespace vorlan_app::database;

// SQLite ties a ":memory:" database to its connection, so each call gives an empty one of its own.
// ASSERT_* cannot be used in a function that returns a value, hence the abort before an empty
// result would be dereferenced.
Connection memory() {
    auto c = Connection::open(":memory:");
    EXPECT_TRUE(c);
    if (!c) std::abort();
    return std::move(*c);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto c = memory();
    ASSERT_TRUE(c.execute("CREATE TABLE t(x INTEGER)"));
    {
        // The scope ends without commit(), so the destructor of tx has to roll back before
        // autocommit is checked below.
        auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.run("INSERT INTO t VALUES(?1)", 1));
        EXPECT_FALSE(c.autocommit());
    }
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(c.integer("SELECT count(*) FROM t").value(), 0);
    {
        auto tx = Transaction::begin(c, Transaction::Mode::Deferred);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.run("INSERT INTO t VALUES(?1)", 2));
        ASSERT_TRUE(tx->commit());
    }
    // Only the committed 2 is there; had the first block's row survived, the sum would be 3.
    EXPECT_EQ(c.integer("SELECT sum(x) FROM t").value(), 2);
}

TEST(Sqlite, ErrorsCarrySqliteTextAndMissingRows) {
    auto c = memory();
    auto bad = c.prepare("SELECT * FROM missing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(db_error(bad.error()), "DATABASE: no such table: missing");
    ASSERT_TRUE(c.execute("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(c.run("INSERT INTO t VALUES(1)"));
    auto twice = c.run("INSERT INTO t VALUES(1)");
    ASSERT_FALSE(twice);
    // The raw message is SQLite's text alone; db_error() is what puts "DATABASE: " in front.
    EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: t.x");
    auto none = c.integer("SELECT x FROM t WHERE x=?1", 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(db_error(none.error()), "DATABASE: Query returned no rows");
    // A missing row is an error for integer() but a success holding an empty optional for text().
    EXPECT_FALSE(c.text("SELECT x FROM t WHERE x=?1", 5).value().has_value());
}

TEST(Sqlite, CachedStatementsComeBackReset) {
    auto c = memory();
    ASSERT_TRUE(c.execute("CREATE TABLE t(x TEXT)"));
    // Each round runs one shared parameterised text and one text unique to that round, 41 distinct
    // texts in all. A statement handed back with an old binding or not reset would spoil the 80
    // rows counted below.
    for (int i = 0; i < 40; ++i) {
        // More distinct texts than the cache holds, and repeats of one.
        ASSERT_TRUE(c.run("INSERT INTO t VALUES(?1)", std::to_string(i)));
        ASSERT_TRUE(c.run("INSERT INTO t VALUES('" + std::to_string(i) + "')"));
    }
    EXPECT_EQ(c.integer("SELECT count(*) FROM t").value(), 80);
    auto s = c.prepare("SELECT x FROM t WHERE x=?1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, std::string_view("7")));
    EXPECT_TRUE(s->step().value());
    // The right side is evaluated first, so the old statement is still bound to "7" and standing
    // on a row when the same text is prepared again. Sharing it would make the step below find
    // that row.
    s = c.prepare("SELECT x FROM t WHERE x=?1");  // the same text while one is out
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->step().value());  // fresh bindings: NULL matches nothing
}

// A statement's own failure leaves the connection fit to keep; a failure of
// its file (here the file overwritten with what is no database) does not,
// even once the transaction it broke has been rolled back.
TEST(Sqlite, OnlyFailuresOfTheFileWearAConnectionOut) {
    char dir[] = "/tmp/sqlite-worn-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/x.db";
    auto c = Connection::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(c->run("INSERT INTO t VALUES(1)"));
    EXPECT_FALSE(c->run("INSERT INTO t VALUES(1)"));  // constraint
    EXPECT_FALSE(c->prepare("SELECT * FROM missing"));
    EXPECT_TRUE(c->reusable());
    {
        auto tx = Transaction::begin(*c, Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        EXPECT_FALSE(c->reusable());  // a transaction is open
    }
    EXPECT_TRUE(c->reusable());

    {
        // Changing the schema through a second connection makes what c remembers of it stale, so
        // its next query has to read the file again.
        auto other = Connection::open(path);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->execute("CREATE TABLE u(y)"));  // the schema cookie moves
    }
    // Mode "r+b" overwrites the same file in place, so c, which still has it open, meets the junk.
    // Replacing the file by a new one would leave c reading the old one.
    FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const std::string junk(4096, 'x');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
    std::fclose(file);
    const auto broken = c->integer("SELECT count(*) FROM t");
    ASSERT_FALSE(broken);
    // The low byte is SQLite's primary code: the extended unique-constraint code 2067 gives 2067 &
    // 0xff = 19, SQLITE_CONSTRAINT. The check makes sure this failure is of another kind than the
    // harmless one above.
    EXPECT_NE(broken.error().code & 0xff, SQLITE_CONSTRAINT);
    EXPECT_FALSE(c->reusable());
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(Sqlite, RelativeNamesAreFilesNotUris) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    char dir[] = "/tmp/sqlite-uri-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ASSERT_EQ(::chdir(dir), 0);
    {
        // Read as a URI, this name would ask for a memory database and leave nothing on disk. The
        // stat() below finds a file with the whole string as its name, question mark included.
        auto c = Connection::open("file:x.db?mode=memory");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->execute("CREATE TABLE t(x)"));
    }
    struct stat st {};
    EXPECT_EQ(::stat("file:x.db?mode=memory", &st), 0);
    ::unlink("file:x.db?mode=memory");
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(::chdir(cwd), 0);
    ::rmdir(dir);
}

// A link swapped in after the caller's own checks is refused by SQLite itself.
TEST(Sqlite, SymbolicLinksAreNotFollowed) {
    char dir[] = "/tmp/sqlite-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string real = std::string(dir) + "/real.sqlite3";
    const std::string link = std::string(dir) + "/link.sqlite3";
    {
        auto c = Connection::open(real);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->execute("CREATE TABLE t(x)"));
    }
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    for (const auto mode : {OpenMode::Default, OpenMode::ReadOnly}) {
        auto c = Connection::open(link, mode);
        ASSERT_FALSE(c);
        // The mask lets a more specific extended code pass too, as SQLite's symlink code 1550 is
        // 14 + 6 * 256 and 14 is SQLITE_CANTOPEN.
        EXPECT_EQ(c.error().code & 0xff, SQLITE_CANTOPEN);
    }
    // The target itself still opens, so the refusals above were due to the link and not to the
    // file.
    EXPECT_TRUE(Connection::open(real, OpenMode::ReadOnly));
    ::unlink(link.c_str());
    ::unlink(real.c_str());
    ::rmdir(dir);
}

}  // namespace
