/*
 * Compiles and runs a program that only returns 1, pinning its JSON result and exact step count.
 */
#include "support.hpp"

namespace runtime_test {
namespace {
TEST(Smoke, ReturnLiteral) {
    auto app = compiled(program("", "Int", "return 1;"));
    auto r = run(app, "main", Json::array());
    ASSERT_TRUE(r.result) << r.message();
    EXPECT_EQ(r.result->value, Json("1"));
    EXPECT_EQ(r.result->steps, 3u);
}
}  // namespace
}  // namespace runtime_test
