// The execution machine on fixed programs with hostile arguments and a
// hostile storage map. Input: one byte choosing the entry, one byte choosing
// the budgets, then the arguments as JSON text, a NUL byte, and the storage
// map (a JSON object of storage entries; absent or not an object: no
// storage granted).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"

using namespace vorlan_fuzz;

namespace {

std::vector<VerifiedApplication>* applications = nullptr;
std::vector<std::pair<std::size_t, std::string>>* entries = nullptr;

VerifiedApplication load(const std::string& file) {
    const std::string path = std::string(VORLAN_FUZZ_PROGRAMS) + "/" + file;
    std::ifstream in(path, std::ios::binary);
    require(in.good(), "cannot read a fixed program", path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    auto app = vorlan_compiler::application02::compile({file, source});
    if (!app) fail("a fixed program does not compile", app.error().text());
    return std::move(*app);
}

ExecutionLimits limits_from(std::uint8_t b) {
    static constexpr std::uint64_t steps[] = {5000, 400, 40, 1};
    static constexpr std::uint64_t calls[] = {64, 8, 2, 1};
    static constexpr std::uint64_t work[] = {1000000, 20000, 300, 0};
    ExecutionLimits limits;
    limits.steps = steps[b & 3];
    limits.calls = calls[(b >> 2) & 3];
    limits.work = work[(b >> 4) & 3];
    if ((b >> 6) == 3) limits.steps = 1000001;  // out of range on purpose
    return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    applications = new std::vector<VerifiedApplication>();
    entries = new std::vector<std::pair<std::size_t, std::string>>();
    for (const char* file : {"shop.vorlan", "store.vorlan", "lists.vorlan"}) applications->push_back(load(file));
    for (std::size_t i = 0; i < applications->size(); ++i)
        for (const auto& [name, function] : (*applications)[i].functions) entries->emplace_back(i, name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto& [app_index, entry] = (*entries)[data[0] % entries->size()];
    const VerifiedApplication& app = (*applications)[app_index];
    const ExecutionLimits limits = limits_from(data[1]);
    const std::string_view rest = as_text(data + 2, size - 2);
    const auto cut = rest.find('\0');

    const auto args = vorlan_app::json::parse(rest.substr(0, cut));
    if (!args) return 0;
    std::optional<StorageMap> storage;
    if (cut != std::string_view::npos) {
        const auto stored = vorlan_app::json::parse(rest.substr(cut + 1));
        if (stored && stored->is_object()) {
            storage.emplace();
            for (auto it = stored->begin(); it != stored->end(); ++it) storage->emplace(it.key(), it.value());
        }
    }
    run_checked(app, entry, *args, storage, limits);
    return 0;
}
