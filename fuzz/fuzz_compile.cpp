// One source of arbitrary bytes through the lexer and the whole single-source
// front end (parse, check, verify).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace lexer = vorlan_syntax::lexer;
using namespace vorlan_fuzz;

namespace {

// What every lexer output must satisfy, whatever the bytes. Returns the text
// of the first diagnostic, which is what the front end must report.
std::optional<std::string> check_lexer(std::string_view text) {
    const lexer::LexOutput out = lexer::lex({"app.vorlan", text});
    const bool valid = utf8(text);
    require(out.rejected == !valid, "lexer and the UTF-8 rule disagree about the source");
    if (out.rejected) {
        require(out.tokens.empty() && out.diagnostics.size() == 1, "a rejected source still has tokens");
        return out.diagnostics.front().text();
    }
    require(out.diagnostics.size() <= 32, "more than 32 lexer diagnostics");
    std::size_t previous_end = 0;
    for (const auto& token : out.tokens) {
        require(token.start <= token.end && token.end <= text.size(), "token outside the source");
        require(token.start >= previous_end, "tokens overlap or go backwards");
        require(token.raw(text).has_value(), "token does not fall on character boundaries");
        previous_end = token.end;
    }
    if (!out.stopped) {
        require(!out.tokens.empty() && out.tokens.back().kind == lexer::TokenKind::Eof &&
                    out.tokens.back().start == text.size(),
                "scan ran to the end without an Eof token at the end");
    } else {
        require(out.diagnostics.size() == 32, "scan stopped before the 32-diagnostic limit");
    }
    for (const auto& d : out.diagnostics) require(utf8(d.text()), "lexer diagnostic text is not UTF-8");
    if (out.diagnostics.empty()) return std::nullopt;
    return out.diagnostics.front().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto lexed = check_lexer(text);
    const auto result = vorlan_compiler::application02::compile({"app.vorlan", text});
    if (!result) {
        check_front_end_error(result.error(), size);
        // A source the lexer objects to fails with its first diagnostic,
        // and only such a source fails as LEX.
        if (size > 262144) {
            require(result.error().code == vorlan_ast::application02::codes::limit, "an oversized source is not refused");
        } else if (lexed) {
            require(result.error().code == vorlan_ast::application02::codes::lex && result.error().offset == 0 &&
                        result.error().message == *lexed,
                    "the front end does not report the lexer's first diagnostic", result.error().text());
        } else {
            require(result.error().code != vorlan_ast::application02::codes::lex,
                    "a LEX error for a source the lexer accepts", result.error().text());
        }
        return 0;
    }
    require(!lexed, "a source with lexer diagnostics compiles");
    check_application(*result);
    require(result->source == text, "identity text of a single source is not the source");
    require(result->imports.empty(), "a single source compiled with imports");
    require(!result->functions.empty(), "a single source compiled without functions");
    // Compiling is a pure function of the bytes.
    const auto again = vorlan_compiler::application02::compile({"app.vorlan", text});
    require(again.has_value() && again->source_sha256 == result->source_sha256 &&
                again->functions.size() == result->functions.size(),
            "compiling the same source twice differs");
    return 0;
}
