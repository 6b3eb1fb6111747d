// Helpers shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/machine.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace runtime_test {

namespace ast = vorlan_ast::application02;
namespace rt = vorlan_runtime::application02;
using rt::Json;
using vorlan_compiler::application02::VerifiedApplication;

inline VerifiedApplication compiled(std::string_view text) {
    auto app = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"t.vorlan", text});
    if (!app) {
        ADD_FAILURE() << "compile failed: " << app.error().text() << "\n" << text;
        return {};
    }
    return std::move(*app);
}

inline constexpr rt::ExecutionLimits standard{100000, 64, 16000000};

// The message of a run, or of its result: "ok:{json}" on success.
struct Run {
    std::expected<rt::Execution, ast::Diagnostic> result;

    std::string message() const {
        if (result) return "ok:" + result->value.dump();
        return result.error().message;
    }
};

inline Run run(const VerifiedApplication& app, std::string_view entry, const Json& args,
               std::optional<rt::StorageMap> storage = std::nullopt, rt::ExecutionLimits limits = standard) {
    return Run{rt::execute(app, entry, args, std::move(storage), limits)};
}

// A one-function program `fn main(PARAMS) -> RET effects [EFFECT] { BODY }`.
inline std::string program(std::string_view params, std::string_view ret, std::string_view body,
                           std::string_view effect = "pure", std::string_view extra = "") {
    std::string s = "module t;\n";
    s += extra;
    s += "\nfn main(";
    s += params;
    s += ") -> ";
    s += ret;
    s += " effects [";
    s += effect;
    s += "] {\n";
    s += body;
    s += "\n}\n";
    return s;
}

}  // namespace runtime_test
