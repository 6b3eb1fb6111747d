// The JSON rules for pieces of a text: whitespace, punctuation, literals,
// numbers and strings (escapes and UTF-8 checked), each with its failure
// text and position. The document scanner composes them, and so does any
// reader that walks a text by an expected shape.
//
// A form says what is known of the text and notes whether it is the
// writer's own compact form:
//   static constexpr bool accepted;    the strict rules accepted the text
//                                      already; its strings are not checked again
//   static constexpr bool notes_form;  `loose` is worth calling
//   void loose();                      the text is not the writer's form
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorlan_syntax/utf8.hpp"

namespace vorlan_json {

inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";

// "JSON: {description} at line {line} column {column}" for a failure at
// byte `at` (counted in the column), or at the end of the text (`at` is
// the text's size; the column is the length of the last line).
std::string failure_text(std::string_view text, std::size_t at, bool end, std::string_view description);

// For readers of text the strict rules accepted, that keep no form.
struct AcceptedText {
    static constexpr bool accepted = true;
    static constexpr bool notes_form = false;
    void loose() {}
};

namespace detail {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether a byte ends a plain run of a string: a control byte, a byte of
// 0x80 or above, a quote or a backslash.
inline bool breaks_run(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

// The first offset from `i` whose byte ends a plain run, or `n`.
inline std::size_t run_end(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // As signed bytes, the controls and every byte of 0x80 or above are
    // below 0x20.
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && !breaks_run(p[i])) ++i;
    return i;
}

}  // namespace detail

// A number token as read: an integer (no fraction or exponent, in 64 bits
// with its sign) is kept exactly; anything else is a float.
struct Number {
    bool integer = false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::size_t start = 0, end = 0;  // the token's bytes
};

// A position in a text and the rules for reading from it. Reading past the
// end never happens: each step checks the bounds, and a refusal sets
// `error()`.
template <class Form>
class Reader {
public:
    Reader(std::string_view text, Form& form)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), form_(form) {}

    bool at_end() const { return i_ >= n_; }
    unsigned char peek() const { return p_[i_]; }
    void advance() { ++i_; }
    std::size_t offset() const { return i_; }
    std::size_t size() const { return n_; }
    std::string& error() { return error_; }

    void skip_space() {
        if (i_ < n_ && detail::is_space(p_[i_])) {
            form_.loose();
            do ++i_;
            while (i_ < n_ && detail::is_space(p_[i_]));
        }
    }
    // The next byte after whitespace, or 0 at the end.
    unsigned char next() {
        skip_space();
        return at_end() ? 0 : peek();
    }
    // Whether the next byte after whitespace is `c`; if so it is read.
    bool take(char c) {
        if (next() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }

    // The failure at byte `at`, which is included in the column.
    bool fail_at(std::size_t at, std::string_view description) {
        error_ = failure_text(std::string_view(reinterpret_cast<const char*>(p_), n_), at, false, description);
        return false;
    }
    bool fail_eof(std::string_view description) {
        error_ = failure_text(std::string_view(reinterpret_cast<const char*>(p_), n_), n_, true, description);
        return false;
    }

    // At the first byte of `word` (true, false or null).
    bool literal(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) return fail_eof(eof_value);
            if (peek() != static_cast<unsigned char>(expected)) return fail_at(i_, "expected ident");
            ++i_;
        }
        return true;
    }

    // At a minus sign or digit: the token, classified. A float's value is
    // `float_value`'s business.
    bool number(Number& out) {
        out = Number{};
        out.start = i_;
        out.negative = peek() == '-';
        if (out.negative) {
            ++i_;
            if (at_end()) return fail_eof(eof_value);
        }
        bool integer = true;
        bool overflow = false;
        std::uint64_t magnitude = 0;
        if (peek() == '0') {
            ++i_;
            if (!at_end() && detail::is_digit(peek())) return fail_at(i_, "invalid number");
        } else if (detail::is_digit(peek())) {
            while (!at_end() && detail::is_digit(peek())) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (magnitude > (UINT64_MAX - digit) / 10)
                    overflow = true;
                else
                    magnitude = magnitude * 10 + digit;
                ++i_;
            }
        } else {
            return fail_at(i_, "invalid number");
        }
        if (!at_end() && peek() == '.') {
            integer = false;
            ++i_;
            if (at_end()) return fail_eof(eof_value);
            if (!detail::is_digit(peek())) return fail_at(i_, "invalid number");
            while (!at_end() && detail::is_digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail_eof(eof_value);
            if (!detail::is_digit(peek())) return fail_at(i_, "invalid number");
            while (!at_end() && detail::is_digit(peek())) ++i_;
        }
        out.end = i_;
        out.magnitude = magnitude;
        out.integer = integer && !overflow && (!out.negative || magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1);
        if (!out.integer || (out.negative && magnitude == 0)) {
            // A float, or minus zero whose sign the writer drops: the writer
            // gives it back in its own form, never as read.
            form_.loose();
        }
        return true;
    }

    // The value of a number token that is not an integer.
    bool float_value(const Number& token, double& out) {
        const std::string digits(reinterpret_cast<const char*>(p_ + token.start), token.end - token.start);
        out = std::strtod(digits.c_str(), nullptr);
        if (std::isinf(out)) return fail_at(token.end - 1, "number out of range");
        return true;
    }

    // At the opening quote. Leaves the position just past the closing
    // quote. The text goes to `out` unless it is null, and its length as
    // read to `length` in any case.
    bool string(std::string* out, std::uint64_t& length) {
        if (out) out->clear();
        ++i_;
        // The first quote at or after the position, kept until an escape
        // passes it, so that many escapes do not search the rest each time.
        [[maybe_unused]] std::size_t quote = 0;
        for (;;) {
            const std::size_t run = i_;
            if constexpr (Form::accepted) {
                // No control bytes and only whole UTF-8 sequences: a run ends
                // at a quote or a backslash.
                if (quote < i_) {
                    const void* found = std::memchr(p_ + i_, '"', n_ - i_);
                    quote = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - p_) : n_;
                }
                const void* slash = std::memchr(p_ + i_, '\\', quote - i_);
                i_ = slash ? static_cast<std::size_t>(static_cast<const unsigned char*>(slash) - p_) : quote;
            } else {
                i_ = detail::run_end(p_, i_, n_);
            }
            if (out) out->append(reinterpret_cast<const char*>(p_ + run), i_ - run);
            length += i_ - run;
            if (at_end()) return fail_eof(eof_string);
            const unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            std::string& piece = out ? *out : scratch_;
            if (!out) scratch_.clear();
            const std::size_t before = piece.size();
            if (c == '\\') {
                if (!escape(piece)) return false;
            } else if (c < 0x20) {
                return fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            } else if (!utf8_sequence(piece)) {
                return false;
            }
            length += piece.size() - before;
        }
    }

private:
    const unsigned char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    Form& form_;
    std::string error_;
    std::string scratch_;  // escapes and sequences of strings not kept

    // One multi-byte UTF-8 sequence; the first byte that breaks it is reported.
    bool utf8_sequence(std::string& out) {
        namespace utf8 = vorlan_syntax::utf8;
        const std::size_t start = i_;
        const std::string_view text(reinterpret_cast<const char*>(p_), n_);
        const utf8::Decoded d = utf8::decode(text, start);
        if (!d.valid) {
            // The maximal invalid part ends just before the breaking byte,
            // or at the end of the input; a bad lead byte breaks itself.
            if (utf8::sequence_length(p_[start]) == 0) return fail_at(start, "invalid UTF-8 in string");
            if (start + d.length >= n_) return fail_eof(eof_string);
            return fail_at(start + d.length, "invalid UTF-8 in string");
        }
        i_ = start + d.length;
        out.append(text.substr(start, d.length));
        return true;
    }

    // Four hexadecimal digits after "\u"; `lower` is cleared by an upper-case one.
    bool hex4(std::uint32_t& unit, bool& lower) {
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail_eof(eof_string);
            const int v = vorlan_syntax::utf8::hex_digit(peek());
            if (v < 0) return fail_at(i_, "invalid escape");
            if constexpr (Form::notes_form) {
                if (peek() >= 'A' && peek() <= 'F') lower = false;
            }
            unit = (unit << 4) | static_cast<std::uint32_t>(v);
            ++i_;
        }
        return true;
    }

    // At the backslash.
    bool escape(std::string& out) {
        ++i_;
        if (at_end()) return fail_eof(eof_string);
        const unsigned char c = peek();
        ++i_;
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/':
                out += '/';
                form_.loose();
                return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail_at(i_ - 1, "invalid escape");
        }
        std::uint32_t unit = 0;
        bool lower = true;
        if (!hex4(unit, lower)) return false;
        // A surrogate half on its own has no UTF-8 form: only a high half
        // directly followed by an escaped low half is a character.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(i_ - 1, "unpaired surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end()) return fail_eof(eof_string);
            if (peek() != '\\') return fail_at(i_, "unpaired surrogate in hex escape");
            ++i_;
            if (at_end()) return fail_eof(eof_string);
            if (peek() != 'u') return fail_at(i_, "unpaired surrogate in hex escape");
            ++i_;
            std::uint32_t second = 0;
            if (!hex4(second, lower)) return false;
            if (second < 0xDC00 || second > 0xDFFF) return fail_at(i_ - 1, "unpaired surrogate in hex escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
        }
        // The writer escapes only control characters this way, in lower case,
        // and the five with a short form by that form.
        if constexpr (Form::notes_form) {
            if (unit >= 0x20 || unit == 0x08 || unit == 0x09 || unit == 0x0A || unit == 0x0C || unit == 0x0D ||
                !lower) {
                form_.loose();
            }
        }
        vorlan_syntax::utf8::append(out, static_cast<char32_t>(unit));
        return true;
    }
};

}  // namespace vorlan_json
