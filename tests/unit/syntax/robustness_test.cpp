/*
 * Feeds the lexer random bytes, random text and extreme hand-written inputs, and checks rules that
 * must hold whatever the input is. The random tests build a string and pass it to lex_and_check,
 * which lexes it and hands source and result to check_output. That function sorts the result into
 * rejected, stopped or finished, then walks the spans in order. Exact counts are asserted for a
 * few inputs whose answer is known.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "vorlan_syntax/lexer.hpp"

namespace lx = vorlan_syntax::lexer;

namespace {

// Structural promises that hold for every input.
void check_output(const std::string& source, const lx::LexOutput& out) {
    // The cap of 32 counts the closing DiagnosticLimit entry, so at most 31 ordinary diagnostics
    // fit. A failed ASSERT leaves this function but not the calling test.
    ASSERT_LE(out.diagnostics.size(), 32u);
    if (out.rejected) {
        EXPECT_TRUE(out.tokens.empty());
        // The size is asserted first because front() on an empty list is undefined.
        ASSERT_EQ(out.diagnostics.size(), 1u);
        EXPECT_EQ(out.diagnostics.front().code, lx::DiagnosticCode::InvalidUtf8);
    } else if (out.stopped) {
        ASSERT_EQ(out.diagnostics.size(), 32u);
        EXPECT_EQ(out.diagnostics.back().code, lx::DiagnosticCode::DiagnosticLimit);
        EXPECT_TRUE(out.tokens.empty() || out.tokens.back().kind != lx::TokenKind::Eof);
    } else {
        EXPECT_LE(out.diagnostics.size(), 31u);
        ASSERT_FALSE(out.tokens.empty());
        EXPECT_EQ(out.tokens.back().kind, lx::TokenKind::Eof);
        EXPECT_EQ(out.tokens.back().start, source.size());
    }
    std::size_t previous_end = 0;
    for (const auto& t : out.tokens) {
        ASSERT_LE(t.start, t.end);
        ASSERT_LE(t.end, source.size());
        // Tokens may leave gaps for skipped text but must not overlap or go backwards.
        ASSERT_GE(t.start, previous_end);
        ASSERT_TRUE(t.raw(source).has_value());
        previous_end = t.end;
    }
    std::size_t previous_start = 0;
    for (const auto& d : out.diagnostics) {
        ASSERT_LE(d.byte_span.start, d.byte_span.end);
        ASSERT_LE(d.byte_span.end, source.size());
        // Diagnostics may share a start, so only a step backwards fails.
        ASSERT_GE(d.byte_span.start, previous_start);
        previous_start = d.byte_span.start;
        EXPECT_FALSE(d.text().empty());
    }
}

void lex_and_check(const std::string& source) {
    const auto out = lx::lex(lx::SourceInput{"junk.vorlan", source});
    check_output(source, out);
}

}  // namespace

TEST(LexerRobustness, RandomBytes) {
    // A fixed seed with raw engine output gives the same bytes on every run and platform.
    std::mt19937_64 rng(12345);
    std::string source(256 * 1024, '\0');
    for (auto& c : source) c = static_cast<char>(rng() & 0xFF);
    lex_and_check(source);
}

TEST(LexerRobustness, RandomAsciiIncludingNul) {
    std::mt19937_64 rng(777);
    for (int round = 0; round < 64; ++round) {
        std::string source(4096, '\0');
        for (auto& c : source) c = static_cast<char>(rng() & 0x7F);
        lex_and_check(source);
    }
    std::string big(256 * 1024, '\0');
    for (auto& c : big) c = static_cast<char>(rng() & 0x7F);
    lex_and_check(big);
}

TEST(LexerRobustness, RandomValidUtf8) {
    std::mt19937_64 rng(99);
    // Characters that exercise every rule: quotes, escapes, comment openers,
    // controls, spaces, wide letters, combining marks.
    const std::string_view pieces[] = {"\"", "\\", "\\u{", "}", "/", "*", "\n", "\r", "\t", " ", "0", "7", "a", "_",
                            "@intent", ".", "-", "=", ">", "&", "|", "?", ":", "#", std::string_view("\0", 1),
                            "\xC2\x85", "\xC2\xA0", "\xC3\xA9", "\xCC\x81", "\xE2\x80\xA8", "\xEF\xBB\xBF",
                            "\xF0\x9F\x98\x80", "\xED\x9F\xBF"};
    for (int round = 0; round < 200; ++round) {
        std::string source;
        const std::size_t count = rng() % 400;
        for (std::size_t i = 0; i < count; ++i) {
            source += pieces[rng() % std::size(pieces)];
        }
        lex_and_check(source);
    }
}

TEST(LexerRobustness, EdgeInputs) {
    lex_and_check("");
    lex_and_check(std::string(1000, '\0'));
    // These bytes would encode the surrogate U+D800, which UTF-8 forbids.
    lex_and_check("\xED\xA0\x80");
    lex_and_check("\"\xED\xA0\x80\"");
    lex_and_check(std::string(256 * 1024, '9'));
    lex_and_check(std::string(256 * 1024, '0'));
    lex_and_check("\"" + std::string(256 * 1024, 'x'));
    lex_and_check("\"\\u{" + std::string(256 * 1024, 'f') + "}\"");
    lex_and_check("/*" + std::string(256 * 1024, '*'));
    lex_and_check(std::string(256 * 1024, '\\'));
    lex_and_check(std::string(256 * 1024, '\r'));
    lex_and_check("\xEF\xBB");
    lex_and_check("\xEF\xBB\xBF\xEF\xBB\xBF");

    const auto digits = lx::lex(lx::SourceInput{"d", std::string(100000, '9')});
    // One Integer plus Eof: the lexer puts no range on the value, however many digits it has.
    ASSERT_EQ(digits.tokens.size(), 2u);
    EXPECT_EQ(digits.tokens[0].kind, lx::TokenKind::Integer);
    EXPECT_TRUE(digits.diagnostics.empty());

    const auto nul = lx::lex(lx::SourceInput{"n", std::string(3, '\0')});
    EXPECT_EQ(nul.diagnostics.size(), 3u);
    // One error token for each NUL, plus Eof.
    EXPECT_EQ(nul.tokens.size(), 4u);
}

TEST(LexerRobustness, PathThatIsNotUtf8) {
    const auto out = lx::lex(lx::SourceInput{"bad\xFF.vorlan", "#"});
    ASSERT_EQ(out.diagnostics.size(), 1u);
    // The file field keeps the raw path byte, while text() shows U+FFFD in its place.
    EXPECT_EQ(out.diagnostics.front().file, "bad\xFF.vorlan");
    EXPECT_NE(out.diagnostics.front().text().find("bad\xEF\xBF\xBD.vorlan"), std::string::npos);
}
