/*
 * Feeds malformed source to the lexer and checks the diagnostics and tokens that come back. The
 * tests share no state; most go through lex_text, which names the source app.vorlan, and then
 * compare either the full printed diagnostic or its separate fields. Three outcomes are told
 * apart: an ordinary problem is reported and lexing goes on, invalid UTF-8 rejects the source with
 * no tokens at all, and the 32nd diagnostic stops the run. Byte spans count from 0 and exclude
 * their end, while lines and columns count from 1 and columns count characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexing.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace lx = vorlan_syntax::lexer;
using lx::DiagnosticCode;
using lx::TokenKind;
using K = TokenKind;
using C = DiagnosticCode;
using vorlan_syntax::Span;

using vorlan_test::kinds_of;
using vorlan_test::lex_text;

namespace {

// Exactly one diagnostic, returned for comparison.
std::string only_text(std::string_view source) {
    const auto out = lex_text(source);
    // A non-fatal check, so the function still returns. With no diagnostic it gives an empty
    // string, since front() on an empty vector is undefined, and the caller's comparison then
    // fails as well.
    EXPECT_EQ(out.diagnostics.size(), 1u) << source;
    return out.diagnostics.empty() ? std::string() : out.diagnostics.front().text();
}

}  // namespace

TEST(LexerDiagnosticText, UnknownCharacterAsTheUserSeesIt) {
    const auto out = lex_text("a # b");
    ASSERT_EQ(out.diagnostics.size(), 1u);
    // The prefix with byte 0 is added by the test itself and is not part of text(). The real
    // position is in the diagnostic: "#" is byte 2, hence column 3.
    EXPECT_EQ(
        "VOR-E-APP-LEX at byte 0: " + out.diagnostics.front().text(),
        R"txt(VOR-E-APP-LEX at byte 0: SyntaxDiagnostic { code: UnknownCharacter, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 3 }, end: SourcePosition { line: 1, column: 4 } }, message: "The source character is not part of VORLAN 0.1.", expected: [Token], actual: DiagnosticActual { kind: UnknownCharacter, lexeme: "#", byte_span: None }, cause: Lex003, fixes: [], byte_span: Span { start: 2, end: 3 }, recovery: Recovery { action: ConsumeErrorToken, boundary: AfterInvalidScalar, token: None } })txt");
    // The bad character keeps its place in the stream as an error token, and the identifier after
    // it is still lexed.
    EXPECT_EQ(kinds_of(out), (std::vector{K::Identifier, K::UnknownCharacter, K::Identifier, K::Eof}));
    EXPECT_FALSE(out.rejected);
    EXPECT_FALSE(out.stopped);
}

TEST(LexerDiagnosticText, BareCarriageReturnCarriesItsFix) {
    EXPECT_EQ(
        only_text("a\rb"),
        R"txt(SyntaxDiagnostic { code: ForbiddenControl, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 2 }, end: SourcePosition { line: 1, column: 3 } }, message: "A bare carriage return is forbidden; use LF or CRLF.", expected: [], actual: DiagnosticActual { kind: ForbiddenControl, lexeme: "\r", byte_span: None }, cause: Lex002, fixes: [DiagnosticFix { kind: Replace, description: "Replace the bare carriage return with LF.", replacement: "\n", requires_approval: false }], byte_span: Span { start: 1, end: 2 }, recovery: Recovery { action: ConsumeErrorToken, boundary: AfterInvalidScalar, token: None } })txt");
}

// The mark is three bytes but one column, so bytes 0 to 3 become columns 1 to 2. Its place changes
// only the positions and the recovery boundary: BeforeFirstToken at the start of the source,
// AfterInvalidScalar further on.
TEST(LexerDiagnosticText, ByteOrderMarkAtStartAndLater) {
    EXPECT_EQ(
        only_text("\xEF\xBB\xBFx"),
        R"txt(SyntaxDiagnostic { code: ForbiddenBom, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 1 }, end: SourcePosition { line: 1, column: 2 } }, message: "A UTF-8 BOM is forbidden.", expected: [SourceWithoutBom], actual: DiagnosticActual { kind: Bom, lexeme: "\u{feff}", byte_span: Some(Span { start: 0, end: 3 }) }, cause: Lex001, fixes: [], byte_span: Span { start: 0, end: 3 }, recovery: Recovery { action: ConsumeErrorToken, boundary: BeforeFirstToken, token: None } })txt");
    EXPECT_EQ(
        only_text("x \xEF\xBB\xBF"),
        R"txt(SyntaxDiagnostic { code: ForbiddenBom, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 3 }, end: SourcePosition { line: 1, column: 4 } }, message: "A UTF-8 BOM is forbidden.", expected: [SourceWithoutBom], actual: DiagnosticActual { kind: Bom, lexeme: "\u{feff}", byte_span: Some(Span { start: 2, end: 5 }) }, cause: Lex001, fixes: [], byte_span: Span { start: 2, end: 5 }, recovery: Recovery { action: ConsumeErrorToken, boundary: AfterInvalidScalar, token: None } })txt");
    // The mark gets a token of its own and does not keep the identifier behind it from being
    // lexed.
    EXPECT_EQ(kinds_of(lex_text("\xEF\xBB\xBFx")), (std::vector{K::Bom, K::Identifier, K::Eof}));
}

// 0xC3 opens a two-byte sequence, but 0x28 cannot continue it, so only the byte at offset 4 is
// reported. The readable "abcd" before it yields no tokens either, not even Eof, and the line and
// column range is empty.
TEST(LexerDiagnosticText, InvalidUtf8RejectsTheWholeSource) {
    const auto out = lex_text("abcd\xC3\x28");
    EXPECT_TRUE(out.rejected);
    EXPECT_TRUE(out.tokens.empty());
    ASSERT_EQ(out.diagnostics.size(), 1u);
    EXPECT_EQ(
        out.diagnostics.front().text(),
        R"txt(SyntaxDiagnostic { code: InvalidUtf8, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 5 }, end: SourcePosition { line: 1, column: 5 } }, message: "The source is not valid UTF-8.", expected: [ValidUtf8], actual: DiagnosticActual { kind: InvalidByte, lexeme: "0xC3", byte_span: Some(Span { start: 4, end: 5 }) }, cause: Lex001, fixes: [], byte_span: Span { start: 4, end: 5 }, recovery: Recovery { action: Stop, boundary: SourceLoader, token: None } })txt");
}

TEST(LexerDiagnostics, InvalidUtf8FoundAtEveryOffsetOfLongAsciiRuns) {
    // The check skips ASCII in 32- and 8-byte steps; a bad byte anywhere in or
    // after such steps, or a valid sequence across their edges, must be seen.
    for (std::size_t at = 0; at < 80; ++at) {
        std::string bad(at, 'a');
        bad += "\xFF";
        bad += std::string(40, 'b');
        const auto out = lex_text(bad);
        ASSERT_TRUE(out.rejected) << at;
        ASSERT_EQ(out.diagnostics.size(), 1u) << at;
        // The span must name the exact byte, so finding only the step that holds it is not enough.
        EXPECT_EQ(out.diagnostics.front().byte_span, (Span{at, at + 1})) << at;

        // The opposite check: a valid character must not be refused where it straddles a step. At
        // offset 31 its bytes are 31, 32 and 33, on both sides of the first 32-byte edge.
        std::string good(at, 'a');
        good += "\xE2\x82\xAC";  // U+20AC, three bytes
        good += std::string(40, 'b');
        EXPECT_FALSE(lex_text(good).rejected) << at;
    }
}

// Pins how many bytes are blamed for a broken sequence, and that such a source gives one
// diagnostic and nothing else.
TEST(LexerDiagnostics, InvalidUtf8BadBytes) {
    struct Case {
        std::string source;
        std::string lexeme;
        Span span;
        // Stands for both start and end, because the reported line and column range is empty even
        // where the byte span is not.
        lx::SourcePosition at;
    };
    const std::vector<Case> cases = {
        {"ab\xE2", "0xE2", {2, 3}, {1, 3}},                 // ends inside a sequence
        {"\xF0\x9F\x98", "0xF0 0x9F 0x98", {0, 3}, {1, 1}},  // ends inside, all remaining bytes
        {"\xE2\x82" "A", "0xE2 0x82", {0, 2}, {1, 1}},
        {"x\xED\xA0\x80", "0xED", {1, 2}, {1, 2}},           // encoded surrogate
        {"\xF4\x90\x80\x80", "0xF4", {0, 1}, {1, 1}},        // above 10FFFF
        {"\xC0\x80", "0xC0", {0, 1}, {1, 1}},                // overlong
        {"\xE0\x80\x80", "0xE0", {0, 1}, {1, 1}},
        {"\x80", "0x80", {0, 1}, {1, 1}},
        {"\xFF\xFE", "0xFF", {0, 1}, {1, 1}},
        {"a\n\xC3\xA9" "b\xFF", "0xFF", {5, 6}, {2, 3}},     // column counts characters
        {"# # \xC3", "0xC3", {4, 5}, {1, 5}},                // wins over every other problem
    };
    for (const auto& c : cases) {
        const auto out = lex_text(c.source);
        ASSERT_EQ(out.diagnostics.size(), 1u) << c.lexeme;
        const auto& d = out.diagnostics.front();
        EXPECT_TRUE(out.rejected);
        EXPECT_TRUE(out.tokens.empty());
        EXPECT_EQ(d.code, C::InvalidUtf8);
        // The lexeme is the blamed bytes spelled in hex, since they cannot be shown as text.
        EXPECT_EQ(d.actual.lexeme, c.lexeme);
        EXPECT_EQ(d.byte_span, c.span) << c.lexeme;
        EXPECT_EQ(d.actual.byte_span, std::optional<Span>(c.span));
        EXPECT_EQ(d.span.start, c.at) << c.lexeme;
        EXPECT_EQ(d.span.end, c.at) << c.lexeme;
    }
}

// One row for each kind of ordinary problem, checked for code, message, byte range and the whole
// token stream. Each source must give exactly one diagnostic, even where it holds several faults.
TEST(LexerDiagnostics, Table) {
    struct Case {
        std::string source;
        DiagnosticCode code;
        std::string message;
        // The bytes the diagnostic points at, which may be fewer than the error token covers, as
        // with a bad escape inside a string.
        Span range;
        std::vector<TokenKind> kinds;
    };
    // For runs of digits only, such as 00 or 007. A run with a letter or underscore, such as 0x10
    // or 0_, gets the next message even if it starts with zero.
    const std::string leading_zero = "Decimal integers cannot contain a leading zero.";
    const std::string not_canonical = "The numeric run is not a canonical decimal integer.";
    const std::string escape = "The string escape is not defined in VORLAN 0.1.";
    // This outcome wins over a bad escape in the same string: a quote, \q and a line break report
    // bytes 0 to 3, the whole piece, and lexing resumes on the next line.
    const std::string unterminated = "The string reaches a line boundary or EOF before its closing quote.";
    const std::string string_control = "A raw control scalar is forbidden in a VORLAN string.";
    const std::string control = "This control or whitespace character is forbidden outside strings and comments.";
    const std::vector<Case> cases = {
        {"00", C::MalformedInteger, leading_zero, {0, 2}, {K::MalformedInteger, K::Eof}},
        {"007;", C::MalformedInteger, leading_zero, {0, 3}, {K::MalformedInteger, K::Semicolon, K::Eof}},
        {"0x10", C::MalformedInteger, not_canonical, {0, 4}, {K::MalformedInteger, K::Eof}},
        {"9abc", C::MalformedInteger, not_canonical, {0, 4}, {K::MalformedInteger, K::Eof}},
        {"1_000", C::MalformedInteger, not_canonical, {0, 5}, {K::MalformedInteger, K::Eof}},
        {"0_", C::MalformedInteger, not_canonical, {0, 2}, {K::MalformedInteger, K::Eof}},
        {"caf\xC3\xA9", C::NonAsciiIdentifier, "Identifiers are ASCII-only in VORLAN 0.1.", {0, 5},
         {K::NonAsciiIdentifier, K::Eof}},
        {"\xCE\xBB(x", C::NonAsciiIdentifier, "Identifiers are ASCII-only in VORLAN 0.1.", {0, 2},
         {K::NonAsciiIdentifier, K::LeftParen, K::Identifier, K::Eof}},
        {"\"\\u{}\"", C::InvalidEscape, escape, {1, 5}, {K::InvalidEscape, K::Eof}},
        {"\"\\u{1234567}\"", C::InvalidEscape, escape, {1, 12}, {K::InvalidEscape, K::Eof}},
        {"\"\\u{D800}\"", C::InvalidEscape, escape, {1, 9}, {K::InvalidEscape, K::Eof}},
        {"\"\\u{110000}\"", C::InvalidEscape, escape, {1, 11}, {K::InvalidEscape, K::Eof}},
        {"\"\\u{zz}\"", C::InvalidEscape, escape, {1, 7}, {K::InvalidEscape, K::Eof}},
        {"\"\\q\"", C::InvalidEscape, escape, {1, 3}, {K::InvalidEscape, K::Eof}},
        {"\"\\\xC3\xA9\"", C::InvalidEscape, escape, {1, 4}, {K::InvalidEscape, K::Eof}},
        {"\"\\ux\"", C::InvalidEscape, escape, {1, 3}, {K::InvalidEscape, K::Eof}},
        {"\"\\u{12\"", C::InvalidEscape, escape, {1, 6}, {K::InvalidEscape, K::Eof}},
        {"\"\\q\\z\t\"", C::InvalidEscape, escape, {1, 3}, {K::InvalidEscape, K::Eof}},  // first problem only
        {"\"a\tb\"", C::ForbiddenControl, string_control, {2, 3}, {K::ForbiddenControl, K::Eof}},
        {"\"\xC2\x85\\q\"", C::ForbiddenControl, string_control, {1, 3}, {K::ForbiddenControl, K::Eof}},
        {"\"a\x7F\"", C::ForbiddenControl, string_control, {2, 3}, {K::ForbiddenControl, K::Eof}},
        {"\"abc", C::UnterminatedString, unterminated, {0, 4}, {K::UnterminatedString, K::Eof}},
        {"\"\\q\nx", C::UnterminatedString, unterminated, {0, 3}, {K::UnterminatedString, K::Identifier, K::Eof}},
        {"\"ab\r\n", C::UnterminatedString, unterminated, {0, 3}, {K::UnterminatedString, K::Eof}},
        {"\"\\", C::UnterminatedString, unterminated, {0, 2}, {K::UnterminatedString, K::Eof}},
        {"\"\\u{41", C::UnterminatedString, unterminated, {0, 6}, {K::UnterminatedString, K::Eof}},
        {"\"\\u{4\n", C::UnterminatedString, unterminated, {0, 5}, {K::UnterminatedString, K::Eof}},
        {"/* no close\nx", C::ProhibitedComment, "Block comments are not supported in VORLAN 0.1.", {0, 2},
         {K::Eof}},
        {"x/**/y", C::ProhibitedComment, "Block comments are not supported in VORLAN 0.1.", {1, 3},
         {K::Identifier, K::Identifier, K::Eof}},
        {std::string("a\0b", 3), C::ForbiddenControl, control, {1, 2},
         {K::Identifier, K::ForbiddenControl, K::Identifier, K::Eof}},
        {"\x0B", C::ForbiddenControl, control, {0, 1}, {K::ForbiddenControl, K::Eof}},
        {"\xC2\x9F", C::ForbiddenControl, control, {0, 2}, {K::ForbiddenControl, K::Eof}},
        {"\xE3\x80\x80", C::ForbiddenControl, control, {0, 3}, {K::ForbiddenControl, K::Eof}},
        {"\xE2\x80\xAF", C::ForbiddenControl, control, {0, 3}, {K::ForbiddenControl, K::Eof}},
        {"$", C::UnknownCharacter, "The source character is not part of VORLAN 0.1.", {0, 1},
         {K::UnknownCharacter, K::Eof}},
        {"'", C::UnknownCharacter, "The source character is not part of VORLAN 0.1.", {0, 1},
         {K::UnknownCharacter, K::Eof}},
        {"?", C::UnknownCharacter, "The source character is not part of VORLAN 0.1.", {0, 1},
         {K::UnknownCharacter, K::Eof}},
    };
    for (const auto& c : cases) {
        const auto out = lex_text(c.source);
        ASSERT_EQ(out.diagnostics.size(), 1u) << c.source;
        const auto& d = out.diagnostics.front();
        EXPECT_EQ(d.code, c.code) << c.source;
        EXPECT_EQ(d.message, c.message) << c.source;
        EXPECT_EQ(d.byte_span, c.range) << c.source;
        // The lexeme must be the very slice of source that the range names, which ties the two
        // fields together for each row.
        EXPECT_EQ(d.actual.lexeme, c.source.substr(c.range.start, c.range.end - c.range.start)) << c.source;
        EXPECT_EQ(d.file, "app.vorlan");
        EXPECT_EQ(kinds_of(out), c.kinds) << c.source;
    }
}

TEST(LexerDiagnostics, ErrorTokensCoverTheirWholePiece) {
    // A string with an invalid escape: the token is the literal, the diagnostic the escape.
    const auto out = lex_text("x \"a\\qb\" y");
    // The four are x, the string, y and Eof. The string takes bytes 2 to 8, quotes included; the
    // backslash and q are bytes 4 and 5, so the diagnostic spans 4 to 6 and starts at column 5.
    ASSERT_EQ(out.tokens.size(), 4u);
    EXPECT_EQ(out.tokens[1].kind, K::InvalidEscape);
    EXPECT_EQ(out.tokens[1].start, 2u);
    EXPECT_EQ(out.tokens[1].end, 8u);
    EXPECT_EQ(out.diagnostics.front().byte_span, (Span{4, 6}));
    EXPECT_EQ(out.diagnostics.front().span.start, (lx::SourcePosition{1, 5}));
    // Lexing resumes after the whole string, not after the escape; otherwise the b and the closing
    // quote would be lexed as new pieces.
    EXPECT_EQ(out.diagnostics.front().recovery.boundary, lx::RecoveryBoundary::AfterStringCandidate);
    EXPECT_EQ(out.diagnostics.front().cause, lx::RuleId::Lex007);

    // An unclosed block comment still gives one diagnostic: the region is skipped rather than
    // turned into an error token.
    const auto block = lex_text("/* open");
    ASSERT_EQ(block.diagnostics.size(), 1u);
    EXPECT_EQ(block.diagnostics.front().recovery.action, lx::RecoveryAction::SkipRegion);
    EXPECT_EQ(block.diagnostics.front().actual.kind, lx::DiagnosticActualKind::ProhibitedBlockComment);
    EXPECT_EQ(block.diagnostics.front().expected, (std::vector{lx::DiagnosticExpectation::LineComment}));
}

TEST(LexerDiagnostics, PositionsAcrossLines) {
    const auto out = lex_text("ok\r\n  \xC3\xA9t\xC3\xA9 #\n#");
    ASSERT_EQ(out.diagnostics.size(), 3u);
    EXPECT_EQ(out.diagnostics[0].span, (lx::SourceRange{{2, 3}, {2, 6}}));
    EXPECT_EQ(out.diagnostics[1].span, (lx::SourceRange{{2, 7}, {2, 8}}));
    EXPECT_EQ(out.diagnostics[2].span, (lx::SourceRange{{3, 1}, {3, 2}}));
}

// Of 40 bad characters, the first 31 are reported as usual. The 32nd is replaced by the limit
// diagnostic, and the rest are never looked at.
TEST(LexerDiagnostics, FortyProblemsStopAtTheLimit) {
    const auto out = lex_text(std::string(40, '#'));
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.rejected);
    ASSERT_EQ(out.diagnostics.size(), 32u);
    for (std::size_t i = 0; i < 31; ++i) {
        EXPECT_EQ(out.diagnostics[i].code, C::UnknownCharacter);
        EXPECT_EQ(out.diagnostics[i].byte_span, (Span{i, i + 1}));
    }
    // One token for each reported character, the last starting at byte 30. There is no Eof, which
    // is how a stopped stream differs from a finished one.
    ASSERT_EQ(out.tokens.size(), 31u);
    EXPECT_EQ(out.tokens.back().kind, K::UnknownCharacter);
    EXPECT_EQ(out.tokens.back().start, 30u);
    // The limit diagnostic names the character that was about to be reported but has an empty span
    // before it, byte 31 to 31 at column 32, because that character was not consumed.
    EXPECT_EQ(
        out.diagnostics.back().text(),
        R"txt(SyntaxDiagnostic { code: DiagnosticLimit, file: "app.vorlan", span: SourceRange { start: SourcePosition { line: 1, column: 32 }, end: SourcePosition { line: 1, column: 32 } }, message: "The source reached the 32-diagnostic limit.", expected: [], actual: DiagnosticActual { kind: UnknownCharacter, lexeme: "#", byte_span: None }, cause: Rec001, fixes: [], byte_span: Span { start: 31, end: 31 }, recovery: Recovery { action: Stop, boundary: BeforeCurrentToken, token: None } })txt");
}

TEST(LexerDiagnostics, LimitDiagnosticKeepsTheDroppedActualAndDropsItsFix) {
    // 31 problems, then a byte order mark (actual span present) and a bare CR (a fix).
    const auto bom = lex_text(std::string(31, '$') + "\xEF\xBB\xBF");
    ASSERT_EQ(bom.diagnostics.size(), 32u);
    // Two spans must not be confused here: the limit's own is empty at byte 31, while the actual
    // part keeps the three bytes of the mark, 31 to 34.
    const auto& limit = bom.diagnostics.back();
    EXPECT_EQ(limit.code, C::DiagnosticLimit);
    EXPECT_EQ(limit.actual.kind, lx::DiagnosticActualKind::Bom);
    EXPECT_EQ(limit.actual.lexeme, "\xEF\xBB\xBF");
    EXPECT_EQ(limit.actual.byte_span, std::optional<Span>(Span{31, 34}));
    EXPECT_EQ(limit.byte_span, (Span{31, 31}));
    EXPECT_EQ(bom.tokens.size(), 31u);

    // Alone, a bare carriage return carries a replacement fix. As the 32nd problem it is only
    // named as the actual, and the "#" behind it adds nothing.
    const auto cr = lex_text(std::string(31, '$') + "\r#");
    ASSERT_EQ(cr.diagnostics.size(), 32u);
    EXPECT_TRUE(cr.diagnostics.back().fixes.empty());
    EXPECT_EQ(cr.diagnostics.back().actual.kind, lx::DiagnosticActualKind::ForbiddenControl);
    EXPECT_TRUE(cr.diagnostics.back().expected.empty());
}

// The limit replaces the 32nd problem, not the 31st. With exactly 31 the run ends normally: 31
// error tokens, then Eof at byte 31, 32 tokens in all.
TEST(LexerDiagnostics, ExactlyThirtyOneProblemsEndWithEof) {
    const auto out = lex_text(std::string(31, '#'));
    EXPECT_FALSE(out.stopped);
    ASSERT_EQ(out.diagnostics.size(), 31u);
    EXPECT_EQ(out.diagnostics.back().code, C::UnknownCharacter);
    ASSERT_EQ(out.tokens.size(), 32u);
    EXPECT_EQ(out.tokens.back().kind, K::Eof);
    EXPECT_EQ(out.tokens.back().start, 31u);
}

// Covers the quoting used for text in printed diagnostics: what stays as it is, what gets a short
// escape and what is written as a code point.
TEST(LexerDiagnosticText, EscapesUnprintableCharacters) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain 'single' quotes", "\"plain 'single' quotes\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\""},
        {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
        {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},                     // Cc
        {"\xE2\x80\x8B\xE2\x80\x8D", "\"\\u{200b}\\u{200d}\""},  // Cf
        {"\xC2\xA0\xE3\x80\x80", "\"\\u{a0}\\u{3000}\""},  // Zs other than the ASCII space
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
        {"\xEE\x80\x80", "\"\\u{e000}\""},                 // Co
        {"\xCD\xB8", "\"\\u{378}\""},                      // Cn
        {"e\xCC\x81", "\"e\\u{301}\""},                    // Grapheme_Extend
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},              // not UTF-8: replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(lx::quoted_text(c.text), c.quoted) << c.quoted;
}

TEST(LexerDiagnosticText, PathIsQuotedLikeAnyText) {
    // Calls the lexer directly because lex_text always uses app.vorlan. This path holds a
    // backslash and quotes, which must come out escaped so that the field can still be read
    // unambiguously.
    const auto out = lx::lex(lx::SourceInput{"dir\\my \"app\".vorlan", "#"});
    ASSERT_EQ(out.diagnostics.size(), 1u);
    EXPECT_NE(out.diagnostics.front().text().find(R"txt(file: "dir\\my \"app\".vorlan", )txt"), std::string::npos);
}

// Ties names to numeric values at chosen points of each list. An enumerator inserted or moved
// ahead of one of these points shifts the numbers behind it and fails here, so such a change
// cannot pass unnoticed.
TEST(LexerDiagnosticNames, VocabularyKeepsItsOrder) {
    EXPECT_EQ(lx::name(lx::RuleId::Rec003), "Rec003");
    // Checked from name to number, while the casts below go from number to name.
    EXPECT_EQ(static_cast<int>(lx::RuleId::Rec001), 15);
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticCode>(24)), "DiagnosticLimit");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticCode>(8)), "ProhibitedComment");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticExpectation>(39)), "ValidUtf8");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticExpectation>(52)), "ImportPath");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticActualKind>(4)), "Module");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticActualKind>(39)), "Class");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticActualKind>(40)), "LeftParen");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticActualKind>(66)), "InvalidByte");
    EXPECT_EQ(lx::name(static_cast<lx::DiagnosticActualKind>(89)), "MisplacedLineComment");
    EXPECT_EQ(lx::name(static_cast<lx::RecoveryBoundary>(9)), "BeforeFirstToken");
    EXPECT_EQ(lx::name(lx::RecoveryAction::ConsumeErrorToken), "ConsumeErrorToken");
    EXPECT_EQ(lx::name(lx::FixKind::Insert), "Insert");
}
