// Public-address-only name resolution for connectors.
#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "extensions/extensions.hpp"

namespace vorlan_app::extensions {
namespace {

// Turns a host name or a literal address into socket addresses and hands them out only if each one
// is allowed. resolve() tries the host as a numeric address first; otherwise a detached thread
// does the lookup while the caller waits with a time limit, both holding the same Lookup. The
// addresses found are copied out and passed to check(), which asks allowed(), which in turn rests
// on the public_address() overloads. The test is made on the binary addresses that are returned,
// not on the host's spelling.
constexpr std::size_t max_addresses = 16;

bool in_block(std::uint32_t address, std::uint32_t base, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == base;
}

// Lookup state shared with the resolving thread, which may outlive a
// caller that gave up at its time-out.
struct Lookup {
    // Guards done, status and result once the thread runs; host and service are set before it
    // starts and only read afterwards.
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int status = 0;
    addrinfo* result = nullptr;
    std::string host;
    std::string service;
    // Runs when the last holder lets go, which may be the thread: a result that arrives after the
    // time-out is still freed.
    ~Lookup() {
        if (result != nullptr) ::freeaddrinfo(result);
    }
};

}  // namespace

bool public_address(const in_addr& address) {
    // The blocks are written as host-order numbers, while the address arrives in network order.
    std::uint32_t a = ntohl(address.s_addr);
    struct Block {
        std::uint32_t base;
        int bits;
    };
    static constexpr Block refused[] = {
        {0x00000000, 8},   // 0.0.0.0/8 this network
        {0x0a000000, 8},   // 10.0.0.0/8 private
        {0x64400000, 10},  // 100.64.0.0/10 shared address space
        {0x7f000000, 8},   // 127.0.0.0/8 loopback
        {0xa9fe0000, 16},  // 169.254.0.0/16 link-local
        {0xac100000, 12},  // 172.16.0.0/12 private
        {0xc0000000, 16},  // 192.0.0.0/16 protocol assignments, documentation
        {0xc0a80000, 16},  // 192.168.0.0/16 private
        {0xc6120000, 15},  // 198.18.0.0/15 benchmarking
        {0xc6336400, 24},  // 198.51.100.0/24 documentation
        {0xcb007100, 24},  // 203.0.113.0/24 documentation
        {0xe0000000, 3},   // 224.0.0.0 and above: multicast, reserved, broadcast
    };
    for (const Block& block : refused)
        if (in_block(a, block.base, block.bits)) return false;
    return true;
}

bool public_address(const in6_addr& address) {
    unsigned group = static_cast<unsigned>(address.s6_addr[0]) << 8 | address.s6_addr[1];
    return group >= 0x2000 && group <= 0x3fff && group != 0x2001 && group != 0x2002 &&
           group != 0x3fff;
}

bool public_address(const sockaddr& address) {
    if (address.sa_family == AF_INET)
        return public_address(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    if (address.sa_family == AF_INET6)
        return public_address(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

std::string SocketAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
        return buffer;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
        return "[" + std::string(buffer) + "]";
    }
    return {};
}

bool PublicResolver::allowed(const sockaddr& address) const {
    if (public_address(address)) return true;
    // The family is tested before the cast below, which is valid for AF_INET only; ::1 is
    // therefore refused even with loopback set.
    if (!loopback || address.sa_family != AF_INET) return false;
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) == 0x7f000001;
}

std::string PublicResolver::debug() const {
    return std::string("PublicResolver { loopback: ") + (loopback ? "true" : "false") + " }";
}

std::expected<std::vector<SocketAddress>, Error> PublicResolver::resolve(std::string_view host, std::uint16_t port,
                                                                         std::chrono::milliseconds timeout) const {
    // getaddrinfo takes IPv6 literals without the brackets used in URLs: "[::1]" becomes "::1",
    // and "[]" becomes empty and is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto lookup = std::make_shared<Lookup>();
    lookup->host = std::string(host);
    lookup->service = std::to_string(port);
    // c_str() would end at a NUL byte, and a shorter name than the given one would be looked up.
    if (lookup->host.empty() || lookup->host.find('\0') != std::string::npos)
        return fail(Category::Text, "invalid host name");

    // Literal addresses need no lookup and no thread.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    int status = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &lookup->result);
    if (status != 0) {
        // After a failure the pointer is not to be relied on, and the destructor would free
        // whatever it holds.
        lookup->result = nullptr;
        try {
            // The captured shared_ptr keeps the Lookup alive after a caller that timed out has
            // returned.
            std::thread([lookup] {
                addrinfo named{};
                named.ai_family = AF_UNSPEC;
                named.ai_socktype = SOCK_STREAM;
                named.ai_flags = AI_NUMERICSERV;
                addrinfo* found = nullptr;
                // The blocking call runs without the mutex and writes to a local: a caller whose
                // wait ends needs the mutex back to return.
                int rc = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &named, &found);
                std::lock_guard lock(lookup->mutex);
                lookup->status = rc;
                lookup->result = rc == 0 ? found : nullptr;
                lookup->done = true;
                lookup->done_signal.notify_all();
            }).detach();
        } catch (const std::exception&) {
            return fail(Category::Text, "cannot start name resolution");
        }
        std::unique_lock lock(lookup->mutex);
        // The predicate covers a thread that finished before the wait began as well as spurious
        // wake-ups.
        if (!lookup->done_signal.wait_for(lock, timeout, [&] { return lookup->done; }))
            return fail(Category::Text, "name resolution timed out");
        status = lookup->status;
        if (status != 0) return fail(Category::Text, ::gai_strerror(status));
    }

    std::vector<SocketAddress> addresses;
    // Addresses beyond the sixteenth are dropped here, so the size test in check() matters only
    // for lists passed to it directly.
    for (const addrinfo* entry = lookup->result; entry != nullptr && addresses.size() < max_addresses;
         entry = entry->ai_next) {
        if (entry->ai_addr == nullptr ||
            (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        // Copied because the addrinfo list is freed together with the Lookup; the length test
        // above makes sure the copy fits.
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return check(std::move(addresses));
}

std::expected<std::vector<SocketAddress>, Error> PublicResolver::check(std::vector<SocketAddress> addresses) const {
    // Without this test an empty list would pass, as the loop below would find nothing to refuse.
    if (addresses.empty()) return fail(Category::Text, "no address found");
    if (addresses.size() > max_addresses) return fail(Category::Text, "too many addresses");
    for (const SocketAddress& address : addresses)
        if (!allowed(address.get())) return fail(Category::Text, "address is not public: " + address.text());
    return addresses;
}

}  // namespace vorlan_app::extensions
