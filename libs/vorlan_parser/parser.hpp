// Parser of whole sources and the project linker.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorlan_ast/ast.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace vorlan_parser::application02 {

using vorlan_ast::application02::Diagnostic;
using vorlan_ast::application02::Program;

// The parser's output and the checker's input.
struct ValidApplication {
    Program program;
    std::string source;  // identity text: the source itself, or the project's text
};

// One module, no import rules applied.
std::expected<ValidApplication, Diagnostic> parse_unlinked(const vorlan_syntax::lexer::SourceInput& input);
// A single-source application.
std::expected<ValidApplication, Diagnostic> parse(const vorlan_syntax::lexer::SourceInput& input);
// A project: sources in the caller's order, linked from the entry module.
std::expected<ValidApplication, Diagnostic> parse_project(std::span<const vorlan_syntax::lexer::SourceInput> sources,
                                                          std::string_view entry);

}  // namespace vorlan_parser::application02
