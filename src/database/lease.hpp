// The connections of a database's operations: a lease on one, and the
// Keep that hands one connection on from each operation of a thread to the
// next.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/sqlite.hpp"

namespace vorlan_app::database {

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
// Each of the server's workers holds one for as long as it lives.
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

}  // namespace vorlan_app::database
