/*
 * Lays a function body out through the planning builder, then turns the absolute jump targets in
 * the finished code into offsets from the jumping instruction.
 */
#include "vorlan_runtime/plan.hpp"

#include <algorithm>

#include "vorlan_runtime/plan_builder.hpp"

namespace vorlan_runtime::application02 {

namespace {

// Every jump target from an index into the code to an offset from its
// instruction (see `jump`).
void relative_jumps(std::vector<Ins>& code) {
    for (std::size_t at = 0; at < code.size(); ++at) {
        Ins& in = code[at];
        // Backward offsets wrap: from 9 to 4 is stored as 0xfffffffb, which `jump` casts back to
        // -5.
        auto relative = [at](std::uint32_t target) {
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(target) - static_cast<std::int32_t>(at));
        };
        const int form = planning::binary_form(in);
        // Forms below `to_test` keep a register or slot in `dst`, which must stay as it is.
        if (form >= to_test || in.op == Op::LoopTest) {
            in.dst = relative(in.dst);
        } else if (in.op == Op::Jump || in.op == Op::JumpFalse || in.op == Op::JumpTrue || in.op == Op::LoopBack) {
            in.a = relative(in.a);
        } else if (in.op == Op::PushTry) {
            const auto target = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.imm) >> 32);
            // Only the high half is the target; the low 32 bits are carried over unchanged.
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
    planning::Builder builder(plan, plan.frame, functions);
    const planning::BlockInfo body = builder.block(function.body);
    plan.body = body.begin;
    plan.body_end = body.end;
    plan.body_code = builder.body_code(body);
    // Must run exactly once, after the last builder call: a second pass would subtract each
    // position again.
    relative_jumps(plan.code);
    return plan;
}

}  // namespace vorlan_runtime::application02

