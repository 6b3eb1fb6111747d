// Runs one entry function of a single source with its JSON file store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app {

inline constexpr std::string_view profile = "application-0.2";
// The budgets every caller of the machine runs with.
inline constexpr vorlan_runtime::application02::ExecutionLimits standard_limits{100000, 64, 16000000};

// The reply object {"ok":true,"profile":...,"result":...,"steps":...}.
std::expected<Json, std::string> invoke(const vorlan_verifier::application02::VerifiedApplication& application,
                                        std::string_view entry, const Json& args,
                                        std::optional<std::string_view> data_dir);

}  // namespace vorlan_app
