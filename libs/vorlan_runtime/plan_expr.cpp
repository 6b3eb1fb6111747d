// Expression nodes of the checked walk, and register code of scalar expression trees.
#include "vorlan_runtime/plan_builder.hpp"

#include <algorithm>

namespace vorlan_runtime::application02::planning {

// Compiles scalar expression trees to register code and builds the nodes of the walk for
// expressions of any kind. expr recurses with a destination register and reports the tree's steps,
// work and depth; simple reads also get their slots packed into the instruction by the direct
// setters. A false result can leave instructions behind, so whoever began the code cuts the vector
// back to its start. A CallSite is passed only to a place where nothing but operations on the
// result follow. value_code wraps a whole tree, and retarget_last lets a statement absorb the
// tree's last instruction.
void Builder::set_direct_index(Ins& in, const Expr& base, const Expr& position) {
    if (base.kind.index() != e_name || as<ex::Name>(base.kind).slot == ast::no_slot) return;
    if (position.kind.index() == e_int) {
        // imm holds either the literal position or the slot of the position variable, and the flag
        // in b tells them apart: `xs[2]` stores 2, `xs[i]` stores the slot of i.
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

void Builder::set_direct_fields(Ins& in, const Expr& e) {
    std::uint32_t fields[direct_field_limit];
    std::uint32_t count = 0;
    const Expr* at = &e;
    while (at->kind.index() == e_field) {
        const auto& field = as<ex::Field>(at->kind);
        // Returning here leaves the instruction untouched, which selects the borrowed path. A
        // field position above 0xffff would spill into its neighbour's 16 bits.
        if (count == direct_field_limit || field.index > 0xffff) return;
        fields[count++] = field.index;
        at = field.base.get();
    }
    // A list read in the path stops the loop at an index node, so `xs[0].a` is not packed.
    if (at->kind.index() != e_name || count == 0) return;
    std::uint64_t packed = 0;
    // The loop above collects the outermost read first, so the order is reversed here. For `v.a.b`
    // with positions 3 and 1, fields is {1, 3} and packed becomes 3 | (1 << 16) = 65539.
    for (std::uint32_t k = 0; k < count; ++k) packed |= std::uint64_t{fields[count - 1 - k]} << (16 * k);
    in.a = as<ex::Name>(at->kind).slot;
    in.b = count;
    in.imm = static_cast<std::int64_t>(packed);
}

// Follows the bases inwards until a variable inside the frame ends the chain; the depth limit
// keeps the recursion short. List reads pass only when the caller can report their failure as its
// own error, which is why Index and Len ask without them.
bool Builder::path(const Expr& e, bool with_index, std::size_t depth) const {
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

bool Builder::position_ok(const Expr& position) const {
    return position.kind.index() == e_int ||
           (position.kind.index() == e_name && slot_ok(as<ex::Name>(position.kind).slot));
}

// Writes `slot` for a name and `imm` for a literal, never both. binary starts both at 0 and copies
// them unconditionally, so the field its operand form does not use stays 0.
Leaf Builder::leaf(const Expr& e, std::int64_t& imm, std::uint32_t& slot) const {
    switch (e.kind.index()) {
        case e_int: imm = as<ex::Int>(e.kind).value; return Leaf::Imm;
        case e_bool: imm = as<ex::Bool>(e.kind).value ? 1 : 0; return Leaf::Imm;
        case e_name:
            slot = as<ex::Name>(e.kind).slot;
            return slot_ok(slot) ? Leaf::Slot : Leaf::None;
        default: return Leaf::None;
    }
}

bool Builder::expr(const Expr& e, std::uint32_t dst, Cost& cost, CallSite* site, std::uint32_t level) {
    // Each operand that must be kept while the next is computed takes one more register: `(a + b)
    // * ((c + d) * (e + f))` uses r[0] to r[2]. A tree that nests too far to the right is refused
    // here and stays on the walk.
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
            // A null site reaches call_expr where no call may stand, and is refused there. An
            // unresolved call gets no code, even if resolve could find its name.
            if (call.target == ex::Call::Target::Function) return call_expr(call, kind, dst, cost, site, level);
            if (call.target != ex::Call::Target::Builtin || call.builtin != ast::Builtin::Len) return false;
            if (call.args.empty() || !path(call.args[0], false, 0)) return false;
            const Expr& arg = call.args[0];
            // Only lists are measured by Len; a missing type or any other type stays on the walk.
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
            // The operand may hold the call, because only this operation on its result follows:
            // for `-f(x)` the step of Neg is later hoisted onto the Call.
            if (!expr(*unary.operand, dst, inner, site, level + 1)) return false;
            emit(negate ? Op::Neg : Op::Not, 1, 0, dst);
            cost = {inner.steps + 1, inner.work, inner.depth + 1};
            return true;
        }
        case e_binary: return binary(as<ex::Binary>(e.kind), dst, cost, site, level);
        default: return false;
    }
}

bool Builder::binary(const ex::Binary& binary, std::uint32_t dst, Cost& cost, CallSite* site,
                     std::uint32_t level) {
    Kind left_kind = Kind::Int;
    Kind right_kind = Kind::Int;
    const Expr& lhs = *binary.lhs;
    const Expr& rhs = *binary.rhs;
    if (!scalar_kind(lhs, left_kind) || !scalar_kind(rhs, right_kind) || left_kind != right_kind) return false;
    Cost left;
    Cost right;
    if (binary.op == ast::BinaryOp::And || binary.op == ast::BinaryOp::Or) {
        if (left_kind != Kind::Bool) return false;
        // Neither side may hold a call: the right side follows the left, and the jump can skip the
        // right side along with any counts hoisted into it.
        if (!expr(lhs, dst, left, nullptr, level + 1)) return false;
        const std::uint32_t jump = here();
        emit(binary.op == ast::BinaryOp::And ? Op::JumpFalse : Op::JumpTrue, 1, 0, dst);
        if (!expr(rhs, dst, right, nullptr, level + 1)) return false;
        // The target is known only now, behind the right operand, and is set by index because
        // emitting can move the vector. When the jump is taken, the left value still in r[dst] is
        // the result. The cost counts both sides, so it covers either path.
        plan_.code[jump].a = here();
        cost = {1 + left.steps + right.steps, left.work + right.work, 1 + std::max(left.depth, right.depth)};
        return true;
    }
    const auto found = group_of(binary.op);
    const bool equality = binary.op == ast::BinaryOp::Eq || binary.op == ast::BinaryOp::Ne;
    // Two Bools may only be compared for equality; ordering and arithmetic take Ints.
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
        // One instruction stands for the operator and both leaves, hence 3 steps. Work counts
        // variable reads: 1 for `x + 5`, 2 for `x + y`.
        in.steps = 3;
        in.work = r == Leaf::Imm ? 1 : 2;
        left = {1, 1, 1};
        right = {1, r == Leaf::Imm ? 0u : 1u, 1};
    } else if (l == Leaf::Slot) {
        if (!expr(rhs, dst, right, site, level + 1)) return false;
        // The instruction reads the left variable itself, so the right operand can use r[dst] and
        // no second register is taken: `x * (y + 1)` is an add into r[dst], then a multiply in
        // form SR.
        in.op = binary_opcode(group, SR);
        in.a = left_slot;
        in.b = dst;
        in.steps = 2;
        in.work = 1;
        left = {1, 1, 1};
    } else {
        // Nothing may follow a call, so only the right operand may hold one.
        if (!expr(lhs, dst, left, nullptr, level + 1)) return false;
        // A literal on the left also comes this way, as no operand form starts with one: `5 - x`
        // loads 5 into r[dst] and subtracts in form RS.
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
            // The right value sits one register higher so that computing it does not overwrite the
            // left one.
            in.b = dst + 1;
            in.steps = 1;
        }
    }
    plan_.code.push_back(in);
    // The steps on the instructions must add up to this cost, since a Check charges from the cost.
    // For `x * (y + 1)` the add carries 3 and the multiply 2, and the cost is 1 + 1 + 3 = 5.
    cost = {1 + left.steps + right.steps, left.work + right.work, 1 + std::max(left.depth, right.depth)};
    return true;
}

std::int32_t Builder::value_code(const Expr& e, Cost& cost) {
    const std::uint32_t start = here();
    Kind kind = Kind::Int;
    CallSite site;
    if (!scalar_kind(e, kind) || !expr(e, 0, cost, &site)) {
        plan_.code.resize(start);
        return no_code;
    }
    // Yield adds no steps or work, so the code's counts are those of the tree alone. hoist runs
    // after it, once nothing more will be emitted.
    emit(Op::Yield, 0, 0, 0).kind = kind;
    hoist(site);
    return static_cast<std::int32_t>(start);
}

bool Builder::retarget_last(const Expr& value, std::uint32_t start, Destination destination) {
    if (value.kind.index() != e_binary || here() == start) return false;
    const auto op = as<ex::Binary>(value.kind).op;
    // An And or Or may end in a binary instruction that belongs to its right operand only. The
    // short-circuit jump lands behind it, so a store or test merged into it would be skipped when
    // the left side decides.
    if (op == ast::BinaryOp::And || op == ast::BinaryOp::Or) return false;
    Ins& last = plan_.code.back();
    if (!retargetable(last)) return false;
    // Adding the destination moves the opcode to the variant with the same operand form. The
    // caller must then set dst, to the variable's slot or to the jump target.
    last.op = static_cast<Op>(static_cast<int>(last.op) + destination);
    return true;
}

NodeOp Builder::binary_node(ast::BinaryOp op) {
    if (const auto group = group_of(op)) return group_node(*group);
    return op == ast::BinaryOp::And ? NodeOp::And : NodeOp::Or;
}

// The indices must form one unbroken range. node therefore gathers them in a local vector and
// appends them only after its children have appended their own.
void Builder::set_kids(PlanNode& n, const std::vector<std::uint32_t>& kids) {
    n.first = static_cast<std::uint32_t>(plan_.kids.size());
    n.count = static_cast<std::uint32_t>(kids.size());
    plan_.kids.insert(plan_.kids.end(), kids.begin(), kids.end());
}

std::uint32_t Builder::node(const Expr& e, std::size_t depth) {
    PlanNode n;
    n.expr = &e;
    // Beyond the cut a node is pushed with nothing but its expression set and no children, which
    // also ends the recursion. scalars stops by the same limit.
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
    // Children are pushed before their parent, so a node's index is greater than those of its
    // children and the root comes last.
    return push_node(n);
}
}  // namespace vorlan_runtime::application02::planning
