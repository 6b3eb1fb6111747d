// Statement plans: what of a function body runs as register code and what on the checked walk.
#include "vorlan_runtime/plan_builder.hpp"

#include <algorithm>

namespace vorlan_runtime::application02::planning {

// Plans the statements of a block and settles which of them get register code. The block's places
// are reserved first, so its plans stay contiguous and those of nested blocks land behind them.
// statement builds the value's nodes, lets scalars attach code to the largest scalar subtrees, and
// tries code for the whole statement only if the value itself got code. Nested blocks are planned
// before that, because the code of an If or While reads their finished plans. Costs pass upwards
// as sums of steps and work and the greatest depth.
BlockInfo Builder::block(const ast::Block& statements) {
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
        // Planning a nested block can grow plan_.stmts, so the result is kept in a local and
        // stored by index; a reference taken before the call could dangle.
        plan_.stmts[info.begin + i] = ps;
    }
    return info;
}

// Works from the top down: the node itself is tried first, and a success ends the descent, so
// nodes inside a coded subtree get no code of their own. On failure value_code has already cut its
// instructions off, and the children are tried one by one.
void Builder::scalars(std::uint32_t i, bool self, std::size_t depth) {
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
        // `single` marks code of exactly one binary instruction and its Yield whose operands are
        // variables or a literal on the right: `x < 10` qualifies, `(x + 1) < 10` takes two
        // instructions before the Yield and does not.
        plan_.nodes[i].single = plan_.code.size() == static_cast<std::size_t>(code) + 2 && retargetable(first) &&
                                (form == SI || form == SS);
        plan_.nodes[i].cost = cost;
        return;
    }
    const PlanNode copy = n;  // the vectors may grow below
    switch (copy.op) {
        case NodeOp::Neg:
        case NodeOp::Not:
        // Only `a` is a child here. The `b` of a Field node is the field's position, not a node
        // index, and must not be followed.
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

std::uint32_t Builder::value_node(const Expr& e) {
    const std::uint32_t i = node(e, 0);
    // With `self` set even a lone leaf gets code. A statement such as `return x` needs that, since
    // statement goes on to whole-statement code only when the value has some.
    scalars(i, true, 0);
    return i;
}

PlanStmt Builder::statement(const ast::Statement& statement) {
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
            // A statement that ends in a call is bounded but not inlinable: body_code can take it
            // and open a new Check behind it, while an If branch or the counted part of a loop
            // pass cannot.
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
            // Fetched only after both blocks are planned: they push nodes, which may move the
            // vector this pointer points into.
            const PlanNode* n = scalar_cost();
            if (!n || !then.bounded || !otherwise.bounded) break;
            const Cost c = n->cost;
            bool called = false;
            ps.code = statement_code(ps, called);
            ps.bounded = ps.code != no_code && !called;
            ps.inlinable = ps.bounded;
            // The larger branch counts, separately for steps, work and depth. With condition `x <
            // 3` (3 steps, 1 work, depth 2), a branch `y = 1` (2 steps, no work, depth 1) and an
            // empty other branch, the cost is 6 steps, 1 work, depth 2.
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
            // For `while i < 10` with body `i = i + 1`, the start is 4 steps, 1 work, depth 2; the
            // statement adds 4 steps and 1 work, giving 8, 2 and depth 3. loop_code copies these
            // sums, so they must be complete before it runs.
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

// Only the variable itself in first place counts: `x = x + y` matches, `x = y + x` and `x = (x +
// a) + b` do not. Going through resolve keeps a declared function that shares a builtin's name
// from being mistaken for it when the call is still unresolved.
std::uint32_t Builder::release_slot(const Expr& value, std::uint32_t slot) const {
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
}  // namespace vorlan_runtime::application02::planning
