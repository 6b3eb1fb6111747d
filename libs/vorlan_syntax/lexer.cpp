#include "vorlan_syntax/lexer.hpp"

namespace vorlan_syntax::lexer {

std::optional<std::string_view> Token::raw(std::string_view source) const {
    if (start > end || end > source.size()) return std::nullopt;
    return source.substr(start, end - start);
}

LexOutput lex(const SourceInput& input) {
    LexOutput out;
    out.tokens.push_back(Token{TokenKind::Eof, input.text.size(), input.text.size(), {}});
    return out;
}

SourcePosition source_position(std::string_view, std::size_t) { return {}; }

}  // namespace vorlan_syntax::lexer
