// Pieces shared by the files of the database module: its settings, the
// schema texts, the data directory's checks and the restore's temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "fs/fs.hpp"
#include "manifest/manifest.hpp"
#include "project/project.hpp"

namespace vorlan_app::database {

// Busy time-out of the connections to app.sqlite3.
inline constexpr int host_busy_ms = 3000;
inline constexpr std::size_t value_limit = 4194304;

// A failed SQLite call as the host reports it: "DATABASE: {message}".
inline std::unexpected<vorlan_app::Error> db_fail(const Error& error) {
    return vorlan_app::fail(Category::Database, error.message);
}

// An operating-system failure as the host reports it: the OS's own text.
inline std::unexpected<vorlan_app::Error> os_failure(int code) {
    return vorlan_app::fail(Category::Text, fs::os_error(code));
}

// A connection to the database file with the host's settings (busy 3 s,
// foreign keys, page limit, full synchronous writes).
std::expected<Connection, vorlan_app::Error> open_connection(const std::string& path);

// Whether a failed call was SQLite's busy answer (any extended form of it).
bool is_busy(const Error& error);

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

// The held data directory: its canonical path and the locked `app.lock`.
struct Guard {
    std::string root;
    fs::FileDescriptor lock;
};

// Creates the directory (0700, parents included) when missing, checks its
// data files and takes a non-blocking shared or exclusive lock.
std::expected<Guard, vorlan_app::Error> guard(std::string_view directory, bool exclusive);
// A missing path passes; an existing one must be a regular file (no link).
std::expected<void, vorlan_app::Error> regular_if_exists(std::string_view path);
// Creates an empty file exclusively with mode 0600.
std::expected<void, vorlan_app::Error> private_file(std::string_view path);
// The stored storage version after the meta rows matched the manifest.
std::expected<std::uint32_t, vorlan_app::Error> validate_meta(Connection& connection,
                                                              const manifest::Manifest& manifest, bool allow_older);
// The stored schema objects must equal a freshly built copy.
std::expected<void, vorlan_app::Error> validate_schema(Connection& connection);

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

namespace vorlan_app::database::extensions {

// Creates the extension tables, the "web_extensions" row and the webhook
// principals when the manifest uses extensions.
std::expected<void, vorlan_app::Error> initialize(database::Connection& connection, const manifest::Manifest& manifest);

}  // namespace vorlan_app::database::extensions
