// Lexing helpers shared by the unit tests.
#pragma once

#include <string_view>
#include <vector>

#include "vorlan_syntax/lexer.hpp"

namespace vorlan_test {

inline vorlan_syntax::lexer::LexOutput lex_text(std::string_view text) {
    return vorlan_syntax::lexer::lex(vorlan_syntax::lexer::SourceInput{"app.vorlan", text});
}

// Token kinds in order, Eof included.
inline std::vector<vorlan_syntax::lexer::TokenKind> kinds_of(const vorlan_syntax::lexer::LexOutput& out) {
    std::vector<vorlan_syntax::lexer::TokenKind> kinds;
    kinds.reserve(out.tokens.size());
    for (const auto& t : out.tokens) kinds.push_back(t.kind);
    return kinds;
}

}  // namespace vorlan_test
