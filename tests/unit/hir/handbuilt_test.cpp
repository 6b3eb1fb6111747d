// Checker and verifier on programs built directly, without the parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "vorlan_hir/hir.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace {

namespace ast = vorlan_ast::application02;
namespace hir = vorlan_hir::application02;
namespace ir = vorlan_ir::application02;
namespace verifier = vorlan_verifier::application02;
using ast::Type;

// Assembles programs as plain data and passes them straight to the checker and verifier, so that a
// limit can be met exactly and then passed by one. record_chain and nested_lists produce types of
// a chosen depth, which go to hir::type_depth directly or, wrapped by with_records, through
// hir::analyze. with_functions makes the input for verifier::verify. Failures are compared as
// whole diagnostics, with code, offset and message together.
std::string numbered(const char* prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
    return buf;
}

// `count` records R00.. each with 64 fields of the next; the last has Int fields.
hir::Records record_chain(int count) {
    hir::Records records;
    for (int r = 0; r < count; ++r) {
        ast::Fields fields;
        for (int f = 0; f < 64; ++f) {
            // With count 2, R00 gets 64 fields of type R01 and R01 gets 64 Int fields, so R00 has
            // depth 2; in a chain the depth of R00 equals count.
            fields.emplace(numbered("f", f), r + 1 < count ? Type::record(numbered("R", r + 1)) : Type::int_());
        }
        records.emplace(numbered("R", r), std::move(fields));
    }
    return records;
}

vorlan_parser::application02::ValidApplication with_records(hir::Records records) {
    vorlan_parser::application02::ValidApplication app;
    app.program.module = "t";
    app.program.records = std::move(records);
    // A Unit function may have an empty body, so main adds no error of its own and the records
    // decide the outcome.
    ast::Function main;
    main.ret = Type::unit();
    app.program.functions.emplace("main", std::move(main));
    app.source = "x";
    return app;
}

Type nested_lists(int levels) {
    Type t = Type::int_();
    for (int i = 0; i < levels; ++i) t = Type::list(std::move(t));
    return t;
}

// A list, a Result or a record adds one level to the deepest type inside it, and an Int alone
// counts 0. Box is 3: Empty is 1, the list around it 2, the record Box 3; its Int field does not
// raise that.
TEST(TypeDepth, CountsLevels) {
    hir::Records records;
    records["Empty"] = {};
    records["Box"] = {{"items", Type::list(Type::record("Empty"))}, {"n", Type::int_()}};
    struct Case {
        Type type;
        std::size_t depth;
    };
    const Case cases[] = {
        {Type::int_(), 0},
        {Type::unit(), 0},
        {Type::list(Type::string()), 1},
        {Type::result(Type::list(Type::bool_())), 2},
        {Type::record("Empty"), 1},
        {Type::record("Box"), 3},
        {Type::list(Type::record("Box")), 4},
        {nested_lists(32), 32},
    };
    for (const auto& c : cases) {
        // A fresh memo makes the case compute its own depth instead of reusing one from an earlier
        // case.
        hir::DepthMemo memo;
        auto depth = hir::type_depth(c.type, 0, records, memo);
        ASSERT_TRUE(depth) << c.type.text() << ": " << depth.error().text();
        EXPECT_EQ(*depth, c.depth) << c.type.text();
    }
}

TEST(TypeDepth, RefusesBadTypes) {
    hir::Records records;
    records["Self"] = {{"next", Type::list(Type::record("Self"))}};
    records["A"] = {{"b", Type::record("B")}};
    records["B"] = {{"a", Type::result(Type::record("A"))}};
    struct Case {
        Type type;
        const char* message;
    };
    const Case cases[] = {
        {nested_lists(33), "type nesting limit 32"},
        {Type::result(nested_lists(32)), "type nesting limit 32"},
        {Type::record("Missing"), "unknown record Missing"},
        {Type::list(Type::record("missing")), "unknown record missing"},
        {Type::record("Self"), "recursive record types are not supported"},
        {Type::record("A"), "recursive record types are not supported"},
    };
    for (const auto& c : cases) {
        hir::DepthMemo memo;
        auto depth = hir::type_depth(c.type, 0, records, memo);
        ASSERT_FALSE(depth) << c.type.text();
        EXPECT_EQ(depth.error(), ast::diagnostic(ast::codes::type, 0, c.message)) << c.type.text();
    }
}

// Following field types without a memo would reach R02 by 64 * 64 = 4096 paths, and 64 times more
// with the next level; with one, 32 records of 64 fields cost about 2048 field visits.
TEST(TypeDepth, WideRecordChainIsLinear) {
    const auto started = std::chrono::steady_clock::now();
    // 32 levels of 64 fields each: a walk without the memo never ends.
    auto legal = hir::analyze(with_records(record_chain(32)));
    ASSERT_TRUE(legal) << legal.error().text();
    hir::DepthMemo memo;
    const auto records = record_chain(32);
    auto depth = hir::type_depth(Type::record("R00"), 0, records, memo);
    ASSERT_TRUE(depth);
    EXPECT_EQ(*depth, 32u);

    auto deep = hir::analyze(with_records(record_chain(33)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), ast::diagnostic(ast::codes::type, 0, "type nesting limit 32"));
    // A correctness guard, not a benchmark: the exponential walk would take ages.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Arity, NamesTheRequiredCount) {
    // The arguments are the given count, the required count and the offset: equal counts pass,
    // while 0 against 1 fails at byte 7.
    EXPECT_TRUE(hir::arity(2, 2, 7));
    auto wrong = hir::arity(0, 1, 7);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), ast::diagnostic(ast::codes::type, 7, "expected 1 arguments"));
}

ir::ApplicationIr with_functions(int count) {
    ir::ApplicationIr app;
    app.module = "t";
    for (int i = 0; i < count; ++i) {
        ast::Function f;
        f.ret = Type::unit();
        app.functions.emplace("f" + std::to_string(i), std::move(f));
    }
    app.records["R"] = {};  // records never count
    app.source = "abc";
    return app;
}

// At the limit the program holds 128 functions and one record, 129 declarations in all, and still
// passes, so the limit counts functions alone. with_functions sets no digest; the one found here
// is worked out by verify from the source abc.
TEST(Verify, FunctionLimit) {
    auto at_limit = verifier::verify(with_functions(128));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ(at_limit->functions.size(), 128u);
    EXPECT_EQ(at_limit->records.size(), 1u);
    EXPECT_EQ(at_limit->source, "abc");
    EXPECT_EQ(at_limit->source_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto over = verifier::verify(with_functions(129));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "VOR-E-APP-VERIFY at byte 0: function limit");
}

TEST(Verify, DigestOfBytes) {
    EXPECT_EQ(*verifier::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Embedded NUL bytes are hashed like any other byte.
    EXPECT_EQ(*verifier::sha256_hex(std::string_view("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
