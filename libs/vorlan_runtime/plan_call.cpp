// Calls: the register code of a call, its counts moved in front of it, and its target.
#include "vorlan_runtime/plan_builder.hpp"

#include <algorithm>
#include <iterator>

namespace vorlan_runtime::application02::planning {

// Emits the scalar arguments into consecutive registers from r[dst], then one Call, and notes its
// position in the CallSite. After the caller has emitted the rest of the tree, hoist moves the
// counts of what follows onto that Call. The arguments get no site of their own, so a call nested
// in an argument makes the whole attempt fail. resolve names the target for nodes of the walk
// instead.
bool Builder::call_expr(const ex::Call& call, Kind kind, std::uint32_t dst, Cost& cost, CallSite* site,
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
    // The Bool mask sits above dst: for two arguments of which the second is a Bool, with dst 0,
    // bools is 2 and imm is 512.
    in.imm = static_cast<std::int64_t>((bools << 8) | dst);
    in.pass = static_cast<std::uint8_t>(level);
    site->used = true;
    site->index = here() - 1;
    cost = {1 + args.steps, args.work, 1 + args.depth};
    return true;
}

// For `return 1 + f(x)` the Call starts with 1 step and takes 1 from the add and 1 from Return, so
// it ends at 3 and the later two at 0.
void Builder::hoist(const CallSite& site) {
    if (!site.used) return;
    Ins& call = plan_.code[site.index];
    for (std::size_t i = site.index + 1; i < plan_.code.size(); ++i) {
        call.steps += plan_.code[i].steps;
        call.work += plan_.code[i].work;
        plan_.code[i].steps = 0;
        plan_.code[i].work = 0;
    }
}

void Builder::resolve(const ex::Call& call, PlanNode& n) const {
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
        // The index is the function's position in the map's key order.
        n.a = static_cast<std::uint32_t>(std::distance(functions_.begin(), found));
    } else if (const auto which = ast::builtin_from_name(call.name)) {
        n.op = NodeOp::CallBuiltin;
        n.builtin = *which;
    } else {
        n.op = NodeOp::CallUnknown;
    }
}
}  // namespace vorlan_runtime::application02::planning
