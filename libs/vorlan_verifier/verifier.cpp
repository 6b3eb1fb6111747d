#include "vorlan_verifier/verifier.hpp"

namespace vorlan_verifier::application02 {

std::expected<VerifiedApplication, vorlan_ast::application02::Diagnostic> verify(
    vorlan_ir::application02::ApplicationIr application) {
    VerifiedApplication out;
    out.module = std::move(application.module);
    out.imports = std::move(application.imports);
    out.records = std::move(application.records);
    out.functions = std::move(application.functions);
    out.source = std::move(application.source);
    return out;
}

}  // namespace vorlan_verifier::application02
