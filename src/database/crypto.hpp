// Passwords, tokens and digests.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorlan_app::database {

inline constexpr std::string_view phc_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Argon2id PHC text of a 12-256 byte password.
std::expected<std::string, vorlan_app::Error> password_hash(std::string_view password);
// Never fails: every problem answers false.
bool verify_password(std::string_view password, std::string_view stored);
// 64 lower-case hex characters from the operating system's random source.
std::expected<std::string, vorlan_app::Error> random_token();
// Whether a text has the form random_token writes.
bool token_text(std::string_view text);
// Lower-case hex SHA-256 of the bytes.
std::string hash(std::string_view text);
// The CSRF value of a session token (differs from hash(token)).
std::string csrf(std::string_view token);
// Constant-time equality of two texts (lengths are not secret).
bool same(std::string_view a, std::string_view b);

}  // namespace vorlan_app::database
