// Route writes of one batch: each member keeps or loses only its own work,
// a failed COMMIT answers every member and keeps none of them, and replays
// inside a batch see the members before them.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "database/committer.hpp"
#include "fixture.hpp"

namespace {

using namespace dbtest;
namespace database = vorlan_app::database;
using database::Committer;

// At 21 bytes this is inside the 12 to 256 that password_hash accepts, so both accounts can
// register with it.
constexpr std::string_view password = "correct horse battery";

// The values are cast to indexes into CommitterTest::users, so their order must stay that of the
// list open() builds: Alice 0, Admin 1, Ghost 2.
enum class Who { Alice, Admin, Ghost };  // Ghost has no account: its rows break a foreign key
// What batch() does to the members' transaction as it begins: nothing, a cap on the file's pages
// so that a large write fails, or deferred foreign keys so that a bad row is noticed at COMMIT
// instead of at its own statement.
enum class Fault { None, PageLimit, DeferredKeys };

// One call of a route. Two members with the same user and id are a replay if route and arguments
// agree, and a conflict if the arguments differ.
struct Member {
    std::string route;
    Json args;
    Who who;
    std::string id;
    std::string expect;  // an error text, or a piece of the reply
};

// One row of BatchTable. It is run twice, each time on a new database: once with callers that wait
// in invoke() and once through submit().
struct Case {
    std::string name;
    std::string scope;
    Fault fault;
    std::vector<Member> members;
    // Both numbers of a pair are indexes into members.
    std::vector<std::pair<int, int>> identical;                // members with the same reply bytes
    std::vector<std::pair<std::string, std::int64_t>> counts;  // after the batch
    // After the batch: every member that did not fail for its own sake,
    // sent again under its id, and the counts then.
    bool retry = false;
    // Read only when retry is set.
    std::vector<std::pair<std::string, std::int64_t>> retried;
};

// Counts the user's rows by joining on the owner. In a shared project the kv rows belong to the
// shared principal and not to the caller, so shared_kv counts those by owner id instead. The table
// name is pasted into the statement and has to be a plain identifier.
std::string of(std::string_view user, std::string_view table) {
    return "SELECT count(*) FROM " + std::string(table) + " t JOIN users u ON u.id=t.owner WHERE u.username='" +
           std::string(user) + "'";
}
const std::string shared_kv = "SELECT count(*) FROM kv WHERE owner='vorlan:shared'";
// Gives a query that counts 1 when the user's counter holds exactly this value and 0 otherwise.
// The stored JSON is compared as text: count_is("alice", 2) looks for {"type":"Int","value":"2"},
// so another member order or added spaces would not match.
std::string count_is(std::string_view user, int value) {
    return "SELECT count(*) FROM kv t JOIN users u ON u.id=t.owner WHERE u.username='" + std::string(user) +
           "' AND t.key='count' AND t.value='{\"type\":\"Int\",\"value\":\"" + std::to_string(value) + "\"}'";
}

// What a write answers when it needs pages beyond max_page_count.
const std::string full = "DATABASE: database or disk is full";
// The text is the same whether the key fails at the member's own statement or at the COMMIT of the
// whole batch.
const std::string foreign = "DATABASE: FOREIGN KEY constraint failed";

class CommitterTest : public DatabaseTest {
protected:
    void open(const std::string& scope) {
        p.emplace(project(manifest("app", scope)));
        db.emplace(open_ok(*p));
        auto a = db->register_user("alice", password, "user");
        auto b = db->register_user("root", password, "admin");
        ASSERT_TRUE(a && b);
        // The ghost user is built by hand and never registered, so its id has no row in users for
        // the foreign keys to find.
        users = {*a, *b, User{"ghost", "ghost", vorlan_app::Role::User}};
    }
    // The database goes before the base fixture is torn down; BatchTable keeps the same order
    // between its runs.
    void TearDown() override {
        db.reset();
        DatabaseTest::TearDown();
    }
    const Route& route(std::string_view id) { return route_of(*p, id); }
    // Replies and errors are both flattened to text, so one table column can state either outcome.
    std::string invoke(const Member& m) {
        auto reply = db->invoke(*p, route(m.route), m.args, users[static_cast<int>(m.who)], m.id);
        return reply ? reply->text : reply.error().text();
    }

    // The same without waiting for the COMMIT: the answer comes on another
    // thread, and only once what it acknowledges can be read from outside.
    std::string submit(const Member& m) {
        std::promise<std::string> answered;
        auto future = answered.get_future();
        const auto caller = std::this_thread::get_id();
        // An answer has two ways back: invoke() returns it at once, or returns nothing and later
        // calls the callback, which fulfils the promise. The callback uses locals of this function
        // by reference, and submit() waits in future.get() for its answer.
        auto now = db->invoke(*p, route(m.route), m.args, users[static_cast<int>(m.who)], m.id,
                              [&](std::expected<database::RouteReply, vorlan_app::Error> reply, std::exception_ptr thrown) {
                                  EXPECT_NE(std::this_thread::get_id(), caller);
                                  if (thrown || !reply) return answered.set_value(thrown ? std::string("thrown") : reply.error().text());
                                  // At least one and not exactly one, because two users of a
                                  // shared project may each hold a receipt under the same id.
                                  // Failed members returned above, as they leave no receipt to
                                  // look for.
                                  EXPECT_GE(count("SELECT count(*) FROM requests WHERE request_id='" + m.id + "'"), 1)
                                      << "answered before its COMMIT";
                                  answered.set_value(reply->text);
                              });
        if (now) return *now ? (*now)->text : now->error().text();
        return future.get();
    }

    std::vector<std::string> batch(const std::vector<Member>& members, Fault fault, bool submitted = false) {
        std::vector<std::function<std::string()>> calls;
        // The closures refer to the elements of members, which the caller keeps alive until the
        // batch has ended.
        for (const auto& m : members)
            calls.push_back([this, &m, submitted] { return submitted ? submit(m) : invoke(m); });
        return batch(calls, fault);
    }

    // Runs the calls as one batch, in their order: a first batch holds the
    // committer until all of them are queued behind it.
    std::vector<std::string> batch(const std::vector<std::function<std::string()>>& members, Fault fault) {
        Committer& committer = *db->committer;
        std::atomic<int> begun{0};
        std::atomic<bool> queued{false};
        // The hook runs as a batch begins, on that batch's connection, and begun tells the batches
        // apart: 1 is the holder's, which is kept waiting here, and 2 is the members', where the
        // fault is set up. Later ones pass untouched.
        committer.set_begun([&](Connection& c) -> std::expected<void, database::Error> {
            const int n = ++begun;
            if (n == 1) {
                // The waits for the queue end after 20 seconds, so a member that never queues
                // becomes a failed expectation and not a hanging test.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!queued && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else if (n == 2 && fault == Fault::PageLimit) {
                auto pages = c.integer("PRAGMA page_count");
                if (!pages) return std::unexpected(pages.error());
                // The cap is relative to the present size: a file of 30 pages may grow to 50. That
                // leaves room for the bumps but not for the bulk member of the page limit case.
                return c.pragma("max_page_count", std::to_string(*pages + 20));
            } else if (n == 2 && fault == Fault::DeferredKeys) {
                // SQLite drops this setting when the transaction ends, so it spoils one COMMIT and
                // the retries run with immediate checks again.
                return c.execute("PRAGMA defer_foreign_keys=ON");
            }
            return {};
        });
        const auto before = committer.stats();
        // The holder writes nothing. Its job is to occupy the committer, so that the members
        // gather into one following batch.
        std::thread holder([&] { EXPECT_TRUE(committer.run([](Connection&, std::int64_t&) { return false; })); });
        while (begun == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The holder's batch is running; from here each member queues behind it.
        std::vector<std::string> replies(members.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < members.size(); ++k) {
            threads.emplace_back([&, k] { replies[k] = members[k](); });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The next thread starts only once this member is in the queue. This makes the queue
            // order the table order, on which the expected counter values depend.
            while (committer.waiting() < k + 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(committer.waiting(), k + 1) << "member " << k << " never queued";
        }
        queued = true;
        holder.join();
        for (auto& t : threads) t.join();
        // The hook refers to locals of this function, so it is taken out before they go.
        committer.set_begun({});
        const auto after = committer.stats();
        // Two batches are the holder's and one for all members together; a third would mean that
        // the members were split and the case did not test what it claims.
        EXPECT_EQ(after.batches - before.batches, 2u);
        EXPECT_GE(after.largest, members.size());
        return replies;
    }

    std::optional<Project> p;
    std::optional<Database> db;
    std::vector<User> users;
};

const Json one = Json::array({1});

TEST_F(CommitterTest, BatchTable) {
    // In the first case alice's a1 makes her counter 1, the ghost and bulk members fail alone, and
    // -1 answers without committing. The repeated a1 returns the bytes of member 0, and a1 with
    // argument 2 is a conflict. The admin has a counter of their own, and a2 brings alice to 2.
    // Her three receipts are a1, neg and a2: an uncommitted answer leaves a receipt, an error does
    // not.
    const std::vector<Case> cases = {
        {"a failing member leaves the others",
         "personal",
         Fault::None,
         {{"bump", one, Who::Alice, "a1", R"("value":"1")"},
          {"bump", one, Who::Ghost, "g1", foreign},
          {"bulk", Json::array({65, 0}), Who::Alice, "big", "STORAGE_LIMIT: transaction exceeds 4 MiB"},
          {"bump", Json::array({-1}), Who::Alice, "neg", R"("committed":false)"},
          {"bump", one, Who::Alice, "a1", R"("value":"1")"},
          {"bump", Json::array({2}), Who::Alice, "a1", "CONFLICT: request id was used for another operation"},
          {"bump", Json::array({2}), Who::Admin, "b1", R"("value":"2")"},
          {"bump", one, Who::Alice, "a2", R"("value":"2")"}},
         {{0, 4}},
         {{count_is("alice", 2), 1},
          {count_is("root", 2), 1},
          {of("alice", "requests"), 3},
          {of("root", "requests"), 1},
          {"SELECT count(*) FROM kv WHERE owner='ghost'", 0}},
         false,
         {}},
        {"the page limit fails only the member that needs the pages",
         "personal",
         Fault::PageLimit,
         {{"bump", one, Who::Alice, "a1", R"("value":"1")"},
          {"bulk", Json::array({10, 0}), Who::Alice, "big", full},
          {"bump", one, Who::Admin, "b1", R"("value":"1")"}},
         {},
         {{count_is("alice", 1), 1}, {of("alice", "kv"), 1}, {of("alice", "requests"), 1}, {of("root", "requests"), 1}},
         false,
         {}},
        {"a failed COMMIT fails every member and keeps none; a retry runs once",
         "personal",
         Fault::DeferredKeys,
         {{"bump", one, Who::Alice, "a1", foreign},
          {"bump", one, Who::Ghost, "g1", foreign},
          {"bump", one, Who::Admin, "b1", foreign},
          {"bump", one, Who::Alice, "a2", foreign}},
         {},
         {{"SELECT count(*) FROM kv", 0}, {"SELECT count(*) FROM requests", 0}},
         true,
         {{count_is("alice", 2), 1},
          {count_is("root", 1), 1},
          {of("alice", "requests"), 2},
          {of("root", "requests"), 1}}},
        {"a request and its replay in one batch: the same bytes, one effect",
         "personal",
         Fault::None,
         {{"bump", Json::array({3}), Who::Alice, "same", R"("value":"3")"},
          {"bump", Json::array({3}), Who::Alice, "same", R"("value":"3")"}},
         {{0, 1}},
         {{count_is("alice", 3), 1}, {of("alice", "requests"), 1}},
         false,
         {}},
        {"one id from two users of a shared project: a receipt each",
         "shared",
         Fault::None,
         {{"sign", Json::array({"!"}), Who::Alice, "same", R"("result":"user")"},
          {"sign", Json::array({"!"}), Who::Admin, "same", R"("result":"admin")"},
          {"sign", Json::array({"!"}), Who::Alice, "same", R"("result":"user")"}},
         {{0, 2}},
         {{shared_kv, 1}, {of("alice", "requests"), 1}, {of("root", "requests"), 1}},
         false,
         {}},
    };
    for (const auto& c : cases) {
        for (const bool submitted : {false, true}) {
            SCOPED_TRACE(c.name + (submitted ? " (submitted)" : " (waited for)"));
            // A new database for each run: on the old one the submitted run would find the
            // receipts of the waited-for run and get replays.
            db.reset();
            DatabaseTest::TearDown();
            DatabaseTest::SetUp();
            open(c.scope);
            const auto replies = batch(c.members, c.fault, submitted);
            for (std::size_t k = 0; k < c.members.size(); ++k) {
                const auto& expect = c.members[k].expect;
                // A leading quote marks a piece of JSON to be found in the reply. Other texts,
                // such as CONFLICT messages, must match whole.
                if (expect.starts_with("\"")) {
                    EXPECT_NE(replies[k].find(expect), std::string::npos) << k << ": " << replies[k];
                } else {
                    EXPECT_EQ(replies[k], expect) << k;
                }
            }
            for (auto [a, b] : c.identical) EXPECT_EQ(replies[a], replies[b]);
            for (const auto& [query, n] : c.counts) EXPECT_EQ(count(query), n) << query;
            if (!c.retry) continue;
            // The failed COMMIT left no receipts, so the old ids run as new requests: a1 gives 1,
            // b1 gives the admin 1, and a2 gives 2. The second invoke() of each must change
            // nothing, which the counts in retried confirm. The ghost would fail again on its
            // missing account.
            for (const auto& m : c.members) {
                if (m.who == Who::Ghost) continue;
                const std::string reply = invoke(m);
                EXPECT_NE(reply.find(R"("committed":true)"), std::string::npos) << reply;
                EXPECT_EQ(invoke(m), reply);  // and again: a replay
            }
            for (const auto& [query, n] : c.retried) EXPECT_EQ(count(query), n) << query;
        }
    }
}

// A sweep of expired receipts counts for the members after it only when
// its member is kept: a replay's sweep is undone with it.
TEST_F(CommitterTest, UndoneSweepIsSweptAgain) {
    open("personal");
    // invoke() does not read the last field of a Member, so it stays empty here.
    ASSERT_EQ(invoke({"bump", one, Who::Admin, "old", ""}).find("CONFLICT"), std::string::npos);
    ASSERT_EQ(invoke({"bump", one, Who::Alice, "r", ""}).find("CONFLICT"), std::string::npos);
    // An expiry equal to the current second already counts as expired.
    sql("UPDATE requests SET expires=strftime('%s','now') WHERE request_id='old'");
    // The first member replays r, so the sweep that removed the old receipt is undone with it. The
    // second is new and must sweep again, or the old receipt would outlive the batch.
    const auto replies = batch({{"bump", one, Who::Alice, "r", ""}, {"bump", one, Who::Alice, "n", ""}}, Fault::None);
    EXPECT_NE(replies[0].find(R"("value":"1")"), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find(R"("value":"2")"), std::string::npos) << replies[1];
    EXPECT_EQ(count("SELECT count(*) FROM requests WHERE request_id='old'"), 0);
    // Of old, r and n, the last two remain.
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 2);
}

// A write notices meta rows changed by another connection since the last.
TEST_F(CommitterTest, ChecksAgainAfterAnotherConnectionWrote) {
    open("personal");
    ASSERT_NE(invoke({"bump", one, Who::Alice, "a1", ""}).find(R"("committed":true)"), std::string::npos);
    sql("UPDATE meta SET value='2' WHERE key='storage_version'");
    EXPECT_EQ(invoke({"bump", one, Who::Alice, "a2", ""}), "MIGRATION_REQUIRED: storage version differs from project");
    sql("UPDATE meta SET value='1' WHERE key='storage_version'");
    // The refused attempt left neither a receipt nor a count, so the same id now runs as a new
    // request and takes the counter from 1 to 2.
    EXPECT_NE(invoke({"bump", one, Who::Alice, "a2", ""}).find(R"("value":"2")"), std::string::npos);
}

// A member whose failure ends the whole transaction answers alone; the
// members before it, whose writes went with the transaction, run again.
TEST_F(CommitterTest, LostTransactionRunsTheOthersAgain) {
    open("personal");
    Committer& committer = *db->committer;
    std::map<std::string, int> runs;
    auto writer = [&](std::string name, bool lose) {
        return [&, name, lose] {
            const auto done = committer.run([&](Connection& c, std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
                // Counted before the insert, so that runs whose rows are lost later are counted
                // too.
                ++runs[name];
                if (auto put = c.run("INSERT INTO login_attempts VALUES(?1,1,0)", name); !put) {
                    return std::unexpected(vorlan_app::Error{vorlan_app::Category::Text, put.error().message});
                }
                // The losing member ends the shared transaction itself, which discards the rows of
                // the members before it along with its own.
                if (!lose) return true;
                (void)c.execute("ROLLBACK");
                return std::unexpected(vorlan_app::Error{vorlan_app::Category::Text, name + " failed"});
            });
            return done ? std::string("ok") : done.error().text();
        };
    };
    const auto replies = batch({writer("a", false), writer("b", true), writer("c", false)}, Fault::None);
    EXPECT_EQ(replies, (std::vector<std::string>{"ok", "b failed", "ok"}));
    // Member a ran once before b and once more after b lost the transaction. b is not repeated,
    // since the failure is its own, and c had not run yet when it happened.
    EXPECT_EQ(runs, (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 1}}));
    auto c = raw();
    // Sorting first makes the joined text independent of the order in which the rows were written.
    // With no rows the result is NULL, which value_or turns into a plain mismatch.
    auto names = c.text("SELECT group_concat(username,'') FROM (SELECT username FROM login_attempts ORDER BY 1)");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->value_or(""), "ac");
}

}  // namespace
