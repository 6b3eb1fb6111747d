// The closer drains and closes answered connections off the caller's
// thread: the peer reads the whole reply and then the end, also when it
// sent more than was read, and nothing stays open past the drain's limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/net.hpp"

namespace {

using namespace vorlan_app;
using namespace std::chrono_literals;

struct Pair {
    net::Socket server;
    fs::FileDescriptor client;
};

Pair connected(net::Listener& listener) {
    const auto address = listener.address();
    EXPECT_TRUE(address);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fs::FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    auto server = listener.accept();
    EXPECT_TRUE(server);
    return Pair{std::move(*server), std::move(client)};
}

// Everything the peer receives until the end, or "<reset>" when the
// connection was reset under it.
std::string read_to_end(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return got;
        if (n < 0) return "<reset>";
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Waits (bounded) for the closer to let go of a descriptor.
bool closed_within(int fd, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (open_fd(fd) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return !open_fd(fd);
}

TEST(Closer, PeerReadsTheWholeReplyEvenAfterSendingMore) {
    auto listener = net::Listener::loopback(0);
    ASSERT_TRUE(listener);
    struct Case {
        std::size_t capacity;  // 0: drained by the caller
        std::size_t extra;     // bytes the peer sends after the request
    };
    for (const Case c : {Case{8, 0}, Case{8, 48 * 1024}, Case{0, 48 * 1024}}) {
        SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.extra));
        net::Closer closer(500ms, 65536, c.capacity);
        auto [server, client] = connected(*listener);
        const std::string reply(200000, 'r');  // more than the socket buffers hold at once
        std::thread peer_send([&, fd = client.get()] {
            const std::string extra(c.extra, 'x');
            if (!extra.empty()) (void)::send(fd, extra.data(), extra.size(), MSG_NOSIGNAL);
        });
        std::string received;
        std::thread peer_read([&, fd = client.get()] { received = read_to_end(fd); });
        peer_send.join();
        ASSERT_TRUE(server.write_all(reply));
        const int fd = server.get();
        closer.close(std::move(server));
        peer_read.join();
        EXPECT_EQ(received.size(), reply.size());
        EXPECT_TRUE(received == reply) << received.substr(0, 16);
        client = fs::FileDescriptor();  // the peer closes: the closer lets go
        EXPECT_TRUE(closed_within(fd, 5s));
    }
}

TEST(Closer, LetsGoAtItsTimeOrByteLimitWhenThePeerStaysOpen) {
    auto listener = net::Listener::loopback(0);
    ASSERT_TRUE(listener);
    net::Closer closer(300ms, 1024, 8);
    auto [quiet, quiet_client] = connected(*listener);
    auto [noisy, noisy_client] = connected(*listener);
    const int quiet_fd = quiet.get();
    const int noisy_fd = noisy.get();
    closer.close(std::move(quiet));
    closer.close(std::move(noisy));
    // The end reaches the peer at once, while the closer still holds it.
    EXPECT_EQ(read_to_end(quiet_client.get()), "");
    const std::string more(4096, 'x');
    ASSERT_EQ(::send(noisy_client.get(), more.data(), more.size(), MSG_NOSIGNAL), 4096);
    EXPECT_TRUE(closed_within(noisy_fd, 5s));
    EXPECT_TRUE(closed_within(quiet_fd, 5s));
}

}  // namespace
