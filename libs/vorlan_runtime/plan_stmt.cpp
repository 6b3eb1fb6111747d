// Register code of statements, function bodies and loops.
#include "vorlan_runtime/plan_builder.hpp"

#include <algorithm>
#include <optional>

namespace vorlan_runtime::application02::planning {

// Turns planned statements into register code, one at a time, as a whole function body or as a
// loop. inline_statement does the common work, fusing a final binary instruction with the store or
// test where retarget_last permits, and calls itself for the branches of an If. On failure it
// leaves partial code, which statement_code, body_code and loop_code cut off again. Steps and work
// are charged ahead by Check, LoopHead and LoopBack from the costs in the plans, so the
// statements' costs must be final before code is made here.
bool Builder::inline_statement(const PlanStmt& ps, CallSite* site) {
    const ast::Statement& statement = *ps.stmt;
    Cost ignored;
    switch (statement.kind.index()) {
        case s_let:
        case s_assign: {
            const bool let = statement.kind.index() == s_let;
            const Expr& value = let ? std::get_if<ast::stmt::Let>(&statement.kind)->value
                                    : std::get_if<ast::stmt::Assign>(&statement.kind)->value;
            const std::uint32_t slot = let ? std::get_if<ast::stmt::Let>(&statement.kind)->slot
                                           : std::get_if<ast::stmt::Assign>(&statement.kind)->slot;
            Kind kind = Kind::Int;
            const std::uint32_t start = here();
            if (!slot_ok(slot) || !scalar_kind(value, kind) || !expr(value, 0, ignored, site)) return false;
            if (retarget_last(value, start, to_slot)) {
                Ins& last = plan_.code.back();
                last.dst = slot;
                // `x = y + 1` thus becomes a single instruction of 4 steps, with no Store after
                // it.
                ++last.steps;  // the statement
                return true;
            }
            Ins& in = emit(Op::Store, 1, 0, 0);
            in.a = slot;
            in.kind = kind;
            return true;
        }
        case s_return: {
            const Expr& value = std::get_if<ast::stmt::Return>(&statement.kind)->value;
            Kind kind = Kind::Int;
            if (!scalar_kind(value, kind) || !expr(value, 0, ignored, site)) return false;
            emit(Op::Return, 1, 0, 0).kind = kind;
            return true;
        }
        case s_if: {
            const auto& branch = *std::get_if<ast::stmt::If>(&statement.kind);
            const std::uint32_t start = here();
            // No site is passed, so an If whose condition holds a call gets no inline code.
            if (!expr(branch.cond, 0, ignored)) return false;
            std::uint32_t to_else = here();
            bool fused = false;
            if (retarget_last(branch.cond, start, to_test)) {
                to_else = here() - 1;
                ++plan_.code.back().steps;  // the statement
                fused = true;
            } else {
                emit(Op::JumpFalse, 1, 0, 0);
            }
            for (std::uint32_t i = ps.body; i < ps.body_end; ++i) {
                if (!inline_statement(plan_.stmts[i])) return false;
            }
            const std::uint32_t to_end = here();
            emit(Op::Jump, 0, 0, 0);
            // A fused test keeps its jump target in dst, JumpFalse keeps it in a; the wrong field
            // would leave the branch without its target.
            if (fused) {
                plan_.code[to_else].dst = here();
            } else {
                plan_.code[to_else].a = here();
            }
            for (std::uint32_t i = ps.other; i < ps.other_end; ++i) {
                if (!inline_statement(plan_.stmts[i])) return false;
            }
            plan_.code[to_end].a = here();
            return true;
        }
        default: return false;
    }
}

std::int32_t Builder::statement_code(const PlanStmt& ps, bool& called) {
    const std::uint32_t start = here();
    CallSite site;
    if (!inline_statement(ps, &site)) {
        plan_.code.resize(start);
        return no_code;
    }
    emit(Op::End, 0, 0, 0);
    // The End is emitted first and carries no counts; hoist then gathers what follows a call, such
    // as the step of a Store or Return.
    hoist(site);
    called = site.used;
    return static_cast<std::int32_t>(start);
}

std::int32_t Builder::body_code(const BlockInfo& body) {
    for (std::uint32_t i = body.begin; i < body.end; ++i) {
        if (!plan_.stmts[i].bounded) return no_code;
    }
    const std::uint32_t start = here();
    std::optional<std::uint32_t> check;  // the open Check instruction
    for (std::uint32_t i = body.begin; i < body.end; ++i) {
        const PlanStmt& ps = plan_.stmts[i];
        if (!check) {
            // Kept as an index, because the statements emitted after the Check can move the
            // vector. The Check's sums grow as statements join it.
            check = here();
            emit(Op::Check, 0, 0, 0).a = i;
        }
        Ins& c = plan_.code[*check];
        c.imm += static_cast<std::int64_t>(ps.cost.steps);
        // b has 32 bits, so a larger sum of work stays at the maximum instead of wrapping to a
        // small one.
        c.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.b + ps.cost.work, UINT32_MAX));
        c.dst = static_cast<std::uint32_t>(std::max<std::uint64_t>(c.dst, ps.cost.depth));
        CallSite site;
        if (!inline_statement(ps, &site)) {
            plan_.code.resize(start);
            return no_code;
        }
        hoist(site);
        // The next statement opens a new Check. For `let a = x + 1; let b = f(a); return b` the
        // first Check holds 4 + 3 = 7 steps and the second, behind the call, holds 2.
        if (site.used) check.reset();
    }
    emit(Op::End, 0, 0, 0);
    return static_cast<std::int32_t>(start);
}

bool Builder::push_code(std::uint32_t i) {
    const PlanStmt& ps = plan_.stmts[i];
    const auto* assign = std::get_if<ast::stmt::Assign>(&ps.stmt->kind);
    // release equal to the slot means the variable is also the first argument or left operand of
    // its new value; the tests below narrow that to a two-argument list_push.
    if (!assign || ps.release != ps.slot || !slot_ok(ps.slot) || assign->value.kind.index() != e_call) return false;
    const auto& call = as<ex::Call>(assign->value.kind);
    PlanNode resolved;
    resolve(call, resolved);
    if (resolved.op != NodeOp::CallBuiltin || resolved.builtin != ast::Builtin::ListPush || call.args.size() != 2) {
        return false;
    }
    Kind kind = Kind::Int;
    if (!scalar_kind(call.args[1], kind)) return false;
    const std::uint32_t start = here();
    emit(Op::PushTry, 0, 0, 0).a = i;
    Cost item;
    if (!expr(call.args[1], 0, item)) {
        plan_.code.resize(start);
        return false;
    }
    Ins& push = emit(Op::Push, 0, 0, 0);
    push.a = ps.slot;
    push.kind = kind;
    Ins& head = plan_.code[start];
    // The upper half is the index behind Push, the lower half the steps. With PushTry at 10, item
    // `i + 1` at 11 and Push at 12, they are 13 and 3 + 3 = 6.
    head.imm = static_cast<std::int64_t>((std::uint64_t{here()} << 32) | (3 + item.steps));
    head.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(item.work, UINT32_MAX));
    // The pass's block, the call, then the item below it.
    head.dst = static_cast<std::uint32_t>(2 + std::max<std::uint64_t>(item.depth, 1));
    return true;
}

std::int32_t Builder::loop_code(const PlanStmt& ps, const ast::stmt::While& loop) {
    const std::uint32_t start = here();
    // LoopHead and LoopBack carry the same counts, so the first pass and each later one are
    // charged alike.
    auto pass_cost = [&](Ins& in) {
        in.imm = static_cast<std::int64_t>(ps.cost.steps);
        in.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(ps.cost.work, UINT32_MAX));
        in.dst = static_cast<std::uint32_t>(ps.cost.depth);
    };
    pass_cost(emit(Op::LoopHead, 0, 0, 0));
    Cost ignored;
    const std::uint32_t cond_start = here();
    bool ok = expr(loop.cond, 0, ignored);
    std::uint32_t to_exit = here();
    if (ok) {
        if (retarget_last(loop.cond, cond_start, to_test)) {
            to_exit = here() - 1;
        } else {
            emit(Op::LoopTest, 0, 0, 0);
        }
        plan_.code[to_exit].pass = 1;  // the pass step
        for (std::uint32_t i = ps.body; ok && i < ps.body_end; ++i) {
            if (plan_.stmts[i].inlinable) {
                ok = inline_statement(plan_.stmts[i]);
                continue;
            }
            // From here on the loop's own counts no longer apply: they end before the first
            // statement that is not inlinable.
            if (!push_code(i)) emit(Op::Walk, 0, 0, 0).a = i;
            Cost rest;
            std::uint32_t k = i + 1;
            for (; k < ps.body_end && plan_.stmts[k].inlinable; ++k) {
                const Cost& c = plan_.stmts[k].cost;
                rest = {rest.steps + c.steps, rest.work + c.work, std::max(rest.depth, 1 + c.depth)};
            }
            // No Check is needed when the body ends here or the next statement is not inlinable
            // either. With statements 0 to 3 and only 1 on the walk, LoopHead covers 0, and a
            // Check with a = 2 (counted from the body's start) covers 2 and 3.
            if (k == i + 1) continue;
            Ins& check = emit(Op::Check, 0, 0, 0);
            check.a = i + 1;
            check.imm = static_cast<std::int64_t>(rest.steps);
            check.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest.work, UINT32_MAX));
            check.dst = static_cast<std::uint32_t>(rest.depth);
        }
    }
    if (!ok) {
        // One failure drops the whole loop's code, back to its LoopHead.
        plan_.code.resize(start);
        return no_code;
    }
    Ins& back = emit(Op::LoopBack, 0, 0, 0);
    pass_cost(back);
    // Jumps to the condition, one past LoopHead, since LoopBack has the counts of the next pass
    // itself.
    back.a = start + 1;
    // Both kinds of exit test take their target from dst, so one assignment serves the fused test
    // and LoopTest; it points at the End emitted next.
    plan_.code[to_exit].dst = here();
    emit(Op::End, 0, 0, 0);
    return static_cast<std::int32_t>(start);
}
}  // namespace vorlan_runtime::application02::planning
