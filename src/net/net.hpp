// The small networking layer of the two servers: loopback TCP listener,
// accepted connections with time-outs, and a byte stream abstraction so the
// protocol code can be fed from memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "fs/fs.hpp"

namespace vorlan_app::net {

using Clock = std::chrono::steady_clock;

// What request readers need from a connection.
class Stream {
public:
    virtual ~Stream() = default;
    // A positive time-out; the platform's "no time-out" is never requested.
    virtual std::expected<void, Error> set_read_timeout(Clock::duration timeout) = 0;
    // Bytes read, 0 when the peer closed; interrupted reads are retried.
    virtual std::expected<std::size_t, Error> read(std::span<char> buffer) = 0;
    // As read, but the bytes stay to be read again.
    virtual std::expected<std::size_t, Error> peek(std::span<char> buffer) = 0;
};

// Bytes in memory; never times out, ends with 0.
class MemoryStream final : public Stream {
public:
    explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
    std::expected<void, Error> set_read_timeout(Clock::duration) override { return {}; }
    std::expected<std::size_t, Error> read(std::span<char> buffer) override;
    std::expected<std::size_t, Error> peek(std::span<char> buffer) override;

private:
    std::string_view bytes_;
};

// An accepted TCP connection, closed when dropped.
class Socket final : public Stream {
public:
    Socket() = default;
    explicit Socket(fs::FileDescriptor fd) : fd_(std::move(fd)) {}

    std::expected<void, Error> set_read_timeout(Clock::duration timeout) override;
    std::expected<void, Error> set_write_timeout(Clock::duration timeout);
    std::expected<std::size_t, Error> read(std::span<char> buffer) override;
    std::expected<std::size_t, Error> peek(std::span<char> buffer) override;
    // Every byte, or the first write error (a write time-out included).
    // `more`: further bytes follow at once, so no short segment goes out alone.
    std::expected<void, Error> write_all(std::string_view bytes, bool more = false);
    std::expected<void, Error> shutdown_write();
    void close() { fd_ = fs::FileDescriptor(); }

    int get() const { return fd_.get(); }

private:
    fs::FileDescriptor fd_;
};

// After the reply: shuts the writing side, then reads and discards what the
// peer still sends for at most `time` and `limit` bytes, so that closing
// with unread bytes does not reset the connection before the reply is read.
void drain(Socket& connection, Clock::duration time, std::size_t limit);

// Drains and closes connections whose reply is written, as `drain` does,
// on a thread of its own: the thread that wrote the reply goes on at once
// instead of waiting for the peer to close. At most `capacity` are held;
// beyond that, or without its thread, `close` drains in the caller.
class Closer {
public:
    Closer(Clock::duration time, std::size_t limit, std::size_t capacity);
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer();  // closes what it still holds

    void close(Socket connection);

private:
    struct Held {
        Socket connection;
        std::size_t read = 0;
    };
    void run();
    // Reads what is there; false once the connection is done with.
    bool take(Held& held);

    const Clock::duration time_;
    const std::size_t limit_;
    const std::size_t capacity_;
    fs::FileDescriptor poll_;
    fs::FileDescriptor wake_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Held> held_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // in the order handed over
    std::uint64_t next_ = 1;                                             // 0 is the wake-up
    bool stopping_ = false;
    std::thread thread_;
};

// A TCP listener on 127.0.0.1.
class Listener {
public:
    // Port 0 takes any free port. Failure: the operating system's text.
    static std::expected<Listener, Error> loopback(std::uint16_t port);

    // "127.0.0.1:{port}" of the address actually bound.
    std::expected<std::string, Error> address() const;

    // The next connection. Errors that concern one connection or pass with
    // time (aborted handshakes, descriptor or memory exhaustion, signals) are
    // waited out and retried; only a failure of the listener itself returns.
    std::expected<Socket, Error> accept();

private:
    explicit Listener(fs::FileDescriptor fd) : fd_(std::move(fd)) {}
    fs::FileDescriptor fd_;
};

}  // namespace vorlan_app::net
