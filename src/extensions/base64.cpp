// Standard Base64 (RFC 4648, "+" and "/", padded). The decoder is strict:
// OpenSSL's decoders accept whitespace and non-canonical input.
#include <array>
#include <cstdint>

#include "extensions/internal.hpp"

namespace vorlan_app::extensions {
namespace {

// Turns bytes into padded Base64 text and back. Both directions rest on this one alphabet: the
// encoder indexes it with 6-bit values, and the decoder looks characters up in a reverse table
// derived from it at compile time. Each direction works on groups of three bytes and four
// characters, held in one 24-bit number. The decoder gives up at the first fault, so a caller gets
// the whole result or nullopt, never a part.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    // -1 marks a byte outside the alphabet. "=" is one of these, so padding in a wrong place fails
    // the ordinary lookup.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto table = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // The single byte 0x4D becomes n = 0x4D0000, whose top two 6-bit values are 19 and 16: "TQ==".
    if (rest == 1) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes here, skips the loop and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (j >= 4 - static_cast<std::size_t>(pad)) {
                // A padded place shifts in zeros, so the real bytes sit at the same bits as in a
                // full group.
                n <<= 6;
                continue;
            }
            std::int8_t v = table[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return std::nullopt;  // stray "=", whitespace, other alphabets
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero (canonical form).
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        // "TQ==" gives n = 0x4D0000 and yields the one byte 0x4D; "TR==" gives 0x4D1000 and was
        // refused above.
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace vorlan_app::extensions
