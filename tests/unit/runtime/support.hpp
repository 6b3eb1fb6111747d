// Helpers shared by the runtime tests.
#pragma once

// g++ 12 reports moves of an empty std::optional<std::map> as reads of
// uninitialised memory once they are inlined at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr rt::ExecutionLimits standard{};

// "ok:{result json}" for a successful run, else the runtime error message.
inline std::string outcome(const std::expected<rt::Execution, ast::Diagnostic>& result) {
    if (result) return "ok:" + result->value.dump();
    return result.error().message;
}

inline std::expected<rt::Execution, ast::Diagnostic> run(const VerifiedApplication& app, const Json& args,
                                                         std::optional<rt::StorageMap> storage = std::nullopt,
                                                         rt::ExecutionLimits limits = standard,
                                                         std::string_view entry = "main") {
    return rt::execute(app, entry, args, std::move(storage), limits);
}

// A one-function program `fn main(PARAMS) -> RET effects [EFFECT] { BODY }`
// after the declarations in `extra`.
inline std::string program(std::string_view params, std::string_view ret, std::string_view body,
                           std::string_view extra = "", std::string_view effect = "pure") {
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

// A run driven through the machine itself, so that the work used is
// visible; `fast` off forces the checked walk everywhere.
struct Measured {
    std::string outcome;  // as `outcome` above
    std::uint64_t steps = 0;
    std::uint64_t work = 0;
};

inline Measured measure(const VerifiedApplication& app, const Json& args, bool fast = true,
                        rt::ExecutionLimits limits = standard, std::optional<rt::StorageMap> storage = std::nullopt,
                        std::string_view entry = "main") {
    Measured m;
    rt::Machine machine(app, std::move(storage), limits);
    machine.set_fast_paths(fast);
    const auto& function = app.functions.at(std::string(entry));
    std::vector<rt::Value> values;
    bool ok = machine.load_storage();
    for (std::size_t i = 0; ok && i < function.params.size(); ++i) {
        rt::Value v;
        ok = machine.decode(args.at(i), function.params[i].ty, 0, v);
        values.push_back(std::move(v));
    }
    rt::Value result;
    ok = ok && machine.call(entry, std::move(values), result);
    m.outcome = ok ? "ok:" + result.json().dump() : machine.error().message;
    m.steps = machine.steps();
    m.work = machine.work();
    return m;
}

inline Json big_list(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(1);
    return list;
}

}  // namespace runtime_test
