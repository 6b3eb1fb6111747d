#include "vorlan_hir/hir.hpp"

namespace vorlan_hir::application02 {

std::expected<vorlan_ir::application02::ApplicationIr, vorlan_ast::application02::Diagnostic> analyze(
    vorlan_parser::application02::ValidApplication application) {
    vorlan_ir::application02::ApplicationIr ir;
    ir.module = std::move(application.program.module);
    ir.imports = std::move(application.program.imports);
    ir.records = std::move(application.program.records);
    ir.functions = std::move(application.program.functions);
    ir.source = std::move(application.source);
    return ir;
}

}  // namespace vorlan_hir::application02
