// The SQLite host of a served project: the handle of its data directory and
// database, accounts and sessions, route invocation with receipts,
// migration, backup and restore. The SQLite layer, crypto, accounts, the
// connections' lease and the committer have headers of their own.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/core.hpp"
#include "database/accounts.hpp"
#include "database/lease.hpp"
#include "database/sqlite.hpp"
#include "fs/fs.hpp"
#include "project/project.hpp"

namespace vorlan_app::database {

// Unix time in whole seconds (0 before 1970).
std::uint64_t now();

inline constexpr std::string_view shared_owner = "vorlan:shared";

// A route's reply as compact JSON text, written once: what its receipt
// keeps is what is sent, and a replay sends the kept text as it is.
struct RouteReply {
    std::string text;
};

class Committer;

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

    static std::expected<Database, vorlan_app::Error> open(const project::Project& project, std::string_view directory,
                                                           bool allow_older);
    // A connection to app.sqlite3 with the host's settings: this thread's
    // Keep's, when it has one for this database, else a fresh one.
    std::expected<Lease, vorlan_app::Error> connection() const;

    // ("register" is a reserved word.)
    std::expected<User, vorlan_app::Error> register_user(std::string_view username, std::string_view password,
                                                         std::string_view role) const;
    std::expected<Session, vorlan_app::Error> login(std::string_view username, std::string_view password) const;
    std::expected<User, vorlan_app::Error> session(std::string_view token) const;
    std::expected<void, vorlan_app::Error> logout(std::string_view token) const;

    // Runs one route for the caller; the reply object's text or an error.
    std::expected<RouteReply, vorlan_app::Error> invoke(const project::Project& project, const manifest::Route& route,
                                                        const Json& args, const std::optional<User>& user,
                                                        std::string_view request_id) const;
    // What `invoke` returns, or what the call threw.
    using Answer = std::move_only_function<void(std::expected<RouteReply, vorlan_app::Error>, std::exception_ptr)>;
    // As `invoke`, but a write route that reaches the committer does not
    // wait for its COMMIT: nothing is returned, and `answer` is called on
    // the committer's thread once that COMMIT has returned. Every other call
    // returns what `invoke` would, and `answer` is dropped uncalled.
    // `project` and `route` must outlive the answer.
    std::optional<std::expected<RouteReply, vorlan_app::Error>> invoke(const project::Project& project,
                                                                       const manifest::Route& route, const Json& args,
                                                                       const std::optional<User>& user,
                                                                       std::string_view request_id,
                                                                       Answer answer) const;

    // The new storage version; expects a handle opened with allow_older.
    std::expected<std::uint32_t, vorlan_app::Error> migrate(const project::Project& project) const;
    std::expected<void, vorlan_app::Error> backup(std::string_view destination) const;
    // Replaces the directory's database by a checked copy of `source`
    // under the exclusive lock.
    static std::expected<void, vorlan_app::Error> restore(const project::Project& project, std::string_view directory,
                                                          std::string_view source);
};

}  // namespace vorlan_app::database

namespace vorlan_app::database::extensions {

// Bumps the owner's change revision inside the caller's transaction.
std::expected<void, vorlan_app::Error> changed(database::Connection& connection, std::string_view owner);

}  // namespace vorlan_app::database::extensions
