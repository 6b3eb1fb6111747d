/*
 * Runs routes through Database::invoke and checks the reply or error text together with the rows
 * left in the tables. The fixture gives each test a new data directory with a user and an
 * administrator, and a test that needs other routes or settings opens again with an edited
 * manifest. Rows are prepared, aged or damaged through separate raw connections while the database
 * stays open, so invoke has to notice what changed on disk. Many tests compare full dumps before
 * and after a refusal to show that nothing was kept.
 */
#include <thread>

#include "fixture.hpp"
#include "json/json.hpp"

namespace {

using namespace dbtest;
namespace database = vorlan_app::database;

constexpr std::string_view password = "correct horse battery";

// The project and database are optional so that open can replace them in the middle of a test.
// Routes returned by route refer into the project and become invalid when open runs again.
class InvokeTest : public DatabaseTest {
protected:
    // A fresh data directory for the project, with two accounts.
    void open(Manifest m) {
        // Closes the old database before its project is replaced and the data path moves on.
        db.reset();
        // The counter gives data1, then data2, so a second open starts without earlier rows and
        // can register the same two names again.
        data = (root / ("data" + std::to_string(++opened))).string();
        p.emplace(project(std::move(m)));
        db.emplace(open_ok(*p));
        auto a = db->register_user("alice", password, "user");
        auto b = db->register_user("root", password, "admin");
        ASSERT_TRUE(a && b);
        // The ids belong to this directory's accounts, so they are taken anew after each open.
        alice = *a;
        admin = *b;
    }
    void SetUp() override {
        DatabaseTest::SetUp();
        open(manifest());
    }
    void TearDown() override {
        // The database is closed before the base class deletes the directory under it.
        db.reset();
        DatabaseTest::TearDown();
    }
    // Hides the free function of the same name inside the tests, which therefore write
    // dbtest::route when they build a new route.
    const Route& route(std::string_view id) { return route_of(*p, id); }
    // The reply read back, to look at its members.
    std::expected<Json, std::string> call(std::string_view id, Json args, std::optional<User> user,
                                          std::string_view request = "") {
        // A refusal by invoke comes back as the unexpected text; a reply that is not valid JSON is
        // recorded as a test failure by read.
        auto reply = db->invoke(*p, route(id), args, user, request);
        if (!reply) return std::unexpected(reply.error().text());
        return read(reply->text);
    }
    // The reply's text as it would be sent, or the error text.
    std::string call_text(std::string_view id, Json args, std::optional<User> user, std::string_view request = "") {
        auto reply = db->invoke(*p, route(id), args, user, request);
        return reply ? reply->text : reply.error().text();
    }
    static Json read(const std::string& text) {
        auto value = vorlan_app::json::parse(text);
        EXPECT_TRUE(value) << text;
        return value ? *value : Json();
    }

    std::optional<Project> p;
    std::optional<Database> db;
    User alice, admin;
    int opened = 0;
};

TEST_F(InvokeTest, AccessRules) {
    // An Int may arrive as a string, as here, or as a number, as in the bump calls; replies carry
    // it as a string.
    auto pure = call("ping", Json::array({"41"}), std::nullopt);
    ASSERT_TRUE(pure) << pure.error();
    EXPECT_EQ(pure->size(), 3u);  // no "committed" for a pure entry
    EXPECT_EQ((*pure)["ok"], true);
    EXPECT_EQ((*pure)["result"], "42");
    EXPECT_TRUE((*pure)["steps"].is_number_unsigned());
    EXPECT_EQ(call_text("count", Json::array(), std::nullopt), "AUTH: login required");
    // Without a user the administrator route asks for a login first; the role is judged only once
    // there is a user.
    EXPECT_EQ(call_text("admin_bump", Json::array({1}), std::nullopt, "r1"), "AUTH: login required");
    EXPECT_EQ(call_text("admin_bump", Json::array({1}), alice, "r1"), "FORBIDDEN: administrator role required");
    auto reply = call("admin_bump", Json::array({1}), admin, "r1");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["result"], Json({{"ok", true}, {"value", "1"}}));
}

TEST_F(InvokeTest, ArgumentsAndActor) {
    EXPECT_EQ(call_text("ping", Json::object(), std::nullopt), "INPUT: arguments must be an array");
    EXPECT_EQ(call_text("ping", Json::array({1, 2}), std::nullopt), "INPUT: wrong number of client arguments");
    // sign declares two parameters, but the actor is filled in by the database, so the client may
    // send one and two are too many.
    EXPECT_EQ(call_text("sign", Json::array({"x", "y"}), alice, "r"), "INPUT: wrong number of client arguments");
    // Reuses the id of the refused call above with other arguments. Success shows that the refusal
    // left no receipt, as otherwise this would be a conflict.
    auto reply = call("sign", Json::array({"!"}), alice, "r");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["result"], "user");
    EXPECT_EQ((*reply)["committed"], true);
    auto c = raw();
    // The returned value is the actor's role, while the stored one is the username plus the tag:
    // "alice" and "!" give "alice!".
    EXPECT_EQ(c.text("SELECT value FROM kv WHERE owner=?1 AND key='last'", alice.id).value().value(),
              R"({"type":"String","value":"alice!"})");

    auto m = manifest();
    m.routes.push_back(dbtest::route("open_sign", "sign", "public", true, true));
    open(m);
    // Public access lets the call past the login check, but an entry that takes an actor still
    // cannot run without a session.
    EXPECT_EQ(call_text("open_sign", Json::array({"!"}), std::nullopt, "r"), "AUTH: actor requires a session");
}

TEST_F(InvokeTest, StorageNeedsUserAndRequestId) {
    // Public routes onto storage entries get past the access check, so the refusal below comes
    // from having no owner for the rows.
    auto m = manifest();
    m.routes.push_back(dbtest::route("open_bump", "bump", "public", true));
    m.routes.push_back(dbtest::route("open_count", "count", "public"));
    open(m);
    EXPECT_EQ(call_text("open_bump", Json::array({1}), std::nullopt, "r"), "AUTH: storage requires a user");
    EXPECT_EQ(call_text("open_count", Json::array(), std::nullopt), "AUTH: storage requires a user");
    // An empty id, one of 65 characters and one with a dot are refused; 64 characters are the
    // longest accepted, as the call after the loop shows.
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a.b")}) {
        EXPECT_EQ(call_text("bump", Json::array({1}), alice, id), "INPUT: an idempotency request id is required");
    }
    // The prefix is exactly 17 characters long; with false in place of true it would be 18.
    EXPECT_EQ(call_text("bump", Json::array({1}), alice, std::string(64, 'a')).substr(0, 17), R"({"committed":true)");
    auto read = call("count", Json::array(), alice);
    ASSERT_TRUE(read) << read.error();
    // A read route needs no request id and reports that nothing was committed.
    EXPECT_EQ((*read)["committed"], false);
    EXPECT_EQ((*read)["result"], "1");
}

TEST_F(InvokeTest, ReplayAndConflict) {
    // Kept as raw text because a replay must give back the same bytes, step count included.
    const std::string first = call_text("bump", Json::array({5}), alice, "req-1");
    EXPECT_EQ(read(first)["committed"], true);
    // The entry does not run again: the count stays at 5.
    EXPECT_EQ(call_text("bump", Json::array({5}), alice, "req-1"), first);
    EXPECT_EQ(call_text("count", Json::array(), alice).find(R"("result":"5")") != std::string::npos, true);
    // The receipt is bound to the arguments as well as the id, so 6 in place of 5 is a conflict
    // and not a replay.
    EXPECT_EQ(call_text("bump", Json::array({6}), alice, "req-1"), "CONFLICT: request id was used for another operation");
    // Another owner may use the same id.
    EXPECT_TRUE(call("bump", Json::array({6}), admin, "req-1"));
    // One receipt for alice and one for the administrator: the replay, the conflict and the read
    // add none.
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 2);
}

TEST_F(InvokeTest, SharedProjectKeepsReceiptsPerUser) {
    auto m = manifest("app", "shared");
    open(m);
    const std::string first = call_text("sign", Json::array({"!"}), alice, "same");
    EXPECT_EQ(read(first)["committed"], true);
    // The same id from another user is that user's own request.
    auto other = call("sign", Json::array({"!"}), admin, "same");
    ASSERT_TRUE(other) << other.error();
    // sign returns the caller's role, so the two users' replies differ; a receipt found by id
    // alone would hand one user the other's answer.
    EXPECT_EQ(call_text("sign", Json::array({"!"}), alice, "same"), first);
    // Both users write the key "last" under the common owner, so the second write replaces the
    // first and one row remains.
    EXPECT_EQ(count("SELECT count(*) FROM kv WHERE owner='vorlan:shared'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM requests WHERE owner='" + alice.id + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM requests WHERE owner='" + admin.id + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM requests WHERE owner='vorlan:shared'"), 0);
}

TEST_F(InvokeTest, SharedProjectReceiptLimitIsPerUser) {
    open(manifest("app", "shared"));
    // Fills alice's budget with 1024 receipts that expire in an hour. Their hash and response are
    // never read, since the next call uses a different id.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1024) "
        "INSERT INTO requests SELECT '" + alice.id + "','q'||i,'h','{}',strftime('%s','now')+3600 FROM n");
    EXPECT_EQ(call_text("sign", Json::array({"!"}), alice, "more"), "RATE_LIMIT: idempotency receipt limit; retry later");
    // One user's full budget leaves the others theirs.
    EXPECT_TRUE(call("sign", Json::array({"!"}), admin, "more"));
}

TEST_F(InvokeTest, ExpiredReceiptRunsAgain) {
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "r"));
    // A receipt whose expiry is the current second already counts as expired.
    sql("UPDATE requests SET expires=strftime('%s','now')");
    auto again = call("bump", Json::array({1}), alice, "r");
    ASSERT_TRUE(again) << again.error();
    // The entry ran a second time, so the count went from 1 to 2; a replay would have answered 1.
    EXPECT_EQ((*again)["result"]["value"], "2");
}

// A completed write also deletes expired receipts. The replay finds its receipt and rolls back,
// which undoes that deletion, so both rows are still there; a replay that committed would leave
// one.
TEST_F(InvokeTest, ReplayKeepsExpiredReceiptsOfOthers) {
    ASSERT_TRUE(call("bump", Json::array({1}), admin, "old"));
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "r"));
    sql("UPDATE requests SET expires=strftime('%s','now') WHERE request_id='old'");
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "r"));  // a replay rolls back
    EXPECT_EQ(count("SELECT count(*) FROM requests"), 2);
}

TEST_F(InvokeTest, ErrorResultLeavesRowsAndAReceipt) {
    ASSERT_TRUE(call("bump", Json::array({3}), alice, "a"));
    // Only the kv table is compared, because the failed call is expected to add a row to requests.
    const auto kv_before = dump()["kv"];
    const std::string failed = call_text("bump", Json::array({-1}), alice, "b");
    EXPECT_EQ(read(failed)["committed"], false);
    EXPECT_EQ(read(failed)["result"], Json({{"error", "negative"}, {"ok", false}}));
    EXPECT_EQ(dump()["kv"], kv_before);
    // The receipt of an error result is replayed like a successful one.
    EXPECT_EQ(call_text("bump", Json::array({-1}), alice, "b"), failed);
}

TEST_F(InvokeTest, ReplaySendsTheStoredTextAsItIs) {
    ASSERT_TRUE(call("bump", Json::array({5}), alice, "r"));
    // Valid, but not as the writer would write it: other spacing, key
    // order, number and string forms. Re-writing would change every one.
    const std::string stored =
        R"({ "steps" : 7, "result": {"value":"\u0035","ok":true}, "ok":true, "committed":true, "n": 1.50 })";
    // There is only one receipt, so no WHERE is needed, and the text holds no single quote that
    // would end the SQL literal.
    sql("UPDATE requests SET response='" + stored + "'");
    EXPECT_EQ(call_text("bump", Json::array({5}), alice, "r"), stored);

    // A damaged receipt fails as the strict reader fails on it.
    for (const std::string corrupt : {R"({"ok":tru)", R"({"ok":true,"ok":true})", R"({"ok":true} x)", R"("\ud800")", ""}) {
        sql("UPDATE requests SET response='" + corrupt + "'");
        // Takes the expected message from the parser itself, so the test pins that invoke passes
        // it on unchanged and not how it is worded.
        const std::string expected = vorlan_app::json::parse(corrupt).error().text();
        EXPECT_TRUE(expected.starts_with("JSON: ")) << expected;
        EXPECT_EQ(call_text("bump", Json::array({5}), alice, "r"), expected) << corrupt;
    }
    EXPECT_EQ(read(call_text("count", Json::array(), alice))["result"], "5");  // the entry never ran again
}

TEST_F(InvokeTest, ReadRouteMayNotWrite) {
    const auto before = dump();
    // The entry succeeds and hands back changed storage, which the route may not keep. No request
    // id is given, as a read route needs none.
    EXPECT_EQ(call_text("sneaky", Json::array({1}), alice), "FORBIDDEN: read-only route attempted a write");
    EXPECT_EQ(dump(), before);
    // An error Result hands back no storage: a read route may return it.
    EXPECT_EQ(call_text("sneaky", Json::array({-1}), alice).substr(0, 18), R"({"committed":false)");
}

TEST_F(InvokeTest, RunFailureRollsBackEverything) {
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "a"));
    sql("UPDATE requests SET expires=0");  // would be deleted by a completed write
    const auto before = dump();
    // The loop is long enough for the run itself to fail, so the error carries the runtime's code
    // and a byte position. The dump below then shows that neither the early writes nor the purge
    // of the expired receipt survived.
    auto failed = call("fill", Json::array({100000}), alice, "b");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("VOR-E-APP-RUNTIME at byte")) << failed.error();
    EXPECT_EQ(dump(), before);
}

TEST_F(InvokeTest, StoredKeyLimit) {
    // Exactly 128 keys are accepted and the 129th is refused. The check covers the owner's whole
    // storage as it is loaded, so even count fails, though it reads none of these keys.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<128) "
        "INSERT INTO kv SELECT '" + alice.id + "','key'||i,'{\"type\":\"Int\",\"value\":\"1\"}' FROM n");
    EXPECT_TRUE(call("count", Json::array(), alice));
    sql("INSERT INTO kv VALUES('" + alice.id + "','zz','{\"type\":\"Int\",\"value\":\"1\"}')");
    EXPECT_EQ(call_text("count", Json::array(), alice), "STORAGE_LIMIT: stored data exceeds limit");
}

TEST_F(InvokeTest, StoredBytesLimitAndBadJson) {
    // The JSON around the text takes 26 characters before it and 2 after it, 28 in all, so the
    // value is exactly 4 MiB. It is accepted under the key "a", so the key's own length is not
    // counted.
    const std::string big = R"({"type":"String","value":")" + std::string(4194304 - 28, 'x') + R"("})";
    ASSERT_EQ(big.size(), 4194304u);
    sql("INSERT INTO kv VALUES('" + alice.id + "','a','" + big + "')");
    EXPECT_TRUE(call("count", Json::array(), alice));
    // One more byte crosses the limit. The value is no proper entry either, but the size error is
    // the one reported.
    sql("INSERT INTO kv VALUES('" + alice.id + "','b','1')");
    EXPECT_EQ(call_text("count", Json::array(), alice), "STORAGE_LIMIT: stored data exceeds limit");
    sql("DELETE FROM kv; INSERT INTO kv VALUES('" + alice.id + "','count','{')");
    EXPECT_TRUE(call_text("count", Json::array(), alice).starts_with("JSON: "));
}

TEST_F(InvokeTest, WrittenAndReplyLimits) {
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "a"));
    const auto before = dump();
    // 64 texts of 64 KiB and their entry wrapping are just over 4 MiB; 63 are not.
    EXPECT_EQ(call_text("bulk", Json::array({64, 0}), alice, "b"), "STORAGE_LIMIT: transaction exceeds 4 MiB");
    // The reply limit works the same way: 16 texts are exactly 1048576 bytes before quotes and
    // commas, and 15 fit.
    EXPECT_EQ(call_text("bulk", Json::array({0, 16}), alice, "c"), "RESPONSE_LIMIT: result exceeds 1 MiB");
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(call("bulk", Json::array({63, 15}), alice, "d"));
}

TEST_F(InvokeTest, ReceiptLimit) {
    // 1023 prepared receipts leave room for one: the next call fills the budget of 1024 and the
    // one after it is refused without leaving a trace.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1023) "
        "INSERT INTO requests SELECT '" + alice.id + "','q'||i,'h','{}',strftime('%s','now')+3600 FROM n");
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "last-one"));
    const auto before = dump();
    EXPECT_EQ(call_text("bump", Json::array({1}), alice, "too-many"), "RATE_LIMIT: idempotency receipt limit; retry later");
    EXPECT_EQ(dump(), before);
}

TEST_F(InvokeTest, ChangesExtensionBumpsRevisionOnWrites) {
    auto m = manifest();
    m.extensions.changes = true;
    open(m);
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "a"));
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "a"));   // replay
    ASSERT_TRUE(call("bump", Json::array({-1}), alice, "b"));  // nothing written
    ASSERT_TRUE(call("count", Json::array(), alice));
    ASSERT_TRUE(call("bump", Json::array({1}), alice, "c"));
    auto c = raw();
    // Of the five calls only the first and the last stored something, so the revision is 2; the
    // replay, the error result and the read leave it alone.
    EXPECT_EQ(c.integer("SELECT revision FROM web_revisions WHERE owner=?1", alice.id).value(), 2);
}

TEST_F(InvokeTest, OlderDatabaseNeedsMigration) {
    // Changed while the database is open, so the version has to be checked by the call and not
    // only on opening.
    sql("UPDATE meta SET value='0' WHERE key='storage_version'");
    EXPECT_EQ(call_text("count", Json::array(), alice), "MIGRATION_REQUIRED: storage version differs from project");
    EXPECT_TRUE(call("ping", Json::array({1}), alice));  // pure entries need no database
}

TEST_F(InvokeTest, ConcurrentWritersAreSerialised) {
    // One shared handle, four threads, each call on its own connection.
    constexpr int threads = 4;
    constexpr int calls = 10;
    std::vector<std::thread> workers;
    // Each thread writes only its own element, so no lock is needed, and the values are checked
    // after the threads have joined.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // The thread and call numbers make each id unique. A repeated id would replay an
                // earlier receipt, and the total would fall short.
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (!db->invoke(*p, route("bump"), Json::array({1}), alice, id)) ++failures[t];
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0);
    auto total = call("count", Json::array(), alice);
    ASSERT_TRUE(total) << total.error();
    // bump reads the count and writes it back plus one. Two overlapping runs that read the same
    // value would lose an increment and leave the total below 40.
    EXPECT_EQ((*total)["result"], std::to_string(threads * calls));
    EXPECT_EQ(count("SELECT count(*) FROM requests"), threads * calls);
}

}  // namespace
