// Lexer: one pass over the bytes of a source, tokens plus structured
// diagnostics (never stops at the first problem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan_syntax/diagnostics.hpp"

namespace vorlan_syntax::lexer {

// Largest source text the front end accepts (256 KiB).
inline constexpr std::size_t source_limit = 262144;

// One source handed to the front end; borrowed for the call.
struct SourceInput {
    std::string_view path;
    std::string_view text;  // raw bytes, not yet known to be UTF-8
};

// 88 kinds, numbered as the language defines them. The keywords and the
// punctuation come from the lists the diagnostics name them by.
#define VORLAN_TOKEN_ITEM(name) name,
enum class TokenKind : std::uint8_t {
    Identifier = 0, Integer, StringLiteral, LineComment,
    // 4..39 keywords
    VORLAN_KEYWORD_NAMES(VORLAN_TOKEN_ITEM)
    // 40..65 punctuation
    VORLAN_PUNCTUATION_NAMES(VORLAN_TOKEN_ITEM)
    // 66..79 prohibited spellings
    ProhibitedImport, ProhibitedFunc, ProhibitedVar, ProhibitedEllipsis, ProhibitedDoubleColon,
    ProhibitedFatArrow, ProhibitedOptionalMember, ProhibitedNullCoalesce, ProhibitedIncrement,
    ProhibitedDecrement, ProhibitedSingleAmp, ProhibitedSinglePipe, ReservedIntentAttribute,
    StandaloneUnderscore,
    // 80..86 error tokens
    Bom, UnknownCharacter, NonAsciiIdentifier, UnterminatedString, InvalidEscape, MalformedInteger,
    ForbiddenControl,
    Eof,  // 87
};
#undef VORLAN_TOKEN_ITEM
static_assert(static_cast<int>(TokenKind::Module) == 4 && static_cast<int>(TokenKind::Class) == 39);
static_assert(static_cast<int>(TokenKind::LeftParen) == 40 && static_cast<int>(TokenKind::Arrow) == 65);
static_assert(static_cast<int>(TokenKind::Eof) == 87);

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;  // decoded text of a StringLiteral; empty otherwise

    // Source text between start and end; nullopt when the offsets do not
    // fall on character boundaries.
    // The token's bytes, when its span lies inside `source` on character
    // boundaries. Inline: the parser takes it once per token.
    std::optional<std::string_view> raw(std::string_view source) const {
        if (start > end || end > source.size()) return std::nullopt;
        const auto on_boundary = [&](std::size_t offset) {
            return offset == source.size() || (static_cast<unsigned char>(source[offset]) & 0xC0) != 0x80;
        };
        if (!on_boundary(start) || !on_boundary(end)) return std::nullopt;
        return source.substr(start, end - start);
    }
};

struct LexOutput {
    std::vector<Token> tokens;
    std::vector<SyntaxDiagnostic> diagnostics;
    bool rejected = false;  // not UTF-8: nothing was scanned
    bool stopped = false;   // scanning ended at the diagnostic limit
};

// Whether line comments come out as LineComment tokens. The parser drops
// them, so it asks for none rather than compacting the token list after.
enum class Comments : bool { keep, drop };

LexOutput lex(const SourceInput& input, Comments comments = Comments::keep);

// Line and column (both from 1; columns count characters) of a byte offset.
// A line feed starts a new line; a carriage return, even before a line feed,
// counts as a character of the line it ends.
SourcePosition source_position(std::string_view text, std::size_t offset);

// The whole output for a source that is not UTF-8: no token, one diagnostic
// over the bad bytes.
LexOutput invalid_utf8_output(const SourceInput& input, Span bad);

// An error token to record with a diagnostic.
struct ErrorToken {
    TokenKind kind = TokenKind::UnknownCharacter;
    Span span;
};

// What one rule reports; push_error turns it into a SyntaxDiagnostic.
struct DiagnosticContent {
    std::string_view message;
    Span range;
    Span lexeme;
    bool actual_has_span = false;
    RecoveryAction action = RecoveryAction::ConsumeErrorToken;
    RecoveryBoundary boundary = RecoveryBoundary::AfterInvalidScalar;
    RuleId cause = RuleId::Lex003;
    DiagnosticCode code = DiagnosticCode::UnknownCharacter;
    std::optional<DiagnosticExpectation> expected;
    DiagnosticActualKind actual = DiagnosticActualKind::UnknownCharacter;
    std::vector<DiagnosticFix> fixes;
};

// Scanner over a source already known to be UTF-8.
class Lexer {
public:
    explicit Lexer(const SourceInput& input, Comments comments = Comments::keep);

    // Scans the whole text (or up to the diagnostic limit).
    LexOutput run() &&;

    // The character at the current position; only before the end of the text.
    char32_t current_char() const;

    // Records the token and the diagnostic, or the limit diagnostic once 31
    // diagnostics exist (and then stops the scan).
    void push_error(std::optional<ErrorToken> token, DiagnosticContent content);

    bool stopped() const { return stopped_; }

private:
    void scan_one();
    void scan_block_comment();
    void scan_number();
    void scan_string();
    void scan_identifier();
    void scan_other();
    void push_token(TokenKind kind, std::size_t start, std::size_t end);
    void push_simple_error(TokenKind token, std::size_t start, std::size_t end);
    SourcePosition position_at(std::size_t offset);

    std::vector<Token> tokens_;
    std::vector<SyntaxDiagnostic> diagnostics_;
    std::string path_;
    std::string_view text_;
    std::size_t pos_ = 0;
    bool stopped_ = false;
    bool keep_comments_ = true;
    // Diagnostics come in increasing byte order, so positions are found by
    // walking forward from the last one instead of from the start.
    std::size_t cursor_offset_ = 0;
    SourcePosition cursor_position_;
};

}  // namespace vorlan_syntax::lexer
