// The screens the built-in templates return meet the contract with their
// own manifests.
#include <gtest/gtest.h>

#include <vector>

#include "json/json.hpp"
#include "templates.hpp"
#include "manifest/manifest.hpp"
#include "ui_contract/ui_contract.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

// Runs the screen function of each listed template and checks the rows it returns against that
// template's manifest. The manifest supplies the sources, the entry module and the screen
// function, so each step depends on the one before it and stops the test on failure. A second
// check with an emptied route list shows that the validator really consults the routes.
class TemplateScreen : public ::testing::TestWithParam<std::string> {};

TEST_P(TemplateScreen, MeetsTheContract) {
    auto document = vorlan_test::template_manifest(GetParam());
    ASSERT_TRUE(document) << document.error();
    auto manifest = vorlan_app::manifest::read_manifest(*document);
    ASSERT_TRUE(manifest) << manifest.error();
    auto app = vorlan_test::compile_template(GetParam());
    ASSERT_TRUE(app) << app.error();
    auto screen = vorlan_runtime::application02::execute(*app, manifest->ui, vorlan_app::Json::array(), std::nullopt, {});
    ASSERT_TRUE(screen) << screen.error().text();

    const auto checked = vorlan_app::ui_contract::validate(screen->value, *manifest, *app);
    EXPECT_TRUE(checked) << checked.error();

    // Without its routes the same screen is refused at its first route.
    vorlan_app::manifest::Manifest bare = *manifest;
    // Done on a copy, so the screen, program and remaining manifest are the same as in the passing
    // check.
    bare.routes.clear();
    const auto refused = vorlan_app::ui_contract::validate(screen->value, bare, *app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PROJECT_UI: unknown route");
}

// Each name must be a directory under assets/templates, because `template_dir` builds the path
// from it.
INSTANTIATE_TEST_SUITE_P(All, TemplateScreen,
                         ::testing::Values("taskboard", "inventory", "booking", "operations", "commerce", "community",
                                           "integrations"));

}  // namespace
