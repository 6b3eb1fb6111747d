#include "vorlan_runtime/plan.hpp"

#include <algorithm>

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
namespace ex = ast::expr;
using ast::Expr;

namespace {

template <typename T>
const T& as(const ast::ExprKind& kind) {
    return *std::get_if<T>(&kind);
}

enum ExprTag : std::size_t {
    e_int, e_bool, e_string, e_unit, e_name, e_list, e_record, e_unary, e_binary, e_call, e_field, e_index
};
enum StmtTag : std::size_t { s_let, s_assign, s_return, s_if, s_while, s_expr };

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

// Position of an operator among the binary opcode groups (six forms each).
int binary_group(ast::BinaryOp op) {
    using B = ast::BinaryOp;
    switch (op) {
        case B::Add: return 0;
        case B::Sub: return 1;
        case B::Mul: return 2;
        case B::Div: return 3;
        case B::Rem: return 4;
        case B::Lt: return 5;
        case B::Gt: return 6;
        case B::Le: return 7;
        case B::Ge: return 8;
        case B::Eq: return 9;
        case B::Ne: return 10;
        default: return -1;
    }
}

enum Form { RR, RI, SI, SS, SR, RS };

Op binary_opcode(int group, Form form) {
    return static_cast<Op>(static_cast<int>(Op::AddRR) + group * 6 + form);
}

enum class Leaf { None, Imm, Slot };

class Builder {
public:
    Builder(Plan& plan, std::size_t frame) : plan_(plan), frame_(frame) {}

    BlockInfo block(const ast::Block& statements) {
        BlockInfo info;
        info.begin = static_cast<std::uint32_t>(plan_.stmts.size());
        plan_.stmts.resize(plan_.stmts.size() + statements.size());
        info.end = static_cast<std::uint32_t>(plan_.stmts.size());
        for (std::size_t i = 0; i < statements.size(); ++i) {
            PlanStmt ps = statement(statements[i]);
            info.bounded = info.bounded && ps.bounded;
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
    bool expr(const Expr& e, std::uint32_t dst, Cost& cost) {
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
                cost = {2, 1, 1};
                return true;
            }
            case e_call: {
                const auto& call = as<ex::Call>(e.kind);
                if (call.target != ex::Call::Target::Builtin || call.builtin != ast::Builtin::Len) return false;
                if (call.args.empty() || !path(call.args[0], false, 0)) return false;
                const Expr& arg = call.args[0];
                if (!arg.ty || arg.ty->tag != ast::Type::Tag::List) return false;
                emit(Op::Len, 2, 0, dst).expr = &arg;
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
                if (!expr(*unary.operand, dst, inner)) return false;
                emit(negate ? Op::Neg : Op::Not, 1, 0, dst);
                cost = {inner.steps + 1, inner.work, inner.depth + 1};
                return true;
            }
            case e_binary: return binary(as<ex::Binary>(e.kind), dst, cost);
            default: return false;
        }
    }

    bool binary(const ex::Binary& binary, std::uint32_t dst, Cost& cost) {
        Kind left_kind = Kind::Int;
        Kind right_kind = Kind::Int;
        const Expr& lhs = *binary.lhs;
        const Expr& rhs = *binary.rhs;
        if (!scalar_kind(lhs, left_kind) || !scalar_kind(rhs, right_kind) || left_kind != right_kind) return false;
        Cost left;
        Cost right;
        if (binary.op == ast::BinaryOp::And || binary.op == ast::BinaryOp::Or) {
            if (left_kind != Kind::Bool) return false;
            if (!expr(lhs, dst, left)) return false;
            const std::uint32_t jump = here();
            emit(binary.op == ast::BinaryOp::And ? Op::JumpFalse : Op::JumpTrue, 1, 0, dst);
            if (!expr(rhs, dst, right)) return false;
            plan_.code[jump].a = here();
            cost = {1 + left.steps + right.steps, left.work + right.work, 1 + std::max(left.depth, right.depth)};
            return true;
        }
        const int group = binary_group(binary.op);
        const bool equality = binary.op == ast::BinaryOp::Eq || binary.op == ast::BinaryOp::Ne;
        if (group < 0 || (!equality && left_kind != Kind::Int)) return false;

        std::int64_t left_imm = 0;
        std::int64_t right_imm = 0;
        std::uint32_t left_slot = 0;
        std::uint32_t right_slot = 0;
        const Leaf l = leaf(lhs, left_imm, left_slot);
        const Leaf r = leaf(rhs, right_imm, right_slot);
        Ins in;
        in.kind = left_kind;
        in.dst = dst;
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
            if (!expr(rhs, dst, right)) return false;
            in.op = binary_opcode(group, SR);
            in.a = left_slot;
            in.b = dst;
            in.steps = 2;
            in.work = 1;
            left = {1, 1, 1};
        } else {
            if (!expr(lhs, dst, left)) return false;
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
                if (!expr(rhs, dst + 1, right)) return false;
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
        if (!scalar_kind(e, kind) || !expr(e, 0, cost)) {
            plan_.code.resize(start);
            return no_code;
        }
        emit(Op::Yield, 0, 0, 0).kind = kind;
        return static_cast<std::int32_t>(start);
    }

    // Inline code of a bounded statement (no End).
    bool inline_statement(const PlanStmt& ps) {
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
                if (!slot_ok(slot) || !scalar_kind(value, kind) || !expr(value, 0, ignored)) return false;
                Ins& in = emit(Op::Store, 1, 0, 0);
                in.a = slot;
                in.kind = kind;
                return true;
            }
            case s_return: {
                const Expr& value = std::get_if<ast::stmt::Return>(&statement.kind)->value;
                Kind kind = Kind::Int;
                if (!scalar_kind(value, kind) || !expr(value, 0, ignored)) return false;
                emit(Op::Return, 1, 0, 0).kind = kind;
                return true;
            }
            case s_if: {
                const auto& branch = *std::get_if<ast::stmt::If>(&statement.kind);
                if (!expr(branch.cond, 0, ignored)) return false;
                const std::uint32_t to_else = here();
                emit(Op::JumpFalse, 1, 0, 0);
                for (std::uint32_t i = ps.body; i < ps.body_end; ++i) {
                    if (!inline_statement(plan_.stmts[i])) return false;
                }
                const std::uint32_t to_end = here();
                emit(Op::Jump, 0, 0, 0);
                plan_.code[to_else].a = here();
                for (std::uint32_t i = ps.other; i < ps.other_end; ++i) {
                    if (!inline_statement(plan_.stmts[i])) return false;
                }
                plan_.code[to_end].a = here();
                return true;
            }
            default: return false;
        }
    }

    std::int32_t statement_code(const PlanStmt& ps) {
        const std::uint32_t start = here();
        if (!inline_statement(ps)) {
            plan_.code.resize(start);
            return no_code;
        }
        emit(Op::End, 0, 0, 0);
        return static_cast<std::int32_t>(start);
    }

    // LoopHead; cond; LoopTest exit; body; LoopBack (to cond); exit: End.
    std::int32_t loop_code(const PlanStmt& ps, const ast::stmt::While& loop) {
        const std::uint32_t start = here();
        auto pass_cost = [&](Ins& in) {
            in.imm = static_cast<std::int64_t>(ps.cost.steps);
            in.b = static_cast<std::uint32_t>(std::min<std::uint64_t>(ps.cost.work, UINT32_MAX));
            in.dst = static_cast<std::uint32_t>(ps.cost.depth);
        };
        pass_cost(emit(Op::LoopHead, 0, 0, 0));
        Cost ignored;
        bool ok = expr(loop.cond, 0, ignored);
        const std::uint32_t to_exit = here();
        if (ok) {
            emit(Op::LoopTest, 0, 0, 0);
            for (std::uint32_t i = ps.body; ok && i < ps.body_end; ++i) ok = inline_statement(plan_.stmts[i]);
        }
        if (!ok) {
            plan_.code.resize(start);
            return no_code;
        }
        Ins& back = emit(Op::LoopBack, 0, 0, 0);
        pass_cost(back);
        back.a = start + 1;
        plan_.code[to_exit].a = here();
        emit(Op::End, 0, 0, 0);
        return static_cast<std::int32_t>(start);
    }

    PlanStmt statement(const ast::Statement& statement) {
        PlanStmt ps;
        ps.stmt = &statement;
        switch (statement.kind.index()) {
            case s_let:
            case s_assign:
            case s_return: {
                const Expr& value = statement.kind.index() == s_let ? std::get_if<ast::stmt::Let>(&statement.kind)->value
                                    : statement.kind.index() == s_assign
                                        ? std::get_if<ast::stmt::Assign>(&statement.kind)->value
                                        : std::get_if<ast::stmt::Return>(&statement.kind)->value;
                ps.expr_code = value_code(value, ps.expr_cost);
                if (ps.expr_code == no_code) break;
                ps.code = statement_code(ps);
                ps.bounded = ps.code != no_code;
                ps.cost = {1 + ps.expr_cost.steps, ps.expr_cost.work, ps.expr_cost.depth};
                break;
            }
            case s_if: {
                const auto& branch = *std::get_if<ast::stmt::If>(&statement.kind);
                ps.expr_code = value_code(branch.cond, ps.expr_cost);
                const BlockInfo then = block(branch.then);
                const BlockInfo otherwise = block(branch.otherwise);
                ps.body = then.begin;
                ps.body_end = then.end;
                ps.other = otherwise.begin;
                ps.other_end = otherwise.end;
                if (ps.expr_code == no_code || !then.bounded || !otherwise.bounded) break;
                ps.code = statement_code(ps);
                ps.bounded = ps.code != no_code;
                ps.cost = {1 + ps.expr_cost.steps + std::max(then.cost.steps, otherwise.cost.steps),
                           ps.expr_cost.work + std::max(then.cost.work, otherwise.cost.work),
                           std::max(ps.expr_cost.depth, 1 + std::max(then.cost.depth, otherwise.cost.depth))};
                break;
            }
            case s_while: {
                const auto& loop = *std::get_if<ast::stmt::While>(&statement.kind);
                ps.expr_code = value_code(loop.cond, ps.expr_cost);
                const BlockInfo body = block(loop.body);
                ps.body = body.begin;
                ps.body_end = body.end;
                if (ps.expr_code == no_code || !body.bounded) break;
                // One pass: the condition, the pass step and the body.
                ps.cost = {ps.expr_cost.steps + 1 + body.cost.steps, ps.expr_cost.work + body.cost.work,
                           std::max(ps.expr_cost.depth, 1 + body.cost.depth)};
                ps.code = loop_code(ps, loop);
                ps.fast_loop = ps.code != no_code;
                break;
            }
            default: break;
        }
        return ps;
    }

    Plan& plan_;
    std::size_t frame_;
};

}  // namespace

Plan make_plan(const ast::Function& function) {
    Plan plan;
    Builder builder(plan, std::max<std::size_t>(function.frame_size, function.params.size()));
    const BlockInfo body = builder.block(function.body);
    plan.body = body.begin;
    plan.body_end = body.end;
    return plan;
}

}  // namespace vorlan_runtime::application02
