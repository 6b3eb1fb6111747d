/*
 * Checks the text and value semantics of types, the text of diagnostics and the lookup of builtins
 * by name. The tests share no state.
 */
#include <gtest/gtest.h>

#include "vorlan_ast/ast.hpp"

namespace ast = vorlan_ast::application02;
using ast::Type;

TEST(TypeText, NestedFormsHaveNoBlanks) {
    EXPECT_EQ(Type::result(Type::list(Type::record("m::Task"))).text(), "Result(List(Record(\"m::Task\")))");
    EXPECT_EQ(Type::list(Type::record("m::Task")).text(), "List(Record(\"m::Task\"))");
    EXPECT_EQ(Type::record("Order").text(), "Record(\"Order\")");
    EXPECT_EQ(Type::int_().text(), "Int");
    EXPECT_EQ(Type::bool_().text(), "Bool");
    EXPECT_EQ(Type::string().text(), "String");
    EXPECT_EQ(Type::unit().text(), "Unit");
}

TEST(TypeEquality, IsStructural) {
    EXPECT_NE(Type::list(Type::int_()), Type::list(Type::bool_()));
    EXPECT_NE(Type::record("Task"), Type::record("task"));
    EXPECT_EQ(Type::result(Type::list(Type::int_())), Type::result(Type::list(Type::int_())));
    EXPECT_NE(Type::list(Type::int_()), Type::result(Type::int_()));
    EXPECT_NE(Type::int_(), Type::string());
}

TEST(TypeCopy, IsDeepAndLongChainsAreSafe) {
    Type t = Type::int_();
    // Each move wraps the chain in one more List, 100000 levels in the end, where a copy,
    // comparison or destructor that recursed per level could exhaust the stack.
    for (int i = 0; i < 100000; ++i) t = Type::list(std::move(t));
    Type copy = t;
    EXPECT_EQ(copy, t);
    // Changes the third node of the copy only. If the two chains shared nodes, t would change too
    // and they would still compare equal.
    copy.inner->inner->tag = Type::Tag::Result;
    EXPECT_NE(copy, t);
}

TEST(DiagnosticText, PrintsCodeOffsetAndMessage) {
    EXPECT_EQ(ast::diagnostic(ast::codes::verify, 0, "function limit").text(),
              "VOR-E-APP-VERIFY at byte 0: function limit");
    EXPECT_EQ(ast::diagnostic(ast::codes::syntax, 120, "expected ;").text(),
              "VOR-E-APP-SYNTAX at byte 120: expected ;");
}

TEST(Builtins, NamesRoundTrip) {
    for (std::size_t i = 0; i < ast::builtin_count; ++i) {
        // The cast relies on the enumerators running without gaps from 0 to builtin_count - 1.
        const auto b = static_cast<ast::Builtin>(i);
        EXPECT_EQ(ast::builtin_from_name(ast::builtin_name(b)), b);
    }
    EXPECT_FALSE(ast::builtin_from_name("store_").has_value());
    EXPECT_FALSE(ast::builtin_from_name("Len").has_value());
}
