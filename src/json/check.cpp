// The strict reader's checks without the document tree: the same pass and
// the same failure texts as `parse`, for stored text that is kept as text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"
#include "vorlan_syntax/utf8.hpp"

namespace vorlan_app::json {

namespace utf8 = vorlan_syntax::utf8;

namespace {

constexpr int depth_budget = 128;
// Objects wider than this look their keys up in a set.
constexpr std::size_t linear_keys = 16;

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Whether any of the eight bytes ends a plain run of a string: a control
// byte, a byte of 0x80 or above, a quote or a backslash.
bool breaks_run(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t control = (x - ones * 0x20) & ~x & highs;
    return (control | (x & highs) | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'))) != 0;
}

class Checker {
public:
    explicit Checker(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    std::expected<TextShape, std::string> run() {
        try {
            if (!document()) return std::unexpected(std::move(error_));
            return shape_;
        } catch (const std::exception&) {
            fail_at(std::min(i_, n_ == 0 ? 0 : n_ - 1), "out of memory");
            return std::unexpected(std::move(error_));
        }
    }

private:
    struct Frame {
        std::size_t first = 0;  // its keys: keys_[first, first + count)
        std::size_t count = 0;  // members or items so far
        std::unique_ptr<std::unordered_set<std::string>> wide;
        bool object = false;
    };

    const unsigned char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::string error_;
    TextShape shape_;
    std::vector<std::string> keys_;  // the open objects' keys; slots are reused
    std::size_t keys_used_ = 0;
    std::string scratch_;

    bool at_end() const { return i_ >= n_; }
    unsigned char peek() const { return p_[i_]; }
    void skip_space() {
        const std::size_t from = i_;
        while (i_ < n_ && is_space(p_[i_])) ++i_;
        if (i_ != from) shape_.compact = false;
    }

    bool fail_at(std::size_t at, std::string_view description) {
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(p_, p_ + at, '\n'));
        std::size_t line_start = 0;
        for (std::size_t k = at; k > 0; --k) {
            if (p_[k - 1] == '\n') {
                line_start = k;
                break;
            }
        }
        report(description, line, at - line_start + 1);
        return false;
    }

    bool fail_eof(std::string_view description) {
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(p_, p_ + n_, '\n'));
        std::size_t line_start = 0;
        for (std::size_t k = n_; k > 0; --k) {
            if (p_[k - 1] == '\n') {
                line_start = k;
                break;
            }
        }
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

    // A value at nesting `depth` (the top value has depth 0).
    void node(std::size_t depth) {
        shape_.nodes = add(shape_.nodes, 1);
        shape_.depth = std::max(shape_.depth, depth);
    }

    bool document() {
        std::vector<Frame> stack;
        int budget = depth_budget;

        for (;;) {
            skip_space();
            if (at_end()) return fail_eof(eof_value);
            const unsigned char c = peek();
            node(stack.size());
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
                } else {
                    stack.push_back(Frame{keys_used_, 0, nullptr, object});
                    if (object && !key(stack.back())) return false;
                    complete = false;
                }
            } else if (c == '"') {
                std::uint64_t length = 0;
                if (!string(nullptr, length)) return false;
                shape_.bytes = add(shape_.bytes, length);
            } else if (c == 't') {
                if (!ident("true")) return false;
            } else if (c == 'f') {
                if (!ident("false")) return false;
            } else if (c == 'n') {
                if (!ident("null")) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!number()) return false;
            } else {
                return fail_at(i_, "expected value");
            }
            if (!complete) continue;

            for (;;) {
                if (stack.empty()) {
                    skip_space();
                    if (!at_end()) return fail_at(i_, "trailing characters");
                    return true;
                }
                Frame& top = stack.back();
                if (!top.object) {
                    ++top.count;
                    shape_.items = std::max(shape_.items, top.count);
                }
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
                    break;
                }
                if (d == (top.object ? '}' : ']')) {
                    ++i_;
                    ++budget;
                    keys_used_ = top.first;
                    stack.pop_back();
                    continue;
                }
                return fail_at(i_, top.object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // As the reader's: the key, a repeat refused, then the colon.
    bool key(Frame& frame) {
        if (at_end()) return fail_eof(eof_object);
        if (peek() != '"') return fail_at(i_, "key must be a string");
        if (keys_used_ == keys_.size()) keys_.emplace_back();
        std::string& name = keys_[keys_used_];
        std::uint64_t length = 0;
        if (!string(&name, length)) return false;
        const std::string* begin = keys_.data() + frame.first;
        const std::string* end = keys_.data() + keys_used_;
        bool repeated = false;
        if (frame.wide) {
            repeated = !frame.wide->insert(name).second;
        } else {
            repeated = std::find(begin, end, name) != end;
            if (!repeated && frame.count + 1 > linear_keys) {
                frame.wide = std::make_unique<std::unordered_set<std::string>>(begin, end);
                frame.wide->insert(name);
            }
        }
        if (repeated) return fail_at(i_ - 1, "duplicate JSON key");
        // The writer puts members in byte order of their names.
        if (frame.count > 0 && !(end[-1] < name)) shape_.compact = false;
        ++keys_used_;
        ++frame.count;
        shape_.members = std::max(shape_.members, frame.count);
        shape_.bytes = add(shape_.bytes, name.size());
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
        if (integer && !overflow && (!negative || magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)) {
            // The writer drops the sign of minus zero.
            if (negative && magnitude == 0) shape_.compact = false;
            return true;
        }
        // A float: written back in the writer's own form, so never kept as is.
        shape_.compact = false;
        const std::string digits(reinterpret_cast<const char*>(p_ + start), i_ - start);
        const double parsed = std::strtod(digits.c_str(), nullptr);
        if (std::isinf(parsed)) return fail_at(i_ - 1, "number out of range");
        return true;
    }

    // As the reader's; the text goes to `out` unless it is null, and its
    // length as read to `length` in any case.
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
            const std::size_t before = out ? out->size() : 0;
            if (!out) scratch_.clear();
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

    bool utf8_sequence(std::string& out) {
        const std::size_t start = i_;
        const std::string_view text(reinterpret_cast<const char*>(p_), n_);
        const utf8::Decoded d = utf8::decode(text, start);
        if (!d.valid) {
            if (utf8::sequence_length(p_[start]) == 0) return fail_at(start, "invalid UTF-8 in string");
            if (start + d.length >= n_) return fail_eof(eof_string);
            return fail_at(start + d.length, "invalid UTF-8 in string");
        }
        i_ = start + d.length;
        out.append(text.substr(start, d.length));
        return true;
    }

    bool hex4(std::uint32_t& unit, bool& lower) {
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail_eof(eof_string);
            const int v = hex_value(peek());
            if (v < 0) return fail_at(i_, "invalid escape");
            if (peek() >= 'A' && peek() <= 'F') lower = false;
            unit = (unit << 4) | static_cast<std::uint32_t>(v);
            ++i_;
        }
        return true;
    }

    bool escape(std::string& out) {
        ++i_;
        if (at_end()) return fail_eof(eof_string);
        const unsigned char c = peek();
        ++i_;
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; shape_.compact = false; return true;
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
        if (unit >= 0x20 || unit == 0x08 || unit == 0x09 || unit == 0x0A || unit == 0x0C || unit == 0x0D || !lower) {
            shape_.compact = false;
        }
        utf8::append(out, static_cast<char32_t>(unit));
        return true;
    }
};

}  // namespace

std::expected<TextShape, std::string> check(std::string_view text) { return Checker(text).run(); }

}  // namespace vorlan_app::json
