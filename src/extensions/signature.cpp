// Webhook signatures: HMAC-SHA256 over "{timestamp}.{raw body}".
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <memory>

#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"

namespace vorlan_app::extensions {
namespace {

// Computes HMAC-SHA256 through OpenSSL and checks webhook signatures with it. verify_signature()
// goes from cheap to costly: the timestamp, the time window and the hex form are settled before
// the secret is read and the MAC computed. Its own refusals are Forbidden errors, while a secret
// that cannot be read keeps the error secret() gave. hmac_sha256_hex() uses the same MAC routine
// but has no part in the verification.
constexpr std::string_view bad_signature = "invalid webhook signature";
constexpr std::string_view bad_or_expired = "invalid or expired webhook signature";

// Fetched once; the process runs OpenSSL without its configuration file.
EVP_MAC* hmac_algorithm() {
    // Initialised once even when threads race; a failed fetch is kept as null, and each later MAC
    // then fails too.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

bool hmac_sha256(std::string_view key, std::string_view message, std::array<unsigned char, 32>& out) {
    EVP_MAC* mac = hmac_algorithm();
    if (mac == nullptr) return false;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
    if (!ctx) return false;
    // The parameter constructor wants a non-const pointer, hence the array; with length 0 OpenSSL
    // measures the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    std::size_t length = 0;
    return EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                        params) == 1 &&
           EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1 &&
           EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size();
}

// Uppercase digits give -1, so a signature written in uppercase is refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, 32> mac{};
    if (!hmac_sha256(key, message, mac)) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : mac) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::expected<void, Error> verify_signature(std::string_view timestamp, std::string_view signature,
                                            std::string_view raw_body, std::string_view secret_env, std::int64_t now) {
    // Signed 64-bit decimal with an optional sign; from_chars takes no "+".
    std::string_view digits = timestamp;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return fail(Category::Forbidden, bad_signature);
    for (char c : digits)
        if (c < '0' || c > '9') return fail(Category::Forbidden, bad_signature);
    std::string_view number = timestamp.front() == '+' ? timestamp.substr(1) : timestamp;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits alone do not make a valid number: 9223372036854775808 is one above the 64-bit maximum
    // and fails here.
    if (error != std::errc() || end != number.data() + number.size()) return fail(Category::Forbidden, bad_signature);

    // Only the plain spelling is accepted: "+5", "007" and "-0" parse as 5, 7 and 0, print
    // differently from what was sent, and are refused.
    if (std::to_string(value) != timestamp) return fail(Category::Forbidden, bad_or_expired);

    // Distance without signed overflow: the true difference fits in 64
    // unsigned bits whatever the two values are.
    std::uint64_t distance = value >= now ? static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(now)
                                          : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(value);
    // The window is inclusive and reaches both ways: with now at 1000, timestamps from 700 to 1300
    // pass. The length test must precede the loop below, which reads up to index 63.
    if (signature.size() != 64 || distance > static_cast<std::uint64_t>(signature_window))
        return fail(Category::Forbidden, bad_or_expired);

    // Holds the MAC the sender claims; the one computed here goes into actual.
    std::array<unsigned char, 32> expected_mac{};
    for (std::size_t i = 0; i < 32; ++i) {
        int high = hex_digit(signature[2 * i]);
        int low = hex_digit(signature[2 * i + 1]);
        if (high < 0 || low < 0) return fail(Category::Forbidden, bad_or_expired);
        expected_mac[i] = static_cast<unsigned char>(high << 4 | low);
    }

    auto key = secret(secret_env);
    VORLAN_PROPAGATE(key);
    std::string message;
    message.reserve(timestamp.size() + 1 + raw_body.size());
    // The MAC covers the body's bytes as received, because parsed and rewritten JSON could differ
    // in spacing or key order.
    message.append(timestamp).append(".").append(raw_body);
    std::array<unsigned char, 32> actual{};
    bool computed = hmac_sha256(*key, message, actual);
    // Wiped before the result is looked at, so the key's buffer is cleared on success and refusal
    // alike.
    OPENSSL_cleanse(key->data(), key->size());
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right. A failed computation is refused without comparing.
    if (!computed || CRYPTO_memcmp(actual.data(), expected_mac.data(), actual.size()) != 0)
        return fail(Category::Forbidden, bad_signature);
    return {};
}

}  // namespace vorlan_app::extensions
