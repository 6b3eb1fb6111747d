// A second, deliberately plain interpreter of checked programs: named nested
// scopes, deep-copied values and no budgets. It serves as the oracle for the
// execution machine: whenever the machine finishes within its budgets, this
// one must reach the same result, storage map or error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlan_runtime/runtime.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_fuzz::reference {

struct Outcome {
    enum class Kind { Value, Error, GaveUp } kind = Kind::GaveUp;
    nlohmann::json value;
    std::optional<vorlan_runtime::application02::StorageMap> storage;
    std::string error;  // "{KIND}: {detail}"
};

// Runs `entry` like `execute`, minus the budgets; gives up after `max_steps`
// evaluations. Budget errors (steps, work, calls, nesting, size limits) are
// not modelled, so callers compare only runs the machine finished without
// one.
Outcome execute(const vorlan_verifier::application02::VerifiedApplication& app, std::string_view entry,
                const nlohmann::json& args, std::optional<vorlan_runtime::application02::StorageMap> storage,
                std::uint64_t max_steps);

}  // namespace vorlan_fuzz::reference
