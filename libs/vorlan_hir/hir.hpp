// Type and effect checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_ir/ir.hpp"
#include "vorlan_parser/parser.hpp"

namespace vorlan_hir::application02 {

using vorlan_ast::application02::Block;
using vorlan_ast::application02::Diagnostic;
using vorlan_ast::application02::Expr;
using vorlan_ast::application02::Fields;
using vorlan_ast::application02::Function;
using vorlan_ast::application02::Type;

using Records = std::map<std::string, Fields>;
using Functions = std::map<std::string, Function>;

// Checks the program, records every expression's static type and resolves
// variables to slots, calls to targets and field reads to positions.
std::expected<vorlan_ir::application02::ApplicationIr, Diagnostic> analyze(
    vorlan_parser::application02::ValidApplication application);

// Record depths already computed, and the records on the path being walked.
// Keys view the names owned by the records map, which must outlive the memo.
struct DepthMemo {
    std::unordered_map<std::string_view, std::size_t> depths;
    std::unordered_set<std::string_view> checking;
};

// Depth of a type reached at nesting `depth` (0 at the top); refuses unknown
// records, recursive records and anything nested deeper than 32.
std::expected<std::size_t, Diagnostic> type_depth(const Type& type, std::size_t depth, const Records& records,
                                                  DepthMemo& memo);

// "expected {required} arguments" at `offset` when the counts differ.
std::expected<void, Diagnostic> arity(std::size_t count, std::size_t required, std::size_t offset);

// Checks the functions of one program in place. The records and functions
// maps must outlive the checker; only function bodies are written.
class Checker {
public:
    Checker(const Records& records, Functions& functions, DepthMemo& memo);

    // Signature, body and the return-on-every-path rule of one function of
    // the functions map.
    std::expected<void, Diagnostic> function(const std::string& name, Function& function);

    // Checks a statement list; true when it returns on every path.
    std::expected<bool, Diagnostic> block(Block& statements);
    // Checks an expression against an optional expected type, writes its
    // type into `Expr::ty` and returns a pointer to it.
    std::expected<const Type*, Diagnostic> expr(Expr& expression, const Type* expected);
    std::expected<const Type*, Diagnostic> call(Expr& expression, const Type* expected);

private:
    struct Binding {
        const Type* ty;
        bool mutable_;
        std::uint32_t slot;
    };
    struct Callee {
        const Function* function;
        std::uint32_t position;  // in the sorted functions map
    };
    struct FieldInfo {
        std::string_view name;
        const Type* ty;
    };
    using RecordInfo = std::vector<FieldInfo>;  // sorted by name, as in the map

    const Binding* lookup(std::string_view name) const;
    const RecordInfo* record(std::string_view name) const;
    std::expected<const Type*, Diagnostic> finish(Expr& expression, const Type* expected);
    std::expected<const Type*, Diagnostic> builtin(Expr& expression, const Type* expected);

    const Records& records_;
    DepthMemo& memo_;
    std::unordered_map<std::string_view, Callee> callees_;
    std::unordered_map<std::string_view, RecordInfo> record_info_;

    // Per function.
    const Type* ret_ = nullptr;
    bool storage_ = false;
    std::uint32_t next_slot_ = 0;
    std::unordered_map<std::string_view, Binding> scope_;
    std::vector<std::string_view> bound_;  // binding order, undone when a block ends
};

}  // namespace vorlan_hir::application02
