// One source of arbitrary bytes through the lexer and the whole single-source
// front end (parse, check, verify).
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace lexer = vorlan_syntax::lexer;
using namespace vorlan_fuzz;

namespace {

// What every lexer output must satisfy, whatever the bytes.
void check_lexer(std::string_view text) {
    const lexer::LexOutput out = lexer::lex({"app.vorlan", text});
    const bool valid = utf8(text);
    require(out.rejected == !valid, "lexer and the UTF-8 rule disagree about the source");
    if (out.rejected) {
        require(out.tokens.empty() && out.diagnostics.size() == 1, "a rejected source still has tokens");
        return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_lexer(text);
    const auto result = vorlan_compiler::application02::compile({"app.vorlan", text});
    if (!result) {
        check_front_end_error(result.error(), size);
        return 0;
    }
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
