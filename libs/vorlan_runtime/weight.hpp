// Weight of a stored JSON value: what loading or reading it charges, and its
// shape limits. Shared by the machine's storage code and the stored-text
// reader, which must give the same result and error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/value.hpp"

namespace vorlan_runtime::application02 {

inline constexpr std::size_t stored_nesting_limit = 36;
inline constexpr std::size_t stored_member_limit = 64;

// Weight of a stored JSON value with its shape limits; `bound` is the run's
// work limit. Walks with an explicit stack.
std::expected<std::uint64_t, vorlan_ast::application02::Diagnostic> json_weight(const Json& value,
                                                                                std::uint64_t bound);

}  // namespace vorlan_runtime::application02
