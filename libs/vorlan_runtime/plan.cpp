#include "vorlan_runtime/plan.hpp"

#include "vorlan_runtime/tree.hpp"

#include <algorithm>
#include <iterator>

namespace vorlan_runtime::application02 {

namespace {

struct BlockInfo {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool bounded = true;
    Cost cost;  // sums of steps and work, greatest depth
};

bool scalar_kind(const Expr& e, Kind& kind) {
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
int binary_form(const Ins& in) {
    const int offset = static_cast<int>(in.op) - static_cast<int>(Op::AddRR);
    return is_binary(in.op) ? offset % binary_forms : -1;
}

// A binary instruction writing r[0], which can take another destination.
bool retargetable(const Ins& in) {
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

    BlockInfo block(const ast::Block& statements) {
        BlockInfo info;
        info.begin = static_cast<std::uint32_t>(plan_.stmts.size());
        plan_.stmts.resize(plan_.stmts.size() + statements.size());
        info.end = static_cast<std::uint32_t>(plan_.stmts.size());
        for (std::size_t i = 0; i < statements.size(); ++i) {
            PlanStmt ps = statement(statements[i]);
            info.bounded = info.bounded && ps.inlinable;
            info.cost.steps += ps.cost.steps;
            info.cost.work += ps.cost.work;
            info.cost.depth = std::max(info.cost.depth, ps.cost.depth);
            plan_.stmts[info.begin + i] = ps;
        }
        return info;
    }

private:
    bool slot_ok(std::uint32_t slot) const { return slot < frame_; }
    std::uint32_t here() const { return static_cast<std::uint32_t>(plan_.code.size()); }

    // A list read whose base is a variable and whose position a literal or
    // a variable reads them without walking the syntax tree.
    static void set_direct_index(Ins& in, const Expr& base, const Expr& position) {
        if (base.kind.index() != e_name || as<ex::Name>(base.kind).slot == ast::no_slot) return;
        if (position.kind.index() == e_int) {
            in.imm = as<ex::Int>(position.kind).value;
            in.b = direct_base | direct_immediate;
        } else if (position.kind.index() == e_name && as<ex::Name>(position.kind).slot != ast::no_slot) {
            in.imm = as<ex::Name>(position.kind).slot;
            in.b = direct_base | direct_position_slot;
        } else {
            return;
        }
        in.a = as<ex::Name>(base.kind).slot;
    }

    // A path of at most four fields down to a variable: the slot in `a`, the
    // field positions in `imm`, 16 bits each from the variable outwards, and
    // their number in `b`; otherwise `b` stays 0 and the path is borrowed.
    static void set_direct_fields(Ins& in, const Expr& e) {
        std::uint32_t fields[direct_field_limit];
        std::uint32_t count = 0;
        const Expr* at = &e;
        while (at->kind.index() == e_field) {
            const auto& field = as<ex::Field>(at->kind);
            if (count == direct_field_limit || field.index > 0xffff) return;
            fields[count++] = field.index;
            at = field.base.get();
        }
        if (at->kind.index() != e_name || count == 0) return;
        std::uint64_t packed = 0;
        for (std::uint32_t k = 0; k < count; ++k) packed |= std::uint64_t{fields[count - 1 - k]} << (16 * k);
        in.a = as<ex::Name>(at->kind).slot;
        in.b = count;
        in.imm = static_cast<std::int64_t>(packed);
    }

    Ins& emit(Op op, std::uint8_t steps, std::uint8_t work, std::uint32_t dst) {
        Ins in;
        in.op = op;
        in.steps = steps;
        in.work = work;
        in.dst = dst;
        plan_.code.push_back(in);
        return plan_.code.back();
    }

    // A chain of field reads (and, when allowed, list reads by a literal or
    // a variable) down to a variable: always borrowable in a checked program.
    bool path(const Expr& e, bool with_index, std::size_t depth) const {
        if (depth > register_count) return false;
        switch (e.kind.index()) {
            case e_name: return slot_ok(as<ex::Name>(e.kind).slot);
            case e_field: return path(*as<ex::Field>(e.kind).base, with_index, depth + 1);
            case e_index: {
                if (!with_index) return false;
                const auto& indexing = as<ex::Index>(e.kind);
                return position_ok(*indexing.index) && path(*indexing.base, with_index, depth + 1);
            }
            default: return false;
        }
    }

    bool position_ok(const Expr& position) const {
        return position.kind.index() == e_int ||
               (position.kind.index() == e_name && slot_ok(as<ex::Name>(position.kind).slot));
    }

    Leaf leaf(const Expr& e, std::int64_t& imm, std::uint32_t& slot) const {
        switch (e.kind.index()) {
            case e_int: imm = as<ex::Int>(e.kind).value; return Leaf::Imm;
            case e_bool: imm = as<ex::Bool>(e.kind).value ? 1 : 0; return Leaf::Imm;
            case e_name:
                slot = as<ex::Name>(e.kind).slot;
                return slot_ok(slot) ? Leaf::Slot : Leaf::None;
            default: return Leaf::None;
        }
    }

    // Code leaving the scalar expression in r[dst]; false when it is not one
    // (the caller drops what was emitted).
    // `site`: where a call may go (null: no call); `level`: the node's depth
    // in its tree, 1 at the root.
    bool expr(const Expr& e, std::uint32_t dst, Cost& cost, CallSite* site = nullptr, std::uint32_t level = 1) {
        if (dst + 2 >= register_count) return false;
        Kind kind = Kind::Int;
        if (!scalar_kind(e, kind)) return false;
        switch (e.kind.index()) {
            case e_int:
            case e_bool: {
                std::int64_t imm = 0;
                std::uint32_t slot = 0;
                leaf(e, imm, slot);
                emit(Op::Imm, 1, 0, dst).imm = imm;
                cost = {1, 0, 1};
                return true;
            }
            case e_name: {
                const auto slot = as<ex::Name>(e.kind).slot;
                if (!slot_ok(slot)) return false;
                Ins& in = emit(Op::Slot, 1, 1, dst);
                in.a = slot;
                in.kind = kind;
                cost = {1, 1, 1};
                return true;
            }
            case e_field: {
                // A failed list read inside a field path is the field
                // expression's own error, as in the checked walk.
                if (!path(e, true, 0)) return false;
                Ins& in = emit(Op::Path, 1, 1, dst);
                in.expr = &e;
                in.kind = kind;
                set_direct_fields(in, e);
                cost = {1, 1, 1};
                return true;
            }
            case e_index: {
                // The base must borrow without any chance of an error, which
                // the checked walk would discard before taking the slow way.
                const auto& indexing = as<ex::Index>(e.kind);
                if (!position_ok(*indexing.index) || !path(*indexing.base, false, 0)) return false;
                Ins& in = emit(Op::Index, 2, 1, dst);
                in.expr = &e;
                in.kind = kind;
                set_direct_index(in, *indexing.base, *indexing.index);
                cost = {2, 1, 1};
                return true;
            }
            case e_call: {
                const auto& call = as<ex::Call>(e.kind);
                if (call.target == ex::Call::Target::Function) return call_expr(call, kind, dst, cost, site, level);
                if (call.target != ex::Call::Target::Builtin || call.builtin != ast::Builtin::Len) return false;
                if (call.args.empty() || !path(call.args[0], false, 0)) return false;
                const Expr& arg = call.args[0];
                if (!arg.ty || arg.ty->tag != ast::Type::Tag::List) return false;
                Ins& in = emit(Op::Len, 2, 0, dst);
                in.expr = &arg;
                if (arg.kind.index() == e_name && as<ex::Name>(arg.kind).slot != ast::no_slot) {
                    in.a = as<ex::Name>(arg.kind).slot;
                    in.b = direct_base;
                }
                cost = {2, 0, 1};
                return true;
            }
            case e_unary: {
                const auto& unary = as<ex::Unary>(e.kind);
                Kind operand_kind = Kind::Int;
                const bool negate = unary.op == ast::UnaryOp::Neg;
                if (!scalar_kind(*unary.operand, operand_kind) || operand_kind != (negate ? Kind::Int : Kind::Bool)) {
                    return false;
                }
                Cost inner;
                if (!expr(*unary.operand, dst, inner, site, level + 1)) return false;
                emit(negate ? Op::Neg : Op::Not, 1, 0, dst);
                cost = {inner.steps + 1, inner.work, inner.depth + 1};
                return true;
            }
            case e_binary: return binary(as<ex::Binary>(e.kind), dst, cost, site, level);
            default: return false;
        }
    }

    // The arguments, then the call. Its steps and work are hoisted in front
    // of it later (see hoist).
    bool call_expr(const ex::Call& call, Kind kind, std::uint32_t dst, Cost& cost, CallSite* site,
                   std::uint32_t level) {
        const std::size_t count = call.args.size();
        if (!site || site->used || count > 32 || dst + count + 2 >= register_count) return false;
        std::uint64_t bools = 0;
        Cost args;
        for (std::size_t i = 0; i < count; ++i) {
            Kind arg_kind = Kind::Int;
            Cost c;
            if (!scalar_kind(call.args[i], arg_kind)) return false;
            if (!expr(call.args[i], dst + static_cast<std::uint32_t>(i), c, nullptr, level + 1)) return false;
            if (arg_kind == Kind::Bool) bools |= std::uint64_t{1} << i;
            args.steps += c.steps;
            args.work += c.work;
            args.depth = std::max(args.depth, c.depth);
        }
        Ins& in = emit(Op::Call, 1, 0, dst);
        in.kind = kind;
        in.a = call.function;
        in.b = static_cast<std::uint32_t>(count);
        in.imm = static_cast<std::int64_t>((bools << 8) | dst);
        in.pass = static_cast<std::uint8_t>(level);
        site->used = true;
        site->index = here() - 1;
        cost = {1 + args.steps, args.work, 1 + args.depth};
        return true;
    }

    // Everything after the call is the path from it to the root (and the
    // statement's own end), whose steps and reads the walk charges before the
    // call: they move onto the call.
    void hoist(const CallSite& site) {
        if (!site.used) return;
        Ins& call = plan_.code[site.index];
        for (std::size_t i = site.index + 1; i < plan_.code.size(); ++i) {
            call.steps += plan_.code[i].steps;
            call.work += plan_.code[i].work;
            plan_.code[i].steps = 0;
            plan_.code[i].work = 0;
        }
    }

    bool binary(const ex::Binary& binary, std::uint32_t dst, Cost& cost, CallSite* site, std::uint32_t level) {
        Kind left_kind = Kind::Int;
        Kind right_kind = Kind::Int;
        const Expr& lhs = *binary.lhs;
        const Expr& rhs = *binary.rhs;
        if (!scalar_kind(lhs, left_kind) || !scalar_kind(rhs, right_kind) || left_kind != right_kind) return false;
        Cost left;
        Cost right;
        if (binary.op == ast::BinaryOp::And || binary.op == ast::BinaryOp::Or) {
            if (left_kind != Kind::Bool) return false;
            if (!expr(lhs, dst, left, nullptr, level + 1)) return false;
            const std::uint32_t jump = here();
            emit(binary.op == ast::BinaryOp::And ? Op::JumpFalse : Op::JumpTrue, 1, 0, dst);
            if (!expr(rhs, dst, right, nullptr, level + 1)) return false;
            plan_.code[jump].a = here();
            cost = {1 + left.steps + right.steps, left.work + right.work, 1 + std::max(left.depth, right.depth)};
            return true;
        }
        const auto found = group_of(binary.op);
        const bool equality = binary.op == ast::BinaryOp::Eq || binary.op == ast::BinaryOp::Ne;
        if (!found || (!equality && left_kind != Kind::Int)) return false;
        const Group group = *found;

        std::int64_t left_imm = 0;
        std::int64_t right_imm = 0;
        std::uint32_t left_slot = 0;
        std::uint32_t right_slot = 0;
        const Leaf l = leaf(lhs, left_imm, left_slot);
        const Leaf r = leaf(rhs, right_imm, right_slot);
        Ins in;
        in.kind = left_kind;
        in.dst = dst;
        in.group = static_cast<std::uint8_t>(group);
        if (l == Leaf::Slot && r != Leaf::None) {
            in.op = binary_opcode(group, r == Leaf::Imm ? SI : SS);
            in.a = left_slot;
            in.b = right_slot;
            in.imm = right_imm;
            in.steps = 3;
            in.work = r == Leaf::Imm ? 1 : 2;
            left = {1, 1, 1};
            right = {1, r == Leaf::Imm ? 0u : 1u, 1};
        } else if (l == Leaf::Slot) {
            if (!expr(rhs, dst, right, site, level + 1)) return false;
            in.op = binary_opcode(group, SR);
            in.a = left_slot;
            in.b = dst;
            in.steps = 2;
            in.work = 1;
            left = {1, 1, 1};
        } else {
            // Nothing may follow a call, so only the right operand may hold one.
            if (!expr(lhs, dst, left, nullptr, level + 1)) return false;
            in.a = dst;
            if (r == Leaf::Imm) {
                in.op = binary_opcode(group, RI);
                in.imm = right_imm;
                in.steps = 2;
                right = {1, 0, 1};
            } else if (r == Leaf::Slot) {
                in.op = binary_opcode(group, RS);
                in.b = right_slot;
                in.steps = 2;
                in.work = 1;
                right = {1, 1, 1};
            } else {
                if (!expr(rhs, dst + 1, right, site, level + 1)) return false;
                in.op = binary_opcode(group, RR);
                in.b = dst + 1;
                in.steps = 1;
            }
        }
        plan_.code.push_back(in);
        cost = {1 + left.steps + right.steps, left.work + right.work, 1 + std::max(left.depth, right.depth)};
        return true;
    }

    // The expression alone, as code ending in Yield; no_code when not scalar.
    std::int32_t value_code(const Expr& e, Cost& cost) {
        const std::uint32_t start = here();
        Kind kind = Kind::Int;
        CallSite site;
        if (!scalar_kind(e, kind) || !expr(e, 0, cost, &site)) {
            plan_.code.resize(start);
            return no_code;
        }
        emit(Op::Yield, 0, 0, 0).kind = kind;
        hoist(site);
        return static_cast<std::int32_t>(start);
    }

    // Turns the binary instruction that just computed a value into one that
    // also stores it or tests it; false when the value came otherwise.
    bool retarget_last(const Expr& value, std::uint32_t start, Destination destination) {
        if (value.kind.index() != e_binary || here() == start) return false;
        const auto op = as<ex::Binary>(value.kind).op;
        if (op == ast::BinaryOp::And || op == ast::BinaryOp::Or) return false;
        Ins& last = plan_.code.back();
        if (!retargetable(last)) return false;
        last.op = static_cast<Op>(static_cast<int>(last.op) + destination);
        return true;
    }

    // Inline code of a bounded statement (no End).
    // `site`: a Let, Assign or Return standing alone may end in a call.
    bool inline_statement(const PlanStmt& ps, CallSite* site = nullptr) {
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

    std::int32_t statement_code(const PlanStmt& ps, bool& called) {
        const std::uint32_t start = here();
        CallSite site;
        if (!inline_statement(ps, &site)) {
            plan_.code.resize(start);
            return no_code;
        }
        emit(Op::End, 0, 0, 0);
        hoist(site);
        called = site.used;
        return static_cast<std::int32_t>(start);
    }

public:
    // Check; statements up to one holding a call; Check; ...; End.
    std::int32_t body_code(const BlockInfo& body) {
        for (std::uint32_t i = body.begin; i < body.end; ++i) {
            if (!plan_.stmts[i].bounded) return no_code;
        }
        const std::uint32_t start = here();
        std::optional<std::uint32_t> check;  // the open Check instruction
        for (std::uint32_t i = body.begin; i < body.end; ++i) {
            const PlanStmt& ps = plan_.stmts[i];
            if (!check) {
                check = here();
                emit(Op::Check, 0, 0, 0).a = i;
            }
            Ins& c = plan_.code[*check];
            c.imm += static_cast<std::int64_t>(ps.cost.steps);
            c.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.b + ps.cost.work, UINT32_MAX));
            c.dst = static_cast<std::uint32_t>(std::max<std::uint64_t>(c.dst, ps.cost.depth));
            CallSite site;
            if (!inline_statement(ps, &site)) {
                plan_.code.resize(start);
                return no_code;
            }
            hoist(site);
            if (site.used) check.reset();
        }
        emit(Op::End, 0, 0, 0);
        return static_cast<std::int32_t>(start);
    }

private:
    // `x = list_push(x, item)` with a scalar item: PushTry; item; Push. The
    // statement's counts depend on the list only, so PushTry knows them all
    // before anything is evaluated: 3 steps (the statement, the call, the
    // read of x) and the item's own, the list's weight for the read and
    // its length + 1 for the push. When they may not fit, or the list is at
    // its limit, the statement takes the walk instead.
    bool push_code(std::uint32_t i) {
        const PlanStmt& ps = plan_.stmts[i];
        const auto* assign = std::get_if<ast::stmt::Assign>(&ps.stmt->kind);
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
        head.imm = static_cast<std::int64_t>((std::uint64_t{here()} << 32) | (3 + item.steps));
        head.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(item.work, UINT32_MAX));
        // The pass's block, the call, then the item below it.
        head.dst = static_cast<std::uint32_t>(2 + std::max<std::uint64_t>(item.depth, 1));
        return true;
    }

    // LoopHead; cond; LoopTest exit; body; LoopBack (to cond); exit: End.
    // A statement of the body that is not inline code runs as a Walk; the
    // inline statements after it up to the next Walk have their own Check.
    std::int32_t loop_code(const PlanStmt& ps, const ast::stmt::While& loop) {
        const std::uint32_t start = here();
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
                if (!push_code(i)) emit(Op::Walk, 0, 0, 0).a = i;
                Cost rest;
                std::uint32_t k = i + 1;
                for (; k < ps.body_end && plan_.stmts[k].inlinable; ++k) {
                    const Cost& c = plan_.stmts[k].cost;
                    rest = {rest.steps + c.steps, rest.work + c.work, std::max(rest.depth, 1 + c.depth)};
                }
                if (k == i + 1) continue;
                Ins& check = emit(Op::Check, 0, 0, 0);
                check.a = i + 1;
                check.imm = static_cast<std::int64_t>(rest.steps);
                check.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest.work, UINT32_MAX));
                check.dst = static_cast<std::uint32_t>(rest.depth);
            }
        }
        if (!ok) {
            plan_.code.resize(start);
            return no_code;
        }
        Ins& back = emit(Op::LoopBack, 0, 0, 0);
        pass_cost(back);
        back.a = start + 1;
        plan_.code[to_exit].dst = here();
        emit(Op::End, 0, 0, 0);
        return static_cast<std::int32_t>(start);
    }

    // ------------------------------------------------------------ nodes

    static NodeOp binary_node(ast::BinaryOp op) {
        if (const auto group = group_of(op)) return group_node(*group);
        return op == ast::BinaryOp::And ? NodeOp::And : NodeOp::Or;
    }

    std::uint32_t push_node(const PlanNode& n) {
        plan_.nodes.push_back(n);
        return static_cast<std::uint32_t>(plan_.nodes.size() - 1);
    }

    void set_kids(PlanNode& n, const std::vector<std::uint32_t>& kids) {
        n.first = static_cast<std::uint32_t>(plan_.kids.size());
        n.count = static_cast<std::uint32_t>(kids.size());
        plan_.kids.insert(plan_.kids.end(), kids.begin(), kids.end());
    }

    // Nodes beyond this depth can never be evaluated: the nesting limit
    // stops the walk long before.
    static constexpr std::size_t node_depth_cut = 200;

    std::uint32_t node(const Expr& e, std::size_t depth) {
        PlanNode n;
        n.expr = &e;
        if (depth > node_depth_cut) return push_node(n);
        std::vector<std::uint32_t> kids;
        switch (e.kind.index()) {
            case e_int:
                n.op = NodeOp::Int;
                n.imm = as<ex::Int>(e.kind).value;
                break;
            case e_bool:
                n.op = NodeOp::Bool;
                n.imm = as<ex::Bool>(e.kind).value ? 1 : 0;
                break;
            case e_string: n.op = NodeOp::String; break;
            case e_unit: n.op = NodeOp::Unit; break;
            case e_name:
                n.op = NodeOp::Name;
                n.a = as<ex::Name>(e.kind).slot;
                break;
            case e_list:
                n.op = NodeOp::List;
                for (const Expr& item : as<ex::List>(e.kind).items) kids.push_back(node(item, depth + 1));
                break;
            case e_record:
                n.op = NodeOp::Record;
                for (const auto& field : as<ex::Record>(e.kind).fields) kids.push_back(node(field.second, depth + 1));
                break;
            case e_unary: {
                const auto& unary = as<ex::Unary>(e.kind);
                n.op = unary.op == ast::UnaryOp::Neg ? NodeOp::Neg : NodeOp::Not;
                n.a = node(*unary.operand, depth + 1);
                break;
            }
            case e_binary: {
                const auto& binary = as<ex::Binary>(e.kind);
                n.op = binary_node(binary.op);
                n.a = node(*binary.lhs, depth + 1);
                n.b = node(*binary.rhs, depth + 1);
                break;
            }
            case e_call: {
                const auto& call = as<ex::Call>(e.kind);
                for (const Expr& arg : call.args) kids.push_back(node(arg, depth + 1));
                resolve(call, n);
                break;
            }
            case e_field: {
                const auto& field = as<ex::Field>(e.kind);
                n.op = NodeOp::Field;
                n.a = node(*field.base, depth + 1);
                n.b = field.index;
                break;
            }
            case e_index: {
                const auto& indexing = as<ex::Index>(e.kind);
                n.op = NodeOp::Index;
                n.a = node(*indexing.base, depth + 1);
                n.b = node(*indexing.index, depth + 1);
                break;
            }
            default: break;
        }
        set_kids(n, kids);
        return push_node(n);
    }

    // A declared function first, then a builtin, as the checker resolves.
    void resolve(const ex::Call& call, PlanNode& n) const {
        switch (call.target) {
            case ex::Call::Target::Function:
                n.op = NodeOp::CallFunction;
                n.a = call.function;
                return;
            case ex::Call::Target::Builtin:
                n.op = NodeOp::CallBuiltin;
                n.builtin = call.builtin;
                return;
            case ex::Call::Target::Unresolved: break;
        }
        const auto found = functions_.find(call.name);
        if (found != functions_.end()) {
            n.op = NodeOp::CallFunction;
            n.a = static_cast<std::uint32_t>(std::distance(functions_.begin(), found));
        } else if (const auto which = ast::builtin_from_name(call.name)) {
            n.op = NodeOp::CallBuiltin;
            n.builtin = *which;
        } else {
            n.op = NodeOp::CallUnknown;
        }
    }

    // Register code for every maximal scalar subtree below a node (the node
    // itself too when `self`); leaves are cheap enough on the walk.
    void scalars(std::uint32_t i, bool self, std::size_t depth) {
        if (depth > node_depth_cut) return;
        const PlanNode& n = plan_.nodes[i];
        const bool leaf = n.op == NodeOp::Int || n.op == NodeOp::Bool || n.op == NodeOp::String ||
                          n.op == NodeOp::Unit || n.op == NodeOp::Name || n.op == NodeOp::Invalid;
        if (leaf && !self) return;
        Cost cost;
        const std::int32_t code = value_code(*n.expr, cost);
        if (code != no_code) {
            plan_.nodes[i].code = code;
            const Ins& first = plan_.code[static_cast<std::size_t>(code)];
            const int form = binary_form(first);
            plan_.nodes[i].single = plan_.code.size() == static_cast<std::size_t>(code) + 2 && retargetable(first) &&
                                    (form == SI || form == SS);
            plan_.nodes[i].cost = cost;
            return;
        }
        const PlanNode copy = n;  // the vectors may grow below
        switch (copy.op) {
            case NodeOp::Neg:
            case NodeOp::Not:
            case NodeOp::Field: scalars(copy.a, false, depth + 1); break;
            case NodeOp::Index:
            case NodeOp::And:
            case NodeOp::Or:
            case NodeOp::Eq:
            case NodeOp::Ne:
            case NodeOp::Lt:
            case NodeOp::Gt:
            case NodeOp::Le:
            case NodeOp::Ge:
            case NodeOp::Add:
            case NodeOp::Sub:
            case NodeOp::Mul:
            case NodeOp::Div:
            case NodeOp::Rem:
                scalars(copy.a, false, depth + 1);
                scalars(copy.b, false, depth + 1);
                break;
            default:
                for (std::uint32_t k = 0; k < copy.count; ++k) {
                    scalars(plan_.kids[copy.first + k], false, depth + 1);
                }
                break;
        }
    }

    std::uint32_t value_node(const Expr& e) {
        const std::uint32_t i = node(e, 0);
        scalars(i, true, 0);
        return i;
    }

    // ------------------------------------------------------------ statements

    PlanStmt statement(const ast::Statement& statement) {
        PlanStmt ps;
        ps.stmt = &statement;
        auto scalar_cost = [&]() -> const PlanNode* {
            const PlanNode& n = plan_.nodes[ps.value];
            return n.code == no_code ? nullptr : &n;
        };
        switch (statement.kind.index()) {
            case s_let:
            case s_assign:
            case s_return: {
                const Expr* value = nullptr;
                if (const auto* let = std::get_if<ast::stmt::Let>(&statement.kind)) {
                    value = &let->value;
                    ps.slot = let->slot;
                } else if (const auto* assign = std::get_if<ast::stmt::Assign>(&statement.kind)) {
                    value = &assign->value;
                    ps.slot = assign->slot;
                    ps.release = release_slot(assign->value, assign->slot);
                } else {
                    value = &std::get_if<ast::stmt::Return>(&statement.kind)->value;
                }
                ps.value = value_node(*value);
                const PlanNode* n = scalar_cost();
                if (!n) break;
                const Cost c = n->cost;
                bool called = false;
                ps.code = statement_code(ps, called);
                ps.bounded = ps.code != no_code;
                ps.inlinable = ps.bounded && !called;
                ps.cost = {1 + c.steps, c.work, c.depth};
                break;
            }
            case s_if: {
                const auto& branch = *std::get_if<ast::stmt::If>(&statement.kind);
                ps.value = value_node(branch.cond);
                const BlockInfo then = block(branch.then);
                const BlockInfo otherwise = block(branch.otherwise);
                ps.body = then.begin;
                ps.body_end = then.end;
                ps.other = otherwise.begin;
                ps.other_end = otherwise.end;
                const PlanNode* n = scalar_cost();
                if (!n || !then.bounded || !otherwise.bounded) break;
                const Cost c = n->cost;
                bool called = false;
                ps.code = statement_code(ps, called);
                ps.bounded = ps.code != no_code && !called;
                ps.inlinable = ps.bounded;
                ps.cost = {1 + c.steps + std::max(then.cost.steps, otherwise.cost.steps),
                           c.work + std::max(then.cost.work, otherwise.cost.work),
                           std::max(c.depth, 1 + std::max(then.cost.depth, otherwise.cost.depth))};
                break;
            }
            case s_while: {
                const auto& loop = *std::get_if<ast::stmt::While>(&statement.kind);
                ps.value = value_node(loop.cond);
                const BlockInfo body = block(loop.body);
                ps.body = body.begin;
                ps.body_end = body.end;
                const PlanNode* n = scalar_cost();
                if (!n) break;
                // One pass up to the first statement that takes the walk:
                // the condition, the pass step and the statements before it.
                const Cost c = n->cost;
                // A pass always enters the body's block, even an empty one.
                ps.cost = {c.steps + 1, c.work, std::max<std::uint64_t>(c.depth, 1)};
                for (std::uint32_t i = body.begin; i < body.end && plan_.stmts[i].inlinable; ++i) {
                    const Cost& s = plan_.stmts[i].cost;
                    ps.cost = {ps.cost.steps + s.steps, ps.cost.work + s.work, std::max(ps.cost.depth, 1 + s.depth)};
                }
                ps.code = loop_code(ps, loop);
                ps.fast_loop = ps.code != no_code;
                break;
            }
            case s_expr: ps.value = value_node(std::get_if<ast::stmt::ExprStmt>(&statement.kind)->value); break;
            default: break;
        }
        return ps;
    }

    // `x = list_push(x, ..)` (or list_set, list_remove) and `x = x + ..`:
    // the variable is overwritten by the result, so the machine may drop its
    // reference before the operation and change the payload in place.
    std::uint32_t release_slot(const Expr& value, std::uint32_t slot) const {
        auto names = [&](const Expr& e) { return e.kind.index() == e_name && as<ex::Name>(e.kind).slot == slot; };
        if (value.kind.index() == e_call) {
            const auto& call = as<ex::Call>(value.kind);
            PlanNode n;
            resolve(call, n);
            const bool update = n.op == NodeOp::CallBuiltin &&
                                (n.builtin == ast::Builtin::ListPush || n.builtin == ast::Builtin::ListSet ||
                                 n.builtin == ast::Builtin::ListRemove);
            if (update && !call.args.empty() && names(call.args[0])) return slot;
        } else if (value.kind.index() == e_binary) {
            const auto& binary = as<ex::Binary>(value.kind);
            if (binary.op == ast::BinaryOp::Add && names(*binary.lhs)) return slot;
        }
        return ast::no_slot;
    }

    Plan& plan_;
    std::size_t frame_;
    const std::map<std::string, ast::Function>& functions_;
};

// Every jump target from an index into the code to an offset from its
// instruction (see `jump`).
void relative_jumps(std::vector<Ins>& code) {
    for (std::size_t at = 0; at < code.size(); ++at) {
        Ins& in = code[at];
        auto relative = [at](std::uint32_t target) {
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(target) - static_cast<std::int32_t>(at));
        };
        const int form = binary_form(in);
        if (form >= to_test || in.op == Op::LoopTest) {
            in.dst = relative(in.dst);
        } else if (in.op == Op::Jump || in.op == Op::JumpFalse || in.op == Op::JumpTrue || in.op == Op::LoopBack) {
            in.a = relative(in.a);
        } else if (in.op == Op::PushTry) {
            const auto target = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.imm) >> 32);
            in.imm = static_cast<std::int64_t>((std::uint64_t{relative(target)} << 32) |
                                               (static_cast<std::uint64_t>(in.imm) & 0xffffffffu));
        }
    }
}

}  // namespace

Plan make_plan(const ast::Function& function, const std::map<std::string, ast::Function>& functions) {
    Plan plan;
    plan.frame = std::max<std::size_t>(function.frame_size, function.params.size());
    plan.params = function.params.size();
    plan.returns_unit = function.ret.is(ast::Type::Tag::Unit);
    Builder builder(plan, plan.frame, functions);
    const BlockInfo body = builder.block(function.body);
    plan.body = body.begin;
    plan.body_end = body.end;
    plan.body_code = builder.body_code(body);
    relative_jumps(plan.code);
    return plan;
}

}  // namespace vorlan_runtime::application02
