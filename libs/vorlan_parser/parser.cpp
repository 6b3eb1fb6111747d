#include "vorlan_parser/parser.hpp"

namespace vorlan_parser::application02 {

namespace ast = vorlan_ast::application02;

std::expected<ValidApplication, Diagnostic> parse_unlinked(const vorlan_syntax::lexer::SourceInput&) {
    return std::unexpected(ast::diagnostic(ast::codes::syntax, 0, "parser not built"));
}

std::expected<ValidApplication, Diagnostic> parse(const vorlan_syntax::lexer::SourceInput& input) {
    return parse_unlinked(input);
}

std::expected<ValidApplication, Diagnostic> parse_project(std::span<const vorlan_syntax::lexer::SourceInput>,
                                                          std::string_view) {
    return std::unexpected(ast::diagnostic(ast::codes::module, 0, "parser not built"));
}

}  // namespace vorlan_parser::application02
