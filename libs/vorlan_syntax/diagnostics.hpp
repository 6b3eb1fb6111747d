// Structured lexer diagnostics and their single-line text form.
// (Placeholder shape; the lexer work fills in every field and enum.)
#pragma once

#include <cstddef>
#include <string>

namespace vorlan_syntax {

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

namespace lexer {

struct SourcePosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct SyntaxDiagnostic {
    std::string message;
    // The single-line debug text form users see after "VOR-E-APP-LEX at byte 0: ".
    std::string text() const { return message; }
};

}  // namespace lexer
}  // namespace vorlan_syntax
