// Verifier: the last limit check and the application's identity digest.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vorlan_ast/ast.hpp"
#include "vorlan_ir/ir.hpp"

namespace vorlan_verifier::application02 {

// The compiled application; read-only once built and shared by reference.
struct VerifiedApplication : vorlan_ir::application02::ApplicationIr {
    std::string source_sha256;  // 64 lower-case hex characters
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::expected<std::string, vorlan_ast::application02::Diagnostic> sha256_hex(std::string_view bytes);

// `with_digest` false leaves `source_sha256` empty.
std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> verify(
    vorlan_ir::application02::ApplicationIr application, bool with_digest = true);

}  // namespace vorlan_verifier::application02
