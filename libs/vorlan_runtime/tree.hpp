// Short spellings of the checked syntax tree for the runtime's own sources
// (private to the library): its namespaces, variant tags and `as`.
#pragma once

#include "vorlan_ast/ast.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
namespace ex = ast::expr;
using ast::as;
using ast::Expr;
using enum ast::ExprTag;
using enum ast::StmtTag;

}  // namespace vorlan_runtime::application02
