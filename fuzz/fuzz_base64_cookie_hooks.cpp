// Three small parsers on one input: byte 0 holds webhook flags, byte 1
// picks the webhook secret, the rest is the text.
// - Base64: the strict decoder agrees with a reference decoder written
//   from the alphabet, decoding what the encoder wrote gives the bytes back,
//   and the encoder agrees with OpenSSL's.
// - Cookie header: the session token found agrees with a reference reading
//   (split at ";", Unicode white space trimmed, name before the first "=").
// - Webhook signatures: the text split at NUL into timestamp, signature and
//   body; flag bit 1 replaces the timestamp by one near the clock (bits 2-7
//   give the distance), bit 0 signs the message correctly. The verdict
//   agrees with a reference walk of the checks in their order.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "common.hpp"
#include "extensions/internal.hpp"
#include "web_project/web_project.hpp"

using namespace vorlan_fuzz;
namespace ext = vorlan_app::extensions;
namespace web = vorlan_app::web_project;

namespace {

// The position of a character is its six-bit value, which reference_decode gets by searching this
// string.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A fixed time handed to both the program and the reference, so a verdict depends on the input and
// not on when it runs.
constexpr std::int64_t clock_now = 1767225600;
constexpr std::string_view secret_value = "fuzz-secret-0123456789-abcdefghij-KLMNOP";

// Decoding by the definition: groups of four, "=" only at the very end,
// and the bits below the last whole byte zero.
std::optional<std::string> reference_decode(std::string_view text) {
    // Empty text passes this test and decodes to no bytes, which counts as accepted.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::vector<int> sextets;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two trailing "=" were set aside. One anywhere else, such as the first in "A===", is
    // not in the alphabet and is refused here.
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        const auto at = alphabet.find(text[i]);
        if (at == std::string_view::npos) return std::nullopt;
        sextets.push_back(static_cast<int>(at));
    }
    // Holds the bits not yet written out, fewer than eight after each round. "TQ==" gives 19 and
    // 16, together 1232: the top eight bits are 77 ("M") and the low four are 0, so it is
    // accepted. "TR==" leaves 1 in those four bits and is refused after the loop.
    std::uint32_t bits = 0;
    int count = 0;
    for (const int s : sextets) {
        bits = (bits << 6) | static_cast<std::uint32_t>(s);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) return std::nullopt;
    return out;
}

std::string openssl_encode(std::string_view bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
    // the NUL out, and the resize cuts it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Uses the same text twice: first as Base64 to decode, then as raw bytes to encode, so input that
// is not Base64 still exercises the encoder.
void check_base64(std::string_view text) {
    const auto decoded = ext::base64_decode(text);
    const auto reference = reference_decode(text);
    require(decoded.has_value() == reference.has_value(), "Base64 decoders disagree on acceptance", std::string(text));
    if (decoded) {
        require(*decoded == *reference, "Base64 decoders disagree on the bytes", std::string(text));
        require(ext::base64_encode(*decoded) == text, "an accepted Base64 text is not the canonical encoding");
    }
    const std::string encoded = ext::base64_encode(text);
    require(encoded == openssl_encode(text), "Base64 encoder disagrees with OpenSSL");
    const auto back = ext::base64_decode(encoded);
    require(back && *back == text, "Base64 round trip lost bytes");
}

// The value must be valid UTF-8, because unicode_trim decodes it; the entry point checks that
// before calling.
void check_cookie(std::string_view value) {
    static const std::string name = "vorlan_0123456789abcdef";
    const std::map<std::string, std::string> headers{{"cookie", std::string(value)}, {"host", "x"}};
    const auto token = web::cookie_token(name, headers);
    // The reference.
    std::optional<std::string> found;
    bool twice = false;
    std::size_t from = 0;
    for (;;) {
        const auto semicolon = value.find(';', from);
        // Trimming touches only the ends of a piece. White space next to the "=" stays part of the
        // name or the value, so "name =x" does not match.
        const auto piece = unicode_trim(value.substr(from, semicolon == std::string_view::npos ? semicolon : semicolon - from));
        const auto equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
            // A second cookie of that name counts as doubled even when both values are the same.
            if (found) twice = true;
            found = std::string(piece.substr(equals + 1));
        }
        if (semicolon == std::string_view::npos) break;
        from = semicolon + 1;
    }
    if (twice) {
        require(!token && token.error() == "AUTH: duplicate session cookie", "a doubled session cookie was taken");
        return;
    }
    require(token.has_value(), "cookie header refused", error_of(token));
    // Compares optionals, so a missing cookie (nothing) and a cookie with an empty value (empty
    // string) stay apart.
    require(*token == found, "cookie token disagrees with the reference", std::string(value));
    const auto none = web::cookie_token(name, {{"host", "x"}});
    require(none && !*none, "a token without a Cookie header");
}

// Gives the MAC as 64 lower-case hex digits, the only form reference_verdict accepts for a
// signature.
std::string reference_hmac(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    const auto* out = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
                                sizeof mac, &length);
    require(out != nullptr && length == 32, "reference HMAC failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return hex;
}

// The verdict by the rules in their order: number, canonical form, length
// and window, hex digits, secret, MAC.
std::optional<std::string> reference_verdict(std::string_view ts, std::string_view sig, std::string_view body,
                                             std::optional<std::string_view> secret) {
    // The two texts differ by "or expired", and check_hook compares them exactly, so which step
    // refuses matters as much as the refusal.
    const std::string invalid = "FORBIDDEN: invalid webhook signature";
    const std::string expired = "FORBIDDEN: invalid or expired webhook signature";
    std::string_view digits = ts;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return invalid;
    __int128 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return invalid;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps the value small enough for the next multiplication,
        // however long the text is. 2^63 itself passes here because it is valid after a minus
        // sign; the range test below refuses it without one.
        if (value > (static_cast<__int128>(1) << 63)) return invalid;
    }
    if (negative) value = -value;
    if (value > INT64_MAX || value < INT64_MIN) return invalid;
    // Refuses numbers that parse but are not written the plain way, such as "+5", "007" or "-0".
    if (std::to_string(static_cast<std::int64_t>(value)) != ts) return expired;
    // Computed in 128 bits, since the distance from INT64_MIN to the clock would overflow 64. A
    // distance of exactly 300 is still accepted.
    const __int128 distance = value > clock_now ? value - clock_now : clock_now - value;
    if (sig.size() != 64 || distance > 300) return expired;
    for (const char c : sig)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return expired;
    // Comes after the checks of timestamp and signature form, so a malformed signature gets its
    // own text even when no secret is usable. The returned text is only a marker that check_hook
    // turns into a category comparison.
    if (!secret) return std::string("EXTENSION_CONFIG:");
    std::string message = std::string(ts) + "." + std::string(body);
    if (reference_hmac(*secret, message) != sig) return invalid;
    return std::nullopt;
}

void check_hook(std::uint8_t flags, std::uint8_t secret_choice, std::string_view text) {
    // Further NUL bytes stay in the body because of the limit of 3. Missing pieces become an empty
    // signature or body.
    const auto parts = split(text, '\0', 3);
    std::string ts(parts[0]);
    std::string sig(parts.size() > 1 ? parts[1] : "");
    const std::string_view body = parts.size() > 2 ? parts[2] : "";
    // The upper six bits give 0 to 63, hence offsets from -320 to 310 seconds in steps of 10.
    // Values 2 and 62 land exactly on the 300-second edge, while 0, 1 and 63 fall outside it. This
    // must precede the signing below, which covers the timestamp.
    if (flags & 2) ts = std::to_string(clock_now + (static_cast<int>(flags >> 2) - 32) * 10);
    const char* env = secret_choice % 4 == 1 ? "VORLAN_FUZZ_UNSET_SECRET"
                      : secret_choice % 4 == 2 ? "VORLAN_FUZZ_SHORT_SECRET"
                                               : "VORLAN_FUZZ_HOOK_SECRET";
    // The reference treats the unset and the short secret alike, as no secret; remainders 0 and 3
    // select the usable one.
    const std::optional<std::string_view> secret =
        secret_choice % 4 == 1 || secret_choice % 4 == 2 ? std::nullopt : std::optional(secret_value);
    // Signs with the usable secret whichever variable was chosen, so a well-formed signature also
    // reaches the step where the secret is looked up.
    if (flags & 1) sig = reference_hmac(secret_value, ts + "." + std::string(body));
    const auto verdict = ext::verify_signature(ts, sig, body, env, clock_now);
    const auto expected = reference_verdict(ts, sig, body, secret);
    if (!expected) {
        require(verdict.has_value(), "a correct signature refused", error_of(verdict));
        return;
    }
    require(!verdict.has_value(), "a signature accepted against the rules", *expected);
    if (*expected == "EXTENSION_CONFIG:")
        require(verdict.error().category == vorlan_app::Category::ExtensionConfig, "secret failure with another text", verdict.error().text());
    else
        require(verdict.error() == *expected, "signature refused with the wrong text",
                verdict.error().text() + " instead of " + *expected);
}

}  // namespace

// libFuzzer calls this once before the first input. The third variable is removed explicitly, so a
// value inherited from the surrounding environment cannot change the expected verdict.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("VORLAN_FUZZ_HOOK_SECRET", std::string(secret_value).c_str(), 1);
    ::setenv("VORLAN_FUZZ_SHORT_SECRET", "only-thirty-one-bytes-long-xxxx", 1);
    ::unsetenv("VORLAN_FUZZ_UNSET_SECRET");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both control bytes must be present; the text after them may be empty.
    if (size < 2) return 0;
    const std::string_view text = as_text(data + 2, size - 2);
    check_base64(text);
    // Only the cookie check needs valid UTF-8; the other two take the bytes as they are.
    if (utf8(text)) check_cookie(text);
    check_hook(data[0], data[1], text);
    return 0;
}
