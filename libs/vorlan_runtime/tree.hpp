// Small helpers for walking the checked syntax tree by variant position.
#pragma once

#include <cstddef>
#include <variant>

#include "vorlan_ast/ast.hpp"

namespace vorlan_runtime::application02::tree {

// The caller has already switched on the variant's index.
template <typename T, typename Variant>
const T& as(const Variant& kind) {
    return *std::get_if<T>(&kind);
}

// Variant positions of ExprKind and StatementKind.
enum ExprTag : std::size_t {
    e_int, e_bool, e_string, e_unit, e_name, e_list, e_record, e_unary, e_binary, e_call, e_field, e_index
};
enum StmtTag : std::size_t { s_let, s_assign, s_return, s_if, s_while, s_expr };

}  // namespace vorlan_runtime::application02::tree
