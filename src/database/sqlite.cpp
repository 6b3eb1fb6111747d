// The RAII SQLite layer: the only code of the program that calls sqlite3_*.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "database/internal.hpp"
#include "database/sqlite.hpp"

namespace vorlan_app::database {

namespace {

constexpr std::size_t statement_cache = 16;
constexpr int open_busy_ms = 5000;

Error error_of(sqlite3* db, int code) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{code, text ? text : "unknown error"};
}

// Failures of the connection or its file rather than of one statement.
bool wears(int code) {
    switch (code & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOMEM:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_MISUSE:
        case SQLITE_INTERNAL:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_NOLFS:
        case SQLITE_AUTH: return true;
        default: return false;
    }
}

// What SQLite reports when its busy time-out runs out.
Error busy_error() { return Error{SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)}; }

// Only an absolute path or ":memory:" reaches SQLite as given: a relative
// name such as "file:x?mode=memory" would otherwise be read as a URI.
std::string sqlite_name(std::string_view path) {
    if (path == ":memory:" || (!path.empty() && path.front() == '/')) return std::string(path);
    return "./" + std::string(path);
}

// The writers of this process to one database file take turns here: a
// waiter is woken the moment the holder ends. SQLite's busy time-out alone
// makes a waiter sleep up to 100 ms between tries, leaving the write lock
// unused meanwhile; it still covers writers of other processes. A writer
// arriving while the gate is free goes in at once, ahead of a waiter not
// yet awake, so the lock does not sit idle during that wake-up.
class WriteGate {
public:
    using Clock = std::chrono::steady_clock;

    // false: the gate did not come free before the deadline.
    bool enter(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!turned_.wait_until(lock, deadline, [&] { return !held_; })) return false;
        held_ = true;
        owner_ = std::this_thread::get_id();
        return true;
    }

    void leave() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            owner_ = std::thread::id();
        }
        turned_.notify_one();
    }

    // A thread already inside goes straight to SQLite, which answers a
    // second writer of its own as it answers any other.
    bool held_here() {
        std::lock_guard lock(mutex_);
        return held_ && owner_ == std::this_thread::get_id();
    }

private:
    std::mutex mutex_;
    std::condition_variable turned_;
    bool held_ = false;
    std::thread::id owner_;
};

// One gate per database file name, alive while a connection to it is.
std::shared_ptr<WriteGate> gate_of(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return nullptr;  // memory and temporary databases are private
    struct Gates {
        std::mutex mutex;
        std::unordered_map<std::string, std::weak_ptr<WriteGate>> named;
    };
    static Gates* const gates = new Gates;  // never destroyed: connections may outlive static teardown
    std::lock_guard lock(gates->mutex);
    if (gates->named.size() >= 64)
        std::erase_if(gates->named, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = gates->named[name];
    auto gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<WriteGate>();
        slot = gate;
    }
    return gate;
}

}  // namespace

std::string db_error(const Error& error) { return "DATABASE: " + error.message; }

namespace detail {

struct ConnectionState {
    sqlite3* db = nullptr;
    // Finished statements kept for reuse, oldest first.
    std::deque<std::pair<std::string, sqlite3_stmt*>> cache;
    int busy_ms = 0;
    // The file's gate, looked up at the first write.
    std::shared_ptr<WriteGate> gate;
    bool gate_looked_up = false;
    bool inside_gate = false;
    sqlite3_stmt* gated_statement = nullptr;  // a write outside any transaction, while it runs
    // Set by a failure that may have left the connection unusable: it is
    // closed rather than kept for the next operation.
    bool worn = false;

    ~ConnectionState() {
        leave_gate();
        for (auto& entry : cache) sqlite3_finalize(entry.second);
        cache.clear();
        if (db) sqlite3_close_v2(db);
    }

    enum class Turn { Needless, Entered, TimedOut };

    // A write's turn at the file's gate. The whole wait, at the gate and
    // then in SQLite, stays within the busy time-out: `sqlite_ms` is what
    // is left of it for SQLite.
    Turn take_turn(int& sqlite_ms) {
        sqlite_ms = busy_ms;
        if (!gate_looked_up) {
            gate = gate_of(db);
            gate_looked_up = true;
        }
        if (!gate || inside_gate || gate->held_here()) return Turn::Needless;
        const auto start = WriteGate::Clock::now();
        if (!gate->enter(start + std::chrono::milliseconds(std::max(busy_ms, 0)))) return Turn::TimedOut;
        inside_gate = true;
        if (busy_ms > 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(WriteGate::Clock::now() - start).count();
            sqlite_ms = static_cast<int>(std::max<long long>(busy_ms - waited, 1));
        }
        return Turn::Entered;
    }

    void leave_gate() {
        if (!inside_gate) return;
        inside_gate = false;
        gated_statement = nullptr;
        gate->leave();
    }

    // Runs `call` with SQLite's busy time-out set to `sqlite_ms` meanwhile.
    template <class Call>
    auto with_busy(int sqlite_ms, Call call) {
        const bool shortened = sqlite_ms != busy_ms;
        if (shortened) sqlite3_busy_timeout(db, sqlite_ms);
        auto result = call();
        if (shortened) sqlite3_busy_timeout(db, busy_ms);
        return result;
    }

    void give_back(std::string sql, sqlite3_stmt* statement) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        cache.emplace_back(std::move(sql), statement);
        if (cache.size() > statement_cache) {
            sqlite3_finalize(cache.front().second);
            cache.pop_front();
        }
    }
};

}  // namespace detail

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        sql_ = std::move(other.sql_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!handle_) return;
    if (owner_ && owner_->gated_statement == handle_) owner_->leave_gate();
    if (owner_) {
        owner_->give_back(std::move(sql_), handle_);
    } else {
        sqlite3_finalize(handle_);
    }
    handle_ = nullptr;
    owner_ = nullptr;
}

namespace {
std::expected<void, Error> checked(sqlite3_stmt* statement, int code) {
    if (code == SQLITE_OK) return {};
    return std::unexpected(error_of(sqlite3_db_handle(statement), code));
}
}  // namespace

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
    return checked(handle_,
                   sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    return checked(handle_, sqlite3_bind_int64(handle_, index, value));
}

std::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
    return checked(handle_, sqlite3_bind_blob64(handle_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_null(int index) {
    return checked(handle_, sqlite3_bind_null(handle_, index));
}

std::expected<bool, Error> Statement::step() {
    int code = 0;
    // A write outside any transaction takes its turn as a transaction does.
    if (owner_ && !owner_->inside_gate && !sqlite3_stmt_readonly(handle_) && !sqlite3_stmt_busy(handle_) &&
        sqlite3_get_autocommit(owner_->db)) {
        int sqlite_ms = 0;
        const auto turn = owner_->take_turn(sqlite_ms);
        if (turn == detail::ConnectionState::Turn::TimedOut) return std::unexpected(busy_error());
        if (turn == detail::ConnectionState::Turn::Entered) owner_->gated_statement = handle_;
        code = owner_->with_busy(sqlite_ms, [&] { return sqlite3_step(handle_); });
    } else {
        code = sqlite3_step(handle_);
    }
    if (owner_ && owner_->gated_statement == handle_ && code != SQLITE_ROW) owner_->leave_gate();
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    if (owner_ && wears(code)) owner_->worn = true;
    Error error = error_of(sqlite3_db_handle(handle_), code);
    sqlite3_reset(handle_);
    return std::unexpected(std::move(error));
}

std::expected<void, Error> Statement::run() {
    while (true) {
        auto row = step();
        VORLAN_PROPAGATE(row);
        if (!*row) return {};
    }
}

void Statement::reset() {
    if (owner_ && owner_->gated_statement == handle_) owner_->leave_gate();
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
}

int Statement::columns() const { return sqlite3_column_count(handle_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(handle_, column); }

std::string Statement::text(int column) const {
    const auto* bytes = sqlite3_column_text(handle_, column);
    const int size = sqlite3_column_bytes(handle_, column);
    if (!bytes || size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::string Statement::blob(int column) const {
    const void* bytes = sqlite3_column_blob(handle_, column);
    const int size = sqlite3_column_bytes(handle_, column);
    if (!bytes || size <= 0) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(std::string_view path, OpenMode mode) {
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "file name contained an unexpected NUL byte"});
    }
    // Before SQLite's first use: without memory statistics its allocations
    // take no process-wide mutex (the workers open connections at once).
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    // No link is followed: one swapped in after the caller's checks is
    // refused here, so callers pass paths without links.
    const int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                       SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    auto state = std::make_unique<detail::ConnectionState>();
    const std::string name = sqlite_name(path);
    const int code = sqlite3_open_v2(name.c_str(), &state->db, flags, nullptr);
    if (code != SQLITE_OK) {
        Error error = error_of(state->db, code);
        return std::unexpected(std::move(error));  // the state closes the half-made handle
    }
    sqlite3_extended_result_codes(state->db, 1);
    if (const int busy = sqlite3_busy_timeout(state->db, open_busy_ms); busy != SQLITE_OK) {
        return std::unexpected(error_of(state->db, busy));
    }
    state->busy_ms = open_busy_ms;
    return Connection(std::move(state));
}

bool is_busy(const Error& error) { return (error.code & 0xff) == SQLITE_BUSY; }

std::expected<void, Error> Connection::busy_timeout(int milliseconds) {
    const int code = sqlite3_busy_timeout(state_->db, milliseconds);
    if (code != SQLITE_OK) return std::unexpected(error_of(state_->db, code));
    state_->busy_ms = milliseconds;
    return {};
}

std::expected<void, Error> Connection::execute(std::string_view batch) {
    const std::string text(batch);
    char* message = nullptr;
    const int code = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
    if (code == SQLITE_OK) return {};
    if (wears(code)) state_->worn = true;
    Error error{code, message ? message : sqlite3_errmsg(state_->db)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    auto& cache = state_->cache;
    for (auto it = cache.end(); it != cache.begin();) {
        --it;
        if (it->first == sql) {
            Statement statement(state_.get(), std::move(it->first), it->second);
            cache.erase(it);
            return statement;
        }
    }
    sqlite3_stmt* handle = nullptr;
    const int code = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &handle, nullptr);
    if (code != SQLITE_OK) {
        if (wears(code)) state_->worn = true;
        return std::unexpected(error_of(state_->db, code));
    }
    if (!handle) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
    return Statement(state_.get(), std::string(sql), handle);
}

std::expected<void, Error> Connection::pragma(std::string_view name, std::string_view value) {
    std::string sql = "PRAGMA ";
    sql += name;
    sql += '=';
    sql += value;
    auto statement = prepare(sql);
    VORLAN_PROPAGATE(statement);
    return statement->run();
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(state_->db) != 0; }

bool Connection::reusable() const { return autocommit() && !state_->worn; }

Error Connection::error() const { return error_of(state_->db, sqlite3_errcode(state_->db)); }

Error Connection::no_rows() { return Error{SQLITE_DONE, "Query returned no rows"}; }

std::expected<void, Error> copy_database(Connection& source, Connection& destination) {
    sqlite3* to = destination.state_->db;
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", source.state_->db, "main");
    if (!backup) return std::unexpected(error_of(to, sqlite3_errcode(to)));
    // One step: a copy in parts restarts whenever another connection writes
    // between them, so a busy server could keep it from ever finishing.
    const int code = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE) {
        const char* text = sqlite3_errstr(code);
        return std::unexpected(Error{code, text ? text : "backup failed"});
    }
    if (finish != SQLITE_OK) return std::unexpected(error_of(to, finish));
    return {};
}

// ---------------------------------------------------------------- Transaction

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Mode mode) {
    if (mode == Mode::Deferred) {
        auto begun = connection.execute("BEGIN DEFERRED");
        VORLAN_PROPAGATE(begun);
        return Transaction(&connection);
    }
    detail::ConnectionState& state = *connection.state_;
    // Running out of time at the gate reads as SQLite's own time-out does.
    int sqlite_ms = 0;
    const auto turn = state.take_turn(sqlite_ms);
    if (turn == detail::ConnectionState::Turn::TimedOut) return std::unexpected(busy_error());
    auto begun = state.with_busy(sqlite_ms, [&] { return connection.execute("BEGIN IMMEDIATE"); });
    if (!begun) {
        if (turn == detail::ConnectionState::Turn::Entered) state.leave_gate();
        return propagate(std::move(begun).error());
    }
    return Transaction(&connection);
}

Transaction::~Transaction() {
    if (!connection_) return;
    if (!connection_->autocommit()) (void)connection_->execute("ROLLBACK");
    connection_->state_->leave_gate();
}

std::expected<void, Error> Transaction::commit() {
    if (!connection_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
    auto done = connection_->execute("COMMIT");
    VORLAN_PROPAGATE(done);  // the destructor rolls back what is still open
    connection_->state_->leave_gate();
    connection_ = nullptr;
    return {};
}

}  // namespace vorlan_app::database
