// Walking the checked syntax tree by variant position: the tags and `as`
// of the syntax tree, under the runtime's short names.
#pragma once

#include "vorlan_ast/ast.hpp"

namespace vorlan_runtime::application02::tree {

using vorlan_ast::application02::as;
using enum vorlan_ast::application02::ExprTag;
using enum vorlan_ast::application02::StmtTag;

}  // namespace vorlan_runtime::application02::tree
