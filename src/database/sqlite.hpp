// The RAII layer over SQLite, the only code that calls sqlite3_*: connections
// with a statement cache, statements, transactions and the online backup.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlan_app::database {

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
        VORLAN_PROPAGATE(statement);
        VORLAN_PROPAGATE(statement->bind_all(args...));
        return statement->run();
    }
    // The first column of the first row as text; absent when there is no row.
    template <class... Args>
    std::expected<std::optional<std::string>, Error> text(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        VORLAN_PROPAGATE(statement);
        VORLAN_PROPAGATE(statement->bind_all(args...));
        auto row = statement->step();
        VORLAN_PROPAGATE(row);
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>{statement->text(0)};
    }
    // The first column of the first row as an integer; a missing row is an
    // error with the text "Query returned no rows".
    template <class... Args>
    std::expected<std::int64_t, Error> integer(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        VORLAN_PROPAGATE(statement);
        VORLAN_PROPAGATE(statement->bind_all(args...));
        auto row = statement->step();
        VORLAN_PROPAGATE(row);
        if (!*row) return std::unexpected(no_rows());
        return statement->integer(0);
    }

    // "PRAGMA {name}={value}", any rows it returns ignored.
    std::expected<void, Error> pragma(std::string_view name, std::string_view value);
    // Whether no transaction is open.
    bool autocommit() const;
    // No transaction open and no failure met that may have left the
    // connection unusable: fit to be kept for another operation.
    bool reusable() const;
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

}  // namespace vorlan_app::database
