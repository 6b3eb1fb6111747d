// The SQLite host of a served project: the RAII SQLite layer (the only code
// that calls sqlite3_*), passwords, tokens and digests, the data directory
// and its database, accounts and sessions, route invocation with receipts,
// migration, backup and restore.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "fs/fs.hpp"
#include "manifest/manifest.hpp"
#include "project/project.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlan_app::database {

// ---------------------------------------------------------------- SQLite layer

// A failed SQLite call: the extended result code and SQLite's own text.
struct Error {
    int code = 0;
    std::string message;
};

// "DATABASE: {message}"
std::string db_error(const Error& error);

enum class OpenMode {
    Default,   // read-write, create, URI names, no per-connection mutex, no links
    ReadOnly,  // read-only, no links (the source of a restore)
};

namespace detail {
struct ConnectionState;
}

class Connection;

// A prepared statement borrowed from its connection's cache; it must not
// outlive the connection. Parameters and columns count as SQLite does
// (parameters from 1, columns from 0).
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    std::expected<void, Error> bind(int index, std::string_view text);
    std::expected<void, Error> bind(int index, std::int64_t value);
    std::expected<void, Error> bind_blob(int index, std::string_view bytes);
    std::expected<void, Error> bind_null(int index);

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    std::expected<void, Error> bind_all(const Args&... args) {
        int index = 0;
        std::expected<void, Error> result;
        ((result ? (result = bind_one(++index, args), 0) : 0), ...);
        return result;
    }

    // true: a row is ready; false: the statement is done.
    std::expected<bool, Error> step();
    // Steps to the end, ignoring any rows.
    std::expected<void, Error> run();
    void reset();

    int columns() const;
    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::string blob(int column) const;

private:
    friend class Connection;
    Statement(detail::ConnectionState* owner, std::string sql, sqlite3_stmt* handle)
        : owner_(owner), sql_(std::move(sql)), handle_(handle) {}
    std::expected<void, Error> bind_one(int index, std::string_view text) { return bind(index, text); }
    std::expected<void, Error> bind_one(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    std::expected<void, Error> bind_one(int index, const char* text) { return bind(index, std::string_view(text)); }
    std::expected<void, Error> bind_one(int index, std::int64_t value) { return bind(index, value); }
    std::expected<void, Error> bind_one(int index, int value) { return bind(index, std::int64_t{value}); }
    void release();

    detail::ConnectionState* owner_ = nullptr;
    std::string sql_;
    sqlite3_stmt* handle_ = nullptr;
};

// One SQLite connection, closed when dropped. Opened with extended result
// codes and a busy time-out of 5 seconds; keeps up to 16 prepared
// statements for reuse.
class Connection {
public:
    static std::expected<Connection, Error> open(std::string_view path, OpenMode mode = OpenMode::Default);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    std::expected<void, Error> busy_timeout(int milliseconds);
    // Runs a batch of statements (no parameters).
    std::expected<void, Error> execute(std::string_view batch);
    std::expected<Statement, Error> prepare(std::string_view sql);

    // Runs one statement with parameters to its end.
    template <class... Args>
    std::expected<void, Error> run(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind_all(args...); !bound) return bound;
        return statement->run();
    }
    // The first column of the first row as text; absent when there is no row.
    template <class... Args>
    std::expected<std::optional<std::string>, Error> text(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>{statement->text(0)};
    }
    // The first column of the first row as an integer; a missing row is an
    // error with the text "Query returned no rows".
    template <class... Args>
    std::expected<std::int64_t, Error> integer(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(no_rows());
        return statement->integer(0);
    }

    // "PRAGMA {name}={value}", any rows it returns ignored.
    std::expected<void, Error> pragma(std::string_view name, std::string_view value);
    // Whether no transaction is open.
    bool autocommit() const;
    // The connection's current error.
    Error error() const;
    static Error no_rows();

private:
    explicit Connection(std::unique_ptr<detail::ConnectionState> state);
    friend std::expected<void, Error> copy_database(Connection& source, Connection& destination);
    friend class Transaction;
    std::unique_ptr<detail::ConnectionState> state_;
};

// SQLite's online backup of the "main" database of `source` into that of
// `destination`, 100 pages a step without pausing; busy or locked ends it.
std::expected<void, Error> copy_database(Connection& source, Connection& destination);

// An open transaction, rolled back when dropped unless commit() succeeded.
class Transaction {
public:
    enum class Mode { Immediate, Deferred };
    static std::expected<Transaction, Error> begin(Connection& connection, Mode mode);

    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    std::expected<void, Error> commit();

private:
    explicit Transaction(Connection* connection) : connection_(connection) {}
    Connection* connection_ = nullptr;
};

// ---------------------------------------------------------------- passwords, tokens, digests

inline constexpr std::string_view phc_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Argon2id PHC text of a 12-256 byte password.
std::expected<std::string, std::string> password_hash(std::string_view password);
// Never fails: every problem answers false.
bool verify_password(std::string_view password, std::string_view stored);
// 64 lower-case hex characters from the operating system's random source.
std::expected<std::string, std::string> random_token();
// Lower-case hex SHA-256 of the bytes.
std::string hash(std::string_view text);
// The CSRF value of a session token (differs from hash(token)).
std::string csrf(std::string_view token);
// Constant-time equality of two texts (lengths are not secret).
bool same(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- data directory

// The core and extension schema batches, exactly as stored in sqlite_master.
inline constexpr std::string_view core_schema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE users(id TEXT PRIMARY KEY,username TEXT NOT NULL UNIQUE,password_hash TEXT NOT NULL,"
    "role TEXT NOT NULL CHECK(role IN ('user','admin')),created INTEGER NOT NULL); "
    "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY,user_id TEXT NOT NULL REFERENCES users(id),"
    "expires INTEGER NOT NULL); "
    "CREATE INDEX sessions_user ON sessions(user_id); "
    "CREATE TABLE kv(owner TEXT NOT NULL REFERENCES users(id),key TEXT NOT NULL,value TEXT NOT NULL,"
    "PRIMARY KEY(owner,key)); "
    "CREATE TABLE requests(owner TEXT NOT NULL REFERENCES users(id),request_id TEXT NOT NULL,"
    "request_hash TEXT NOT NULL,response TEXT NOT NULL,expires INTEGER NOT NULL,PRIMARY KEY(owner,request_id)); "
    "CREATE TABLE login_attempts(username TEXT PRIMARY KEY,window INTEGER NOT NULL,attempts INTEGER NOT NULL);";
inline constexpr std::string_view extension_schema =
    "CREATE TABLE web_files(owner TEXT NOT NULL REFERENCES users(id),id TEXT NOT NULL,name TEXT NOT NULL,"
    "mime TEXT NOT NULL,data BLOB NOT NULL,sha256 TEXT NOT NULL,created INTEGER NOT NULL,PRIMARY KEY(owner,id)); "
    "CREATE TABLE web_revisions(owner TEXT PRIMARY KEY REFERENCES users(id),revision INTEGER NOT NULL);";

inline constexpr std::string_view shared_owner = "vorlan:shared";

// The held data directory: its canonical path and the locked `app.lock`.
struct Guard {
    std::string root;
    fs::FileDescriptor lock;
};

// Creates the directory (0700, parents included) when missing, checks its
// data files and takes a non-blocking shared or exclusive lock.
std::expected<Guard, std::string> guard(std::string_view directory, bool exclusive);
// A missing path passes; an existing one must be a regular file (no link).
std::expected<void, std::string> regular_if_exists(std::string_view path);
// Creates an empty file exclusively with mode 0600.
std::expected<void, std::string> private_file(std::string_view path);
// The stored storage version after the meta rows matched the manifest.
std::expected<std::uint32_t, std::string> validate_meta(Connection& connection, const project::Manifest& manifest,
                                                        bool allow_older);
// The stored schema objects must equal a freshly built copy.
std::expected<void, std::string> validate_schema(Connection& connection);
// Unix time in whole seconds (0 before 1970).
std::uint64_t now();

// ---------------------------------------------------------------- accounts

struct User {
    std::string id;
    std::string username;
    std::string role;

    // {"id":..,"role":..,"username":..}
    Json json() const;
    friend bool operator==(const User&, const User&) = default;
};

struct Session {
    std::string token;
    std::string csrf;
    User user;
};

// ASCII upper case lowered; 3-64 bytes of a-z, 0-9, "_", "." or "-".
std::expected<std::string, std::string> username(std::string_view text);

// The credentials of the user-add command.
struct Credentials {
    std::string username;
    std::string password;
};
// Checks the credentials document (a JSON object with exactly "username"
// and "password", both strings).
std::expected<Credentials, std::string> credentials(std::string_view bytes);
// Reads at most 4096 bytes from `fd` to its end, then `credentials`.
std::expected<Credentials, std::string> read_credentials(int fd);

// The clock of registration, login windows and sessions, in Unix seconds:
// `now` unless replaced, so tests can stand on either side of a window's
// edge. Returns the clock it replaces; null puts `now` back.
using Clock = std::uint64_t (*)();
Clock set_account_clock(Clock clock);

// ---------------------------------------------------------------- the database handle

class Temporary;
struct Database;
class Keep;

// An operation's connection, from Database::connection: used as the
// Connection it holds. Dropped with no transaction open, it goes back to
// the Keep it came from, if any; otherwise it is closed.
class Lease {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    operator Connection&() { return connection_; }
    Connection& get() { return connection_; }

    std::expected<void, Error> busy_timeout(int milliseconds) { return connection_.busy_timeout(milliseconds); }
    std::expected<void, Error> execute(std::string_view batch) { return connection_.execute(batch); }
    std::expected<Statement, Error> prepare(std::string_view sql) { return connection_.prepare(sql); }
    std::expected<void, Error> pragma(std::string_view name, std::string_view value) {
        return connection_.pragma(name, value);
    }
    template <class... Args>
    std::expected<void, Error> run(std::string_view sql, const Args&... args) {
        return connection_.run(sql, args...);
    }
    template <class... Args>
    std::expected<std::optional<std::string>, Error> text(std::string_view sql, const Args&... args) {
        return connection_.text(sql, args...);
    }
    template <class... Args>
    std::expected<std::int64_t, Error> integer(std::string_view sql, const Args&... args) {
        return connection_.integer(sql, args...);
    }
    bool autocommit() const { return connection_.autocommit(); }
    Error error() const { return connection_.error(); }

private:
    friend struct Database;
    Lease(Connection connection, Keep* home) : connection_(std::move(connection)), home_(home) {}
    Connection connection_;
    Keep* home_ = nullptr;  // null once moved from, or when not kept
    bool held_ = true;
};

// While one lives on a thread, that thread's operations on `database` take
// turns on one connection: opened by the first, handed on from each to the
// next, closed with the Keep. Without one, every operation opens its own.
// The server's workers hold one across back-to-back requests only, so an
// idle server has no more connections open than before.
class Keep {
public:
    explicit Keep(const Database& database);
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;
    ~Keep();

private:
    friend struct Database;
    friend class Lease;
    const Database* database_;
    Keep* outer_;
    std::optional<Connection> idle_;
};

// The writer of an open database. Work handed to it runs in arrival
// order, each inside its own savepoint of one transaction on the
// committer's kept connection, and the batch ends with one COMMIT: one
// fsync covers every piece of work that queued while the previous COMMIT
// ran. A piece that fails is rolled back to its savepoint alone; a COMMIT
// that fails fails every piece of its batch.
class Committer {
public:
    // Runs on the committer's connection inside the batch's transaction:
    // true keeps what it wrote, false undoes it (it still succeeds), an
    // error undoes it and is the caller's answer. `mark` notes something
    // the work left done in the database (the receipt sweep, its second): a
    // value the work sets reaches the members after it only when the work
    // is kept, and the next batches only when its batch committed and no
    // other connection has written since; otherwise it starts as INT64_MIN.
    using Work = std::function<std::expected<bool, std::string>(Connection&, std::int64_t& mark)>;
    // Runs right after each batch's BEGIN (a test's way in).
    using Hook = std::function<std::expected<void, Error>(Connection&)>;

    // `connection`, when given, has the host's settings and is used first.
    Committer(std::string path, std::optional<Connection> connection);
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;
    ~Committer();

    // Returns once the COMMIT of the batch holding `work` has returned:
    // nothing when both succeeded, else the work's or the COMMIT's text.
    std::expected<void, std::string> run(const Work& work);

    struct Stats {
        std::uint64_t batches = 0;
        std::uint64_t operations = 0;
        std::uint64_t largest = 0;
    };
    Stats stats() const;
    // Work queued and not yet taken into a batch.
    std::size_t waiting() const;
    void set_begun(Hook hook);

private:
    struct Ticket;
    void commit(std::vector<Ticket*> pending);
    // One transaction over `pending`; true when it committed. Members to run
    // again after a lost transaction go to `again`; the others hold their
    // answers.
    bool round(Connection& db, const std::vector<Ticket*>& pending, std::vector<Ticket*>& again);

    const std::string path_;
    std::optional<Connection> connection_;  // used by one batch at a time
    mutable std::mutex mutex_;
    std::condition_variable turned_;
    std::vector<Ticket*> queue_;
    bool running_ = false;
    Stats stats_;
    Hook begun_;
    // Used by one batch at a time: the mark as of the last COMMIT, and the
    // connection's data_version then (unchanged while no other connection
    // has written).
    std::int64_t mark_ = INT64_MIN;
    std::int64_t version_ = -1;
};

// A project's data directory; any number of threads may share it: every
// operation has a connection of its own, fresh unless a Keep on its thread
// hands it the last one, except the host's write transactions (route
// calls, files, registration, login, logout), which go through the
// committer.
struct Database {
    std::string root;
    fs::FileDescriptor lock;  // shared lock on app.lock for the handle's life
    std::string dummy_hash;
    // Holds the connection made by open, kept for the handle's life: besides
    // serving the committer, while it stays open closing an operation's
    // connection neither checkpoints nor deletes the WAL and its index, so
    // the next one opens without rebuilding them.
    std::shared_ptr<Committer> committer;

    static std::expected<Database, std::string> open(const project::Project& project, std::string_view directory,
                                                     bool allow_older);
    // A connection to app.sqlite3 with the host's settings: this thread's
    // Keep's, when it has one for this database, else a fresh one.
    std::expected<Lease, std::string> connection() const;

    // ("register" is a reserved word.)
    std::expected<User, std::string> register_user(std::string_view username, std::string_view password,
                                                   std::string_view role) const;
    std::expected<Session, std::string> login(std::string_view username, std::string_view password) const;
    std::expected<User, std::string> session(std::string_view token) const;
    std::expected<void, std::string> logout(std::string_view token) const;

    // Runs one route for the caller; the reply object or an error text.
    std::expected<Json, std::string> invoke(const project::Project& project, const project::Route& route,
                                            const Json& args, const std::optional<User>& user,
                                            std::string_view request_id) const;

    // The new storage version; expects a handle opened with allow_older.
    std::expected<std::uint32_t, std::string> migrate(const project::Project& project) const;
    std::expected<void, std::string> backup(std::string_view destination) const;
    // Replaces the directory's database by a checked copy of `source`
    // under the exclusive lock.
    static std::expected<void, std::string> restore(const project::Project& project, std::string_view directory,
                                                    std::string_view source);
};

// A restore's private temporary file, removed (with its -wal, -shm and
// -journal companions) when the guard ends.
class Temporary {
public:
    explicit Temporary(std::string path) : path(std::move(path)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    std::string path;
};

}  // namespace vorlan_app::database

namespace vorlan_app::extensions {

// Creates the extension tables, the "web_extensions" row and the webhook
// principals when the manifest uses extensions.
std::expected<void, std::string> initialize(database::Connection& connection, const project::Manifest& manifest);
// Bumps the owner's change revision inside the caller's transaction.
std::expected<void, std::string> changed(database::Connection& connection, std::string_view owner);

}  // namespace vorlan_app::extensions
