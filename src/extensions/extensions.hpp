// Run-time side of the project extensions: files and the change cursor,
// outgoing connectors behind a public-address-only resolver, and signed
// webhooks. The settings records live with the manifest.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "database/database.hpp"
#include "manifest/manifest.hpp"
#include "project/project.hpp"

namespace vorlan_app::extensions {

// Every POST under "/ext/": the changes cursor, the file operations and the
// connectors. `path` is the whole request path, `body` the parsed body. The
// value is replied with status 200; an error's category picks the status.
std::expected<Json, Error> dispatch(const database::Database& database, const project::Project& project,
                                    const std::optional<database::User>& user, std::string_view path, const Json& body);

// A POST to "/hooks/{webhook_id}": the "x-vorlan-timestamp" and
// "x-vorlan-signature" header values (empty when absent), the body's raw
// bytes and its parsed value. {"ok": true} or an error.
std::expected<Json, Error> webhook(const database::Database& database, const project::Project& project,
                                   std::string_view webhook_id, std::string_view timestamp, std::string_view signature,
                                   std::string_view raw_body, const Json& body);

// The members of an object that has exactly these keys: "INPUT: object
// required" or "INPUT: missing or unexpected field".
std::expected<const Json::object_t*, Error> obj(const Json& value, std::initializer_list<std::string_view> keys);
// A string member, else "INPUT: {key} must be a string". The view points
// into value.
std::expected<std::string_view, Error> text(const Json& value, std::string_view key);

// A connector or webhook secret from the environment, read at every call:
// 32 to 4096 visible ASCII bytes. Never log or echo it.
std::expected<std::string, Error> secret(std::string_view name);

bool public_address(const in_addr& address);
bool public_address(const in6_addr& address);
// False for anything but AF_INET and AF_INET6.
bool public_address(const sockaddr& address);

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr& get() const { return reinterpret_cast<const sockaddr&>(storage); }
    // Numeric form, IPv6 in brackets ("[2400:cb00::1]").
    std::string text() const;
};

// Name resolution that yields only public addresses; with loopback set it
// also lets 127.0.0.1 (and no other loopback address) through.
struct PublicResolver {
    bool loopback = false;

    // At most 16 addresses; the first refused one fails the whole lookup.
    std::expected<std::vector<SocketAddress>, Error> resolve(std::string_view host, std::uint16_t port,
                                                             std::chrono::milliseconds timeout) const;
    // The list unchanged when every address is allowed, else an error.
    std::expected<std::vector<SocketAddress>, Error> check(std::vector<SocketAddress> addresses) const;
    static std::vector<SocketAddress> empty() { return {}; }
    bool allowed(const sockaddr& address) const;
    std::string debug() const;
};

}  // namespace vorlan_app::extensions
