// The screens the built-in templates return meet the contract with their
// own manifests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "json/json.hpp"
#include "manifest/manifest.hpp"
#include "ui_contract/ui_contract.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

const std::string templates = std::string(VORLAN_TEST_DATA) + "/../../../assets/templates/";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class TemplateScreen : public ::testing::TestWithParam<std::string> {};

TEST_P(TemplateScreen, MeetsTheContract) {
    const std::string dir = templates + GetParam() + "/";
    auto document = vorlan_app::json::parse(slurp(dir + "vorlan.app.json"));
    ASSERT_TRUE(document) << document.error();
    auto manifest = vorlan_app::project::read_manifest(*document);
    ASSERT_TRUE(manifest) << manifest.error();
    std::vector<std::string> texts;
    for (const auto& path : manifest->sources) texts.push_back(slurp(dir + path));
    std::vector<vorlan_syntax::lexer::SourceInput> sources;
    for (std::size_t i = 0; i < texts.size(); ++i) sources.push_back({manifest->sources[i], texts[i]});
    auto app = vorlan_compiler::application02::compile_project(sources, manifest->module);
    ASSERT_TRUE(app) << app.error().text();
    auto screen = vorlan_runtime::application02::execute(*app, manifest->ui, vorlan_app::Json::array(), std::nullopt, {});
    ASSERT_TRUE(screen) << screen.error().text();

    const auto checked = vorlan_app::ui_contract::validate(screen->value, *manifest, *app);
    EXPECT_TRUE(checked) << checked.error();

    // Without its routes the same screen is refused at its first route.
    vorlan_app::project::Manifest bare = *manifest;
    bare.routes.clear();
    const auto refused = vorlan_app::ui_contract::validate(screen->value, bare, *app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PROJECT_UI: unknown route");
}

INSTANTIATE_TEST_SUITE_P(All, TemplateScreen,
                         ::testing::Values("taskboard", "inventory", "booking", "operations", "commerce", "community",
                                           "integrations"));

}  // namespace
