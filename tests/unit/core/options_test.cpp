/*
 * Checks the two helpers the commands use on their options: parsing a port number and looking an
 * option up by name.
 */
#include <gtest/gtest.h>

#include "core/core.hpp"

namespace {

using namespace vorlan_app;

// An expected value of -1 means refused. One plus sign and leading zeros are accepted, spaces and
// hex are not. 65536 is one above the 16-bit range, and the twenty-digit number would overflow
// even 64 bits.
TEST(Options, PortNumbers) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},       {"+80", 80},
        {"3440", 3440}, {"65535", 65535},
        {"000080", 80}, {"65536", -1},
        {"-1", -1},     {"", -1},
        {"+", -1},      {"++1", -1},
        {"0x1", -1},    {" 1", -1},
        {"1 ", -1},     {"99999999999999999999", -1},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = port_number(text);
        if (expected < 0) {
            EXPECT_FALSE(got) << text;
        } else {
            EXPECT_EQ(got, std::optional<std::uint16_t>(static_cast<std::uint16_t>(expected))) << text;
        }
    }
}

TEST(Options, LookupByExactName) {
    const Options options{{"--port", "1"}, {"--data-dir", ""}};
    EXPECT_EQ(option(options, "--port"), std::optional<std::string_view>("1"));
    // An option present with an empty value is found, which callers can tell apart from a missing
    // one.
    EXPECT_EQ(option(options, "--data-dir"), std::optional<std::string_view>(""));
    EXPECT_FALSE(option(options, "--PORT"));
    EXPECT_FALSE(option(options, "port"));
}

}  // namespace
