// Strict JSON reader: one pass over the bytes, an explicit container stack
// instead of recursion, and error positions computed only on failure.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "vorlan_syntax/utf8.hpp"

namespace vorlan_app::json {

namespace utf8 = vorlan_syntax::utf8;

namespace {

constexpr int depth_budget = 128;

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

class Reader {
public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    std::expected<Json, std::string> run() {
        try {
            Json value;
            if (!document(value)) return std::unexpected(std::move(error_));
            return value;
        } catch (const std::exception&) {
            // Only allocation can throw here; report it like any other failure.
            fail_at(std::min(i_, n_ == 0 ? 0 : n_ - 1), "out of memory");
            return std::unexpected(std::move(error_));
        }
    }

private:
    struct Frame {
        Json value;
        std::string key;  // pending key of an object
        bool object = false;
    };

    const unsigned char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::string error_;

    bool at_end() const { return i_ >= n_; }
    unsigned char peek() const { return p_[i_]; }
    void skip_space() {
        while (i_ < n_ && is_space(p_[i_])) ++i_;
    }

    // The offending byte at `at` is included in the column.
    bool fail_at(std::size_t at, std::string_view description) {
        const auto* begin = p_;
        const auto* stop = p_ + at;
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin, stop, '\n'));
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

    // End of input: the column is the length of the last line.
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

    bool document(Json& result) {
        std::vector<Frame> stack;
        int budget = depth_budget;
        Json value;

        for (;;) {
            // A value starts here.
            skip_space();
            if (at_end()) return fail_eof(eof_value);
            const unsigned char c = peek();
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
                    value = object ? Json::object() : Json::array();
                } else {
                    stack.push_back(Frame{object ? Json::object() : Json::array(), {}, object});
                    if (object && !key(stack.back())) return false;
                    complete = false;
                }
            } else if (c == '"') {
                std::string text;
                if (!string(text)) return false;
                value = Json(std::move(text));
            } else if (c == 't') {
                if (!ident("true")) return false;
                value = Json(true);
            } else if (c == 'f') {
                if (!ident("false")) return false;
                value = Json(false);
            } else if (c == 'n') {
                if (!ident("null")) return false;
                value = Json(nullptr);
            } else if (c == '-' || is_digit(c)) {
                if (!number(value)) return false;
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
                    result = std::move(value);
                    return true;
                }
                Frame& top = stack.back();
                if (top.object) {
                    top.value.get_ref<Json::object_t&>().emplace(std::move(top.key), std::move(value));
                } else {
                    top.value.get_ref<Json::array_t&>().push_back(std::move(value));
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
                    break;  // read the next value
                }
                if (d == (top.object ? '}' : ']')) {
                    ++i_;
                    ++budget;
                    value = std::move(top.value);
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
        if (!string(frame.key)) return false;
        const auto& members = frame.value.get_ref<const Json::object_t&>();
        if (members.find(frame.key) != members.end()) return fail_at(i_ - 1, "duplicate JSON key");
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

    bool number(Json& out) {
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
                out = Json(static_cast<Json::number_unsigned_t>(magnitude));
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                // Two's complement negation, defined for the magnitude 2^63 too.
                out = Json(static_cast<Json::number_integer_t>(~magnitude + 1));
                return true;
            }
        }
        const std::string digits(reinterpret_cast<const char*>(p_ + start), i_ - start);
        const double parsed = std::strtod(digits.c_str(), nullptr);
        if (std::isinf(parsed)) return fail_at(i_ - 1, "number out of range");
        out = Json(parsed);
        return true;
    }

    // At the opening quote. Leaves i_ just past the closing quote.
    bool string(std::string& out) {
        out.clear();
        ++i_;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < n_ && p_[i_] >= 0x20 && p_[i_] < 0x80 && p_[i_] != '"' && p_[i_] != '\\') ++i_;
            out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
            if (at_end()) return fail_eof(eof_string);
            const unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c < 0x20) {
                return fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            } else if (!utf8_sequence(out)) {
                return false;
            }
        }
    }

    // One multi-byte UTF-8 sequence; the first byte that breaks it is reported.
    bool utf8_sequence(std::string& out) {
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

    // Four hexadecimal digits after "\u".
    bool hex4(std::uint32_t& unit) {
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail_eof(eof_string);
            const int v = hex_value(peek());
            if (v < 0) return fail_at(i_, "invalid escape");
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
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail_at(i_ - 1, "invalid escape");
        }
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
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
            if (!hex4(second)) return false;
            if (second < 0xDC00 || second > 0xDFFF) return fail_at(i_ - 1, "unpaired surrogate in hex escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(unit));
        return true;
    }
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace vorlan_app::json
