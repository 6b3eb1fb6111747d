// A small HTTP server on 127.0.0.1 for connector tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace test_upstream {

using namespace std::chrono_literals;

// Answers by request path; every wait is bounded.
class Upstream {
public:
    // `blurt`: answer plain HTTP at once without reading, which a TLS
    // client takes for a broken handshake.
    explicit Upstream(bool blurt = false) : blurt_(blurt) {
        // The close-on-exec flag keeps the socket out of any child process a test starts.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The server can be reached only from this machine. The port stays 0 from the zero
        // initialisation, so the system picks a free one and parallel test runs do not collide.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // On failure the constructor returns with the port still 0 and no thread running, and the
        // destructor copes with that through its joinable check.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            return;
        // Reads the address back to learn which port was assigned; it arrives in network byte
        // order.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, when the socket and port are final, so it can read the socket
        // without a lock. It captures this, so the object has to stay where it was built.
        thread_ = std::thread([this] { serve(); });
    }
    ~Upstream() {
        // The order matters: the flag ends the loop, the join waits for it, and only then is the
        // listener closed, so the thread never polls a closed descriptor.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Counts connections rather than requests, so a client that connects and sends nothing is
    // counted as well.
    int accepted() const { return accepted_; }
    std::string last_request() {
        // Returns a copy made under the lock, since the server thread may replace the string at
        // any time.
        std::lock_guard lock(mutex_);
        return last_request_;
    }
    // The host can be replaced by a name while the port stays the same, so a test can choose how
    // the address is spelled.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

private:
    void serve() {
        // With a 50 ms poll, 200 rounds end an idle server after about 10 seconds even if the stop
        // flag is never set. A served connection uses up a round too, and clients are handled one
        // at a time.
        for (int round = 0; round < 200 && !stop_; ++round) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            // Every return path of the answer leaves the client socket open, and it is closed
            // right after this call.
            answer(client);
            ::close(client);
        }
    }
    void answer(int client) {
        if (blurt_) {
            static constexpr std::string_view junk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
            (void)!::write(client, junk.data(), junk.size());
            return;
        }
        std::string request;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + 2s;
        // Reading stops at the blank line that ends the headers, at 16384 bytes or after two
        // seconds, whichever comes first. A request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            // A client that hangs up early leaves the last recorded request unchanged.
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // The lock covers just this assignment, so reading the last request does not block
            // while a slow answer is under way.
            std::lock_guard lock(mutex_);
            last_request_ = request;
        }
        // Skips the four characters of "GET " and takes the text up to the next space: in "GET
        // /json HTTP/1.1" that space is at index 9, so 9 - 4 = 5 characters give "/json".
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        std::string status = "200 OK";
        // The default answer, also used for paths without a branch below, such as /json.
        std::string body = R"({"hello":["world",1]})";
        std::string extra;
        if (path == "/redirect") {
            status = "302 Found";
            // Points at a path that would answer with valid JSON, so a client that follows the
            // redirect can be told from one that stops at it.
            extra = "Location: /json\r\n";
        } else if (path == "/missing") {
            status = "404 Not Found";
        } else if (path == "/broken") {
            status = "500 Internal Server Error";
        } else if (path == "/text") {
            body = "not json";
        } else if (path == "/scalar") {
            body = "42";
        } else if (path == "/exact") {
            // 65534 characters and two quotes make a body of exactly 65536 bytes; the next branch
            // is one byte longer, so the pair brackets a 64 KiB limit.
            body = "\"" + std::string(65534, 'x') + "\"";
        } else if (path == "/over") {
            body = "\"" + std::string(65535, 'x') + "\"";
        } else if (path == "/duplicate") {
            body = R"({"a":1,"a":2})";
        } else if (path == "/silent") {
            // Holds the connection for at most 80 * 50 ms = 4 seconds without sending a byte, and
            // checks the stop flag on each step so the destructor is not held up.
            for (int i = 0; i < 80 && !stop_; ++i) std::this_thread::sleep_for(50ms);
            return;
        } else if (path == "/short") {
            // Announces 100 bytes but sends five before the connection closes, which leaves the
            // client with a truncated body.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":";
            (void)!::write(client, reply.data(), reply.size());
            return;
        }
        // The length is taken after the branches have settled the body. An extra header has to
        // bring its own line ending, because the next header follows it directly.
        std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        // One write may take only part of the reply, which matters for the 64 KiB bodies, so the
        // rest is sent from where the last write stopped.
        while (sent < reply.size()) {
            ssize_t n = ::write(client, reply.data() + sent, reply.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    bool blurt_ = false;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::string last_request_;
    std::thread thread_;
};

}  // namespace test_upstream
