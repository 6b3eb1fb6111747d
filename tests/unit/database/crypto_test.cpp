/*
 * Checks password hashing, random tokens and the digest helpers against fixed values and against
 * each other. The password tests pass a hash from password_hash, whole or altered, back to
 * verify_password, which answers yes or no without an error text. As the salt changes each hash,
 * they look at its length, prefix and verification instead of its full text. The tests share no
 * state and need no order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "database/crypto.hpp"

namespace {

using namespace vorlan_app::database;

constexpr std::string_view password_rule = "INPUT: password must be 12-256 UTF-8 bytes";

// 64 digits are the 32 bytes of a SHA-256 digest or a token; capitals are refused.
bool lower_hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Passwords, LengthBoundsAndFormat) {
    // 11 and 257 lie just outside the limits, and 12 below is the shortest length accepted.
    EXPECT_EQ(password_hash(std::string(11, 'x')).error(), password_rule);
    EXPECT_EQ(password_hash(std::string(257, 'x')).error(), password_rule);
    auto hashed = password_hash(std::string(12, 'x'));
    ASSERT_TRUE(hashed) << hashed.error();
    // 31 characters of prefix, 22 for a 16-byte salt, one separator and 43 for a 32-byte hash,
    // both in Base64 without fill.
    EXPECT_EQ(hashed->size(), 97u);
    EXPECT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_EQ(hashed->find('='), hashed->find("=19"));  // no Base64 fill
    EXPECT_TRUE(verify_password(std::string(12, 'x'), *hashed));
    EXPECT_FALSE(verify_password(std::string(12, 'y'), *hashed));
    EXPECT_FALSE(verify_password(std::string(13, 'x'), *hashed));
}

TEST(Passwords, TextOfAnotherArgon2idImplementationVerifies) {
    // libargon2's own encoder, salt "0123456789abcdef".
    const std::string stored =
        "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$69I7qCjDTsQwhQqFvpQJiqEI0lGQvxC84fXE0Ktxca4";
    EXPECT_TRUE(verify_password("correct horse battery", stored));
    EXPECT_FALSE(verify_password("correct horse batterz", stored));
}

TEST(Passwords, SaltMakesEachHashDifferent) {
    auto a = password_hash("correct horse battery");
    auto b = password_hash("correct horse battery");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(verify_password("correct horse battery", *b));
}

TEST(Passwords, MalformedOrForeignStoredTextsNeverVerify) {
    const std::string password = "correct horse battery";
    auto good = password_hash(password);
    ASSERT_TRUE(good);
    // Salt and hash without the parameters, so the cases can join them to other parameters or
    // damage one part alone.
    const std::string tail = good->substr(phc_prefix.size());
    std::string flipped = *good;
    // Picks a letter that differs from the present one whatever that is.
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",
        "$argon2id$v=19$m=19456,t=4,p=1$" + tail,  // two passes more
        "$argon2i$v=19$m=19456,t=2,p=1$" + tail,
        std::string(phc_prefix) + tail.substr(0, tail.find('$')),  // no hash part
        std::string(phc_prefix) + "!!" + tail.substr(2),          // not Base64
        *good + "=",                                               // fill character
        *good + std::string(200, 'A'),                            // longer than 256
        flipped,
    };
    for (const auto& stored : cases) EXPECT_FALSE(verify_password(password, stored)) << stored;
    EXPECT_FALSE(verify_password(std::string(257, 'x'), *good));
}

TEST(Tokens, RandomTokensAreFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        auto token = random_token();
        ASSERT_TRUE(token);
        EXPECT_TRUE(lower_hex(*token)) << *token;
        seen.insert(*token);
    }
    // The set drops duplicates, so 32 entries mean that no two tokens were equal.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(Digests, Sha256AndCsrf) {
    EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string token(64, 'a');
    EXPECT_EQ(csrf(token), csrf(token));
    // The CSRF value is fixed by its token but is not the token's plain digest.
    EXPECT_NE(csrf(token), hash(token));
    EXPECT_NE(csrf(token), csrf(std::string(64, 'b')));
    EXPECT_TRUE(lower_hex(csrf(token)));
}

TEST(Digests, SameComparesWholeTexts) {
    EXPECT_TRUE(same("abc", "abc"));
    EXPECT_FALSE(same("abc", "abd"));
    // A shared beginning is not enough; the lengths must agree as well.
    EXPECT_FALSE(same("abc", "abcd"));
    EXPECT_TRUE(same("", ""));
}

}  // namespace
