// The budgets every run of the machine gets: the runtime's own defaults.
#pragma once

#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app {

inline constexpr vorlan_runtime::application02::ExecutionLimits standard_limits{};

}  // namespace vorlan_app
