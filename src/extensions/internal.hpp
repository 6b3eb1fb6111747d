// Pieces of the extensions module that its own files and unit tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "json/json.hpp"

namespace vorlan_app::extensions {

inline constexpr std::size_t max_name_bytes = 160;
inline constexpr std::size_t max_base64_chars = 349528;  // "fewer than 349529"
inline constexpr std::size_t max_file_bytes = 262144;
inline constexpr std::int64_t max_files_per_owner = 128;
inline constexpr std::int64_t max_bytes_per_owner = 8388608;
inline constexpr std::int64_t max_bytes_total = 33554432;
inline constexpr std::size_t max_response_bytes = 65536;
inline constexpr std::int64_t signature_window = 300;

std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required, no stray bits, nothing else.
std::optional<std::string> base64_decode(std::string_view text);

// 1 to 160 bytes of UTF-8 without C0/C1 controls, DEL, "/" or "\".
bool valid_file_name(std::string_view name);
bool accepted_mime(std::string_view mime);

// The connector fetch itself, without the session and access checks.
// bearer_env empty means no Authorization header.
std::expected<Json, Error> fetch(std::string_view url, bool loopback_test, std::string_view bearer_env);

// Signature checks of a webhook delivery up to and including the MAC, in
// their order (format, window, secret, MAC), against the given clock.
std::expected<void, Error> verify_signature(std::string_view timestamp, std::string_view signature,
                                            std::string_view raw_body, std::string_view secret_env, std::int64_t now);

// The idempotency request id of a webhook event.
std::string webhook_request_id(std::string_view webhook_id, std::string_view event_id);

// Lowercase hexadecimal HMAC-SHA256; empty on an OpenSSL failure.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace vorlan_app::extensions
