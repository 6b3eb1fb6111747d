// The one UTF-8 decoder: the lexer, the diagnostic text form and the JSON
// reader all use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan_syntax::utf8 {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // bytes consumed (the bad bytes when !valid)
    bool valid = false;
};

// Bytes of the sequence a lead byte starts (1 to 4); 0 for a byte that
// cannot start one.
inline std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Decodes the scalar at i (i < text.size()). An invalid sequence reports its
// maximal invalid subpart: the longest start of a valid sequence, at least
// one byte, or everything left when the text ends inside a sequence.
inline Decoded decode(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b = s[i];
    if (b < 0x80) return {b, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t code = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        code = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        code = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above 10FFFF
    } else {
        return {0, 1, false};
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (i + j >= n) return {0, n - i, false};
        const unsigned char c = s[i + j];
        if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return {0, j, false};
        code = (code << 6) | (c & 0x3F);
    }
    return {code, need + 1, true};
}

struct Invalid {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The first invalid sequence of the text, if any.
inline std::optional<Invalid> first_invalid(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs 32 bytes at a time (one test for four words), then 8.
        if (i + 32 <= n) {
            std::uint64_t words[4];
            std::memcpy(words, text.data() + i, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
                i += 32;
                continue;
            }
        }
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Decoded d = decode(text, i);
        if (!d.valid) return Invalid{i, d.length};
        i += d.length;
    }
    return std::nullopt;
}

inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vorlan_syntax::utf8
