// Writers of one database file in one process: they take turns, a writer
// kept out past its busy time-out fails as SQLite's own time-out does, and
// a thread already writing is never made to wait on itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "database/sqlite.hpp"

namespace {

using namespace vorlan_app::database;

// Gives each test its own directory and database file. Tests call open() once per writer, because
// the contention studied here is between separate connections to one file.
class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vorlan-writers-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        path = root + "/app.sqlite3";
        auto c = open(3000);
        // WAL mode is recorded in the database file, so connections opened later get it although
        // this one closes when SetUp() returns. It is what lets a reader work while a writer holds
        // the lock.
        ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER)"));
    }
    // Removing the whole directory also takes any -wal and -shm files SQLite keeps beside the
    // database. The connections are locals of the test body and are gone by then.
    void TearDown() override { std::filesystem::remove_all(root); }

    Connection open(int busy_ms) {
        auto c = Connection::open(path);
        EXPECT_TRUE(c);
        if (!c) std::abort();
        // The time-out decides each writer's part: 3000 ms for one expected to get in, 50 ms for
        // one expected to give up quickly.
        EXPECT_TRUE(c->busy_timeout(busy_ms));
        return std::move(*c);
    }

    std::string root;
    std::string path;
};

// Holds a write transaction on its own thread until released.
struct Holder {
    // Two one-shot signals: inside tells the constructor that the row is written, release tells
    // the thread to commit.
    std::promise<void> inside;
    std::promise<void> release;
    std::thread thread;

    // Returns only once the thread has begun its transaction and tried its insert, so the caller
    // can count on the lock being held. The connection is captured by reference and must outlive
    // the thread. finish() must run exactly once: destroying a joinable std::thread ends the
    // program, and a promise can be set only once.
    Holder(Connection& c, std::int64_t value) {
        thread = std::thread([this, &c, value] {
            auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
            EXPECT_TRUE(tx);
            EXPECT_TRUE(c.run("INSERT INTO t VALUES(?1)", value));
            // The checks above are EXPECT and not ASSERT, so this signal is sent even when begin
            // failed; otherwise the constructor would wait forever.
            inside.set_value();
            release.get_future().wait();
            if (tx) {
                EXPECT_TRUE(tx->commit());
            }
        });
        inside.get_future().wait();
    }
    // The join means the commit has been made when this returns, so callers may look for the row
    // at once.
    void finish() {
        release.set_value();
        thread.join();
    }
};

TEST_F(Writers, SecondWriterWaitsThenGetsIn) {
    auto a = open(3000);
    auto b = open(3000);
    Holder holder(a, 1);
    // The lambda reports by string, since ASSERT_* does not work where a value is returned.
    // std::launch::async forces a real thread; a deferred task would not start until get() and
    // wait_for() would not report a timeout.
    auto waiter = std::async(std::launch::async, [&] {
        auto tx = Transaction::begin(b, Transaction::Mode::Immediate);
        if (!tx) return std::string("begin: ") + tx.error().message;
        // Only after the first writer committed can its row be here.
        auto seen = b.integer("SELECT count(*) FROM t WHERE x=1");
        if (!seen || *seen != 1) return std::string("first writer's row not seen");
        if (auto put = b.run("INSERT INTO t VALUES(2)"); !put) return put.error().message;
        if (auto done = tx->commit(); !done) return done.error().message;
        return std::string("ok");
    });
    // Still unfinished after 100 ms, so b is really waiting, with most of its 3000 ms left for the
    // holder to finish.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    holder.finish();
    EXPECT_EQ(waiter.get(), "ok");
    EXPECT_EQ(b.integer("SELECT count(*) FROM t").value(), 2);
    // Waiting for a turn must not leave a changed time-out on the connection.
    EXPECT_EQ(b.integer("PRAGMA busy_timeout").value(), 3000);
}

TEST_F(Writers, TimeOutReadsAsSqlitesOwn) {
    // SQLite's own answer: the lock taken outside any Transaction, as a
    // writer of another process would take it.
    Error sqlite_own;
    {
        auto other = open(3000);
        ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
        // With other holding the lock through plain SQL, the 50 ms run out in SQLite itself, which
        // gives the reference error compared below.
        auto c = open(50);
        auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
        ASSERT_FALSE(tx);
        sqlite_own = tx.error();
        ASSERT_TRUE(other.execute("ROLLBACK"));
    }
    EXPECT_EQ(db_error(sqlite_own), "DATABASE: database is locked");

    auto a = open(3000);
    // Now the lock is held through Transaction in this same process. Code and message must match
    // the reference, so callers need not tell the two kinds of waiting apart.
    Holder holder(a, 1);
    auto c = open(50);
    auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().code, sqlite_own.code);
    EXPECT_EQ(tx.error().message, sqlite_own.message);
    EXPECT_EQ(c.integer("PRAGMA busy_timeout").value(), 50);
    holder.finish();
    // The same connection that timed out can begin once the holder is done, so its failure left
    // nothing behind.
    auto again = Transaction::begin(c, Transaction::Mode::Immediate);
    EXPECT_TRUE(again);
}

TEST_F(Writers, WriterThatGaveUpDoesNotBlockTheNext) {
    auto a = open(3000);
    auto b = open(3000);
    // Four roles: a holds the lock, b waits patiently, c gives up after 50 ms while b is still
    // waiting, and d comes last.
    auto c = open(50);
    auto d = open(500);
    Holder holder(a, 1);
    auto patient = std::async(std::launch::async, [&] {
        auto tx = Transaction::begin(b, Transaction::Mode::Immediate);
        if (!tx) return std::string("begin: ") + tx.error().message;
        if (auto done = tx->commit(); !done) return done.error().message;
        return std::string("ok");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // b is queued first
    EXPECT_FALSE(Transaction::begin(c, Transaction::Mode::Immediate));
    holder.finish();
    EXPECT_EQ(patient.get(), "ok");
    // A place left behind by c would hold d up until its 500 ms ran out, and begin would fail.
    auto tx = Transaction::begin(d, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_TRUE(tx->commit());
}

TEST_F(Writers, WriterNeedingAnotherWriteFailsInsteadOfHanging) {
    auto a = open(3000);
    auto b = open(50);
    auto tx = Transaction::begin(a, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    // Same connection: the error is SQLite's own for a nested BEGIN, not a time-out.
    auto nested = Transaction::begin(a, Transaction::Mode::Immediate);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
    // Another connection on the same thread: the only one who could release the lock is the thread
    // now asking, so waiting could never succeed. It must come back with the ordinary lock error.
    auto second = Transaction::begin(b, Transaction::Mode::Immediate);
    ASSERT_FALSE(second);
    EXPECT_EQ(db_error(second.error()), "DATABASE: database is locked");
    // The first transaction is still usable after both refusals.
    ASSERT_TRUE(a.run("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(tx->commit());
    // Both ends of the failed attempts left the file free for the next writer.
    auto c = open(50);
    auto next = Transaction::begin(c, Transaction::Mode::Immediate);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->commit());
    EXPECT_EQ(c.integer("SELECT count(*) FROM t").value(), 1);
}

TEST_F(Writers, RolledBackWriterLetsTheNextIn) {
    auto a = open(3000);
    auto b = open(50);
    {
        auto tx = Transaction::begin(a, Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(a.run("INSERT INTO t VALUES(1)"));
    }  // rolled back
    // With 50 ms to spare, b gets in only if the destructor of tx released the turn as well as
    // undoing the row.
    auto tx = Transaction::begin(b, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_EQ(b.integer("SELECT count(*) FROM t").value(), 0);
}

TEST_F(Writers, WriteOutsideATransactionTakesItsTurn) {
    auto a = open(3000);
    auto b = open(3000);
    auto c = open(50);
    Holder holder(a, 1);
    // Reads never wait for writers.
    EXPECT_EQ(c.integer("SELECT count(*) FROM t").value(), 0);
    // A single statement outside a transaction also needs the write lock, so it times out just as
    // begin does.
    auto late = c.run("INSERT INTO t VALUES(5)");
    ASSERT_FALSE(late);
    EXPECT_EQ(db_error(late.error()), "DATABASE: database is locked");
    auto waiter = std::async(std::launch::async, [&] { return b.run("UPDATE t SET x=x+10"); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    holder.finish();
    EXPECT_TRUE(waiter.get());
    // The holder's 1 became 11, which shows that the update ran after the commit; run earlier it
    // would have found no row and left a sum of 1. The refused 5 is not there either.
    EXPECT_EQ(b.integer("SELECT sum(x) FROM t").value(), 11);
    // A failing write gives its turn back too.
    ASSERT_TRUE(b.execute("CREATE UNIQUE INDEX t_x ON t(x)"));
    // 11 is already in the table, so the new unique index refuses it. The begin on c below, with
    // its 50 ms, shows that the turn was returned.
    EXPECT_FALSE(b.run("INSERT INTO t VALUES(11)"));
    auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(tx->commit());
}

}  // namespace
