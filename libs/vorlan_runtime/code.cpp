// Register code (see plan.hpp): one handler per opcode, each written once as
// `CodeRun::handle<Op::name>` (the binary operators share one template), and
// `Machine::run_code`, which dispatches them (dispatch.hpp).
#include "vorlan_runtime/dispatch.hpp"
#include "vorlan_runtime/machine.hpp"
#include "vorlan_runtime/tree.hpp"

namespace vorlan_runtime::application02 {

// What the handlers of one run_code share. It is a plain local of run_code
// whose handlers are all inlined and whose address never leaves it, so its
// fields stay in registers. Steps and work are counted locally (`counted`)
// and stored before anything reads them.
class CodeRun {
public:
    CodeRun(Machine& machine, const Plan& plan, std::uint32_t pc, Value& out, Value& called,
            std::int64_t* registers)
        : m_(machine), ip_(plan.code.data() + pc), slots_(machine.frame_), r_(registers), out_(out),
          called_(called), calls_(machine.inner_top_) {}
    CodeRun(const CodeRun&) = delete;
    CodeRun& operator=(const CodeRun&) = delete;
    // Inner calls (see Machine::InnerCall) above those found at the start
    // are this run's own; an error leaves them behind.
    ~CodeRun() { m_.inner_top_ = calls_; }

    // Fetches the next instruction, counts it and gives its opcode.
    [[gnu::always_inline]] Op next() {
        in_ = ip_++;
        counted_ += counts(*in_);
        return in_->op;
    }
    // How the code ended, once a handler returned false.
    Flow flow() const { return flow_; }

    // Runs the instruction just fetched; false when the code ends.
    template <Op op>
    [[gnu::always_inline]] bool handle();

private:
    [[gnu::always_inline]] void flush() {
        m_.steps_ += counted_ & 0xffffffffu;
        m_.work_ += counted_ >> 32;
        counted_ = 0;
    }
    [[gnu::always_inline]] bool stop(Flow flow) {
        flow_ = flow;
        return false;
    }
    // Errors end the run; what was counted is stored first all the same.
    // The work is out of line and never sees `this`, which would otherwise
    // escape and keep these fields out of registers.
    template <typename... Why>
    [[gnu::always_inline]] bool error(const Why&... why) {
        record(m_, counted_, why...);
        return stop(Flow::Error);
    }
    template <typename... Why>
    [[gnu::noinline, gnu::cold]] static void record(Machine& machine, std::uint64_t counted, const Why&... why) {
        machine.steps_ += counted & 0xffffffffu;
        machine.work_ += counted >> 32;
        machine.fail(why...);
    }
    // The payload of slot `slot`, which must hold a `kind`.
    [[gnu::always_inline]] bool load(std::uint32_t slot, Kind kind, std::int64_t& into) {
        const Value& loaded = slots_[slot];
        if (!loaded.is(kind)) return error(ErrorKind::Invariant, "binding missing");
        into = loaded.scalar();
        return true;
    }
    // Runs statement `statement` of a loop pass on the checked walk.
    [[gnu::always_inline]] Flow walk(std::uint32_t statement) {
        ++m_.nesting_;  // inside the pass's block, as the walk
        const Flow flow = m_.run_one(m_.plan_->stmts[statement], out_);
        --m_.nesting_;
        slots_ = m_.frame_;
        passes_ = 1;  // what the statement took is known only now: check again
        return flow;
    }
    [[gnu::always_inline]] bool enter_inner(const Plan& callee, std::size_t base, std::size_t count);
    [[gnu::always_inline]] bool inner_return(std::int64_t result, Kind kind);

    Machine& m_;
    const Ins* ip_;   // the next instruction
    const Ins* in_ = nullptr;  // the instruction running
    Value* slots_;    // the frame; again after a call, which may move the stack
    std::int64_t* r_;  // registers of the running body
    Value& out_;
    Value& called_;
    const std::size_t calls_;
    std::uint64_t passes_ = 0;   // loop passes known to fit (see passes_that_fit)
    std::uint64_t counted_ = 0;  // steps + (work << 32), see counts
    Flow flow_ = Flow::End;
};

// ------------------------------------------------------------ binary operators

// res = x op y, from the operands of the form, to the destination.
template <Op op>
inline bool CodeRun::handle() {
    static_assert(is_binary(op), "every other opcode has a handler of its own");
    constexpr int offset = static_cast<int>(op) - static_cast<int>(Op::AddRR);
    constexpr auto group = static_cast<Group>(offset / binary_forms);
    constexpr int form = offset % operand_forms;
    constexpr int destination = offset % binary_forms - form;
    const Ins& in = *in_;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t res = 0;
    if constexpr (form == RR || form == RI || form == RS) {
        x = r_[in.a];
    } else if (!load(in.a, in.kind, x)) {
        return false;
    }
    if constexpr (form == RR || form == SR) {
        y = r_[in.b];
    } else if constexpr (form == RI || form == SI) {
        y = in.imm;
    } else if (!load(in.b, in.kind, y)) {
        return false;
    }
    if (!integer_op(group, x, y, res)) return error(errors::arithmetic);
    if constexpr (destination == to_register) {
        r_[in.dst] = res;
    } else if constexpr (destination == to_slot) {
        slots_[in.dst].set_scalar(group_result(group), res);
    } else if (!res) {
        ip_ = jump(&in, in.dst);
    } else {
        counted_ += in.pass;
    }
    return true;
}

// ------------------------------------------------------------ operands

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Imm>() {
    r_[in_->dst] = in_->imm;
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Slot>() {
    return load(in_->a, in_->kind, r_[in_->dst]);
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Path>() {
    const Ins& in = *in_;
    const Value* ref = nullptr;
    if (in.b != 0) {
        // The borrow below, with the positions known: the same checks in
        // the same order, from the variable outwards.
        if (in.a >= m_.frame_size_) return error(ErrorKind::Invariant, "record required");
        ref = &slots_[in.a];
        for (std::uint32_t k = 0; k < in.b; ++k) {
            if (!ref->is(Kind::Record)) return error(ErrorKind::Invariant, "record required");
            const auto position = static_cast<std::uint32_t>((static_cast<std::uint64_t>(in.imm) >> (16 * k)) & 0xffff);
            if (position >= ref->field_count()) return error(ErrorKind::Invariant, "missing field");
            ref = &ref->field(position);
        }
    } else {
        switch (borrow(*in.expr, m_.frame(), ref)) {
            case Borrow::Ref: break;
            case Borrow::MissingField: return error(ErrorKind::Invariant, "missing field");
            case Borrow::OutOfBounds: return error(errors::out_of_bounds);
            case Borrow::None: return error(ErrorKind::Invariant, "record required");
        }
    }
    if (!ref->is(in.kind)) return error(ErrorKind::Invariant, "field missing");
    r_[in.dst] = ref->scalar();
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Index>() {
    const Ins& in = *in_;
    const Value* base = nullptr;
    std::int64_t i = 0;
    if (in.b & direct_base) {
        // As the borrow below: the same checks on the same slots.
        if (in.a >= m_.frame_size_ || !slots_[in.a].is(Kind::List)) {
            return error(ErrorKind::Invariant, "List required");
        }
        base = &slots_[in.a];
        if (in.b & direct_immediate) {
            i = in.imm;
        } else if (!load(static_cast<std::uint32_t>(in.imm), Kind::Int, i)) {
            return false;
        }
    } else {
        const auto& indexing = *std::get_if<ex::Index>(&in.expr->kind);
        if (borrow(*indexing.base, m_.frame(), base) != Borrow::Ref || !base->is(Kind::List)) {
            return error(ErrorKind::Invariant, "List required");
        }
        const Expr& position = *indexing.index;
        if (position.kind.index() == e_int) {
            i = as<ex::Int>(position.kind).value;
        } else if (!load(as<ex::Name>(position.kind).slot, Kind::Int, i)) {
            return false;
        }
    }
    if (i < 0 || static_cast<std::uint64_t>(i) >= base->list_size()) return error(errors::out_of_bounds);
    const Value& item = base->list_at(static_cast<std::size_t>(i));
    if (!item.is(in.kind)) return error(ErrorKind::Invariant, "List required");
    r_[in.dst] = item.scalar();
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Len>() {
    const Ins& in = *in_;
    const Value* ref = nullptr;
    if (in.b & direct_base) {
        if (in.a >= m_.frame_size_ || !slots_[in.a].is(Kind::List)) {
            return error(ErrorKind::Invariant, "List required");
        }
        ref = &slots_[in.a];
    } else if (borrow(*in.expr, m_.frame(), ref) != Borrow::Ref || !ref->is(Kind::List)) {
        return error(ErrorKind::Invariant, "List required");
    }
    r_[in.dst] = static_cast<std::int64_t>(ref->list_size());
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Neg>() {
    std::int64_t& v = r_[in_->dst];
    if (v == INT64_MIN) return error(errors::negation);
    v = -v;
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Not>() {
    r_[in_->dst] = !r_[in_->dst];
    return true;
}

// ------------------------------------------------------------ control

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::JumpFalse>() {
    if (!r_[in_->dst]) ip_ = jump(in_, in_->a);
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::JumpTrue>() {
    if (r_[in_->dst]) ip_ = jump(in_, in_->a);
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Jump>() {
    ip_ = jump(in_, in_->a);
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Store>() {
    slots_[in_->a].set_scalar(in_->kind, r_[in_->dst]);
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Return>() {
    flush();
    if (m_.inner_top_ > calls_) return inner_return(r_[in_->dst], in_->kind);
    out_ = scalar_value(in_->kind, r_[in_->dst]);
    return stop(Flow::Return);
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Yield>() {
    flush();
    out_ = scalar_value(in_->kind, r_[in_->dst]);
    return stop(Flow::End);
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::LoopHead>() {
    flush();
    passes_ = m_.passes_that_fit(*in_);
    if (passes_ != 0) return true;
    m_.resume_ = Machine::no_resume;
    return stop(Flow::Slow);
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::LoopTest>() {
    if (!r_[0]) {
        ip_ = jump(in_, in_->dst);
    } else {
        counted_ += in_->pass;
    }
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::LoopBack>() {
    // The passes counted at the last check all fit; only then check again.
    if (--passes_ == 0) {
        flush();
        passes_ = m_.passes_that_fit(*in_);
        if (passes_ == 0) {
            m_.resume_ = Machine::no_resume;
            return stop(Flow::Slow);
        }
    }
    ip_ = jump(in_, in_->a);
    return true;
}

// ------------------------------------------------------------ calls

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Call>() {
    flush();
    const Ins& in = *in_;
    const std::size_t count = in.b;
    const auto first = static_cast<std::size_t>(in.imm & 0xff);
    const auto bools = static_cast<std::uint64_t>(in.imm) >> 8;
    const std::size_t base = m_.top_;
    m_.ensure_stack(base + count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t v = r_[first + i];
        m_.stack_[base + i] = (bools >> i) & 1 ? Value::from_bool(v != 0) : Value::from_int(v);
    }
    m_.top_ = base + count;
    m_.nesting_ += in.pass;  // the walk would be inside the call expression here
    if (in.a < m_.functions_.size() && m_.inner_top_ < Machine::window_count) {
        const Plan& callee = m_.plan_for(in.a);
        if (callee.body_code != no_code) return enter_inner(callee, base, count);
    }
    const bool ok = m_.invoke(in.a, base, count, called_);
    m_.nesting_ -= in.pass;
    slots_ = m_.frame_;
    if (!ok) return stop(Flow::Error);
    if (!called_.is(in.kind)) return error(ErrorKind::Invariant, "missing return");
    r_[in.dst] = called_.scalar();
    return true;
}

// The call's body runs in this code on a register window of its own; the
// checks are invoke's, in its order.
inline bool CodeRun::enter_inner(const Plan& callee, std::size_t base, std::size_t count) {
    if (!m_.tick()) return stop(Flow::Error);
    if (m_.depth_ >= m_.limits_.calls) return error(errors::call_depth);
    ++m_.depth_;
    if (count != callee.params) return error(ErrorKind::Invariant, "binding");
    m_.ensure_stack(base + callee.frame);
    m_.top_ = base + callee.frame;
    if (!m_.enter()) return stop(Flow::Error);
    if (!m_.windows_) {
        m_.windows_ = std::make_unique_for_overwrite<std::int64_t[]>(Machine::window_count * register_count);
        m_.inner_ = std::make_unique_for_overwrite<Machine::InnerCall[]>(Machine::window_count);
    }
    m_.inner_[m_.inner_top_] = {m_.plan_, in_, ip_, r_, m_.frame_base_, m_.frame_size_};
    m_.plan_ = &callee;
    m_.frame_base_ = base;
    m_.frame_size_ = callee.frame;
    m_.frame_ = m_.stack_.data() + base;
    slots_ = m_.frame_;
    r_ = m_.windows_.get() + m_.inner_top_++ * register_count;
    ip_ = callee.code.data() + callee.body_code;
    return true;
}

// As invoke and the Call after the callee's body: leave the call, clear its
// frame, then the value goes to the caller's register.
inline bool CodeRun::inner_return(std::int64_t result, Kind kind) {
    const Machine::InnerCall& caller = m_.inner_[--m_.inner_top_];
    Value* callee_slots = m_.stack_.data() + m_.frame_base_;
    for (std::size_t i = 0; i < m_.frame_size_; ++i) callee_slots[i] = Value();
    m_.top_ = m_.frame_base_;
    m_.plan_ = caller.plan;
    m_.frame_base_ = caller.base;
    m_.frame_size_ = caller.size;
    m_.frame_ = m_.stack_.data() + caller.base;
    slots_ = m_.frame_;
    --m_.nesting_;
    --m_.depth_;
    m_.nesting_ -= caller.call->pass;
    ip_ = caller.next;
    r_ = caller.registers;
    if (kind != caller.call->kind) return error(ErrorKind::Invariant, "missing return");
    r_[caller.call->dst] = result;
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Check>() {
    flush();
    const Ins& in = *in_;
    if (m_.fits(Cost{static_cast<std::uint64_t>(in.imm), in.b, in.dst})) return true;
    m_.resume_ = in.a;
    if (m_.inner_top_ == calls_) return stop(Flow::Slow);
    // The rest of an inner call's body on the checked walk, as invoke.
    const Flow flow = m_.block_inner(in.a, m_.plan_->body_end, called_);
    if (flow == Flow::Error) return stop(Flow::Error);
    if (flow != Flow::Return) return error(ErrorKind::Invariant, "missing return");
    return inner_return(called_.scalar(), called_.kind());
}

// ------------------------------------------------------------ walked statements

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Walk>() {
    flush();
    const Flow flow = walk(in_->a);
    return flow == Flow::End || stop(flow);
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::PushTry>() {
    flush();
    const Ins& in = *in_;
    const Value& list = slots_[m_.plan_->stmts[in.a].slot];
    const auto item_steps = static_cast<std::uint64_t>(in.imm) & 0xffffffffu;
    if (list.is(Kind::List) && list.list_size() <= list_limit - 1) {
        const std::uint64_t units = list.weight() + list.list_size() + 1;
        if (m_.steps_ + item_steps <= m_.limits_.steps && m_.nesting_ + in.dst <= nesting_limit &&
            m_.work_ + units + in.b <= m_.limits_.work) {
            counted_ += 3 + (units << 32);  // the item's own follow with its code
            return true;
        }
    }
    const Flow flow = walk(in.a);
    if (flow != Flow::End) return stop(flow);
    ip_ = jump(&in, static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.imm) >> 32));
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::Push>() {
    slots_[in_->a].list_push(scalar_value(in_->kind, r_[0]));
    passes_ = 1;  // the list's units are known only now: check again
    return true;
}

template <>
[[gnu::always_inline]] inline bool CodeRun::handle<Op::End>() {
    flush();
    // Only a body ends here without a return; its callee must return a value.
    if (m_.inner_top_ > calls_) return error(ErrorKind::Invariant, "missing return");
    return stop(Flow::End);
}

// ------------------------------------------------------------ dispatch

Flow Machine::run_code(const Plan& plan, std::uint32_t pc, Value& out) {
    Value called;  // out here: the threaded jumps must not leave the scope of a value
    std::int64_t registers[register_count];
    CodeRun run(*this, plan, pc, out, called, registers);
    VORLAN_DISPATCH_TABLE(VORLAN_OPCODES)
    VORLAN_DISPATCH_BEGIN(run.next())
#define VORLAN_HANDLER(name)                           \
    VORLAN_TARGET(name) if (!run.handle<Op::name>()) { \
        return run.flow();                             \
    }                                                  \
    VORLAN_DISPATCH(run.next());
    VORLAN_OPCODES(VORLAN_HANDLER)
#undef VORLAN_HANDLER
    VORLAN_DISPATCH_END
}

}  // namespace vorlan_runtime::application02
