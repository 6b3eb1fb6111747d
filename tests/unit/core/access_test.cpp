/*
 * Checks that the role, access and scope names convert to text and back without loss, and that the
 * lookups match exactly, with no trimming or case folding.
 */
#include <gtest/gtest.h>

#include "core/access.hpp"

namespace {

using namespace vorlan_app;

// Every name reads back as its value; near misses are refused.
TEST(Access, NamesReadBack) {
    for (const Role role : {Role::User, Role::Admin}) EXPECT_EQ(role_named(name(role)), role);
    for (const Access access : {Access::Public, Access::User, Access::Admin}) {
        EXPECT_EQ(access_named(name(access)), access);
    }
    for (const Scope scope : {Scope::Personal, Scope::Shared}) EXPECT_EQ(scope_named(name(scope)), scope);
    EXPECT_EQ(name(Access::Public), "public");
    EXPECT_EQ(name(Scope::Personal), "personal");
    EXPECT_EQ(name(Role::Admin), "admin");

    const char* refused[] = {"", "Admin", "ADMIN", "admin ", " user", "users", "owner"};
    for (const char* text : refused) {
        EXPECT_FALSE(role_named(text)) << text;
        EXPECT_FALSE(access_named(text)) << text;
        EXPECT_FALSE(scope_named(text)) << text;
    }
    // These names are valid, but for another enum, so the three lookups must not share one list.
    EXPECT_FALSE(role_named("public"));
    EXPECT_FALSE(scope_named("user"));
    EXPECT_FALSE(access_named("shared"));
    // The explicit length keeps the NUL in the view; as a plain C string it would end early and
    // match "user".
    EXPECT_FALSE(access_named(std::string_view("user\0", 5)));
}

}  // namespace
