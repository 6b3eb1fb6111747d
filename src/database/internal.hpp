// Pieces shared by the files of the database module.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "database/database.hpp"

namespace vorlan_app::database {

// Busy time-out of the connections to app.sqlite3.
inline constexpr int host_busy_ms = 3000;
inline constexpr std::size_t value_limit = 4194304;

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
inline std::unexpected<std::string> fail(const Error& error) { return std::unexpected(db_error(error)); }

// A connection to the database file with the host's settings (busy 3 s,
// foreign keys, page limit, full synchronous writes).
std::expected<Connection, std::string> open_connection(const std::string& path);

// Whether a failed call was SQLite's busy answer (any extended form of it).
bool is_busy(const Error& error);

}  // namespace vorlan_app::database
