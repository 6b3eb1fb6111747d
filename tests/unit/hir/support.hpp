// Helpers shared by the checker tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "vorlan_compiler/compiler.hpp"

namespace checker_test {

namespace ast = vorlan_ast::application02;
using vorlan_compiler::application02::VerifiedApplication;

inline std::expected<VerifiedApplication, ast::Diagnostic> compile_text(std::string_view text) {
    return vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"t.vorlan", text});
}

// A source with one '@' marking the byte offset a diagnostic must name
// (no marker: offset 0). Returns the source without the marker.
struct Marked {
    std::string text;
    std::size_t offset = 0;
};

inline Marked mark(std::string_view source) {
    Marked out;
    const std::size_t at = source.find('@');
    if (at == std::string_view::npos) {
        out.text = std::string(source);
        return out;
    }
    out.text = std::string(source.substr(0, at)) + std::string(source.substr(at + 1));
    out.offset = at;
    return out;
}

}  // namespace checker_test
