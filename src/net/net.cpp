#include "net/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlan_app::net {

namespace {

std::unexpected<Error> fail_os(int code) { return fail(Category::Text, fs::os_error(code)); }

// Rounded up to whole microseconds, never zero: a zero timeval means "wait
// forever" to the kernel.
timeval to_timeval(Clock::duration timeout) {
    // 1500 ms gives tv_sec 1 and tv_usec 500000; 200 ns, zero or a negative duration gives 0 and
    // 1.
    auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    if (micros < 1) micros = 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return tv;
}

// Once the time has passed, the blocking call fails with EAGAIN. Socket retries only EINTR, so the
// time-out reaches its caller as an error.
std::expected<void, Error> set_timeout(int fd, int option, Clock::duration timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail_os(errno);
    return {};
}

// accept(2) errors that belong to one pending connection or to a passing
// shortage; the listener itself is still fine.
bool transient(int code) {
    // Linux accept also reports network errors already pending on the new connection, which is why
    // codes such as EHOSTUNREACH are listed. A code not listed, such as EBADF, ends
    // Listener::accept.
    switch (code) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return true;
        default: return false;
    }
}

// Exhaustion clears only when other connections close: back off instead of
// spinning on the same error.
bool needs_pause(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

// Consumes by moving the view forward: "abcde" read with a 3-byte buffer gives "abc", then "de",
// then 0. The view owns nothing, so the bytes must outlive the stream.
std::expected<std::size_t, Error> MemoryStream::read(std::span<char> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    return n;
}

std::expected<std::size_t, Error> MemoryStream::peek(std::span<char> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, buffer.data());
    return n;
}

std::expected<void, Error> Socket::set_read_timeout(Clock::duration timeout) {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

std::expected<void, Error> Socket::set_write_timeout(Clock::duration timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

std::expected<std::size_t, Error> Socket::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_os(errno);
    }
}

std::expected<std::size_t, Error> Socket::peek(std::span<char> buffer) {
    for (;;) {
        // MSG_PEEK leaves the bytes in the kernel's queue, so the next read or peek starts with
        // them again.
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_PEEK);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_os(errno);
    }
}

std::expected<void, Error> Socket::write_all(std::string_view bytes, bool more) {
    // MSG_NOSIGNAL: a peer that went away must not kill the process.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // send may take only part: if 4 of 10 bytes go out, the next round sends the other 6. The
        // write time-out bounds each send, not the whole loop.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Tells the peer that no more bytes follow, while this side can still read.
std::expected<void, Error> Socket::shutdown_write() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return fail_os(errno);
    return {};
}

namespace {

// What the peer still sends, read and dropped within the limits.
void discard(Socket& connection, Clock::duration time, std::size_t limit) {
    // One fixed end for the whole loop. Each read gets only the time left, so a peer that sends a
    // byte now and then cannot prolong it.
    const auto until = Clock::now() + time;
    char buffer[2048];
    std::size_t total = 0;
    while (total < limit) {
        const auto now = Clock::now();
        if (now >= until) break;
        (void)connection.set_read_timeout(until - now);
        const auto n = connection.read(buffer);
        // A time-out, an error and a closed peer all end the loop alike; nothing is reported, as
        // the reply is already out.
        if (!n || *n == 0) break;
        total += *n;
    }
}

}  // namespace

void drain(Socket& connection, Clock::duration time, std::size_t limit) {
    (void)connection.shutdown_write();
    discard(connection, time, limit);
}

Closer::Closer(Clock::duration time, std::size_t limit, std::size_t capacity)
    : time_(time),
      limit_(limit),
      capacity_(capacity),
      poll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Each early return leaves thread_ not joinable. That is the state close and the destructor
    // test for, so a Closer that failed to set up still works by draining in the caller.
    if (!poll_ || !wake_) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without the thread every caller drains its own connections.
    }
}

Closer::~Closer() {
    {
        // The flag is set before the wake-up is written, so the woken thread sees it. Without the
        // write, a thread waiting with no time limit would not return and join would hang.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    if (thread_.joinable()) {
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
}

void Closer::close(Socket connection) {
    (void)connection.shutdown_write();
    if (thread_.joinable()) {
        std::lock_guard lock(mutex_);
        if (!stopping_ && held_.size() < capacity_) {
            const std::uint64_t id = next_++;
            epoll_event event{};
            // Level-triggered: bytes that arrived before the registration are still reported by
            // the next epoll_wait.
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u64 = id;
            // The thread may see an event for this id at once, but it needs the mutex to look the
            // id up, and by then the entry is in the map. If registering fails, the connection has
            // not been moved and is drained below.
            if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, connection.get(), &event) == 0) {
                held_.emplace(id, Held{std::move(connection)});
                deadlines_.emplace_back(Clock::now() + time_, id);
                // A later deadline than any held: the thread needs waking
                // only when it holds nothing and so waits without one.
                const std::uint64_t one = 1;
                if (deadlines_.size() == 1) (void)!::write(wake_.get(), &one, sizeof one);
                return;
            }
        }
    }
    // Reached with the mutex released, so a slow peer holds up only this caller.
    discard(connection, time_, limit_);
}

// Returns true only when the socket is empty for now. A closed peer, an error or a reached limit
// gives false. MSG_DONTWAIT keeps one quiet peer from blocking the thread that serves them all.
bool Closer::take(Held& held) {
    char buffer[2048];
    while (held.read < limit_) {
        const ssize_t n = ::recv(held.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            held.read += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
}

void Closer::run() {
    std::array<epoll_event, 64> events{};
    std::vector<std::pair<std::uint64_t, Held*>> ready;
    std::vector<std::uint64_t> done;
    std::vector<Held> closing;
    int wait_ms = -1;
    for (;;) {
        // On a time-out or an error n is 0 or -1, so the event loop below does nothing, but the
        // deadlines are still served. Events beyond 64 are reported in the next round.
        const int n = ::epoll_wait(poll_.get(), events.data(), static_cast<int>(events.size()), wait_ms);
        ready.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // what is held closes with the closer
            for (int k = 0; k < n; ++k) {
                const std::uint64_t id = events[static_cast<std::size_t>(k)].data.u64;
                if (id == 0) {
                    // Reading resets the eventfd's counter. Left unread, it would make every
                    // epoll_wait return at once.
                    std::uint64_t count = 0;
                    (void)!::read(wake_.get(), &count, sizeof count);
                } else if (const auto found = held_.find(id); found != held_.end()) {
                    ready.emplace_back(id, &found->second);
                }
            }
        }
        // Only this thread removes what is held, and the map's elements stay
        // where they are while others add to it: reading needs no lock.
        done.clear();
        for (auto [id, held] : ready) {
            if (!take(*held)) done.push_back(id);
        }
        {
            std::lock_guard lock(mutex_);
            auto finish = [&](std::uint64_t id) {
                // An id already finished gives an empty node, so finishing it again by its
                // deadline does nothing.
                if (auto node = held_.extract(id)) closing.push_back(std::move(node.mapped()));
            };
            for (const std::uint64_t id : done) finish(id);
            // Handed over in order, so the oldest deadline is always first.
            const auto now = Clock::now();
            // An entry whose connection ended early leaves only when it reaches the front: with 1,
            // 2 and 3 queued and 2 done, 2 stays until 1 goes.
            while (!deadlines_.empty() &&
                   (deadlines_.front().first <= now || !held_.contains(deadlines_.front().second))) {
                finish(deadlines_.front().second);
                deadlines_.pop_front();
            }
            wait_ms = -1;
            if (!deadlines_.empty()) {
                // Rounded up, since waking a fraction of a millisecond early would find the
                // deadline still ahead.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - now).count();
                wait_ms = static_cast<int>(std::max<std::int64_t>(left, 1));
            }
        }
        closing.clear();  // closed outside the lock; closing leaves the poll set
    }
}

std::expected<Listener, Error> Listener::loopback(std::uint16_t port) {
    fs::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_os(errno);
    const int on = 1;
    // Must come before bind: it lets a restarted server take a port that still has old connections
    // in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_os(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail_os(errno);
    if (::listen(fd.get(), 128) != 0) return fail_os(errno);
    return Listener(std::move(fd));
}

std::expected<std::string, Error> Listener::address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Asks the kernel, because after a bind to port 0 only it knows the chosen port.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail_os(errno);
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) return fail_os(errno);
    return std::string(text.data()) + ":" + std::to_string(ntohs(address.sin_port));
}

std::expected<Socket, Error> Listener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fs::FileDescriptor(fd));
        // Saved at once, before another call can change errno.
        const int code = errno;
        if (!transient(code)) return fail_os(code);
        if (needs_pause(code)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vorlan_app::net
