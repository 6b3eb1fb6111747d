// Execution machine: runs one entry function under fixed budgets.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlan_ast/ast.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_runtime::application02 {

using Json = nlohmann::json;
// Storage key to entry {"type": ..., "value": ...}.
using StorageMap = std::map<std::string, Json>;

struct ExecutionLimits {
    std::uint64_t steps = 100000;
    std::uint64_t calls = 64;
    std::uint64_t work = 16000000;
};

struct Execution {
    Json value;
    std::optional<StorageMap> storage;  // absent: nothing may be saved
    std::uint64_t steps = 0;
};

std::expected<Execution, vorlan_ast::application02::Diagnostic> execute(
    const vorlan_verifier::application02::VerifiedApplication& application, std::string_view entry,
    const Json& arguments, std::optional<StorageMap> storage, ExecutionLimits limits);

// A runtime error: "{KIND}: {detail}", code VOR-E-APP-RUNTIME, offset 0.
vorlan_ast::application02::Diagnostic err(std::string_view kind, std::string_view detail);

}  // namespace vorlan_runtime::application02
