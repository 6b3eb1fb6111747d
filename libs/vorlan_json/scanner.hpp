// A whole JSON document, once: one pass over the bytes, an explicit
// container stack instead of recursion, and error positions computed only on
// failure. What is done with each value is the sink's business.
//
// A sink is a form (see reader.hpp) and provides:
//   static constexpr bool keeps_text;  string values are read into text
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
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan_json/reader.hpp"

namespace vorlan_json {

// Arrays and objects nest at most this deep, less one.
inline constexpr int depth_budget = 128;

template <class Sink>
class Scanner {
public:
    Scanner(std::string_view text, Sink& sink) : in_(text, sink), sink_(sink) {}

    // False with `error()` set when the text is refused.
    bool run() {
        try {
            return document();
        } catch (const std::exception&) {
            // Only allocation can throw here; report it like any other failure.
            const std::size_t n = in_.size();
            return in_.fail_at(std::min(in_.offset(), n == 0 ? 0 : n - 1), "out of memory");
        }
    }

    std::string& error() { return in_.error(); }

private:
    using Frame = typename Sink::Frame;

    Reader<Sink> in_;
    Sink& sink_;

    bool document() {
        std::vector<Frame> stack;
        int budget = depth_budget;

        for (;;) {
            // A value starts here.
            in_.skip_space();
            if (in_.at_end()) return in_.fail_eof(eof_value);
            const unsigned char c = in_.peek();
            sink_.start(stack.size());
            bool complete = true;
            if (c == '[' || c == '{') {
                if (--budget == 0) return in_.fail_at(in_.offset(), "recursion limit exceeded");
                in_.advance();
                const bool object = c == '{';
                in_.skip_space();
                if (in_.at_end()) return in_.fail_eof(object ? eof_object : eof_list);
                if (in_.peek() == (object ? '}' : ']')) {
                    in_.advance();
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
                if (!in_.string(Sink::keeps_text ? &text : nullptr, length)) return false;
                sink_.text(std::move(text), length);
            } else if (c == 't') {
                if (!in_.literal("true")) return false;
                sink_.boolean(true);
            } else if (c == 'f') {
                if (!in_.literal("false")) return false;
                sink_.boolean(false);
            } else if (c == 'n') {
                if (!in_.literal("null")) return false;
                sink_.null();
            } else if (c == '-' || detail::is_digit(c)) {
                if (!number()) return false;
            } else {
                return in_.fail_at(in_.offset(), "expected value");
            }
            if (!complete) continue;

            // A value is complete: hand it to its container, closing as many
            // containers as the text closes.
            for (;;) {
                if (stack.empty()) {
                    in_.skip_space();
                    if (!in_.at_end()) return in_.fail_at(in_.offset(), "trailing characters");
                    sink_.finish();
                    return true;
                }
                Frame& top = stack.back();
                sink_.add(top);
                in_.skip_space();
                if (in_.at_end()) return in_.fail_eof(top.object ? eof_object : eof_list);
                const unsigned char d = in_.peek();
                if (d == ',') {
                    in_.advance();
                    in_.skip_space();
                    if (top.object) {
                        if (in_.at_end()) return in_.fail_eof(eof_object);
                        if (in_.peek() == '}') return in_.fail_at(in_.offset(), "trailing comma");
                        if (!key(top)) return false;
                    } else if (!in_.at_end() && in_.peek() == ']') {
                        return in_.fail_at(in_.offset(), "trailing comma");
                    }
                    break;  // read the next value
                }
                if (d == (top.object ? '}' : ']')) {
                    in_.advance();
                    ++budget;
                    sink_.close(top);
                    stack.pop_back();
                    continue;
                }
                return in_.fail_at(in_.offset(), top.object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // At the start of an object key (whitespace skipped): reads the key, refuses
    // a repeat within the same object, then the colon.
    bool key(Frame& frame) {
        if (in_.at_end()) return in_.fail_eof(eof_object);
        if (in_.peek() != '"') return in_.fail_at(in_.offset(), "key must be a string");
        std::uint64_t length = 0;
        if (!in_.string(&sink_.key_slot(frame), length)) return false;
        if (!sink_.add_key(frame)) return in_.fail_at(in_.offset() - 1, "duplicate JSON key");
        in_.skip_space();
        if (in_.at_end()) return in_.fail_eof(eof_object);
        if (in_.peek() != ':') return in_.fail_at(in_.offset(), "expected `:`");
        in_.advance();
        return true;
    }

    bool number() {
        Number token;
        if (!in_.number(token)) return false;
        if (token.integer) {
            if (!token.negative) {
                sink_.unsigned_number(token.magnitude);
            } else {
                // Two's complement negation, defined for the magnitude 2^63 too.
                sink_.signed_number(static_cast<std::int64_t>(~token.magnitude + 1));
            }
            return true;
        }
        double value = 0;
        if (!in_.float_value(token, value)) return false;
        sink_.float_number(value);
        return true;
    }
};

}  // namespace vorlan_json
