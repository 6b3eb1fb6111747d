// The strict reader's rules, once: one pass over the bytes, an explicit
// container stack instead of recursion, and error positions computed only on
// failure. What is done with each value is the sink's business: `parse`
// builds the document, `check` only measures it.
//
// A sink provides:
//   static constexpr bool keeps_text;  string values are read into text
//   static constexpr bool notes_form;  `loose` is worth calling
//   struct Frame { ...; bool object; };
//   Frame open(bool object);           a non-empty container begins
//   void empty(bool object);           an empty container is the value
//   void start(std::size_t depth);     a value begins at that nesting
//   void text(std::string&& text, std::uint64_t length);
//   void boolean(bool), null(), unsigned_number(uint64_t),
//        signed_number(int64_t), float_number(double);
//   std::string& key_slot(Frame&);     where the next key is read to
//   bool add_key(Frame&);              false if the key is a repeat
//   void add(Frame&);                  the value completed goes in the frame
//   void close(Frame&);                the frame is the value completed
//   void finish();                     the value completed is the document
//   void loose();                      the text is not the writer's form
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan_syntax/utf8.hpp"

namespace vorlan_app::json::detail {

inline constexpr int depth_budget = 128;

inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether any of the eight bytes ends a plain run of a string: a control
// byte, a byte of 0x80 or above, a quote or a backslash.
inline bool breaks_run(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (x - ones * 0x20) & ~x & highs;
    return (control | (x & highs) | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'))) != 0;
}

template <class Sink>
class Scanner {
public:
    Scanner(std::string_view text, Sink& sink)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), sink_(sink) {}

    // False with `error()` set when the text is refused.
    bool run() {
        try {
            return document();
        } catch (const std::exception&) {
            // Only allocation can throw here; report it like any other failure.
            return fail_at(std::min(i_, n_ == 0 ? 0 : n_ - 1), "out of memory");
        }
    }

    std::string& error() { return error_; }

private:
    using Frame = typename Sink::Frame;

    const unsigned char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    Sink& sink_;
    std::string error_;
    std::string scratch_;  // escapes and sequences of strings not kept

    bool at_end() const { return i_ >= n_; }
    unsigned char peek() const { return p_[i_]; }
    void skip_space() {
        if (i_ < n_ && is_space(p_[i_])) {
            sink_.loose();
            do ++i_;
            while (i_ < n_ && is_space(p_[i_]));
        }
    }

    // The line holding offset `at` and the offset that line starts at.
    std::pair<std::size_t, std::size_t> line_of(std::size_t at) const {
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(p_, p_ + at, '\n'));
        for (std::size_t k = at; k > 0; --k) {
            if (p_[k - 1] == '\n') return {line, k};
        }
        return {line, 0};
    }

    // The offending byte at `at` is included in the column.
    bool fail_at(std::size_t at, std::string_view description) {
        const auto [line, line_start] = line_of(at);
        report(description, line, at - line_start + 1);
        return false;
    }

    // End of input: the column is the length of the last line.
    bool fail_eof(std::string_view description) {
        const auto [line, line_start] = line_of(n_);
        report(description, line, n_ - line_start);
        return false;
    }

    void report(std::string_view description, std::size_t line, std::size_t column) {
        error_ = "JSON: ";
        error_ += description;
        error_ += " at line ";
        error_ += std::to_string(line);
        error_ += " column ";
        error_ += std::to_string(column);
    }

    bool document() {
        std::vector<Frame> stack;
        int budget = depth_budget;

        for (;;) {
            // A value starts here.
            skip_space();
            if (at_end()) return fail_eof(eof_value);
            const unsigned char c = peek();
            sink_.start(stack.size());
            bool complete = true;
            if (c == '[' || c == '{') {
                if (--budget == 0) return fail_at(i_, "recursion limit exceeded");
                ++i_;
                const bool object = c == '{';
                skip_space();
                if (at_end()) return fail_eof(object ? eof_object : eof_list);
                if (peek() == (object ? '}' : ']')) {
                    ++i_;
                    ++budget;
                    sink_.empty(object);
                } else {
                    stack.push_back(sink_.open(object));
                    if (object && !key(stack.back())) return false;
                    complete = false;
                }
            } else if (c == '"') {
                std::string text;
                std::uint64_t length = 0;
                if (!string(Sink::keeps_text ? &text : nullptr, length)) return false;
                sink_.text(std::move(text), length);
            } else if (c == 't') {
                if (!ident("true")) return false;
                sink_.boolean(true);
            } else if (c == 'f') {
                if (!ident("false")) return false;
                sink_.boolean(false);
            } else if (c == 'n') {
                if (!ident("null")) return false;
                sink_.null();
            } else if (c == '-' || is_digit(c)) {
                if (!number()) return false;
            } else {
                return fail_at(i_, "expected value");
            }
            if (!complete) continue;

            // A value is complete: hand it to its container, closing as many
            // containers as the text closes.
            for (;;) {
                if (stack.empty()) {
                    skip_space();
                    if (!at_end()) return fail_at(i_, "trailing characters");
                    sink_.finish();
                    return true;
                }
                Frame& top = stack.back();
                sink_.add(top);
                skip_space();
                if (at_end()) return fail_eof(top.object ? eof_object : eof_list);
                const unsigned char d = peek();
                if (d == ',') {
                    ++i_;
                    skip_space();
                    if (top.object) {
                        if (at_end()) return fail_eof(eof_object);
                        if (peek() == '}') return fail_at(i_, "trailing comma");
                        if (!key(top)) return false;
                    } else if (!at_end() && peek() == ']') {
                        return fail_at(i_, "trailing comma");
                    }
                    break;  // read the next value
                }
                if (d == (top.object ? '}' : ']')) {
                    ++i_;
                    ++budget;
                    sink_.close(top);
                    stack.pop_back();
                    continue;
                }
                return fail_at(i_, top.object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // At the start of an object key (whitespace skipped): reads the key, refuses
    // a repeat within the same object, then the colon.
    bool key(Frame& frame) {
        if (at_end()) return fail_eof(eof_object);
        if (peek() != '"') return fail_at(i_, "key must be a string");
        std::uint64_t length = 0;
        if (!string(&sink_.key_slot(frame), length)) return false;
        if (!sink_.add_key(frame)) return fail_at(i_ - 1, "duplicate JSON key");
        skip_space();
        if (at_end()) return fail_eof(eof_object);
        if (peek() != ':') return fail_at(i_, "expected `:`");
        ++i_;
        return true;
    }

    bool ident(std::string_view word) {
        for (const char expected : word) {
            if (at_end()) return fail_eof(eof_value);
            if (peek() != static_cast<unsigned char>(expected)) return fail_at(i_, "expected ident");
            ++i_;
        }
        return true;
    }

    bool number() {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) {
            ++i_;
            if (at_end()) return fail_eof(eof_value);
        }
        bool integer = true;
        bool overflow = false;
        std::uint64_t magnitude = 0;
        if (peek() == '0') {
            ++i_;
            if (!at_end() && is_digit(peek())) return fail_at(i_, "invalid number");
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                else magnitude = magnitude * 10 + digit;
                ++i_;
            }
        } else {
            return fail_at(i_, "invalid number");
        }
        if (!at_end() && peek() == '.') {
            integer = false;
            ++i_;
            if (at_end()) return fail_eof(eof_value);
            if (!is_digit(peek())) return fail_at(i_, "invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) return fail_eof(eof_value);
            if (!is_digit(peek())) return fail_at(i_, "invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
        }
        if (integer && !overflow) {
            if (!negative) {
                sink_.unsigned_number(magnitude);
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                // The writer drops the sign of minus zero.
                if (magnitude == 0) sink_.loose();
                // Two's complement negation, defined for the magnitude 2^63 too.
                sink_.signed_number(static_cast<std::int64_t>(~magnitude + 1));
                return true;
            }
        }
        // A float: the writer gives it back in its own form, never as read.
        sink_.loose();
        const std::string digits(reinterpret_cast<const char*>(p_ + start), i_ - start);
        const double parsed = std::strtod(digits.c_str(), nullptr);
        if (std::isinf(parsed)) return fail_at(i_ - 1, "number out of range");
        sink_.float_number(parsed);
        return true;
    }

    // At the opening quote. Leaves i_ just past the closing quote. The text
    // goes to `out` unless it is null, and its length as read to `length`
    // in any case.
    bool string(std::string* out, std::uint64_t& length) {
        if (out) out->clear();
        ++i_;
        for (;;) {
            const std::size_t run = i_;
            while (n_ - i_ >= 8) {
                std::uint64_t x;
                std::memcpy(&x, p_ + i_, 8);
                if (breaks_run(x)) break;
                i_ += 8;
            }
            while (i_ < n_ && p_[i_] >= 0x20 && p_[i_] < 0x80 && p_[i_] != '"' && p_[i_] != '\\') ++i_;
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
            if constexpr (Sink::notes_form) {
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
                sink_.loose();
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
        if constexpr (Sink::notes_form) {
            if (unit >= 0x20 || unit == 0x08 || unit == 0x09 || unit == 0x0A || unit == 0x0C || unit == 0x0D ||
                !lower) {
                sink_.loose();
            }
        }
        vorlan_syntax::utf8::append(out, static_cast<char32_t>(unit));
        return true;
    }
};

}  // namespace vorlan_app::json::detail
