// Address classes of the public-only resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "extensions/extensions.hpp"

namespace {

using vorlan_app::extensions::PublicResolver;
using vorlan_app::extensions::SocketAddress;
using vorlan_app::extensions::public_address;

SocketAddress parse(const std::string& text) {
    SocketAddress out;
    // An IPv6 literal always contains a colon and a dotted IPv4 one never does, so this alone
    // picks the family.
    if (text.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
        v4.sin_family = AF_INET;
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. A bad literal is therefore reported and the test goes on.
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
        // The length is that of the family's own struct, not of the larger storage, as socket
        // calls expect.
        out.length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
        out.length = sizeof v6;
    }
    return out;
}

struct Case {
    const char* address;
    bool is_public;
};

const Case address_cases[] = {
    {"8.8.8.8", true},
    {"1.1.1.1", true},
    {"0.0.0.0", false},
    {"0.255.255.255", false},
    {"1.0.0.0", true},
    {"10.0.0.5", false},
    {"10.255.255.255", false},
    {"11.0.0.0", true},
    {"100.63.255.255", true},
    {"100.64.0.1", false},
    {"100.127.255.255", false},
    {"100.128.0.1", true},
    {"126.255.255.255", true},
    {"127.0.0.1", false},
    {"127.0.0.2", false},
    {"127.255.255.255", false},
    {"128.0.0.0", true},
    {"169.253.255.255", true},
    {"169.254.169.254", false},
    {"169.255.0.0", true},
    {"172.15.255.255", true},
    {"172.16.0.1", false},
    {"172.31.255.255", false},
    {"172.32.0.1", true},
    {"191.255.255.255", true},
    {"192.0.0.1", false},
    {"192.0.2.1", false},
    {"192.0.5.1", false},
    {"192.0.255.255", false},
    {"192.1.0.0", true},
    {"192.88.99.1", true},
    {"192.167.255.255", true},
    {"192.168.1.1", false},
    {"192.169.0.0", true},
    {"198.17.255.255", true},
    {"198.18.0.0", false},
    {"198.19.255.255", false},
    {"198.20.0.1", true},
    {"198.51.99.255", true},
    {"198.51.100.7", false},
    {"198.51.101.0", true},
    {"203.0.112.255", true},
    {"203.0.113.9", false},
    {"203.0.114.1", true},
    {"223.255.255.255", true},
    {"224.0.0.1", false},
    {"239.255.255.250", false},
    {"240.0.0.1", false},
    {"255.255.255.255", false},
    {"2400:cb00::1", true},
    {"2000::", true},
    {"2606:4700:4700::1111", true},
    {"3ffe:ffff::1", true},
    {"1fff:ffff::1", false},
    {"4000::1", false},
    {"2001:db8::1", false},
    {"2001:4860:4860::8888", false},
    {"2002::1", false},
    {"3fff::1", false},
    {"::", false},
    {"::1", false},
    {"::ffff:8.8.8.8", false},
    {"::ffff:127.0.0.1", false},
    {"::8.8.8.8", false},
    {"64:ff9b::808:808", false},
    {"fc00::1", false},
    {"fd12:3456::1", false},
    {"fe80::1", false},
    {"febf::1", false},
    {"ff02::1", false},
};

TEST(PublicAddress, Table) {
    for (const Case& c : address_cases) {
        SocketAddress address = parse(c.address);
        EXPECT_EQ(public_address(address.get()), c.is_public) << c.address;
        // With loopback off the resolver must add no rule of its own to the classifier and drop
        // none.
        EXPECT_EQ(PublicResolver{false}.allowed(address.get()), c.is_public) << c.address;
    }
}

TEST(PublicAddress, LoopbackAdmitsOnly127001) {
    PublicResolver resolver{true};
    EXPECT_TRUE(resolver.allowed(parse("127.0.0.1").get()));
    // The loopback setting widens the public set instead of replacing it.
    EXPECT_TRUE(resolver.allowed(parse("8.8.8.8").get()));
    for (const char* refused : {"127.0.0.2", "127.1.0.1", "::1", "::ffff:127.0.0.1", "10.0.0.1", "0.0.0.0"})
        EXPECT_FALSE(resolver.allowed(parse(refused).get())) << refused;
    // An address of a family other than IPv4 or IPv6 is refused outright, even with loopback on.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(resolver.allowed(other));
}

TEST(PublicResolver, LiteralHosts) {
    using namespace std::chrono_literals;
    PublicResolver strict{false};
    // IPv6 literals are given both with and without brackets, and going through resolve must not
    // make any of them more acceptable than the direct check does.
    for (const char* host : {"10.0.0.5", "192.168.1.1", "169.254.169.254", "100.64.0.1", "127.0.0.1", "[::1]",
                             "::ffff:10.0.0.1", "[2001:db8::1]"})
        EXPECT_FALSE(strict.resolve(host, 443, 1000ms).has_value()) << host;
    auto found = strict.resolve("[2400:cb00::1]", 443, 1000ms);
    ASSERT_TRUE(found.has_value()) << found.error();
    // The size is asserted before element 0 is read.
    ASSERT_EQ(found->size(), 1u);
    // The text form of an IPv6 address puts the brackets back and leaves out the port.
    EXPECT_EQ((*found)[0].text(), "[2400:cb00::1]");
    auto v4 = strict.resolve("8.8.8.8", 443, 1000ms);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ((*v4)[0].text(), "8.8.8.8");
    // The port is stored in network byte order, hence the conversion before it is compared with
    // 443.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>((*v4)[0].storage).sin_port), 443);

    PublicResolver loopback{true};
    EXPECT_TRUE(loopback.resolve("127.0.0.1", 8080, 1000ms).has_value());
    EXPECT_FALSE(loopback.resolve("127.0.0.2", 8080, 1000ms).has_value());
    EXPECT_FALSE(loopback.resolve("[::1]", 8080, 1000ms).has_value());
    EXPECT_TRUE(PublicResolver::empty().empty());
}

TEST(PublicResolver, NamedHostWithALoopbackAddressIsRefused) {
    using namespace std::chrono_literals;
    // "localhost" comes from /etc/hosts, so no network is needed.
    EXPECT_FALSE(PublicResolver{false}.resolve("localhost", 443, 2000ms).has_value());
}

TEST(PublicResolver, OneRefusedAddressFailsTheWholeList) {
    PublicResolver resolver{false};
    // A list may mix families, and the accepted list keeps both entries.
    auto good = resolver.check({parse("8.8.8.8"), parse("2400:cb00::1")});
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->size(), 2u);
    // The public address is not salvaged from the list. Dropping just the bad entry would let a
    // name that mixes public and private addresses through.
    EXPECT_FALSE(resolver.check({parse("8.8.8.8"), parse("10.0.0.5")}).has_value());
    EXPECT_FALSE(resolver.check({parse("2400:cb00::1"), parse("::ffff:8.8.8.8")}).has_value());
    EXPECT_FALSE(PublicResolver{true}.check({parse("127.0.0.1"), parse("::1")}).has_value());
    // An empty list is an error and not an empty success, so a caller that gets a value has at
    // least one address.
    EXPECT_FALSE(resolver.check({}).has_value());
}

TEST(PublicResolver, DebugText) {
    EXPECT_EQ(PublicResolver{false}.debug(), "PublicResolver { loopback: false }");
    EXPECT_EQ(PublicResolver{true}.debug(), "PublicResolver { loopback: true }");
}

}  // namespace
