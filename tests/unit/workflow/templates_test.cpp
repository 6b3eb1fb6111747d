// Every template's sources compile and its own test cases pass.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "workflow/workflow.hpp"

namespace {

using vorlan_app::Json;
namespace wf = vorlan_app::workflow;

const std::string templates = std::string(VORLAN_TEST_DATA) + "/../../../assets/templates/";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Template : public ::testing::TestWithParam<std::string> {};

TEST_P(Template, CompilesAndPassesItsCases) {
    const std::string dir = templates + GetParam() + "/";
    auto manifest = vorlan_app::json::parse(slurp(dir + "vorlan.app.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    std::vector<std::string> paths, texts;
    for (const auto& path : (*manifest)["sources"]) {
        paths.push_back(path.get<std::string>());
        texts.push_back(slurp(dir + paths.back()));
    }
    std::vector<vorlan_syntax::lexer::SourceInput> sources;
    for (std::size_t i = 0; i < paths.size(); ++i) sources.push_back({paths[i], texts[i]});
    auto app = vorlan_compiler::application02::compile_project(sources, (*manifest)["module"].get<std::string>());
    ASSERT_TRUE(app) << app.error().text();

    auto screen = vorlan_runtime::application02::execute(*app, "screen", Json::array(), std::nullopt, {});
    ASSERT_TRUE(screen) << screen.error().text();
    ASSERT_TRUE(screen->value.is_array());
    EXPECT_EQ(screen->value[0][0], "page");

    auto tests = vorlan_app::json::parse(slurp(dir + "tests.json"));
    ASSERT_TRUE(tests) << tests.error();
    auto cases = wf::read_cases(*tests);
    ASSERT_TRUE(cases) << cases.error();
    auto report = wf::run_cases(*app, *cases);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["passed"], cases->size());
}

INSTANTIATE_TEST_SUITE_P(All, Template,
                         ::testing::Values("taskboard", "inventory", "booking", "operations", "commerce", "community",
                                           "integrations"));

}  // namespace
