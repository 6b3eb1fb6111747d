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

// Whether the application's identity digest is computed. A run that never
// reports or stores the identity skips it: the first SHA-256 sets up
// OpenSSL's digest tables, over half the work of a short `call`.
enum class Identity : bool { skip, digest };

// With Identity::skip, `source_sha256` is left empty.
std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile(
    const vorlan_syntax::lexer::SourceInput& input, Identity identity = Identity::digest);

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> compile_project(
    std::span<const vorlan_syntax::lexer::SourceInput> sources, std::string_view entry);

}  // namespace vorlan_compiler::application02
