/*
 * Loads an HTTP server on the loopback address from several threads and reports rate and latency.
 * Each thread builds a request with the caller's make, sends it on a fresh socket, resends it
 * while the caller's retry asks for that, and passes the reply to check. Threads write latencies
 * and end times to slots of their own; the first failure is kept under a mutex and stops the
 * others through a shared flag. The figures are computed only after every thread has joined. The
 * remaining functions build requests and take replies apart for those callbacks.
 */
#include "web_load.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench_web {

namespace {

std::string os_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns the descriptor, so every early return in exchange closes the socket. A copy would close it
// twice; keep it a plain local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits for `events` until the deadline; false on time-out or error.
bool wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each turn, so an interrupted poll does not extend the deadline. The cast
        // truncates: 0.9 ms left counts as 0 and times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

std::optional<std::string> exchange(std::uint16_t port, std::string_view request, std::string& reply,
                                    std::chrono::milliseconds timeout) {
    reply.clear();
    // One deadline covers sending and receiving together; a slow send leaves less time for the
    // reply.
    const auto deadline = Clock::now() + timeout;
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return os_text("socket");
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, always
    while (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return os_text("connect");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait(s.fd, POLLOUT, deadline)) return std::string("send timed out");
        // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE; MSG_DONTWAIT
        // leaves the waiting to poll, where the deadline applies.
        ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_text("send");
        }
        sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    for (;;) {
        if (!wait(s.fd, POLLIN, deadline)) return std::string("reply timed out");
        ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_text("recv");
        }
        // Only the server closing the connection ends a reply; Content-Length is not looked at
        // here.
        if (n == 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > (8u << 20)) return std::string("reply too large");
    }
    return std::nullopt;
}

std::string header(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        // The match is case-sensitive and needs the colon right after the name, so "Content" does
        // not find "Content-Length: 5".
        if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        // After the last line this lies past the end of head, which ends the loop.
        at = end + 2;
    }
    return {};
}

std::optional<std::string> split(std::string_view bytes, Reply& out) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string("reply without a complete head");
    out.head.assign(bytes.substr(0, end));
    out.body.assign(bytes.substr(end + 4));
    // "HTTP/1.1 " takes 9 characters and a three-digit status 3 more: hence the minimum of 12 and
    // the offset 9.
    if (!out.head.starts_with("HTTP/1.1 ") || out.head.size() < 12) return std::string("bad status line");
    out.status = std::atoi(out.head.c_str() + 9);
    if (header(out.head, "Connection") != "close") return std::string("reply without Connection: close");
    // A missing header gives "", which equals no number, so it fails even when the body is empty.
    if (header(out.head, "Content-Length") != std::to_string(out.body.size()))
        return std::string("Content-Length differs from the body");
    return std::nullopt;
}

std::string get(std::string_view host, std::string_view path) {
    std::string out = "GET ";
    out.append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n\r\n");
    return out;
}

std::string post(std::string_view host, std::string_view path, std::string_view body, std::string_view cookie,
                 std::string_view csrf) {
    std::string out = "POST ";
    out.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    out.append("\r\nOrigin: http://").append(host);
    out.append("\r\nX-Vorlan-Client: 1\r\nContent-Type: application/json\r\nContent-Length: ");
    out.append(std::to_string(body.size()));
    if (!cookie.empty()) out.append("\r\nCookie: ").append(cookie);
    if (!csrf.empty()) out.append("\r\nX-Vorlan-CSRF: ").append(csrf);
    out.append("\r\n\r\n").append(body);
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // {1, 2, 3} gives 2; {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Result run(const Load& load) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> retried{0};
    std::mutex mutex;
    Result result;
    // Sized before any thread starts and never resized, so each client can use its own slot
    // without a lock. There must be at least one client, because the latest end time is taken from
    // these slots.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(load.clients));
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(load.clients));
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(load.time);
    std::vector<std::thread> threads;
    for (int c = 0; c < load.clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(4096);
            std::string reply;
            for (std::uint64_t i = 0; i < load.per_client && !stop.load(std::memory_order_relaxed); ++i) {
                if (Clock::now() >= deadline) break;
                const std::uint64_t index = load.first_index + i;
                const std::string request = load.make(c, index);
                // The clock starts after the request is built and stops before the check, so a
                // latency covers the connection, the exchange and any resends, but not the
                // client's own work.
                const auto began = Clock::now();
                auto failed = exchange(load.port, request, reply);
                // Only a complete reply can be resent; a failed exchange goes straight to the
                // error path.
                for (int again = 0; again < 3 && !failed && load.retry && load.retry(reply); ++again) {
                    retried.fetch_add(1, std::memory_order_relaxed);
                    failed = exchange(load.port, request, reply);
                }
                const auto took = Clock::now() - began;
                if (!failed) failed = load.check(c, index, reply);
                if (failed) {
                    std::lock_guard lock(mutex);
                    // Later failures are dropped, so the first one recorded is the one reported.
                    if (!result.error) {
                        std::string shown = reply.substr(0, 600);
                        result.error = "client " + std::to_string(c) + " call " + std::to_string(index) + ": " +
                                       *failed + (shown.empty() ? "" : "\n  reply: " + shown);
                    }
                    stop = true;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(took).count());
            }
            ends[static_cast<std::size_t>(c)] = Clock::now();
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
    // The rate divides by the time up to the slowest client's end, not by the configured time.
    const auto last = *std::max_element(ends.begin(), ends.end());
    result.requests = all.size();
    result.retries = retried.load();
    result.seconds = std::chrono::duration<double>(last - start).count();
    result.rate = result.seconds > 0 ? static_cast<double>(result.requests) / result.seconds : 0;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Indexes into the sorted list: with 200 values p50 is element 100 and p99 element 198;
        // with one value both are element 0.
        result.p50_ms = all[all.size() / 2];
        result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return result;
}

}  // namespace bench_web
