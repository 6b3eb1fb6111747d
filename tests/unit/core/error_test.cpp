/*
 * Checks how an Error becomes text and is read back, and how VORLAN_PROPAGATE carries errors out
 * of a function. The small helpers `half`, `quarter`, `as_text` and `from_text_call` exist to give
 * the macro different kinds of expected values to pass on.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/core.hpp"

namespace {

using namespace vorlan_app;

// A Text error prints its detail alone; the other categories here put their name and ": " in
// front, even when the detail is empty.
TEST(Error, PrintedText) {
    const std::pair<Error, const char*> cases[] = {
        {Error{Category::Input, "JSON object required"}, "INPUT: JSON object required"},
        {Error{Category::NotFound, "unknown route"}, "NOT_FOUND: unknown route"},
        {Error{Category::DatabaseBusy, "x"}, "DATABASE_BUSY: x"},
        {Error{Category::RandomSource, "getrandom failed"}, "RANDOM: getrandom failed"},
        {Error{Category::Text, "File exists (os error 17)"}, "File exists (os error 17)"},
        {Error{Category::Auth, ""}, "AUTH: "},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Every category's text reads back as the same error, and a text with no
// known prefix stays a text of its own.
TEST(Error, TextsReadBack) {
    // The index is cast to a Category, so `category_names` must keep the order of the enum. The
    // detail contains ": " itself, so reading back must split at the first one only.
    for (std::size_t i = 0; i < category_names.size(); ++i) {
        const Error error{static_cast<Category>(i), "detail: with colon"};
        EXPECT_EQ(Error::from_text(error.text()), error) << error.text();
    }
    // Each of these lacks a known upper-case name followed by a colon and a space, so the whole
    // text is kept as the detail.
    const char* own[] = {"DATABASE", "DATABASE:x", "DATABASE_: x", "Database: x", "STEP_LIMIT: step budget", ""};
    for (const char* text : own) EXPECT_EQ(Error::from_text(text), (Error{Category::Text, text})) << text;
    // The longer name wins over its prefix.
    EXPECT_EQ(Error::from_text("DATABASE_SCHEMA: x").category, Category::DatabaseSchema);
}

std::expected<int, Error> half(int n) {
    if (n % 2 != 0) return fail(Category::Input, "odd " + std::to_string(n));
    return n / 2;
}

// Uses the macro on a named value and on a temporary. For 6, the first half is 3 and the second
// call fails with "odd 3"; for 3, the first call already fails.
std::expected<int, Error> quarter(int n) {
    auto first = half(n);
    VORLAN_PROPAGATE(first);
    VORLAN_PROPAGATE(half(*first));
    return *first / 2;
}

std::expected<int, std::string> as_text(int n) {
    if (n < 0) return std::unexpected(std::string("CONFLICT: negative"));
    return n;
}

// The callee's error is a plain string, so propagating it must read the prefix: "CONFLICT:
// negative" becomes category Conflict with detail "negative".
std::expected<int, Error> from_text_call(int n) {
    VORLAN_PROPAGATE(as_text(n));
    return n;
}

TEST(Error, Propagates) {
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(3).error(), (Error{Category::Input, "odd 3"}));
    EXPECT_EQ(quarter(6).error(), "INPUT: odd 3");
    EXPECT_EQ(from_text_call(-1).error(), (Error{Category::Conflict, "negative"}));
    EXPECT_EQ(Json({{"error", quarter(6).error()}}).dump(), R"({"error":"INPUT: odd 3"})");
}

}  // namespace
