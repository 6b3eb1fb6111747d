// Accounts: users, sessions and the checks on what a caller sends for them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace vorlan_app::database {

struct User {
    std::string id;
    std::string username;
    Role role = Role::User;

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
std::expected<std::string, vorlan_app::Error> username(std::string_view text);

// The credentials of the user-add command.
struct Credentials {
    std::string username;
    std::string password;
};
// Checks the credentials document (a JSON object with exactly "username"
// and "password", both strings).
std::expected<Credentials, vorlan_app::Error> credentials(std::string_view bytes);
// Reads at most 4096 bytes from `fd` to its end, then `credentials`.
std::expected<Credentials, vorlan_app::Error> read_credentials(int fd);

// The clock of registration, login windows and sessions, in Unix seconds:
// `now` unless replaced, so tests can stand on either side of a window's
// edge. Returns the clock it replaces; null puts `now` back.
using Clock = std::uint64_t (*)();
Clock set_account_clock(Clock clock);

}  // namespace vorlan_app::database
