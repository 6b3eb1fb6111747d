// The load client of `make bench-web`: one fresh connection to 127.0.0.1 per
// request (the servers reply Connection: close), every reply checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench_web {

using Clock = std::chrono::steady_clock;

// One reply split into its parts.
struct Reply {
    int status = 0;
    std::string head;  // status line and headers, without the empty line
    std::string body;
};

// Sends the bytes on a new connection and reads the reply to its end;
// every wait is bounded by `timeout`.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request, std::string& reply,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Splits a reply; it must say Connection: close and carry exactly
// Content-Length bytes of body. The error text, or nothing.
std::optional<std::string> split(std::string_view bytes, Reply& out);

// The value of a header of the head ("" when absent).
std::string header(std::string_view head, std::string_view name);

// "GET {path}" with the Host header.
std::string get(std::string_view host, std::string_view path);
// A browser POST of a JSON body, with the session cookie and CSRF value
// when given.
std::string post(std::string_view host, std::string_view path, std::string_view body, std::string_view cookie = {},
                 std::string_view csrf = {});

// A request of client `client`, call `index` (from 0).
using Maker = std::function<std::string(int client, std::uint64_t index)>;
// A reply check: the error text, or nothing when the reply is right.
using Checker = std::function<std::optional<std::string>(int client, std::uint64_t index, std::string_view reply)>;

struct Load {
    std::uint16_t port = 0;
    int clients = 1;
    std::chrono::duration<double> time{1.0};  // each client stops after it
    std::uint64_t per_client = 1000000;       // or after this many calls
    Maker make;
    Checker check;
    std::uint64_t first_index = 0;  // index of each client's first call
    // A reply that asks for the same request again (a write's 503 "retry the
    // same request id"); resent up to 3 times as one call.
    std::function<bool(std::string_view reply)> retry;
};

struct Result {
    std::uint64_t requests = 0;
    double seconds = 0;
    double rate = 0;  // requests per second
    double p50_ms = 0;
    double p99_ms = 0;
    std::optional<std::string> error;  // the first wrong reply or failed exchange
    std::uint64_t retries = 0;
};

// Runs the clients, each on its own thread, until time or count runs out
// or any reply is wrong.
Result run(const Load& load);

// Median of the values (0 for none).
double median(std::vector<double> values);

}  // namespace bench_web
