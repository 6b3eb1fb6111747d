// Every template's sources compile and its own test cases pass.
#include <gtest/gtest.h>


#include "json/json.hpp"
#include "templates.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "workflow/workflow.hpp"

namespace {

using vorlan_app::Json;
namespace wf = vorlan_app::workflow;

// Takes each named template through compilation, a call of its "screen" function without
// arguments, and the cases in its tests.json. The assertions run in that order because each later
// step dereferences the result checked before it.
class Template : public ::testing::TestWithParam<std::string> {};

TEST_P(Template, CompilesAndPassesItsCases) {
    auto app = vorlan_test::compile_template(GetParam());
    ASSERT_TRUE(app) << app.error();

    auto screen = vorlan_runtime::application02::execute(*app, "screen", Json::array(), std::nullopt, {});
    ASSERT_TRUE(screen) << screen.error().text();
    ASSERT_TRUE(screen->value.is_array());
    EXPECT_EQ(screen->value[0][0], "page");

    auto tests = vorlan_app::json::parse(vorlan_test::slurp(vorlan_test::template_dir(GetParam()) + "tests.json"));
    ASSERT_TRUE(tests) << tests.error();
    auto cases = wf::read_cases(*tests);
    ASSERT_TRUE(cases) << cases.error();
    auto report = wf::run_cases(*app, *cases);
    ASSERT_TRUE(report) << report.error();
    // Comparing with the number of cases read shows that none was skipped.
    EXPECT_EQ((*report)["passed"], cases->size());
}

// A template is tested only if its name is listed here; the name is also used to find its
// directory.
INSTANTIATE_TEST_SUITE_P(All, Template,
                         ::testing::Values("taskboard", "inventory", "booking", "operations", "commerce", "community",
                                           "integrations"));

}  // namespace
