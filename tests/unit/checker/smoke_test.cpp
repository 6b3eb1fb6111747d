/*
 * Compiles one small program from text and checks the digest length and the frame size of main.
 */
#include "support.hpp"

namespace checker_test {
namespace {

TEST(Smoke, CompilesSmallProgram) {
    auto app = compile_text(
        "module t;\n"
        "record P { a: Int, b: String }\n"
        "fn main(n: Int) -> Int effects [pure] {\n"
        "  let mut total: Int = 0;\n"
        "  let p: P = P { b: \"x\", a: n };\n"
        "  while (total < p.a) { total = total + 1; }\n"
        "  return total;\n"
        "}\n");
    ASSERT_TRUE(app) << app.error().text();
    EXPECT_EQ(app->source_sha256.size(), 64u);
    // Three slots fit n, total and p, so the parameter takes one as well as the locals.
    EXPECT_EQ(app->functions.at("main").frame_size, 3u);
}

}  // namespace
}  // namespace checker_test
