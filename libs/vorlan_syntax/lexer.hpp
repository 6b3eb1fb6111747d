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

// One source handed to the front end; borrowed for the call.
struct SourceInput {
    std::string_view path;
    std::string_view text;  // raw bytes, not yet known to be UTF-8
};

// 88 kinds, numbered as the language defines them.
enum class TokenKind : std::uint8_t {
    Identifier = 0, Integer, StringLiteral, LineComment,
    // 4..39 keywords
    Module, Use, Const, Fn, Effects, Let, Return, True, False, Pure, Record, Enum, Type, If, Else, Match,
    Loop, For, While, Break, Continue, Agent, Mission, Policy, Capabilities, Allow, Deny, Domains, Test,
    Requires, Ensures, Invariant, Async, Await, Spawn, Class,
    // 40..65 punctuation
    LeftParen, RightParen, LeftBrace, RightBrace, LeftBracket, RightBracket, Less, Greater, Comma,
    Semicolon, Colon, Dot, Equal, Plus, Minus, Star, Slash, Percent, Bang, EqualEqual, BangEqual,
    LessEqual, GreaterEqual, AmpAmp, PipePipe, Arrow,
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

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;  // decoded text of a StringLiteral; empty otherwise

    // Source text between start and end; nullopt when the offsets do not
    // fall on character boundaries.
    std::optional<std::string_view> raw(std::string_view source) const;
};

struct LexOutput {
    std::vector<Token> tokens;
    std::vector<SyntaxDiagnostic> diagnostics;
    bool rejected = false;  // not UTF-8: nothing was scanned
    bool stopped = false;   // scanning ended at the diagnostic limit
};

LexOutput lex(const SourceInput& input);

// Line and column (both from 1; columns count characters) of a byte offset.
SourcePosition source_position(std::string_view text, std::size_t offset);

}  // namespace vorlan_syntax::lexer
