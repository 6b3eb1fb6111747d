// Arbitrary sources that compile are run: every function (up to 16) on
// sample arguments with small budgets, storage functions with an empty
// storage map and then with the map the first run left. What the machine
// wrote itself it must be able to read back. Each function also runs once
// with tight step and work budgets drawn from the input, so that runs end
// at every point of a program, where the order of charges and checks shows.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common.hpp"
#include "vorlan_compiler/compiler.hpp"

using namespace vorlan_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto app = vorlan_compiler::application02::compile({"app.vorlan", text});
    if (!app) return 0;
    ExecutionLimits limits;
    limits.steps = 20000;
    limits.calls = 64;
    limits.work = 1000000;
    const std::size_t h = std::hash<std::string_view>{}(text);
    ExecutionLimits tight;
    tight.steps = 1 + h % 3000;
    tight.calls = 1 + (h >> 12) % 64;
    tight.work = 1 + (h >> 20) % 6000;
    std::size_t ran = 0;
    for (const auto& [name, function] : app->functions) {
        if (++ran > 16) break;
        Json args = Json::array();
        for (const auto& p : function.params) args.push_back(sample_argument(*app, p.ty));
        std::optional<StorageMap> storage;
        if (function.storage) storage.emplace();
        (void)run_checked(*app, name, args, storage, tight);
        const auto first = run_checked(*app, name, args, storage, limits);
        if (!function.storage || !first || !first->storage) continue;
        const auto second = run_checked(*app, name, args, first->storage, limits);
        if (second) continue;
        const std::string& m = second.error().message;
        require(!m.starts_with("INPUT:") && !m.starts_with("STORAGE_CORRUPT:") &&
                    !m.starts_with("VALUE_LIMIT: stored"),
                "the machine cannot read back what it stored", m);
    }
    return 0;
}
