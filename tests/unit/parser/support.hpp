// Shared helpers of the parser tests: a compact tree printer and source
// builders with an error marker.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vorlan_ast/ast.hpp"
#include "vorlan_parser/parser.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace vorlan_ast::application02 {
// GoogleTest finds PrintTo by argument-dependent lookup, which is why it sits in the AST namespace
// and not in parser_test. A failed assertion then shows the diagnostic's text instead of its raw
// bytes.
inline void PrintTo(const Diagnostic& d, std::ostream* os) { *os << d.text(); }
}  // namespace vorlan_ast::application02

namespace parser_test {

namespace ast = vorlan_ast::application02;
namespace lx = vorlan_syntax::lexer;
namespace vp = vorlan_parser::application02;

// Declared ahead because print_list and print call each other: lists contain expressions, and
// expressions contain lists.
inline void print(const ast::Expr& e, std::string& out);

// Puts ", " before each item but the first, so no trailing comma has to be removed. An empty list
// adds nothing, which gives "[]" for a list and "f()" for a call.
inline void print_list(const std::vector<ast::Expr>& items, std::string& out) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        print(items[i], out);
    }
}

// Binary and unary nodes are parenthesised, so the printed text shows the
// shape of the tree: "a + b * 2" prints as "(a + (b * 2))".
inline void print(const ast::Expr& e, std::string& out) {
    // The chain has to be `if constexpr`: the lambda is instantiated once per node type, and a
    // plain `if` would fail to compile on members that type lacks. There is no final else, so a
    // node type without a branch here prints nothing.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ast::expr::Int>) {
                out += std::to_string(k.value);
            } else if constexpr (std::is_same_v<K, ast::expr::Bool>) {
                out += k.value ? "true" : "false";
            } else if constexpr (std::is_same_v<K, ast::expr::String>) {
                // The value is copied without escaping, so a quote or newline inside the string
                // appears as it is in the printed text.
                out += '"';
                out += k.value;
                out += '"';
            } else if constexpr (std::is_same_v<K, ast::expr::Unit>) {
                out += "()";
            } else if constexpr (std::is_same_v<K, ast::expr::Name>) {
                out += k.name;
            } else if constexpr (std::is_same_v<K, ast::expr::List>) {
                out += '[';
                print_list(k.items, out);
                out += ']';
            } else if constexpr (std::is_same_v<K, ast::expr::Record>) {
                out += k.name;
                out += '{';
                // Fields keep the iteration order of k.fields, for example "P{x: 1, y: 2}"; the
                // flag replaces the index test of print_list.
                bool first = true;
                for (const auto& [name, value] : k.fields) {
                    if (!first) out += ", ";
                    first = false;
                    out += name;
                    out += ": ";
                    print(value, out);
                }
                out += '}';
            } else if constexpr (std::is_same_v<K, ast::expr::Unary>) {
                out += '(';
                out += ast::unary_spelling(k.op);
                print(*k.operand, out);
                out += ')';
            } else if constexpr (std::is_same_v<K, ast::expr::Binary>) {
                out += '(';
                print(*k.lhs, out);
                out += ' ';
                out += ast::binary_spelling(k.op);
                out += ' ';
                print(*k.rhs, out);
                out += ')';
            } else if constexpr (std::is_same_v<K, ast::expr::Call>) {
                out += k.name;
                out += '(';
                print_list(k.args, out);
                out += ')';
            } else if constexpr (std::is_same_v<K, ast::expr::Field>) {
                // Postfix forms add no parentheses of their own. A binary base brings its own, so
                // a field c of a sum prints as "(a + b).c".
                print(*k.base, out);
                out += '.';
                out += k.name;
            } else if constexpr (std::is_same_v<K, ast::expr::Index>) {
                print(*k.base, out);
                out += '[';
                print(*k.index, out);
                out += ']';
            }
        },
        e.kind);
}

inline std::string show(const ast::Expr& e) {
    std::string out;
    print(e, out);
    return out;
}

// Needed before the statement printer, since if and while statements contain blocks and blocks
// contain statements.
inline void print(const ast::Block& block, std::string& out);

inline void print(const ast::Statement& s, std::string& out) {
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ast::stmt::Let>) {
                out += k.mutable_ ? "let mut " : "let ";
                // The type is printed for each let, as in "let x: Int = 1;".
                out += k.name + ": " + k.ty.text() + " = ";
                print(k.value, out);
                out += ';';
            } else if constexpr (std::is_same_v<K, ast::stmt::Assign>) {
                out += k.name + " = ";
                print(k.value, out);
                out += ';';
            } else if constexpr (std::is_same_v<K, ast::stmt::Return>) {
                out += "return ";
                print(k.value, out);
                out += ';';
            } else if constexpr (std::is_same_v<K, ast::stmt::If>) {
                out += "if ";
                print(k.cond, out);
                out += ' ';
                print(k.then, out);
                // The else part is written even when its block is empty, so such a statement
                // prints as "if a { return 1; } else { }".
                out += " else ";
                print(k.otherwise, out);
            } else if constexpr (std::is_same_v<K, ast::stmt::While>) {
                out += "while ";
                print(k.cond, out);
                out += ' ';
                print(k.body, out);
            } else {
                // Catches the remaining statement kinds as a bare expression with a semicolon. A
                // new kind that also has a `value` member would land here unnoticed; one without
                // it would not compile.
                print(k.value, out);
                out += ';';
            }
        },
        s.kind);
}

// Each statement brings its own leading space and the end adds " }", so an empty block is "{ }"
// and a single return is "{ return 1; }".
inline void print(const ast::Block& block, std::string& out) {
    out += '{';
    for (const ast::Statement& s : block) {
        out += ' ';
        print(s, out);
    }
    out += " }";
}

inline std::string show(const ast::Block& block) {
    std::string out;
    print(block, out);
    return out;
}

// The text comes first here but the path comes first in SourceInput. Both are string views, so
// swapping them would still compile.
inline lx::SourceInput input(std::string_view text, std::string_view path = "app.vorlan") {
    return lx::SourceInput{path, text};
}

// Sources in tables mark the expected error position with a backquote, a
// character the language never uses; the marker is removed before parsing.
struct Marked {
    std::string text;
    // Stays npos when the text has no marker, which keeps "no position expected" apart from offset
    // 0.
    std::size_t offset = std::string::npos;
};

// The offset is the number of bytes kept so far, so it is valid in the cleaned text: "a + `b"
// gives "a + b" with offset 4. A marker at the very end gives the text's size, and with several
// markers the last one wins.
inline Marked marked(std::string_view text) {
    Marked m;
    for (char c : text) {
        if (c == '`') {
            m.offset = m.text.size();
        } else {
            m.text += c;
        }
    }
    return m;
}

// A one-function source around a statement list.
inline constexpr std::string_view body_prefix = "module m;\nfn f() -> Int effects [pure] {\n";
inline constexpr std::string_view body_suffix = "\n}\n";

// Leaves a backquote in the statements untouched, so marked(body(...)) yields an offset into the
// whole source. An offset taken from the statements alone has to be raised by body_prefix.size().
inline std::string body(std::string_view statements) {
    std::string out(body_prefix);
    out += statements;
    out += body_suffix;
    return out;
}

}  // namespace parser_test
