// Type and effect checker.
#pragma once

#include <expected>

#include "vorlan_ast/ast.hpp"
#include "vorlan_ir/ir.hpp"
#include "vorlan_parser/parser.hpp"

namespace vorlan_hir::application02 {

// Checks the program, records every expression's static type and resolves
// variables to slots, calls to targets and field reads to positions.
std::expected<vorlan_ir::application02::ApplicationIr, vorlan_ast::application02::Diagnostic> analyze(
    vorlan_parser::application02::ValidApplication application);

}  // namespace vorlan_hir::application02
