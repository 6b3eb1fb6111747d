// A small project directory written from the input through project loading
// and the test runner. The input is split at NUL bytes into vorlan.app.json,
// src/main.vorlan, src/models.vorlan and tests.json. A loaded project names
// only normal relative sources, has a 64-hex identity that loading again
// reproduces, and the test runner answers the same twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app.hpp"
#include "common.hpp"
#include "json/json.hpp"
#include "project/project.hpp"
#include "workflow/workflow.hpp"

using namespace vorlan_fuzz;
namespace project = vorlan_app::project;
namespace workflow = vorlan_app::workflow;

namespace {

std::string* root = nullptr;

bool hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool normal_relative(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : std::filesystem::path(path))
        if (part == ".." || part == "." || part.empty()) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string base = scratch_directory("project");
    // Something outside the project a manifest could try to reach.
    put_file(base + "/outside.vorlan", "module outside;\nfn f() -> Int effects [pure] { return 1; }\n");
    root = new std::string(base + "/p");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = split(as_text(data, size), '\0', 4);
    static const char* const names[] = {"vorlan.app.json", "src/main.vorlan", "src/models.vorlan", "tests.json"};
    std::filesystem::remove_all(*root);
    for (std::size_t i = 0; i < 4; ++i) put_file(*root + "/" + names[i], i < parts.size() ? parts[i] : "");

    const auto loaded = project::load(*root);
    if (!loaded) {
        require(!loaded.error().text().empty(), "a project refused without a reason");
        return 0;
    }
    const project::Project& p = *loaded;
    for (const auto& source : p.manifest.sources)
        require(normal_relative(source), "a project loaded a source outside its normal paths", source);
    require(hex64(p.project_sha256), "project identity is not 64 hex characters", p.project_sha256);
    require(p.describe().is_object(), "project description is not an object");
    const auto again = project::load(*root);
    require(again.has_value(), "the same project no longer loads", error_of(again));
    require(again->project_sha256 == p.project_sha256, "loading again gives another identity");
    require(same_json(again->describe(), p.describe()), "loading again gives another description");

    const auto tested = workflow::test(*root, p);
    const auto retested = workflow::test(*root, p);
    require(tested.has_value() == retested.has_value(), "the test runner answers differently");
    if (tested) {
        require(tested->is_object(), "the test runner's success is not an object");
        require(same_json(*tested, *retested), "the test runner's success differs");
    } else {
        require(!tested.error().text().empty() && tested.error() == retested.error(), "the test runner fails differently",
                tested.error().text());
    }
    return 0;
}
