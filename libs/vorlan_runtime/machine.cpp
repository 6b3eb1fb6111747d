/*
 * Runs the functions of a verified application by walking their plans, and hands parts that have
 * register code to run_code when the budgets cover them. A call places its arguments on one shared
 * value stack, opens a frame over them, runs the body and then clears the frame; calls nested in
 * expressions take the same path. Statements and expressions reach their variables through frame_,
 * which must be recomputed whenever the stack grows. Failures leave a diagnostic in error_ and
 * travel up as false or Flow::Error. Where possible, operands are borrowed as pointers into the
 * frame instead of being copied, and such pointers last only until the frame or the stack changes.
 */
#include "vorlan_runtime/machine.hpp"

#include "vorlan_runtime/tree.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vorlan_runtime::application02 {

namespace {

// Field and index chains are bounded by the parser's depth limit; a deeper
// hand-built tree is simply not borrowable.
constexpr std::size_t borrow_depth_limit = 1024;

// Follows a chain of names, fields and indexes to a value inside the frame, without copying or
// charging. None is not an error but means that the expression has to be evaluated the usual way;
// MissingField and OutOfBounds are real failures. ref is written only when the result is Ref.
Borrow borrow_at(const Expr& e, std::span<const Value> frame, const Value*& ref, std::size_t depth) {
    if (depth > borrow_depth_limit) return Borrow::None;
    switch (e.kind.index()) {
        case e_name: {
            const auto slot = as<ex::Name>(e.kind).slot;
            if (slot >= frame.size()) return Borrow::None;
            ref = &frame[slot];
            return Borrow::Ref;
        }
        case e_field: {
            const auto& field = as<ex::Field>(e.kind);
            const Value* base = nullptr;
            const Borrow b = borrow_at(*field.base, frame, base, depth + 1);
            // Whatever stopped the inner chain is passed up unchanged, so `xs[9].name` on a list
            // of three gives OutOfBounds, not None.
            if (b != Borrow::Ref) return b;
            if (!base->is(Kind::Record)) return Borrow::None;
            if (field.index >= base->field_count()) return Borrow::MissingField;
            ref = &base->field(field.index);
            return Borrow::Ref;
        }
        case e_index: {
            const auto& indexing = as<ex::Index>(e.kind);
            const Expr& position = *indexing.index;
            std::int64_t i = 0;
            // Only a literal or a plain Int variable serves as a position here, as neither needs
            // evaluation. `xs[2]` and `xs[i]` can be borrowed, `xs[i + 1]` cannot.
            if (position.kind.index() == e_int) {
                i = as<ex::Int>(position.kind).value;
            } else if (position.kind.index() == e_name) {
                const auto slot = as<ex::Name>(position.kind).slot;
                if (slot >= frame.size() || !frame[slot].is(Kind::Int)) return Borrow::None;
                i = frame[slot].as_int();
            } else {
                return Borrow::None;
            }
            const Value* base = nullptr;
            const Borrow b = borrow_at(*indexing.base, frame, base, depth + 1);
            if (b != Borrow::Ref) return b;
            if (!base->is(Kind::List)) return Borrow::None;
            // The sign is tested first, since a negative i cast to unsigned would be a huge
            // number. In a list of three, positions 0 to 2 pass.
            if (i < 0 || static_cast<std::uint64_t>(i) >= base->list_size()) return Borrow::OutOfBounds;
            ref = &base->list_at(static_cast<std::size_t>(i));
            return Borrow::Ref;
        }
        default: return Borrow::None;
    }
}

}  // namespace

// The pointer refers to a value that the frame owns, so it must not be used after that variable is
// assigned or the stack has grown.
Borrow borrow(const Expr& expression, std::span<const Value> frame, const Value*& ref) {
    return borrow_at(expression, frame, ref, 0);
}

// Folds the four outcomes into three: a pointer, a null pointer for an expression that cannot be
// borrowed, or a diagnostic. Callers must therefore test for null even on success.
std::expected<const Value*, ast::Diagnostic> borrowed(const Expr& expression, std::span<const Value> frame) {
    const Value* ref = nullptr;
    switch (borrow(expression, frame, ref)) {
        case Borrow::Ref: return ref;
        case Borrow::None: return nullptr;
        case Borrow::MissingField: return std::unexpected(err(ErrorKind::Invariant, "missing field"));
        // Falls to the return after the switch, so that the function also ends in a return for the
        // compiler.
        case Borrow::OutOfBounds: break;
    }
    return std::unexpected(err(errors::out_of_bounds));
}

std::expected<std::size_t, ast::Diagnostic> index(std::int64_t i, std::size_t length) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= length) {
        return std::unexpected(err(errors::out_of_bounds));
    }
    return static_cast<std::size_t>(i);
}

// functions_ keeps pointers into the application passed in, so that application must outlive the
// machine and its function map must not change.
Machine::Machine(const vorlan_verifier::application02::VerifiedApplication& application,
                 std::optional<StorageMap> storage, ExecutionLimits limits)
    : application_(application), storage_(std::move(storage)), limits_(limits) {
    functions_.reserve(application.functions.size());
    // A function's number is its position in the map's iteration order; call computes the same
    // number from the map.
    for (const auto& entry : application.functions) functions_.push_back(&entry.second);
    // The plan slots start out null, and build_plan fills them one at a time.
    plans_.resize(functions_.size());
    stack_.resize(64);
    // frame_ has to point into the stack from the start, because call and invoke work with it
    // before any frame has been opened.
    frame_ = stack_.data();
}

// Always returns false, so a bool function can record the error and leave in one statement. An
// earlier error is overwritten.
bool Machine::fail(ErrorKind kind, std::string_view detail) {
    error_ = err(kind, detail);
    return false;
}

// Grows to at least double, so that deep recursion does not move the stack on every call: from 64
// slots a request for 65 gives 128, and one for 200 gives 200. Resizing can move all the values,
// so frame_ is rebuilt from its index, and any other pointer into the stack is invalid afterwards.
void Machine::grow_stack(std::size_t size) {
    stack_.resize(std::max(size, stack_.size() * 2));
    frame_ = stack_.data() + frame_base_;
}

// ---------------------------------------------------------------- calls

const Plan& Machine::build_plan(std::size_t function) {
    // Running calls hold plan_ and a reference to this plan, so a slot must not be rebuilt while
    // its function is active.
    plans_[function] = std::make_unique<Plan>(make_plan(*functions_[function], application_.functions));
    return *plans_[function];
}

// Entry by name: moves the arguments to the top of the stack, where they become the first slots of
// the new frame, and leaves all checks to invoke.
bool Machine::call(std::string_view name, std::vector<Value> arguments, Value& out) {
    std::size_t position = functions_.size();  // not found: invoke reports it
    const auto found = application_.functions.find(std::string(name));
    if (found != application_.functions.end()) {
        // The distance from the start of the map equals the index in functions_, which was filled
        // in the same order.
        position = static_cast<std::size_t>(std::distance(application_.functions.begin(), found));
    }
    const std::size_t base = top_;
    const std::size_t count = arguments.size();
    ensure_stack(base + count);
    for (std::size_t i = 0; i < count; ++i) stack_[base + i] = std::move(arguments[i]);
    top_ = base + count;
    return invoke(position, base, count, out);
}

// Expects the arguments in the count slots starting at base. On success the frame has been cleared
// and top_ is back at base; on an error the slots and top_ are left as they are.
bool Machine::invoke(std::size_t function, std::size_t base, std::size_t count, Value& out) {
    if (!tick()) return false;
    // depth_ counts the calls already open, so with a limit of 2 the third nested call fails. The
    // step is counted first, so an exhausted step budget is reported before the call depth.
    if (depth_ >= limits_.calls) return fail(errors::call_depth);
    ++depth_;
    if (function >= functions_.size()) return fail(ErrorKind::Invariant, "unknown function");
    const Plan& plan = plan_for(function);
    if (count != plan.params) return fail(ErrorKind::Invariant, "binding");
    const std::size_t size = plan.frame;
    // The frame also needs room for local variables beyond the arguments. Growing may move the
    // stack, so this has to come before frame_ is set below.
    ensure_stack(base + size);
    top_ = base + size;
    if (!enter()) return false;

    // The caller's frame is remembered by index and not by pointer, since the body may grow the
    // stack and move it.
    const Plan* caller_plan = plan_;
    const std::size_t caller_base = frame_base_;
    const std::size_t caller_size = frame_size_;
    plan_ = &plan;
    frame_base_ = base;
    frame_size_ = size;
    frame_ = stack_.data() + base;
    Flow flow = Flow::Slow;
    // Register code that stops with Slow leaves in resume_ the statement to go on from, and the
    // checked walk takes over there. Starting at plan.body instead would run finished statements
    // twice.
    if (plan.body_code != no_code && fast_paths_) {
        flow = run_code(plan, static_cast<std::uint32_t>(plan.body_code), out);
        if (flow == Flow::Slow) flow = block_inner(resume_, plan.body_end, out);
    } else {
        flow = block_inner(plan.body, plan.body_end, out);
    }
    // Restored before flow is examined, so the caller's frame is back in place after an error too.
    plan_ = caller_plan;
    frame_base_ = caller_base;
    frame_size_ = caller_size;
    frame_ = stack_.data() + caller_base;
    --nesting_;
    --depth_;
    if (flow == Flow::Error) return false;

    // Taken from the stack anew, as the body may have moved it. Clearing the slots releases their
    // lists, records and strings now, not when a later call happens to reuse the slots.
    Value* slots = stack_.data() + base;
    for (std::size_t i = 0; i < size; ++i) slots[i] = Value();
    top_ = base;
    if (flow == Flow::Return) return true;
    // Running off the end is allowed only for a function that returns Unit. out is reset because
    // nothing has set it as a result.
    if (plan.returns_unit) {
        out = Value();
        return true;
    }
    return fail(ErrorKind::Invariant, "missing return");
}

// Evaluates the arguments straight into what will be the first slots of the callee's frame. With
// top_ at 10, `f(a, g(b))` reserves slots 10 and 11, and the argument of g goes to slot 12.
bool Machine::call_function(const PlanNode& n, Value& out) {
    const std::size_t count = n.count;
    const std::size_t base = top_;
    ensure_stack(base + count);
    top_ = base + count;  // nested calls in the arguments build above these slots
    const std::uint32_t* kids = plan_->kids.data() + n.first;
    for (std::size_t i = 0; i < count; ++i) {
        // The result goes through a local, because eval may grow the stack and a reference to the
        // slot taken beforehand would dangle.
        Value v;
        if (!eval(kids[i], v)) return false;
        stack_[base + i] = std::move(v);
    }
    return invoke(n.a, base, count, out);
}

// release names a variable that the result is about to overwrite; a number outside the frame means
// there is none.
bool Machine::call_builtin(const PlanNode& n, Value& out, std::uint32_t release) {
    const auto& call = *std::get_if<ex::Call>(&n.expr->kind);
    if (n.builtin == ast::Builtin::Len && !call.args.empty()) {
        // `len` of a borrowable list: no copy, one more step.
        const Value* ref = nullptr;
        // Anything that cannot be borrowed, a borrow that fails, and a value that is not a list
        // all go on to the ordinary path below, which evaluates the argument and reports its
        // errors.
        if (borrow(call.args[0], frame(), ref) == Borrow::Ref && ref->is(Kind::List)) {
            if (!tick()) return false;
            out = Value::from_int(static_cast<std::int64_t>(ref->list_size()));
            return true;
        }
    }
    const std::size_t count = n.count;
    const std::uint32_t* kids = plan_->kids.data() + n.first;
    // Surplus arguments are still evaluated, so an error in one of them is reported ahead of the
    // wrong count.
    if (count > 3) {
        for (std::size_t i = 0; i < count; ++i) {
            Value v;
            if (!eval(kids[i], v)) return false;
        }
        return fail(ErrorKind::Invariant, "builtin arity");
    }
    Value args[3];
    for (std::size_t i = 0; i < count; ++i) {
        if (!eval(kids[i], args[i])) return false;
    }
    // Must wait until every argument has been evaluated, since a later one may read the same
    // variable, as in `xs = f(xs, len(xs))`. Afterwards the argument holds its value with one
    // reference fewer, as in the string append of eval_binary.
    if (release < frame_size_) frame_[release] = Value();
    return builtin(n.builtin, std::span<Value>(args, count), std::span<const Expr>(call.args), out);
}

// ---------------------------------------------------------------- statements


// The checked walk of one statement; scalar parts still run as register
// code when the budgets cover them.
Flow Machine::run_statement(const PlanStmt& ps, Value& returned) {
    // Every statement costs one step on top of those of its expressions. End tells the caller to
    // go on with the next statement; Return means that returned holds the result.
    if (!tick()) return Flow::Error;
    switch (ps.stmt->kind.index()) {
        case s_let: {
            Value v;
            if (!eval(ps.value, v)) return Flow::Error;
            if (ps.slot >= frame_size_) {
                fail(ErrorKind::Invariant, "scope");
                return Flow::Error;
            }
            // The value is stored only after eval has finished, through frame_ as it is then: a
            // call within the expression may have moved the stack.
            frame_[ps.slot] = std::move(v);
            return Flow::End;
        }
        case s_assign: {
            Value v;
            // The old value is dead once the right-hand side has been read, so evaluation may drop
            // it early. If evaluation fails after that point, the variable is already empty.
            if (!eval_released(ps.value, v, ps.release)) return Flow::Error;
            if (ps.slot >= frame_size_) {
                fail(ErrorKind::Invariant, "binding");
                return Flow::Error;
            }
            frame_[ps.slot] = std::move(v);
            return Flow::End;
        }
        case s_return:
            if (!eval(ps.value, returned)) return Flow::Error;
            return Flow::Return;
        case s_if: {
            Value cond;
            if (!eval(ps.value, cond)) return Flow::Error;
            if (!cond.is(Kind::Bool)) {
                fail(ErrorKind::Invariant, "Bool required");
                return Flow::Error;
            }
            // Counts the nesting of the block. The decrement below runs for every flow, so an
            // early return from the block leaves the count balanced.
            if (!enter()) return Flow::Error;
            const Flow flow = cond.as_bool() ? block_inner(ps.body, ps.body_end, returned)
                                             : block_inner(ps.other, ps.other_end, returned);
            --nesting_;
            return flow;
        }
        case s_while:
            for (;;) {
                // Tested again on every round, so after one checked pass the loop can go back to
                // register code.
                if (ps.fast_loop && fast_paths_) {
                    // Runs passes while each fits; stops for a checked pass.
                    const Flow flow = run_code(*plan_, static_cast<std::uint32_t>(ps.code), returned);
                    // Any result but Slow settles the statement: the loop has ended, the function
                    // returns, or an error occurred.
                    if (flow != Flow::Slow) return flow;
                    if (resume_ != no_resume) {
                        // Stopped inside a pass, whose block the code had
                        // entered (its nesting was checked): the rest of it.
                        ++nesting_;
                        const Flow rest = block_inner(resume_, ps.body_end, returned);
                        --nesting_;
                        if (rest != Flow::End) return rest;
                        // Goes back to the top for the next pass; the condition of the pass just
                        // completed was already tested by the register code.
                        continue;
                    }
                }
                // A whole pass under full checks, either because there is no fast loop or because
                // the code stopped between two passes.
                Value cond;
                if (!eval(ps.value, cond)) return Flow::Error;
                if (!cond.is(Kind::Bool)) {
                    fail(ErrorKind::Invariant, "Bool required");
                    return Flow::Error;
                }
                if (!cond.as_bool()) return Flow::End;
                // One step per pass, counted only when the condition holds. A loop of three passes
                // evaluates its condition four times but adds three of these steps.
                if (!tick()) return Flow::Error;
                if (!enter()) return Flow::Error;
                const Flow flow = block_inner(ps.body, ps.body_end, returned);
                --nesting_;
                if (flow != Flow::End) return flow;
            }
        case s_expr: {
            Value v;
            if (!eval(ps.value, v)) return Flow::Error;
            return Flow::End;
        }
        default: fail(ErrorKind::Invariant, "statement"); return Flow::Error;
    }
}

// ---------------------------------------------------------------- expressions

inline bool Machine::eval_node(const PlanNode& n, Value& out, std::uint32_t release) {
    // The step and the nesting of this node are already counted by eval_walk, so the cases charge
    // only for what they do beyond that.
    switch (n.op) {
        case NodeOp::Int: out = Value::from_int(n.imm); return true;
        case NodeOp::Bool: out = Value::from_bool(n.imm != 0); return true;
        case NodeOp::String: {
            const std::string& text = std::get_if<ex::String>(&n.expr->kind)->value;
            // Tested before the charge, so an oversized literal is reported as a value limit even
            // when little work is left.
            if (text.size() > text_limit) return fail(ErrorKind::ValueLimit, "String limit");
            if (!charge(text.size())) return false;
            out = Value::from_literal(text);
            return true;
        }
        case NodeOp::Unit: out = Value(); return true;
        case NodeOp::Name:
            if (n.a >= frame_size_) return fail(ErrorKind::Invariant, "binding missing");
            return clone_value(frame_[n.a], out);
        case NodeOp::List: return eval_list(n, out);
        case NodeOp::Record: return eval_record(n, out);
        case NodeOp::Neg:
        case NodeOp::Not: return eval_unary(n, out);
        case NodeOp::CallFunction: return call_function(n, out);
        case NodeOp::CallBuiltin: return call_builtin(n, out, release);
        case NodeOp::CallUnknown:
            // The arguments run first, so an error in one of them takes precedence over the
            // unknown name.
            for (std::uint32_t k = 0; k < n.count; ++k) {
                Value v;
                if (!eval(plan_->kids[n.first + k], v)) return false;
            }
            return fail(ErrorKind::Invariant, "unknown builtin");
        case NodeOp::Field: return eval_field(n, out);
        case NodeOp::Index: return eval_index(n, out);
        case NodeOp::Invalid: return fail(ErrorKind::Invariant, "expression");
        // The operators left over are the binary ones. Together with builtin calls they are the
        // only nodes that make use of release.
        default: return eval_binary(n, out, release);
    }
}

bool Machine::eval_walk(const PlanNode& n, Value& out, std::uint32_t release) {
    // Register code runs only if its full cost fits the remaining budgets. Otherwise the tree is
    // walked with a check at each step, so that the failure occurs at the step that exceeds a
    // limit.
    if (n.code != no_code && fast_paths_ && fits(n.cost)) {
        if (n.single) return eval_single(plan_->code[static_cast<std::size_t>(n.code)], out);
        return run_code(*plan_, static_cast<std::uint32_t>(n.code), out) != Flow::Error;
    }
    if (!enter()) return false;
    // tick comes first, so a spent budget stops the node before it has any effect. nesting_ is
    // lowered whether or not the node succeeds.
    const bool ok = tick() && eval_node(n, out, release);
    --nesting_;
    return ok;
}

// integer_op for an operator known only at run time (a Group, or the NodeOp
// of the same name), as a Value: one branch per group, in which the group is
// a constant and the operation folds.
template <typename Key>
inline bool Machine::integer_value(Key key, std::int64_t x, std::int64_t y, Value& out) {
    std::int64_t r = 0;
    Kind kind = Kind::Int;
    switch (key) {
#define VORLAN_GROUP_CASE(name)                                                 \
    case Key::name:                                                             \
        if (!integer_op(Group::name, x, y, r)) return fail(errors::arithmetic); \
        kind = group_result(Group::name);                                       \
        break;
        // Expands to one case per operator in the list. Each case uses the same name for the key
        // and for the Group, so NodeOp and Group must spell their operators alike.
        VORLAN_BINARY_OPS(VORLAN_GROUP_CASE)
#undef VORLAN_GROUP_CASE
        default: return fail(ErrorKind::Invariant, "operator");
    }
    out = scalar_value(kind, r);
    return true;
}

// One binary instruction of the SI or SS form, as run_code would run it.
bool Machine::eval_single(const Ins& in, Value& out) {
    // Callers must already have established that the cost fits, as eval_walk does: nothing here
    // tests a budget.
    const auto group = static_cast<Group>(in.group);
    const Value& left = frame_[in.a];
    if (!left.is(in.kind)) return fail(ErrorKind::Invariant, "binding missing");
    std::int64_t y = in.imm;
    // The work count doubles as the mark of the form. With work 2 the right operand comes from
    // slot b; otherwise it is the constant imm.
    if (in.work == 2) {  // SS: two variables read
        const Value& right = frame_[in.b];
        if (!right.is(in.kind)) return fail(ErrorKind::Invariant, "binding missing");
        y = right.scalar();
    }
    const std::int64_t x = left.scalar();
    // Counted before the operation, so an overflow or another arithmetic failure has still been
    // paid for.
    steps_ += in.steps;
    work_ += in.work;
    return integer_value(group, x, y, out);
}

bool Machine::eval_list(const PlanNode& n, Value& out) {
    const std::size_t count = n.count;
    // Tested before reserving memory and before any item is evaluated.
    if (count > list_limit) return fail(ErrorKind::ValueLimit, "List limit");
    std::vector<Value> items;
    items.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        Value v;
        if (!eval(plan_->kids[n.first + k], v)) return false;
        items.push_back(std::move(v));
    }
    // One unit per item, in addition to what the items themselves cost; an empty list adds
    // nothing.
    if (!charge(count)) return false;
    out = Value::from_list(std::move(items));
    return true;
}

bool Machine::eval_record(const PlanNode& n, Value& out) {
    const auto& fields = std::get_if<ex::Record>(&n.expr->kind)->fields;
    const auto count = static_cast<std::uint32_t>(fields.size());
    Value made = Value::new_record(count);
    std::uint32_t i = 0;
    // The kids are in the same order as the fields, so a single counter serves for the kid, the
    // field and its position in the record.
    for (const auto& field : fields) {
        Value v;
        if (!eval(plan_->kids[n.first + i], v)) return false;
        made.set_field(i++, field.first, std::move(v));
    }
    if (!charge(count)) return false;
    out = std::move(made);
    return true;
}

bool Machine::eval_unary(const PlanNode& n, Value& out) {
    Value v;
    if (!eval(n.a, v)) return false;
    if (n.op == NodeOp::Not) {
        if (!v.is(Kind::Bool)) return fail(ErrorKind::Invariant, "Bool required");
        out = Value::from_bool(!v.as_bool());
        return true;
    }
    if (!v.is(Kind::Int)) return fail(ErrorKind::Invariant, "Int required");
    // The lowest int64 has no positive counterpart: negating -9223372036854775808 would overflow,
    // which is undefined behaviour.
    if (v.as_int() == INT64_MIN) return fail(errors::negation);
    out = Value::from_int(-v.as_int());
    return true;
}

bool Machine::eval_binary(const PlanNode& n, Value& out, std::uint32_t release) {
    Value left;
    if (!eval(n.a, left)) return false;
    if (n.op == NodeOp::And || n.op == NodeOp::Or) {
        if (!left.is(Kind::Bool)) return fail(ErrorKind::Invariant, "Bool required");
        const bool l = left.as_bool();
        // Short circuit: a false left side settles And and a true one settles Or. The right side
        // is then not evaluated, costs nothing and cannot fail.
        if (n.op == NodeOp::And ? !l : l) {
            out = Value::from_bool(l);
            return true;
        }
        Value right;
        if (!eval(n.b, right)) return false;
        if (!right.is(Kind::Bool)) return fail(ErrorKind::Invariant, "Bool required");
        out = Value::from_bool(right.as_bool());
        return true;
    }
    Value right;
    if (!eval(n.b, right)) return false;
    switch (n.op) {
        // Equality applies to values of any kind, so it is handled before the Int test below.
        case NodeOp::Eq: out = Value::from_bool(left == right); return true;
        case NodeOp::Ne: out = Value::from_bool(!(left == right)); return true;
        case NodeOp::Add:
            // Add serves both strings and integers, and the left operand decides which. An Int on
            // the left leaves the switch for the integer path.
            if (left.is(Kind::String)) {
                if (!right.is(Kind::String)) return fail(ErrorKind::Invariant, "String required");
                const std::size_t total = left.as_string().size() + right.as_string().size();
                if (total > text_limit) return fail(ErrorKind::ValueLimit, "String concatenation limit");
                // The charge covers the full length of the result, not just the appended part:
                // adding 10 bytes to 1000 costs 1010 units, even if the text grows in place.
                if (!charge(total)) return false;
                // `s = s + t`: the variable is overwritten by the result, so
                // dropping its reference lets the text grow in place.
                if (release < frame_size_) frame_[release] = Value();
                // right has its own hold on its text, so emptying the variable does not take away
                // what is being appended, even in `s = s + s`.
                left.append_text(right.as_string());
                out = std::move(left);
                return true;
            }
            break;
        default: break;
    }
    if (!left.is(Kind::Int) || !right.is(Kind::Int)) return fail(ErrorKind::Invariant, "Int required");
    const std::int64_t x = left.as_int();
    const std::int64_t y = right.as_int();
    return integer_value(n.op, x, y, out);
}

bool Machine::eval_field(const PlanNode& n, Value& out) {
    const Value* ref = nullptr;
    // Borrowing the whole chain means that only the field itself is cloned, not the record around
    // it.
    switch (borrow(*n.expr, frame(), ref)) {
        case Borrow::Ref: return clone_value(*ref, out);
        case Borrow::MissingField: return fail(ErrorKind::Invariant, "missing field");
        case Borrow::OutOfBounds: return fail(errors::out_of_bounds);
        case Borrow::None: break;
    }
    // The base is a computed value here, such as the result of a call. It is a temporary, so the
    // field can be taken out of it instead of cloned.
    Value base;
    if (!eval(n.a, base)) return false;
    if (!base.is(Kind::Record)) return fail(ErrorKind::Invariant, "record required");
    if (n.b >= base.field_count()) return fail(ErrorKind::Invariant, "field missing");
    out = std::move(base).take_field(n.b);
    return true;
}

bool Machine::eval_index(const PlanNode& n, Value& out) {
    const auto& indexing = *std::get_if<ex::Index>(&n.expr->kind);
    const Value* base_ref = nullptr;
    // Only success is used. If borrowing the base fails, as in `xs[9][0]` on a short list, the
    // evaluation below meets the same error and reports it.
    if (borrow(*indexing.base, frame(), base_ref) == Borrow::Ref && base_ref->is(Kind::List)) {
        const Expr& position = *indexing.index;
        std::int64_t i = 0;
        bool known = false;
        if (position.kind.index() == e_int) {
            i = as<ex::Int>(position.kind).value;
            known = true;
        } else {
            const Value* ref = nullptr;
            // Accepts more than borrow_at does for a position: a field such as `xs[p.i]` also
            // works here.
            if (borrow(position, frame(), ref) == Borrow::Ref && ref->is(Kind::Int)) {
                i = ref->as_int();
                known = true;
            }
        }
        if (known) {
            // One step in addition to the node's own, as neither the list nor the position is
            // evaluated as a node on this path.
            if (!tick()) return false;
            if (i < 0 || static_cast<std::uint64_t>(i) >= base_ref->list_size()) {
                return fail(errors::out_of_bounds);
            }
            return clone_value(base_ref->list_at(static_cast<std::size_t>(i)), out);
        }
    }
    // General path for positions such as `i + 1`. base_ref must not be used from here on, since
    // evaluation can move the stack it points into.
    Value base;
    if (!eval(n.a, base)) return false;
    Value position;
    if (!eval(n.b, position)) return false;
    // The kinds are tested only after both sides have run, so an error raised while evaluating
    // either one comes first.
    if (!position.is(Kind::Int)) return fail(ErrorKind::Invariant, "Int required");
    if (!base.is(Kind::List)) return fail(ErrorKind::Invariant, "List required");
    const std::int64_t i = position.as_int();
    if (i < 0 || static_cast<std::uint64_t>(i) >= base.list_size()) {
        return fail(errors::out_of_bounds);
    }
    out = std::move(base).take_item(static_cast<std::size_t>(i));
    return true;
}

}  // namespace vorlan_runtime::application02
