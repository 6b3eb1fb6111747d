/*
 * Checks exact lexer answers for known texts: token kinds, keyword numbers, byte offsets, decoded
 * string values and source positions. Table-style tests run each source through lex_text and
 * compare the result with expected data written beside it. One test lexes the same text twice,
 * keeping comments and dropping them, and requires the rest to match. Token offsets are bytes,
 * whereas position columns count characters, so the two must not be mixed up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexing.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace lx = vorlan_syntax::lexer;
using lx::TokenKind;
using K = TokenKind;

using vorlan_test::kinds_of;
using vorlan_test::lex_text;

namespace {

struct TokenCase {
    std::string source;
    std::vector<TokenKind> kinds;  // Eof included
};

}  // namespace

TEST(LexerTokens, Table) {
    const std::vector<TokenCase> cases = {
        {"", {K::Eof}},
        {"0", {K::Integer, K::Eof}},
        {"1234567890123456789012345", {K::Integer, K::Eof}},
        {"x = 1;\r\n", {K::Identifier, K::Equal, K::Integer, K::Semicolon, K::Eof}},
        {"\tx\n\ny ", {K::Identifier, K::Identifier, K::Eof}},
        {"_", {K::StandaloneUnderscore, K::Eof}},
        {"_x x_ __", {K::Identifier, K::Identifier, K::Identifier, K::Eof}},
        {"a..b", {K::Identifier, K::Dot, K::Dot, K::Identifier, K::Eof}},
        {"a...b", {K::Identifier, K::ProhibitedEllipsis, K::Identifier, K::Eof}},
        {"....", {K::ProhibitedEllipsis, K::Dot, K::Eof}},
        {"@intent(", {K::ReservedIntentAttribute, K::LeftParen, K::Eof}},
        {"@intent", {K::ReservedIntentAttribute, K::Eof}},
        {"@intentx", {K::UnknownCharacter, K::Identifier, K::Eof}},
        {"@intent_", {K::UnknownCharacter, K::Identifier, K::Eof}},
        {"@inten", {K::UnknownCharacter, K::Identifier, K::Eof}},
        {"( ) { } [ ] < > , ; : . = + - * / % ! == != <= >= && || ->",
         {K::LeftParen, K::RightParen, K::LeftBrace, K::RightBrace, K::LeftBracket, K::RightBracket, K::Less,
          K::Greater, K::Comma, K::Semicolon, K::Colon, K::Dot, K::Equal, K::Plus, K::Minus, K::Star, K::Slash,
          K::Percent, K::Bang, K::EqualEqual, K::BangEqual, K::LessEqual, K::GreaterEqual, K::AmpAmp,
          K::PipePipe, K::Arrow, K::Eof}},
        {"import func var ... :: => ?. ?? ++ -- & |",
         {K::ProhibitedImport, K::ProhibitedFunc, K::ProhibitedVar, K::ProhibitedEllipsis,
          K::ProhibitedDoubleColon, K::ProhibitedFatArrow, K::ProhibitedOptionalMember,
          K::ProhibitedNullCoalesce, K::ProhibitedIncrement, K::ProhibitedDecrement, K::ProhibitedSingleAmp,
          K::ProhibitedSinglePipe, K::Eof}},
        {"a->b", {K::Identifier, K::Arrow, K::Identifier, K::Eof}},
        {"--->", {K::ProhibitedDecrement, K::Arrow, K::Eof}},
        {"a<=b>=c", {K::Identifier, K::LessEqual, K::Identifier, K::GreaterEqual, K::Identifier, K::Eof}},
        {"List<Int>", {K::Identifier, K::Less, K::Identifier, K::Greater, K::Eof}},
        {"x// note\ny", {K::Identifier, K::LineComment, K::Identifier, K::Eof}},
        {"// ends at eof", {K::LineComment, K::Eof}},
        {"// \x01 \xE2\x80\xA8 anything\r\nx", {K::LineComment, K::Identifier, K::Eof}},
        {"a/b", {K::Identifier, K::Slash, K::Identifier, K::Eof}},
        {"1x", {K::MalformedInteger, K::Eof}},
        {"1\xC3\xA9", {K::Integer, K::NonAsciiIdentifier, K::Eof}},
        {"12+3", {K::Integer, K::Plus, K::Integer, K::Eof}},
        {"x\xC2\xA0y", {K::Identifier, K::ForbiddenControl, K::Identifier, K::Eof}},
        {"x\xE2\x80\xA8y", {K::Identifier, K::ForbiddenControl, K::Identifier, K::Eof}},
        {"a\xE2\x82\xAC", {K::NonAsciiIdentifier, K::Eof}},
        {"/* c */x", {K::Identifier, K::Eof}},
        {"/*/ x", {K::Eof}},
        {"\"s\" \"t\"", {K::StringLiteral, K::StringLiteral, K::Eof}},
    };
    for (const auto& c : cases) {
        const auto out = lex_text(c.source);
        EXPECT_EQ(kinds_of(out), c.kinds) << "source: " << c.source;
        // One diagnostic per error token; a block comment adds one without a token.
        std::size_t problems = c.source.find("/*") != std::string::npos ? 1 : 0;
        for (const auto kind : c.kinds) {
            // This range test relies on the error kinds standing next to each other in the enum.
            // The Prohibited kinds start at 66, below Bom at 80, so "++" or "import" yields a
            // token without a diagnostic.
            if (kind >= K::Bom && kind <= K::ForbiddenControl) ++problems;
        }
        EXPECT_EQ(out.diagnostics.size(), problems) << "source: " << c.source;
    }
}

TEST(LexerTokens, KeywordsTakeTheirNumbers) {
    // The order matters: each word's place in the list is matched to its enum value, from module
    // at 4 to class at 39.
    const char* words[] = {"module",   "use",      "const",   "fn",      "effects", "let",    "return",
                           "true",     "false",    "pure",    "record",  "enum",    "type",   "if",
                           "else",     "match",    "loop",    "for",     "while",   "break",  "continue",
                           "agent",    "mission",  "policy",  "capabilities",       "allow",  "deny",
                           "domains",  "test",     "requires", "ensures", "invariant", "async", "await",
                           "spawn",    "class"};
    int number = 4;
    for (const char* w : words) {
        const auto out = lex_text(w);
        ASSERT_EQ(out.tokens.size(), 2u) << w;
        EXPECT_EQ(static_cast<int>(out.tokens[0].kind), number) << w;
        ++number;
        // A longer word is a plain identifier.
        EXPECT_EQ(lex_text(std::string(w) + "s").tokens[0].kind, K::Identifier) << w;
    }
    // 36 words counted up from 4 end at 40.
    EXPECT_EQ(number, 40);
    // Inserting a kind in the middle of the enum shifts the later numbers and makes these checks
    // fail.
    EXPECT_EQ(static_cast<int>(K::Eof), 87);
    EXPECT_EQ(static_cast<int>(K::ProhibitedImport), 66);
    EXPECT_EQ(static_cast<int>(K::Bom), 80);
}

TEST(LexerTokens, OffsetsAndRaw) {
    const std::string src = "let caf = \"x\"; // c\n";
    const auto out = lex_text(src);
    ASSERT_TRUE(out.diagnostics.empty());
    // let, caf, the equals sign, the string, the semicolon, the comment and Eof; spaces and the
    // final newline give no token.
    ASSERT_EQ(out.tokens.size(), 7u);
    EXPECT_EQ(out.tokens[0].start, 0u);
    EXPECT_EQ(out.tokens[0].end, 3u);
    EXPECT_EQ(out.tokens[3].kind, K::StringLiteral);
    EXPECT_EQ(out.tokens[3].start, 10u);
    EXPECT_EQ(out.tokens[3].end, 13u);
    EXPECT_EQ(out.tokens[5].kind, K::LineComment);
    // The comment stops before the newline, which is byte 19.
    EXPECT_EQ(out.tokens[5].raw(src), "// c");
    EXPECT_EQ(out.tokens[6].kind, K::Eof);
    EXPECT_EQ(out.tokens[6].start, src.size());
    EXPECT_EQ(out.tokens[6].end, src.size());

    const std::string wide = "\xC3\xA9x";
    // The accented letter takes bytes 0 and 1, so a start of 1 splits it and raw gives nothing.
    EXPECT_EQ((lx::Token{K::Identifier, 1, 3, {}}.raw(wide)), std::nullopt);  // inside a character
    EXPECT_EQ((lx::Token{K::Identifier, 0, 9, {}}.raw(wide)), std::nullopt);  // past the end
    EXPECT_EQ((lx::Token{K::Identifier, 2, 3, {}}.raw(wide)), "x");
}

TEST(LexerTokens, DroppedCommentsLeaveEverythingElse) {
    // Comments before, between and after tokens, at the end of the text,
    // next to errors and past the diagnostic limit.
    std::string many_errors;
    // Forty bad characters pass the cap of 32 diagnostics, so this source also compares two runs
    // that stop early.
    for (int i = 0; i < 40; ++i) many_errors += "# // c\n";
    const std::vector<std::string> sources = {
        "// a\nlet x = 1; // b\r\n//c",
        "a//b\n/ /\n\"//\" // \"x\n",
        "x // \xC3\xA9 \x01\n $ // y\r z",
        many_errors,
    };
    for (const std::string& src : sources) {
        const lx::LexOutput kept = lx::lex(lx::SourceInput{"t", src});
        const lx::LexOutput dropped = lx::lex(lx::SourceInput{"t", src}, lx::Comments::drop);
        std::vector<lx::Token> expected;
        for (const lx::Token& t : kept.tokens) {
            // The expected result is the kept list minus its comments, so dropping may not alter a
            // neighbour's offsets or text.
            if (t.kind != K::LineComment) expected.push_back(t);
        }
        ASSERT_EQ(dropped.tokens.size(), expected.size()) << src;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(dropped.tokens[i].kind, expected[i].kind) << src;
            EXPECT_EQ(dropped.tokens[i].start, expected[i].start) << src;
            EXPECT_EQ(dropped.tokens[i].end, expected[i].end) << src;
            EXPECT_EQ(dropped.tokens[i].text, expected[i].text) << src;
        }
        ASSERT_EQ(dropped.diagnostics.size(), kept.diagnostics.size()) << src;
        for (std::size_t i = 0; i < kept.diagnostics.size(); ++i) {
            EXPECT_EQ(dropped.diagnostics[i].text(), kept.diagnostics[i].text()) << src;
        }
        EXPECT_EQ(dropped.stopped, kept.stopped) << src;
    }
}

TEST(LexerTokens, StringLiteralsAreDecoded) {
    struct Case {
        std::string source;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\"a\\u{41}\"", "aA"},
        {"\"\\\"\\\\\\0\\n\\r\\t\"", std::string("\"\\\0\n\r\t", 6)},
        {"\"\\u{10FFFF}\\u{e9}\\u{0000E9}\"", "\xF4\x8F\xBF\xBF\xC3\xA9\xC3\xA9"},
        {"\"\\u{0}\"", std::string(1, '\0')},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 'q' /* // \"", "caf\xC3\xA9 \xF0\x9F\x98\x80 'q' /* // "},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        const auto out = lex_text(c.source);
        // The streamed message is evaluated only on failure, so front() is not called on an empty
        // list.
        ASSERT_TRUE(out.diagnostics.empty()) << c.source << "\n" << out.diagnostics.front().text();
        ASSERT_EQ(out.tokens.size(), 2u) << c.source;
        EXPECT_EQ(out.tokens[0].kind, K::StringLiteral);
        EXPECT_EQ(out.tokens[0].text, c.text) << c.source;
        EXPECT_EQ(out.tokens[0].start, 0u);
        // The span covers the raw source with its quotes and escapes, however short the decoded
        // text is.
        EXPECT_EQ(out.tokens[0].end, c.source.size());
    }
}

TEST(SourcePosition, ColumnsCountCharactersAndCrlfIsOneBreak) {
    EXPECT_EQ(lx::source_position("ab\r\ncd", 5), (lx::SourcePosition{2, 2}));
    // A lone CR ends no line and takes up a column: a, b, CR, c, then d in column 5.
    EXPECT_EQ(lx::source_position("ab\rcd", 4), (lx::SourcePosition{1, 5}));
    EXPECT_EQ(lx::source_position("", 0), (lx::SourcePosition{1, 1}));
    // Two bytes and three bytes make two characters, so the x at byte 5 is in column 3.
    EXPECT_EQ(lx::source_position("\xC3\xA9\xE2\x82\xAC" "x", 5), (lx::SourcePosition{1, 3}));
    EXPECT_EQ(lx::source_position("a\n\nb", 3), (lx::SourcePosition{3, 1}));
    // An offset past the end counts as the end, here just after b.
    EXPECT_EQ(lx::source_position("ab", 99), (lx::SourcePosition{1, 3}));
}
