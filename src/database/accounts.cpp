// Accounts, sessions and login throttling.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "database/accounts.hpp"
#include "database/committer.hpp"
#include "database/crypto.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"
#include "json/json.hpp"

namespace vorlan_app::database {

namespace {

// 12 hours, counted from login; session() does not extend it.
constexpr std::int64_t session_seconds = 43200;
constexpr std::int64_t window_seconds = 60;
// Counted per username: attempts one to eight in a window go on to the password check, the ninth
// is refused.
constexpr std::int64_t window_attempts = 8;
constexpr std::int64_t window_capacity = 4096;
constexpr std::int64_t user_capacity = 1000;
constexpr std::int64_t hourly_registrations = 60;
constexpr std::size_t credentials_limit = 4096;

// The time source behind creation times, throttling and session expiry. Atomic, so it can be
// swapped while other threads read the time.
std::atomic<Clock> account_clock{&now};

std::int64_t signed_now() { return static_cast<std::int64_t>(account_clock.load(std::memory_order_relaxed)()); }

// The users table admits only the two role names; anything else would get
// the lesser role.
Role stored_role(std::string_view text) { return role_named(text).value_or(Role::User); }

// Lets session() turn away a malformed token before it opens a connection or runs a query.
bool hex_token(std::string_view token) {
    if (token.size() != 64) return false;
    for (const char c : token) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Returns the previous clock so the caller can put it back; a null clock restores now.
Clock set_account_clock(Clock clock) { return account_clock.exchange(clock ? clock : &now); }

Json User::json() const { return Json{{"id", id}, {"role", name(role)}, {"username", username}}; }

// Lower-cases before checking, so "Ann_B" and "ann_b" name the same account. Registration and
// login must both query with the returned form, not with the caller's text. Length is counted in
// bytes, and a byte outside ASCII fails.
std::expected<std::string, vorlan_app::Error> username(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool ok = out.size() >= 3 && out.size() <= 64;
    for (const char c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) ok = false;
    }
    if (!ok) return fail(Category::Input, "username must be 3-64 ASCII letters, digits, _, . or -");
    return out;
}

std::expected<Credentials, vorlan_app::Error> credentials(std::string_view bytes) {
    auto value = json::parse(bytes);
    VORLAN_PROPAGATE(value);
    if (!value->is_object()) return fail(Category::Input, "credentials object required");
    // With exactly two members allowed and both looked up below, an extra or misspelt key is
    // refused instead of ignored. The username is not normalised here; register_user and login do
    // that.
    if (value->size() != 2) return fail(Category::Input, "username and password only");
    const auto name = value->find("username");
    if (name == value->end() || !name->is_string()) return fail(Category::Input, "username required");
    const auto password = value->find("password");
    if (password == value->end() || !password->is_string()) return fail(Category::Input, "password required");
    return Credentials{name->get<std::string>(), password->get<std::string>()};
}

// Reads until end of input, so on a pipe it waits for the writer to close or for the limit to be
// passed. The descriptor is left open for the caller.
std::expected<Credentials, vorlan_app::Error> read_credentials(int fd) {
    std::string bytes;
    char buffer[4096];
    // One byte past the limit tells "exactly 4096" from "more".
    while (bytes.size() <= credentials_limit) {
        // Caps each read at what is still missing: after 4000 bytes it asks for 97, enough to
        // reach 4097 and no further.
        const std::size_t want = std::min(sizeof buffer, credentials_limit + 1 - bytes.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            return fail(Category::Text, fs::os_error(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > credentials_limit) return fail(Category::Input, "credentials JSON limit 4 KiB");
    return credentials(bytes);
}

std::expected<User, vorlan_app::Error> Database::register_user(std::string_view name, std::string_view password,
                                                               std::string_view role) const {
    const std::optional<Role> given = role_named(role);
    if (!given) return fail(Category::Auth, "invalid role");
    auto normal = username(name);
    VORLAN_PROPAGATE(normal);
    // Hashing is slow, so it is done before the committer is entered and stays out of the
    // transaction.
    auto hashed = password_hash(password);
    VORLAN_PROPAGATE(hashed);
    auto id = random_token();
    VORLAN_PROPAGATE(id);

    if (!committer) return fail(Category::Database, "database handle closed");
    // The capacity counts, the name check and the insert belong in one callback; split up, another
    // registration could slip in between a check and the insert.
    const auto added = committer->run([&](Connection& kept, std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
        Connection* db = &kept;  // the committer's, inside this call's savepoint
        const std::int64_t time = signed_now();
        auto all = db->integer("SELECT count(*) FROM users");
        if (!all) return db_fail(all.error());
        auto recent = db->integer("SELECT count(*) FROM users WHERE created>?1", time - 3600);
        if (!recent) return db_fail(recent.error());
        // Both limits span all accounts: with 999 users the next one is admitted, with 1000 it is
        // refused. The hourly count slides, covering the last 3600 seconds rather than a clock
        // hour.
        if (*all > user_capacity - 1 || *recent > hourly_registrations - 1) {
            return fail(Category::RateLimit, "registration capacity reached");
        }
        auto taken = db->text("SELECT 1 FROM users WHERE username=?1", *normal);
        if (!taken) return db_fail(taken.error());
        if (*taken) return fail(Category::Conflict, "username unavailable");
        if (auto put = db->run("INSERT INTO users(id,username,password_hash,role,created) VALUES(?1,?2,?3,?4,?5)", *id,
                               *normal, *hashed, vorlan_app::name(*given), time);
            !put) {
            return db_fail(put.error());
        }
        return true;
    });
    VORLAN_PROPAGATE(added);
    return User{std::move(*id), std::move(*normal), *given};
}

// Works in three stages: count the attempt, check the password, open the session. Counting comes
// first so that wrong passwords and unknown names use up attempts too, and parallel guesses cannot
// all run before one is recorded.
std::expected<Session, vorlan_app::Error> Database::login(std::string_view name, std::string_view password) const {
    auto normal = username(name);
    VORLAN_PROPAGATE(normal);

    auto db = connection();
    VORLAN_PROPAGATE(db);
    if (!committer) return fail(Category::Database, "database handle closed");
    const auto counted = committer->run([&](Connection& kept, std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
        Connection* db = &kept;  // the committer's, inside this call's savepoint
        const std::int64_t time = signed_now();
        // Drops expired windows before anything is counted. A window opened at 100 still holds at
        // 160 and goes at 161.
        if (auto drop = db->run("DELETE FROM login_attempts WHERE window<?1", time - window_seconds); !drop) {
            return db_fail(drop.error());
        }
        auto open_windows = db->integer("SELECT count(*) FROM login_attempts");
        if (!open_windows) return db_fail(open_windows.error());
        if (*open_windows > window_capacity - 1) return fail(Category::RateLimit, "login capacity reached");
        // An existing row keeps its start time and count, so further attempts do not prolong the
        // window.
        if (auto put = db->run("INSERT INTO login_attempts(username,window,attempts) VALUES(?1,?2,0) "
                               "ON CONFLICT(username) DO NOTHING",
                               *normal, time);
            !put) {
            return db_fail(put.error());
        }
        auto attempts = db->integer("SELECT attempts FROM login_attempts WHERE username=?1", *normal);
        if (!attempts) return db_fail(attempts.error());
        if (*attempts > window_attempts - 1) return fail(Category::RateLimit, "wait before another login attempt");
        if (auto count = db->run("UPDATE login_attempts SET attempts=attempts+1 WHERE username=?1", *normal);
            !count) {
            return db_fail(count.error());
        }
        return true;
    });
    VORLAN_PROPAGATE(counted);

    // The costly verification runs outside any transaction.
    std::optional<User> found;
    std::string stored;
    {
        // The block ends the statement before the slow password check, which is why the hash is
        // copied into stored.
        auto statement = db->prepare("SELECT id,username,role,password_hash FROM users WHERE username=?1");
        if (!statement) return db_fail(statement.error());
        if (auto bound = statement->bind(1, std::string_view(*normal)); !bound) return db_fail(bound.error());
        auto row = statement->step();
        if (!row) return db_fail(row.error());
        if (*row) {
            found = User{statement->text(0), statement->text(1), stored_role(statement->text(2))};
            stored = statement->text(3);
        }
    }
    // An unknown username is checked against dummy_hash, so it costs a verification as well and
    // response time does not reveal which names exist. Keep the call ahead of the test on found;
    // folding it into that condition would skip the work.
    const bool verified = verify_password(password, found ? std::string_view(stored) : std::string_view(dummy_hash));
    if (!found || !verified) return fail(Category::Auth, "invalid username or password");

    auto token = random_token();
    VORLAN_PROPAGATE(token);
    const auto opened = committer->run([&](Connection& kept, std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
        Connection* db = &kept;  // the committer's, inside this call's savepoint
        const std::int64_t time = signed_now();
        // A successful login clears the throttle, so earlier mistakes no longer count against this
        // username.
        if (auto clear = db->run("DELETE FROM login_attempts WHERE username=?1", *normal); !clear) {
            return db_fail(clear.error());
        }
        if (auto expired = db->run("DELETE FROM sessions WHERE expires<=?1", time); !expired) {
            return db_fail(expired.error());
        }
        // In SQLite, LIMIT -1 means no limit, so this deletes all but the 15 sessions that expire
        // last: of 20, five go. Trimming before the insert leaves at most 16 and cannot remove the
        // new session.
        if (auto trim = db->run("DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM sessions "
                                "WHERE user_id=?1 ORDER BY expires DESC LIMIT -1 OFFSET 15)",
                                found->id);
            !trim) {
            return db_fail(trim.error());
        }
        // The table gets only the hash; the token itself goes back to the caller in Session and
        // cannot be read from the database later.
        if (auto put = db->run("INSERT INTO sessions(token_hash,user_id,expires) VALUES(?1,?2,?3)", hash(*token),
                               found->id, time + session_seconds);
            !put) {
            return db_fail(put.error());
        }
        return true;
    });
    VORLAN_PROPAGATE(opened);
    // Must be derived before the return statement moves the token away.
    std::string value = csrf(*token);
    return Session{std::move(*token), std::move(value), std::move(*found)};
}

std::expected<User, vorlan_app::Error> Database::session(std::string_view token) const {
    if (!hex_token(token)) return fail(Category::Auth, "login required");
    auto db = connection();
    VORLAN_PROPAGATE(db);
    // The role is read from users on each call, so a changed role applies to sessions already
    // open. The strict comparison refuses a session at its exact expiry second, matching the
    // cleanup in login.
    auto statement = db->prepare(
        "SELECT u.id,u.username,u.role FROM sessions s JOIN users u ON u.id=s.user_id WHERE s.token_hash=?1 AND "
        "s.expires>?2");
    if (!statement) return db_fail(statement.error());
    if (auto bound = statement->bind_all(hash(token), signed_now()); !bound) return db_fail(bound.error());
    auto row = statement->step();
    if (!row) return db_fail(row.error());
    // An unknown token and an expired one give the same error as a malformed one, so the caller
    // cannot tell them apart.
    if (!*row) return fail(Category::Auth, "login required");
    return User{statement->text(0), statement->text(1), stored_role(statement->text(2))};
}

// Deleting no row is not an error, so logging out twice or with an unknown token succeeds.
std::expected<void, vorlan_app::Error> Database::logout(std::string_view token) const {
    if (!committer) return fail(Category::Database, "database handle closed");
    const std::string token_hash = hash(token);
    VORLAN_PROPAGATE(committer->run([&](Connection& db, std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
        if (auto gone = db.run("DELETE FROM sessions WHERE token_hash=?1", token_hash); !gone) {
            return db_fail(gone.error());
        }
        return true;
    }));
    return {};
}

}  // namespace vorlan_app::database
