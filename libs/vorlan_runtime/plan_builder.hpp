// The builder of a function's Plan (plan.hpp), private to the library.
// Its parts, one file each:
//   plan_decide.cpp  statement plans, and what runs as register code or on
//                    the checked walk;
//   plan_expr.cpp    expression nodes and the register code of scalar trees;
//   plan_stmt.cpp    register code of statements, bodies and loops;
//   plan_call.cpp    calls: their code, their counts, their targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorlan_runtime/plan.hpp"
#include "vorlan_runtime/tree.hpp"

namespace vorlan_runtime::application02::planning {

struct BlockInfo {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool bounded = true;
    Cost cost;  // sums of steps and work, greatest depth
};

inline bool scalar_kind(const Expr& e, Kind& kind) {
    if (!e.ty) return false;
    if (e.ty->tag == ast::Type::Tag::Int) {
        kind = Kind::Int;
        return true;
    }
    if (e.ty->tag == ast::Type::Tag::Bool) {
        kind = Kind::Bool;
        return true;
    }
    return false;
}

// Operand form of a binary instruction; -1 for any other instruction.
inline int binary_form(const Ins& in) {
    const int offset = static_cast<int>(in.op) - static_cast<int>(Op::AddRR);
    return is_binary(in.op) ? offset % binary_forms : -1;
}

// A binary instruction writing r[0], which can take another destination.
inline bool retargetable(const Ins& in) {
    const int form = binary_form(in);
    return form >= 0 && form < operand_forms && in.dst == 0;
}

enum class Leaf { None, Imm, Slot };

// The one call a scalar tree may end in.
struct CallSite {
    bool used = false;
    std::uint32_t index = 0;  // of its Call instruction
};

class Builder {
public:
    Builder(Plan& plan, std::size_t frame, const std::map<std::string, ast::Function>& functions)
        : plan_(plan), frame_(frame), functions_(functions) {}

    // ------------------------------------------------------------ decisions (plan_decide.cpp)

    BlockInfo block(const ast::Block& statements);

private:
    PlanStmt statement(const ast::Statement& statement);
    // Register code for every maximal scalar subtree below a node (the node
    // itself too when `self`); leaves are cheap enough on the walk.
    void scalars(std::uint32_t i, bool self, std::size_t depth);
    std::uint32_t value_node(const Expr& e);
    // `x = list_push(x, ..)` (or list_set, list_remove) and `x = x + ..`:
    // the variable is overwritten by the result, so the machine may drop its
    // reference before the operation and change the payload in place.
    std::uint32_t release_slot(const Expr& value, std::uint32_t slot) const;

    // ------------------------------------------------------------ expressions (plan_expr.cpp)

    bool slot_ok(std::uint32_t slot) const { return slot < frame_; }
    std::uint32_t here() const { return static_cast<std::uint32_t>(plan_.code.size()); }
    Ins& emit(Op op, std::uint8_t steps, std::uint8_t work, std::uint32_t dst) {
        Ins in;
        in.op = op;
        in.steps = steps;
        in.work = work;
        in.dst = dst;
        plan_.code.push_back(in);
        return plan_.code.back();
    }
    // A list read whose base is a variable and whose position a literal or
    // a variable reads them without walking the syntax tree.
    static void set_direct_index(Ins& in, const Expr& base, const Expr& position);
    // A path of at most four fields down to a variable: the slot in `a`, the
    // field positions in `imm`, 16 bits each from the variable outwards, and
    // their number in `b`; otherwise `b` stays 0 and the path is borrowed.
    static void set_direct_fields(Ins& in, const Expr& e);
    // A chain of field reads (and, when allowed, list reads by a literal or
    // a variable) down to a variable: always borrowable in a checked program.
    bool path(const Expr& e, bool with_index, std::size_t depth) const;
    bool position_ok(const Expr& position) const;
    Leaf leaf(const Expr& e, std::int64_t& imm, std::uint32_t& slot) const;
    // Code leaving the scalar expression in r[dst]; false when it is not one
    // (the caller drops what was emitted).
    // `site`: where a call may go (null: no call); `level`: the node's depth
    // in its tree, 1 at the root.
    bool expr(const Expr& e, std::uint32_t dst, Cost& cost, CallSite* site = nullptr, std::uint32_t level = 1);
    bool binary(const ex::Binary& binary, std::uint32_t dst, Cost& cost, CallSite* site, std::uint32_t level);
    // The expression alone, as code ending in Yield; no_code when not scalar.
    std::int32_t value_code(const Expr& e, Cost& cost);
    // Turns the binary instruction that just computed a value into one that
    // also stores it or tests it; false when the value came otherwise.
    bool retarget_last(const Expr& value, std::uint32_t start, Destination destination);

    static NodeOp binary_node(ast::BinaryOp op);
    std::uint32_t push_node(const PlanNode& n) {
        plan_.nodes.push_back(n);
        return static_cast<std::uint32_t>(plan_.nodes.size() - 1);
    }
    void set_kids(PlanNode& n, const std::vector<std::uint32_t>& kids);
    // Nodes beyond this depth can never be evaluated: the nesting limit
    // stops the walk long before.
    static constexpr std::size_t node_depth_cut = 200;
    std::uint32_t node(const Expr& e, std::size_t depth);

    // ------------------------------------------------------------ statements and loops (plan_stmt.cpp)

public:
    // Check; statements up to one holding a call; Check; ...; End.
    std::int32_t body_code(const BlockInfo& body);

private:
    // Inline code of a bounded statement (no End).
    // `site`: a Let, Assign or Return standing alone may end in a call.
    bool inline_statement(const PlanStmt& ps, CallSite* site = nullptr);
    std::int32_t statement_code(const PlanStmt& ps, bool& called);
    // `x = list_push(x, item)` with a scalar item: PushTry; item; Push. The
    // statement's counts depend on the list only, so PushTry knows them all
    // before anything is evaluated: 3 steps (the statement, the call, the
    // read of x) and the item's own, the list's weight for the read and
    // its length + 1 for the push. When they may not fit, or the list is at
    // its limit, the statement takes the walk instead.
    bool push_code(std::uint32_t i);
    // LoopHead; cond; LoopTest exit; body; LoopBack (to cond); exit: End.
    // A statement of the body that is not inline code runs as a Walk; the
    // inline statements after it up to the next Walk have their own Check.
    std::int32_t loop_code(const PlanStmt& ps, const ast::stmt::While& loop);

    // ------------------------------------------------------------ calls (plan_call.cpp)

    // The arguments, then the call. Its steps and work are hoisted in front
    // of it later (see hoist).
    bool call_expr(const ex::Call& call, Kind kind, std::uint32_t dst, Cost& cost, CallSite* site,
                   std::uint32_t level);
    // Everything after the call is the path from it to the root (and the
    // statement's own end), whose steps and reads the walk charges before the
    // call: they move onto the call.
    void hoist(const CallSite& site);
    // A declared function first, then a builtin, as the checker resolves.
    void resolve(const ex::Call& call, PlanNode& n) const;

    Plan& plan_;
    std::size_t frame_;
    const std::map<std::string, ast::Function>& functions_;
};

}  // namespace vorlan_runtime::application02::planning
