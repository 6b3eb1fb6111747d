// Compile entry points: the whole front end in one call.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vorlan_ast/ast.hpp"
#include "vorlan_syntax/lexer.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_compiler::application02 {

using vorlan_verifier::application02::VerifiedApplication;

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile(
    const vorlan_syntax::lexer::SourceInput& input);

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile_project(
    std::span<const vorlan_syntax::lexer::SourceInput> sources, std::string_view entry);

}  // namespace vorlan_compiler::application02
