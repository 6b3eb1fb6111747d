// A second, deliberately plain interpreter of checked programs: named nested
// scopes, deep-copied values, and every budget and limit counted as the
// language defines them. It serves as the oracle for the execution machine:
// both must reach the same result, storage map and steps, or the same error.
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
    enum class Kind { Value, Error } kind = Kind::Error;
    nlohmann::json value;
    std::optional<vorlan_runtime::application02::StorageMap> storage;
    std::string error;  // "{KIND}: {detail}"
    std::uint64_t steps = 0;
};

// Runs `entry` like `execute`.
Outcome execute(const vorlan_verifier::application02::VerifiedApplication& app, std::string_view entry,
                const nlohmann::json& args, std::optional<vorlan_runtime::application02::StorageMap> storage,
                vorlan_runtime::application02::ExecutionLimits limits);

}  // namespace vorlan_fuzz::reference
