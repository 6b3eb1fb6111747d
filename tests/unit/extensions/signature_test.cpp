// Webhook signature checks, each failure in its place in the order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "extensions/internal.hpp"

namespace {

using vorlan_app::extensions::hmac_sha256_hex;
using vorlan_app::extensions::verify_signature;

constexpr const char* env = "VORLAN_TEST_HOOK_SECRET";
// At 39 bytes it meets the 32-byte minimum that verify_signature applies to the secret.
const std::string key = "0123456789abcdef0123456789abcdef-secret";
// The current time is an argument of verify_signature, so a fixed value makes the window edges
// exact and independent of the clock.
constexpr std::int64_t now = 1767000000;
// This text covers a timestamp that is no 64-bit number and a MAC that does not match. The next
// one covers a time outside the window, an unusual spelling of the number and a malformed
// signature, so the text shows which stage refused.
const std::string invalid = "FORBIDDEN: invalid webhook signature";
const std::string expired = "FORBIDDEN: invalid or expired webhook signature";
const std::string body = R"({"id":"evt-1","args":[]})";

class Signature : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::setenv(env, key.c_str(), 1), 0); }
    void TearDown() override { ::unsetenv(env); }
    // The signed message is the timestamp text, a dot and the raw body. It uses the key constant
    // and not the environment, so it still works after a test has unset the variable.
    static std::string sign(const std::string& timestamp, const std::string& raw = body) {
        return hmac_sha256_hex(key, timestamp + "." + raw);
    }
    static std::string check(const std::string& timestamp, const std::string& signature,
                             const std::string& raw = body) {
        auto result = verify_signature(timestamp, signature, raw, env, now);
        return result ? "ok" : result.error().text();
    }
};

TEST_F(Signature, KnownHmacVector) {
    // RFC 4231 test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(Signature, AcceptsAGoodDeliveryAndWindowEdges) {
    // The window is inclusive on both sides: 300 seconds early or late passes, 301 does not.
    for (std::int64_t offset : {0, 300, -300, 1, -1}) {
        std::string ts = std::to_string(now + offset);
        EXPECT_EQ(check(ts, sign(ts)), "ok") << offset;
    }
    for (std::int64_t offset : {301, -301, 100000}) {
        std::string ts = std::to_string(now + offset);
        EXPECT_EQ(check(ts, sign(ts)), expired) << offset;
    }
}

TEST_F(Signature, TimestampFormat) {
    std::string ts = std::to_string(now);
    struct Case {
        std::string timestamp;
        std::string error;
    };
    // Each text is signed as it stands, so the refusal comes from the timestamp and not from the
    // MAC. A plus sign or leading zero before ts still gives the number now, which lies inside the
    // window, yet it is refused: the text must be the plain decimal form.
    const Case cases[] = {
        {"", invalid},
        {"+", invalid},
        {"-", invalid},
        {"12a4", invalid},
        {"abc", invalid},
        {" " + ts, invalid},
        {ts + " ", invalid},
        {"1.5", invalid},
        {"9223372036854775808", invalid},   // one past the largest
        {"-9223372036854775809", invalid},  // one below the smallest
        {"99999999999999999999999", invalid},
        {"+" + ts, expired},
        {"0" + ts, expired},
        {"-0", expired},
        {"00", expired},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.timestamp, sign(c.timestamp)), c.error) << c.timestamp;
}

TEST_F(Signature, ExtremeTimestampsDoNotOverflowTheWindow) {
    // Subtracting the smallest 64-bit value from now would overflow, so the comparison has to cope
    // with both ends of the range.
    for (std::string ts : {"9223372036854775807", "-9223372036854775808", "0", "-1"})
        EXPECT_EQ(check(ts, sign(ts)), expired) << ts;
    // The timestamp is exactly 300 ahead of the given time. The signature has the right form but
    // the wrong value, so the error text proves that the window check let it through.
    auto edge = verify_signature("9223372036854775807", std::string(64, 'a'), body, env,
                                 std::numeric_limits<std::int64_t>::max() - 300);
    EXPECT_EQ(edge.error(), invalid);  // within the window: reaches the MAC
}

TEST_F(Signature, SignatureFormat) {
    std::string ts = std::to_string(now);
    std::string good = sign(ts);
    std::string upper = good;
    // toupper needs a value in the unsigned char range, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A MAC made of digits only would have no upper-case variant, and the case below would then
    // test nothing.
    ASSERT_NE(upper, good);
    for (const std::string& bad : {std::string(), good.substr(0, 63), good + "0", upper,
                                   std::string(63, 'a') + "g", std::string(64, ' ')})
        EXPECT_EQ(check(ts, bad), expired) << bad;
    // Right form, wrong MAC.
    std::string flipped = good;
    // Changing one hex digit to another keeps the form valid, so only the MAC comparison can
    // refuse it.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_EQ(check(ts, flipped), invalid);
}

TEST_F(Signature, MacCoversTheRawBytes) {
    std::string ts = std::to_string(now);
    std::string good = sign(ts);
    // The same JSON with spaces, and below with its keys swapped, has other bytes and therefore
    // another MAC.
    EXPECT_EQ(check(ts, good, R"({"id": "evt-1", "args": []})"), invalid);
    EXPECT_EQ(check(ts, good, R"({"args":[],"id":"evt-1"})"), invalid);
    // The timestamp text is part of the message too.
    EXPECT_EQ(check(std::to_string(now + 1), good), invalid);
}

TEST_F(Signature, SecretIsCheckedAfterTheFormatAndBeforeTheMac) {
    std::string ts = std::to_string(now);
    ::unsetenv(env);
    EXPECT_EQ(check(ts, sign(ts)), "EXTENSION_CONFIG: required secret is not configured");
    // With the variable still unset, the timestamp errors win, so those checks run before the
    // secret is read.
    EXPECT_EQ(check("+1", sign("+1")), expired);  // format checks come first
    EXPECT_EQ(check("x", sign("x")), invalid);
    ASSERT_EQ(::setenv(env, "short", 1), 0);
    // The signature is well formed but wrong. Getting the secret error instead of the MAC error
    // shows that the secret is validated first.
    EXPECT_EQ(check(ts, std::string(64, '0')), "EXTENSION_CONFIG: secret requires 32-4096 visible ASCII bytes");
}

}  // namespace
