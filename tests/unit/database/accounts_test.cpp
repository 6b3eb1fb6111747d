/*
 * Tests accounts from input parsing to registration, login, sessions and throttling, against a
 * real SQLite database. Tests act through `db`, and use raw SQL from the fixture to inspect rows
 * or to plant the hundreds or thousands needed to reach a limit. Comparing `dump()` before and
 * after a call shows that a refusal wrote nothing. Tests that depend on exact seconds use the
 * derived fixture, which replaces the account clock and puts the old one back afterwards.
 */
#include <fcntl.h>

#include <atomic>

#include "database/crypto.hpp"
#include "fixture.hpp"

namespace {

using namespace dbtest;
namespace database = vorlan_app::database;

// These messages are compared in full, so changing the wording in the accounts code breaks the
// tests that use them.
constexpr std::string_view username_rule = "INPUT: username must be 3-64 ASCII letters, digits, _, . or -";
constexpr std::string_view invalid_login = "AUTH: invalid username or password";
constexpr std::string_view wait = "RATE_LIMIT: wait before another login attempt";
constexpr std::string_view password = "correct horse battery";

TEST(Username, Rule) {
    struct Case {
        std::string input;
        std::string expected;  // the normalised name, or the error
    };
    // "abc" and the 64-letter name sit on the limits of 3 and 64; "ab" and the 65-letter name fall
    // just outside. The last input has an explicit length so that its NUL byte reaches the check.
    const Case cases[] = {
        {"Alice", "alice"},
        {"a.b_c-9", "a.b_c-9"},
        {"abc", "abc"},
        {std::string(64, 'Z'), std::string(64, 'z')},
        {"ab", std::string(username_rule)},
        {std::string(65, 'a'), std::string(username_rule)},
        {"caf\xc3\xa9", std::string(username_rule)},
        {"with space", std::string(username_rule)},
        {"$vorlan:shared", std::string(username_rule)},
        {std::string("nul\0x", 5), std::string(username_rule)},
    };
    for (const auto& c : cases) {
        auto got = database::username(c.input);
        EXPECT_EQ(got ? *got : got.error().text(), c.expected) << c.input;
    }
}

TEST(Credentials, Document) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The number of members is checked before their names. One or three members give "username and
    // password only", while two members with a wrong name or type report the field that is
    // missing.
    const Case cases[] = {
        {R"({"username":"a","password":"b"})", "a/b"},
        {R"({"password":"b","username":"a"})", "a/b"},
        {R"([1,2])", "INPUT: credentials object required"},
        {R"({"username":"a"})", "INPUT: username and password only"},
        {R"({"username":"a","password":"b","role":"admin"})", "INPUT: username and password only"},
        {R"({"username":"a","role":"x"})", "INPUT: password required"},
        {R"({"name":"a","password":"b"})", "INPUT: username required"},
        {R"({"username":1,"password":"b"})", "INPUT: username required"},
        {R"({"username":"a","password":null})", "INPUT: password required"},
    };
    for (const auto& c : cases) {
        auto got = database::credentials(c.input);
        EXPECT_EQ(got ? got->username + "/" + got->password : got.error().text(), c.expected) << c.input;
    }
    auto broken = database::credentials("{");
    ASSERT_FALSE(broken);
    // Only the prefix is compared, so the parser's own wording may vary.
    EXPECT_TRUE(broken.error().text().starts_with("JSON: ")) << broken.error();
}

TEST(Credentials, StandardInputLimit) {
    auto through_pipe = [](const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
        // Everything is written before anything is read, on one thread, so the pipe must hold the
        // whole body or this call would block. At most 4097 bytes are sent.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        // The write end is closed by now, so the reader meets end of file instead of waiting for
        // more.
        auto got = database::read_credentials(fds[0]);
        ::close(fds[0]);
        return got ? std::string("ok") : got.error().text();
    };
    const std::string body = R"({"username":"alice","password":"correct horse battery"})";
    // Trailing spaces are valid JSON, so only the size differs: 4096 bytes pass and 4097 do not.
    // The limit therefore counts all input, padding included.
    EXPECT_EQ(through_pipe(body + std::string(4096 - body.size(), ' ')), "ok");
    EXPECT_EQ(through_pipe(body + std::string(4097 - body.size(), ' ')), "INPUT: credentials JSON limit 4 KiB");
}

class AccountsTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The base set-up has to run first. The optional lets the database be opened here and not
        // when the fixture is constructed.
        db.emplace(open_ok(project()));
    }
    void TearDown() override {
        // Closes the database before the base class tears down its part.
        db.reset();
        DatabaseTest::TearDown();
    }
    // Reduces a login to one string, "ok" or the error text, so that tables and loops can compare
    // either outcome.
    std::string login_error(std::string_view name, std::string_view pass) {
        auto s = db->login(name, pass);
        return s ? std::string("ok") : s.error().text();
    }
    std::optional<Database> db;
};

TEST_F(AccountsTest, RegisterNormalisesAndRefusesDuplicates) {
    auto alice = db->register_user("Alice", password, "user");
    ASSERT_TRUE(alice) << alice.error();
    EXPECT_EQ(alice->username, "alice");
    EXPECT_EQ(alice->role, vorlan_app::Role::User);
    EXPECT_EQ(alice->id.size(), 64u);
    EXPECT_EQ(alice->json().dump(), R"({"id":")" + alice->id + R"(","role":"user","username":"alice"})");
    // "Alice" was stored as "alice", so the duplicate is found on the normalised name; asking for
    // a different role makes no difference.
    EXPECT_EQ(db->register_user("alice", password, "admin").error(), "CONFLICT: username unavailable");
    EXPECT_EQ(db->register_user("bob", password, "root").error(), "AUTH: invalid role");
    EXPECT_EQ(db->register_user("b", password, "root").error(), "AUTH: invalid role");  // role first
    EXPECT_EQ(db->register_user("b", password, "user").error(), username_rule);
    // Eleven bytes is one short of the minimum; the twelve-byte password below is the shortest
    // accepted.
    EXPECT_EQ(db->register_user("bob", std::string(11, 'x'), "user").error(),
              "INPUT: password must be 12-256 UTF-8 bytes");
    ASSERT_TRUE(db->register_user("bob", std::string(12, 'x'), "admin"));
    // Reads the row over a separate connection, to see what is really stored in place of the
    // password.
    auto c = raw();
    auto stored = c.text("SELECT password_hash FROM users WHERE username='bob'").value().value();
    EXPECT_TRUE(stored.starts_with(database::phc_prefix));
    // Only alice and the second bob remain, so none of the refused registrations left a row.
    EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
}

TEST_F(AccountsTest, RegistrationCapacity) {
    // 59 accounts made within the hour: the 60th registers, the 61st not.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<59) "
        "INSERT INTO users SELECT 'r'||i,'recent'||i,'','user',strftime('%s','now') FROM n");
    // The 59 planted rows have an empty password hash; they exist only to be counted.
    ASSERT_TRUE(db->register_user("sixtieth", password, "user"));
    EXPECT_EQ(db->register_user("sixty-first", password, "user").error(), "RATE_LIMIT: registration capacity reached");
    // Old accounts count only towards the total of 1000.
    sql("UPDATE users SET created=0; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<939) "
        "INSERT INTO users SELECT 'o'||i,'old'||i,'','user',0 FROM n");
    // The 59 planted rows and "sixtieth" make 60, and 939 more make 999. All have a creation time
    // of 0, so the hourly limit is out of play and only the total can refuse.
    ASSERT_EQ(count("SELECT count(*) FROM users"), 999);
    ASSERT_TRUE(db->register_user("thousandth", password, "user"));
    const auto before = dump();
    EXPECT_EQ(db->register_user("one-more", password, "user").error(), "RATE_LIMIT: registration capacity reached");
    EXPECT_EQ(dump(), before);
}

TEST_F(AccountsTest, LoginSessionLogout) {
    auto alice = db->register_user("alice", password, "admin");
    ASSERT_TRUE(alice);
    // The clock is read on both sides of the login because the exact second is unknown. The expiry
    // must lie between the two readings plus 43200 seconds, which is 12 hours.
    const auto before = static_cast<std::int64_t>(database::now());
    auto session = db->login("ALICE", password);
    const auto after = static_cast<std::int64_t>(database::now());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->user, *alice);
    // The CSRF value can be recomputed from the session token alone.
    EXPECT_EQ(session->csrf, database::csrf(session->token));
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0);
    auto c = raw();
    // The table holds a hash of the token, so a stored row cannot be used directly as a token.
    EXPECT_EQ(c.text("SELECT token_hash FROM sessions").value().value(), database::hash(session->token));
    const auto expires = c.integer("SELECT expires FROM sessions").value();
    EXPECT_GE(expires, before + 43200);
    EXPECT_LE(expires, after + 43200);

    auto found = db->session(session->token);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, *alice);
    std::string upper = session->token;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A token in upper case, one character short, with a non-hex letter or empty gets the same
    // error as one that is unknown.
    const std::string tokens[] = {upper, session->token.substr(1), "g" + session->token.substr(1), ""};
    for (const auto& token : tokens) EXPECT_EQ(db->session(token).error(), "AUTH: login required") << token;

    ASSERT_TRUE(db->logout(session->token));
    EXPECT_EQ(db->session(session->token).error(), "AUTH: login required");
    // Logging out is repeatable: a token already gone, or one that was never valid, still counts
    // as success.
    EXPECT_TRUE(db->logout(session->token));
    EXPECT_TRUE(db->logout("not a token at all"));
}

TEST_F(AccountsTest, ExpiredSessionsAreNotFoundAndNeverExtended) {
    ASSERT_TRUE(db->register_user("alice", password, "user"));
    ASSERT_TRUE(db->register_user("bob", password, "user"));
    auto a = db->login("alice", password);
    ASSERT_TRUE(a);
    // There is one session row, so `count` can be used to read its expiry. Looking the session up
    // must not move it.
    const auto before = count("SELECT expires FROM sessions");
    ASSERT_TRUE(db->session(a->token));
    EXPECT_EQ(count("SELECT expires FROM sessions"), before);
    sql("UPDATE sessions SET expires=strftime('%s','now')");  // expires at now: already gone
    EXPECT_EQ(db->session(a->token).error(), "AUTH: login required");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);  // lookup deletes nothing
    ASSERT_TRUE(db->login("bob", password));            // any login drops it
    // Still one row, but a different one: alice's expired session was removed and bob's was added.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

TEST_F(AccountsTest, SixteenSessionsPerUser) {
    ASSERT_TRUE(db->register_user("alice", password, "user"));
    auto first = db->login("alice", password);
    ASSERT_TRUE(first);
    // Sixteen later logins, each expiring later than the one before.
    sql("UPDATE sessions SET expires=expires-100");
    std::string last;
    for (int i = 0; i < 16; ++i) {
        auto s = db->login("alice", password);
        ASSERT_TRUE(s) << s.error();
        // Logins within the same second would share an expiry and leave the order open. Moving all
        // other sessions back one second after each login keeps the order strict. Before the
        // sixteenth pass the first session has been moved back 115 seconds and the next oldest 14,
        // so the first is the one to go.
        sql("UPDATE sessions SET expires=expires-1 WHERE token_hash<>'" + database::hash(s->token) + "'");
        last = s->token;
    }
    // Seventeen logins were made, so exactly one session was dropped; the next two checks show
    // that it was the oldest and not the newest.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 16);
    EXPECT_EQ(db->session(first->token).error(), "AUTH: login required");
    EXPECT_TRUE(db->session(last));
}

// The accounts code reads a clock the test sets, so window edges fall
// where the test puts them and not where a second boundary happens to.
class ClockedAccountsTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // Starts from the real time, so that rows stamped by SQLite's own clock stay consistent
        // with the test clock.
        seconds = database::now();
        // The lambda captures nothing and reads the static `seconds`, so a test moves time just by
        // storing a new value.
        previous = database::set_account_clock([] { return seconds.load(); });
    }
    void TearDown() override {
        // The clock is process-wide, so it must be put back or later tests would run on frozen
        // time.
        database::set_account_clock(previous);
        AccountsTest::TearDown();
    }
    static std::int64_t at() { return static_cast<std::int64_t>(seconds.load()); }
    static void set(std::int64_t t) { seconds = static_cast<std::uint64_t>(t); }
    std::int64_t window(std::string_view name) {
        return count("SELECT window FROM login_attempts WHERE username='" + std::string(name) + "'");
    }
    static inline std::atomic<std::uint64_t> seconds{0};
    database::Clock previous = nullptr;
};

TEST_F(ClockedAccountsTest, ThrottleWindow) {
    ASSERT_TRUE(db->register_user("bob", password, "user"));
    const std::int64_t opened = at();
    // Attempts 7 seconds apart all count in the window the first one opened.
    for (int i = 0; i < 8; ++i) {
        // The eight attempts fall at 0, 7, and so on up to 49 seconds, all inside the first
        // window.
        EXPECT_EQ(login_error("bob", "wrong password!"), invalid_login) << i;
        set(at() + 7);
    }
    EXPECT_EQ(count("SELECT attempts FROM login_attempts WHERE username='bob'"), 8);
    // The window keeps its opening time; later attempts raise the count but do not extend it.
    EXPECT_EQ(window("bob"), opened);

    // Exactly 60 seconds old the window is still open. Refused attempts,
    // right password included, leave every table as it was.
    set(opened + 60);
    // This row is long out of date, yet the unchanged dump below shows that a refused attempt does
    // not even clean up old windows.
    sql("INSERT INTO login_attempts VALUES('stale',0,3)");
    const auto before = dump();
    // The upper-case spelling shares bob's window, so changing case does not give fresh attempts.
    EXPECT_EQ(login_error("BOB", password), wait);
    EXPECT_EQ(login_error("bob", "wrong password!"), wait);
    EXPECT_EQ(dump(), before);

    // One second later it is closed: the next attempt opens a new window.
    set(opened + 61);
    EXPECT_EQ(login_error("bob", "wrong password!"), invalid_login);
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 1);  // stale dropped too
    EXPECT_EQ(window("bob"), opened + 61);
    EXPECT_EQ(count("SELECT attempts FROM login_attempts WHERE username='bob'"), 1);
    // The new window has counted one failure out of eight, so the right password is accepted
    // again.
    EXPECT_EQ(login_error("bob", password), "ok");
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0);  // cleared by the login
}

TEST_F(ClockedAccountsTest, WindowEdges) {
    ASSERT_TRUE(db->register_user("bob", password, "user"));
    struct Case {
        std::int64_t age;       // seconds since the window opened
        std::int64_t attempts;  // counted in it so far
        std::string_view expected;
    };
    // Login has to wait only when both hold: the window is at most 60 seconds old and eight
    // attempts are counted. At 61 seconds the count no longer matters, and with seven attempts the
    // age does not.
    const Case cases[] = {
        {0, 8, wait}, {59, 8, wait}, {60, 8, wait}, {61, 8, "ok"}, {3600, 8, "ok"},
        {0, 7, "ok"}, {60, 7, "ok"},
    };
    for (const auto& c : cases) {
        // The clock stands still here; the row's opening time is placed `age` seconds before it
        // instead.
        sql("DELETE FROM login_attempts; INSERT INTO login_attempts VALUES('bob'," + std::to_string(at() - c.age) +
            "," + std::to_string(c.attempts) + ")");
        const auto before = dump();
        EXPECT_EQ(login_error("bob", password), c.expected) << c.age << " " << c.attempts;
        if (c.expected == wait) {
            EXPECT_EQ(dump(), before) << c.age;
        } else {
            EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0) << c.age;
        }
    }
}

TEST_F(ClockedAccountsTest, UnknownUsernamesAreThrottledTheSame) {
    // An unknown name gets the same answer as a wrong password, and the same limit, so neither
    // reveals whether the account exists.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(login_error("ghost", password), invalid_login);
    EXPECT_EQ(login_error("ghost", password), wait);
    // The name is checked against the rule before throttling, so this attempt adds no row and the
    // count below stays at one.
    EXPECT_EQ(login_error("gh", password), username_rule);
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 1);
    // At login an overlong password is simply wrong; the length message belongs to registration.
    EXPECT_EQ(login_error("ghost2", std::string(257, 'x')), invalid_login);
}

TEST_F(ClockedAccountsTest, LoginCapacity) {
    ASSERT_TRUE(db->register_user("bob", password, "user"));
    const std::int64_t t = at();
    // 4095 windows a second old.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4095) "
        "INSERT INTO login_attempts SELECT 'user'||i," + std::to_string(t - 1) + ",1 FROM n");
    // The attempt takes the count to 4096, the most allowed, and the successful login then removes
    // bob's row again.
    EXPECT_EQ(login_error("bob", password), "ok");  // 4095 open windows: one more fits
    // Fills the last place by hand, with the window opening one second after the others.
    sql("INSERT INTO login_attempts VALUES('bob'," + std::to_string(t) + ",1)");
    const auto before = dump();
    EXPECT_EQ(login_error("bob", password), "RATE_LIMIT: login capacity reached");
    // Having an open window of one's own does not help: at capacity user1 and bob are refused
    // alike.
    EXPECT_EQ(login_error("user1", password), "RATE_LIMIT: login capacity reached");
    EXPECT_EQ(dump(), before);
    // The 4095 close; bob's window, opened a second later, is still open.
    set(t + 60);
    // The planted windows are now 61 seconds old and closed, while bob's is exactly 60 and holds
    // one attempt, so he is below both limits.
    EXPECT_EQ(login_error("bob", password), "ok");
    EXPECT_EQ(count("SELECT count(*) FROM login_attempts"), 0);
}

TEST_F(AccountsTest, PrincipalsCannotLogIn) {
    // Points the fixture at a fresh directory, so the shared project gets its own database beside
    // the one opened in set-up.
    data = (root / "shared").string();
    auto shared = open_ok(project(manifest("app", "shared")));
    EXPECT_EQ(shared.login("$vorlan:shared", "").error(), username_rule);
    // The rename gives the row a name that passes the username rule, so the next login gets as far
    // as the password check and must fail there.
    sql("UPDATE users SET username='shared-principal' WHERE id='vorlan:shared'");
    EXPECT_EQ(shared.login("shared-principal", "anything at all").error(), invalid_login);
}

TEST_F(AccountsTest, LockedDatabaseFailsAfterTheBusyTimeOut) {
    auto holder = raw();
    // BEGIN IMMEDIATE takes SQLite's write lock on a second connection, so the registration waits
    // out the busy timeout before it fails.
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    EXPECT_EQ(db->register_user("alice", password, "user").error(), "DATABASE: database is locked");
    ASSERT_TRUE(holder.execute("ROLLBACK"));
    // The same `db` works again once the lock is released, so the failed call left no transaction
    // open on it.
    EXPECT_TRUE(db->register_user("alice", password, "user"));
}

}  // namespace
