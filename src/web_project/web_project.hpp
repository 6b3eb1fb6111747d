// The project HTTP server: one loaded project over HTTP/1.1 on 127.0.0.1,
// four workers, one request and one reply per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "database/crypto.hpp"
#include "database/database.hpp"
#include "http/head.hpp"
#include "http/reply.hpp"
#include "net/net.hpp"
#include "project/project.hpp"

namespace vorlan_app::web_project {

using Clock = net::Clock;

inline constexpr std::size_t header_limit = 8192;
inline constexpr std::uint64_t body_limit = 65536;
inline constexpr std::uint64_t upload_limit = 360448;  // "/ext/files/put" with files on
inline constexpr auto request_time = std::chrono::seconds(3);

// One checked request.
struct Request {
    std::string method;     // "GET" or "POST"
    std::string path;       // the target exactly as sent
    http::Headers headers;  // lower-case name -> trimmed value
    Json json;              // parsed POST body; null for GET
    std::string body;       // raw POST body; empty for GET
};

using Reply = http::Reply;

// The security headers of every reply.
inline constexpr http::Security security = http::Security::same_origin;

// What a request is checked against: values of the served host.
struct Checks {
    std::string_view host;    // the Host header must equal it
    std::string_view origin;  // an Origin header must equal it
    bool files = false;       // the files extension raises the upload limit
};

// Reads and checks one request; its error becomes a 400 reply.
std::expected<Request, Error> request(net::Stream& connection, const Checks& checks, Clock::time_point deadline);

// The same over bytes in memory (running out of bytes is "incomplete request").
std::expected<Request, Error> parse(std::string_view bytes, const Checks& checks);

// The server-wide limiter of login and register attempts.
struct Limiter {
    std::mutex mutex;
    std::deque<Clock::time_point> attempts;  // oldest first
    bool broken = false;                     // a failure while it was held
};

inline constexpr std::size_t auth_attempts = 30;
inline constexpr auto auth_window = std::chrono::seconds(60);

// Admits one attempt at `now` and records it, or refuses without recording.
std::expected<void, Error> admit(Limiter& limiter, Clock::time_point now);

// The Host, Origin and cookie flag a server checks against.
struct Origins {
    std::string host;
    std::string origin;
    bool secure = false;
};

// From the optional public origin, whether a connector is a loopback test,
// and the bound address text ("127.0.0.1:{port}").
std::expected<Origins, Error> origins(std::optional<std::string_view> public_origin, bool loopback_connector,
                                      std::string_view address);

// The HTTP status of a failed request's reply.
std::uint16_t status(Category category);

// The reply of an error: status by category, {"error","ok":false}.
Reply error(const Error& failure);

// The members of an object that has every required key and otherwise at most
// the optional one.
std::expected<const Json::object_t*, Error> object(const Json& value, std::initializer_list<std::string_view> required,
                                                   std::optional<std::string_view> optional = std::nullopt);

// The value of the cookie `name` in the Cookie header, if any.
std::expected<std::optional<std::string>, Error> cookie_token(std::string_view name,
                                                              const std::map<std::string, std::string>& headers);

// "{name}={value}; Path=/; HttpOnly; SameSite=Strict; Max-Age={seconds}[; Secure]"
std::string session_cookie(std::string_view name, std::string_view value, std::uint32_t max_age, bool secure);

// Equal texts, in time that depends only on the lengths.
using database::same;

inline constexpr int workers = 4;
inline constexpr std::size_t queue_capacity = 32;

// What every worker shares; only the limiter changes.
struct Host {
    Host(project::Project project, database::Database database, Origins origins, std::string cookie);

    project::Project project;
    database::Database database;
    std::string host;    // every Host header must equal it
    std::string origin;  // an Origin header must equal it
    std::string cookie;  // the session cookie name, "vorlan_" + 16 hex
    mutable Limiter limiter;
    bool secure = false;  // behind a public HTTPS origin

    Checks checks() const { return Checks{host, origin, project.manifest.extensions.files}; }
};

// "vorlan_" and the first 16 hex characters of the module's SHA-256.
std::string cookie_name(std::string_view module);

// Publishes the project on 127.0.0.1:port (0: any free port) until
// accepting fails; returns only the error text.
std::string serve(project::Project project, std::string_view data_dir, std::uint16_t port,
                  std::optional<std::string_view> public_origin);

// What a checked request does: the reply, or an error for `error`.
std::expected<Reply, Error> dispatch(const Host& host, Request request);

// Where a reply that waited for its write's COMMIT goes: called once, on
// the committer's thread.
using Later = std::move_only_function<void(Reply)>;

// As dispatch, but a route write that reaches the committer does not wait
// for its COMMIT: nothing is returned, and its reply goes to `later` once
// that COMMIT has returned. Otherwise `later` is dropped uncalled.
std::expected<std::optional<Reply>, Error> dispatch(const Host& host, Request request, Later later);

// The reply to a fault inside a request: 500 "internal error".
Reply internal_error();

// The session token carried by the Cookie header.
std::expected<std::optional<std::string>, Error> token(const Host& host,
                                                       const std::map<std::string, std::string>& headers);

std::string session_cookie(const Host& host, std::string_view value, std::uint32_t max_age);

}  // namespace vorlan_app::web_project
