#include "vorlan_runtime/machine.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
namespace ex = ast::expr;
using ast::Expr;

namespace {

template <typename T>
const T& as(const ast::ExprKind& kind) {
    return *std::get_if<T>(&kind);
}

// Variant positions of ExprKind and StatementKind.
enum ExprTag : std::size_t {
    e_int, e_bool, e_string, e_unit, e_name, e_list, e_record, e_unary, e_binary, e_call, e_field, e_index
};
enum StmtTag : std::size_t { s_let, s_assign, s_return, s_if, s_while, s_expr };

// Field and index chains are bounded by the parser's depth limit; a deeper
// hand-built tree is simply not borrowable.
constexpr std::size_t borrow_depth_limit = 1024;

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
            const auto& items = base->items();
            if (i < 0 || static_cast<std::uint64_t>(i) >= items.size()) return Borrow::OutOfBounds;
            ref = &items[static_cast<std::size_t>(i)];
            return Borrow::Ref;
        }
        default: return Borrow::None;
    }
}

bool is_list_update(ast::Builtin b) {
    return b == ast::Builtin::ListPush || b == ast::Builtin::ListSet || b == ast::Builtin::ListRemove;
}

bool names_slot(const Expr& e, std::uint32_t slot) {
    return e.kind.index() == e_name && as<ex::Name>(e.kind).slot == slot;
}

}  // namespace

Borrow borrow(const Expr& expression, std::span<const Value> frame, const Value*& ref) {
    return borrow_at(expression, frame, ref, 0);
}

std::expected<const Value*, ast::Diagnostic> borrowed(const Expr& expression, std::span<const Value> frame) {
    const Value* ref = nullptr;
    switch (borrow(expression, frame, ref)) {
        case Borrow::Ref: return ref;
        case Borrow::None: return nullptr;
        case Borrow::MissingField: return std::unexpected(err("INVARIANT", "missing field"));
        case Borrow::OutOfBounds: break;
    }
    return std::unexpected(err("INDEX", "list index out of bounds"));
}

std::expected<std::size_t, ast::Diagnostic> index(std::int64_t i, std::size_t length) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= length) return std::unexpected(err("INDEX", "list index out of bounds"));
    return static_cast<std::size_t>(i);
}

Machine::Machine(const vorlan_verifier::application02::VerifiedApplication& application,
                 std::optional<StorageMap> storage, ExecutionLimits limits)
    : application_(application), storage_(std::move(storage)), limits_(limits) {
    functions_.reserve(application.functions.size());
    function_names_.reserve(application.functions.size());
    for (const auto& [name, function] : application.functions) {
        functions_.push_back(&function);
        function_names_.push_back(&name);
    }
    plans_.resize(functions_.size());
    stack_.resize(64);
    frame_ = stack_.data();
}

bool Machine::fail(std::string_view kind, std::string_view detail) {
    error_ = err(kind, detail);
    return false;
}

void Machine::ensure_stack(std::size_t size) {
    if (size <= stack_.size()) return;
    stack_.resize(std::max(size, stack_.size() * 2));
    frame_ = stack_.data() + frame_base_;
}

// ---------------------------------------------------------------- calls

bool Machine::call(std::string_view name, std::vector<Value> arguments, Value& out) {
    std::size_t position = functions_.size();  // not found: invoke reports it
    const auto found = application_.functions.find(std::string(name));
    if (found != application_.functions.end()) {
        position = static_cast<std::size_t>(std::distance(application_.functions.begin(), found));
    }
    const std::size_t base = top_;
    const std::size_t count = arguments.size();
    ensure_stack(base + count);
    for (std::size_t i = 0; i < count; ++i) stack_[base + i] = std::move(arguments[i]);
    top_ = base + count;
    return invoke(position, base, count, out);
}

bool Machine::invoke(std::size_t function, std::size_t base, std::size_t count, Value& out) {
    if (!tick()) return false;
    if (depth_ >= limits_.calls) return fail("CALL_DEPTH", "call budget exhausted");
    ++depth_;
    if (function >= functions_.size()) return fail("INVARIANT", "unknown function");
    const ast::Function& callee = *functions_[function];
    if (count != callee.params.size()) return fail("INVARIANT", "binding");
    const std::size_t size = std::max<std::size_t>(callee.frame_size, count);
    ensure_stack(base + size);
    top_ = base + size;
    if (!enter()) return false;

    const std::size_t caller_base = frame_base_;
    const std::size_t caller_size = frame_size_;
    frame_base_ = base;
    frame_size_ = size;
    frame_ = stack_.data() + base;
    const Plan& plan = plan_for(function);
    Value returned;
    const Flow flow = block_inner(plan, plan.body, plan.body_end, returned);
    frame_base_ = caller_base;
    frame_size_ = caller_size;
    frame_ = stack_.data() + caller_base;
    --nesting_;
    --depth_;
    if (flow == Flow::Error) return false;

    for (std::size_t i = base; i < base + size; ++i) stack_[i] = Value();
    top_ = base;
    if (flow == Flow::Return) {
        out = std::move(returned);
        return true;
    }
    if (callee.ret.is(ast::Type::Tag::Unit)) {
        out = Value();
        return true;
    }
    return fail("INVARIANT", "missing return");
}

bool Machine::call_function(const ex::Call& call, std::size_t function, Value& out) {
    const std::size_t count = call.args.size();
    const std::size_t base = top_;
    ensure_stack(base + count);
    top_ = base + count;  // nested calls in the arguments build above these slots
    for (std::size_t i = 0; i < count; ++i) {
        Value v;
        if (!eval(call.args[i], v)) return false;
        stack_[base + i] = std::move(v);
    }
    return invoke(function, base, count, out);
}

bool Machine::call_builtin(const ex::Call& call, ast::Builtin which, Value& out, std::uint32_t release) {
    const std::size_t count = call.args.size();
    if (count > 3) {
        for (const Expr& arg : call.args) {
            Value v;
            if (!eval(arg, v)) return false;
        }
        return fail("INVARIANT", "builtin arity");
    }
    Value args[3];
    for (std::size_t i = 0; i < count; ++i) {
        if (!eval(call.args[i], args[i])) return false;
    }
    // `x = list_push(x, ...)`: the variable is overwritten by the result, so
    // its reference is dropped first and the list is changed in place.
    if (release < frame_size_) frame_[release] = Value();
    return builtin(which, std::span<Value>(args, count), std::span<const Expr>(call.args), out);
}

bool Machine::eval_call(const ex::Call& call, Value& out, std::uint32_t release) {
    const bool is_len = call.target == ex::Call::Target::Builtin
                            ? call.builtin == ast::Builtin::Len
                            : call.target == ex::Call::Target::Unresolved && call.name == "len";
    if (is_len && !call.args.empty()) {
        const Value* ref = nullptr;
        if (borrow(call.args[0], frame(), ref) == Borrow::Ref && ref->is(Kind::List)) {
            if (!tick()) return false;
            out = Value::from_int(static_cast<std::int64_t>(ref->items().size()));
            return true;
        }
    }
    switch (call.target) {
        case ex::Call::Target::Function: return call_function(call, call.function, out);
        case ex::Call::Target::Builtin: return call_builtin(call, call.builtin, out, release);
        case ex::Call::Target::Unresolved: break;
    }
    const auto found = application_.functions.find(call.name);
    if (found != application_.functions.end()) {
        return call_function(call, static_cast<std::size_t>(std::distance(application_.functions.begin(), found)),
                             out);
    }
    if (const auto which = ast::builtin_from_name(call.name)) return call_builtin(call, *which, out, release);
    for (const Expr& arg : call.args) {
        Value v;
        if (!eval(arg, v)) return false;
    }
    return fail("INVARIANT", "unknown builtin");
}

// ---------------------------------------------------------------- statements

const Plan& Machine::plan_for(std::size_t function) {
    std::unique_ptr<Plan>& plan = plans_[function];
    if (!plan) plan = std::make_unique<Plan>(make_plan(*functions_[function]));
    return *plan;
}

Flow Machine::block_inner(const Plan& plan, std::uint32_t begin, std::uint32_t end, Value& returned) {
    for (std::uint32_t i = begin; i < end; ++i) {
        const PlanStmt& ps = plan.stmts[i];
        const Flow flow = ps.bounded && fast_paths_ && fits(ps.cost) ? run_code(plan, static_cast<std::uint32_t>(ps.code), returned)
                                                      : run_statement(plan, ps, returned);
        if (flow != Flow::End) return flow;
    }
    return Flow::End;
}

// The checked walk of one statement; scalar parts still run unchecked when
// the budgets cover them.
Flow Machine::run_statement(const Plan& plan, const PlanStmt& ps, Value& returned) {
    const ast::Statement& statement = *ps.stmt;
    if (!tick()) return Flow::Error;
    switch (statement.kind.index()) {
        case s_let: {
            const auto& let = *std::get_if<ast::stmt::Let>(&statement.kind);
            Value v;
            if (!eval(let.value, v)) return Flow::Error;
            if (let.slot >= frame_size_) {
                fail("INVARIANT", "scope");
                return Flow::Error;
            }
            frame_[let.slot] = std::move(v);
            return Flow::End;
        }
        case s_assign: {
            const auto& assign = *std::get_if<ast::stmt::Assign>(&statement.kind);
            Value v;
            if (!eval_assigned(assign.value, assign.slot, v)) return Flow::Error;
            if (assign.slot >= frame_size_) {
                fail("INVARIANT", "binding");
                return Flow::Error;
            }
            frame_[assign.slot] = std::move(v);
            return Flow::End;
        }
        case s_return: {
            const auto& ret = *std::get_if<ast::stmt::Return>(&statement.kind);
            if (!eval(ret.value, returned)) return Flow::Error;
            return Flow::Return;
        }
        case s_if: {
            const auto& branch = *std::get_if<ast::stmt::If>(&statement.kind);
            Value cond;
            if (!eval_planned(plan, ps, branch.cond, cond)) return Flow::Error;
            if (!cond.is(Kind::Bool)) {
                fail("INVARIANT", "Bool required");
                return Flow::Error;
            }
            if (!enter()) return Flow::Error;
            const Flow flow = cond.as_bool() ? block_inner(plan, ps.body, ps.body_end, returned)
                                             : block_inner(plan, ps.other, ps.other_end, returned);
            --nesting_;
            return flow;
        }
        case s_while: {
            const auto& loop = *std::get_if<ast::stmt::While>(&statement.kind);
            for (;;) {
                if (ps.fast_loop && fast_paths_) {
                    // Runs passes while each fits; stops for a checked pass.
                    const Flow flow = run_code(plan, static_cast<std::uint32_t>(ps.code), returned);
                    if (flow != Flow::Slow) return flow;
                }
                Value cond;
                if (!eval_planned(plan, ps, loop.cond, cond)) return Flow::Error;
                if (!cond.is(Kind::Bool)) {
                    fail("INVARIANT", "Bool required");
                    return Flow::Error;
                }
                if (!cond.as_bool()) break;
                if (!tick()) return Flow::Error;
                if (!enter()) return Flow::Error;
                const Flow flow = block_inner(plan, ps.body, ps.body_end, returned);
                --nesting_;
                if (flow != Flow::End) return flow;
            }
            return Flow::End;
        }
        case s_expr: {
            Value v;
            if (!eval(std::get_if<ast::stmt::ExprStmt>(&statement.kind)->value, v)) return Flow::Error;
            return Flow::End;
        }
        default: fail("INVARIANT", "statement"); return Flow::Error;
    }
}

// Evaluates an expression, as register code when its whole cost fits the
// budgets, otherwise by the checked walk.
bool Machine::eval_planned(const Plan& plan, const PlanStmt& ps, const Expr& expression, Value& out) {
    if (ps.expr_code != no_code && fast_paths_ && fits(ps.expr_cost)) {
        return run_code(plan, static_cast<std::uint32_t>(ps.expr_code), out) != Flow::Error;
    }
    return eval(expression, out);
}

namespace {
inline Value scalar_value(Kind kind, std::int64_t v) {
    return kind == Kind::Int ? Value::from_int(v) : Value::from_bool(v != 0);
}
}  // namespace

// Register code of scalar parts; see plan.hpp. Steps and work are counted
// locally and stored before anything reads them.
Flow Machine::run_code(const Plan& plan, std::uint32_t pc, Value& out) {
    const Ins* const code = plan.code.data();
    Value* const slots = frame_;
    std::int64_t r[register_count];
    std::uint64_t steps = 0;
    std::uint64_t work = 0;
    auto flush = [&] {
        steps_ += steps;
        work_ += work;
        steps = 0;
        work = 0;
    };
    auto error = [&](std::string_view kind, std::string_view detail) {
        flush();
        fail(kind, detail);
        return Flow::Error;
    };

#define VORLAN_LOAD(slot, kind, into)                                         \
    do {                                                                      \
        const Value& loaded = slots[slot];                                    \
        if (!loaded.is(kind)) return error("INVARIANT", "binding missing");   \
        into = loaded.scalar();                                               \
    } while (0)

    // Threaded dispatch: every handler ends in its own indirect jump.
#define VORLAN_LABEL(name) &&op_##name,
#define VORLAN_LABELS(name) VORLAN_BINARY_FORMS(VORLAN_LABEL, name)
    static const void* const labels[] = {VORLAN_OPCODES(VORLAN_LABEL, VORLAN_LABELS)};
#undef VORLAN_LABELS
#undef VORLAN_LABEL

    const Ins* in = nullptr;
#define VORLAN_NEXT                                 \
    do {                                            \
        in = &code[pc++];                           \
        steps += in->steps;                         \
        work += in->work;                           \
        goto* labels[static_cast<int>(in->op)];     \
    } while (0)

#define VORLAN_FORM(label, LEFT, RIGHT, COMPUTE) \
    op_##label : {                               \
        std::int64_t x = 0;                      \
        std::int64_t y = 0;                      \
        LEFT;                                    \
        RIGHT;                                   \
        COMPUTE;                                 \
        VORLAN_NEXT;                             \
    }
#define VORLAN_FORMS(NAME, COMPUTE)                                                           \
    VORLAN_FORM(NAME##RR, x = r[in->a], y = r[in->b], COMPUTE)                                \
    VORLAN_FORM(NAME##RI, x = r[in->a], y = in->imm, COMPUTE)                                 \
    VORLAN_FORM(NAME##SI, VORLAN_LOAD(in->a, in->kind, x), y = in->imm, COMPUTE)              \
    VORLAN_FORM(NAME##SS, VORLAN_LOAD(in->a, in->kind, x), VORLAN_LOAD(in->b, in->kind, y), COMPUTE) \
    VORLAN_FORM(NAME##SR, VORLAN_LOAD(in->a, in->kind, x), y = r[in->b], COMPUTE)             \
    VORLAN_FORM(NAME##RS, x = r[in->a], VORLAN_LOAD(in->b, in->kind, y), COMPUTE)

#define VORLAN_CHECKED(builtin_op) \
    if (builtin_op(x, y, &r[in->dst])) return error("ARITHMETIC", "overflow or zero divisor")
#define VORLAN_DIVIDE(operator_)                                                                       \
    if (y == 0 || (x == INT64_MIN && y == -1)) return error("ARITHMETIC", "overflow or zero divisor"); \
    r[in->dst] = x operator_ y

    VORLAN_NEXT;

op_Imm:
    r[in->dst] = in->imm;
    VORLAN_NEXT;
op_Slot:
    VORLAN_LOAD(in->a, in->kind, r[in->dst]);
    VORLAN_NEXT;
op_Path : {
    const Value* ref = nullptr;
    switch (borrow(*in->expr, frame(), ref)) {
        case Borrow::Ref: break;
        case Borrow::MissingField: return error("INVARIANT", "missing field");
        case Borrow::OutOfBounds: return error("INDEX", "list index out of bounds");
        case Borrow::None: return error("INVARIANT", "record required");
    }
    if (!ref->is(in->kind)) return error("INVARIANT", "field missing");
    r[in->dst] = ref->scalar();
    VORLAN_NEXT;
}
op_Index : {
    const auto& indexing = *std::get_if<ex::Index>(&in->expr->kind);
    const Value* base = nullptr;
    if (borrow(*indexing.base, frame(), base) != Borrow::Ref || !base->is(Kind::List)) {
        return error("INVARIANT", "List required");
    }
    std::int64_t i = 0;
    const Expr& position = *indexing.index;
    if (position.kind.index() == e_int) {
        i = as<ex::Int>(position.kind).value;
    } else {
        VORLAN_LOAD(as<ex::Name>(position.kind).slot, Kind::Int, i);
    }
    const auto& items = base->items();
    if (i < 0 || static_cast<std::uint64_t>(i) >= items.size()) return error("INDEX", "list index out of bounds");
    const Value& item = items[static_cast<std::size_t>(i)];
    if (!item.is(in->kind)) return error("INVARIANT", "List required");
    r[in->dst] = item.scalar();
    VORLAN_NEXT;
}
op_Len : {
    const Value* ref = nullptr;
    if (borrow(*in->expr, frame(), ref) != Borrow::Ref || !ref->is(Kind::List)) {
        return error("INVARIANT", "List required");
    }
    r[in->dst] = static_cast<std::int64_t>(ref->items().size());
    VORLAN_NEXT;
}
op_Neg:
    if (r[in->dst] == INT64_MIN) return error("OVERFLOW", "negation");
    r[in->dst] = -r[in->dst];
    VORLAN_NEXT;
op_Not:
    r[in->dst] = !r[in->dst];
    VORLAN_NEXT;
    VORLAN_FORMS(Add, VORLAN_CHECKED(__builtin_add_overflow))
    VORLAN_FORMS(Sub, VORLAN_CHECKED(__builtin_sub_overflow))
    VORLAN_FORMS(Mul, VORLAN_CHECKED(__builtin_mul_overflow))
    VORLAN_FORMS(Div, VORLAN_DIVIDE(/))
    VORLAN_FORMS(Rem, VORLAN_DIVIDE(%))
    VORLAN_FORMS(Lt, r[in->dst] = x < y)
    VORLAN_FORMS(Gt, r[in->dst] = x > y)
    VORLAN_FORMS(Le, r[in->dst] = x <= y)
    VORLAN_FORMS(Ge, r[in->dst] = x >= y)
    VORLAN_FORMS(Eq, r[in->dst] = x == y)
    VORLAN_FORMS(Ne, r[in->dst] = x != y)
op_JumpFalse:
    if (!r[in->dst]) pc = in->a;
    VORLAN_NEXT;
op_JumpTrue:
    if (r[in->dst]) pc = in->a;
    VORLAN_NEXT;
op_Jump:
    pc = in->a;
    VORLAN_NEXT;
op_Store:
    slots[in->a] = scalar_value(in->kind, r[in->dst]);
    VORLAN_NEXT;
op_Return:
    flush();
    out = scalar_value(in->kind, r[in->dst]);
    return Flow::Return;
op_Yield:
    flush();
    out = scalar_value(in->kind, r[in->dst]);
    return Flow::End;
op_LoopHead:
    flush();
    if (!fits(Cost{static_cast<std::uint64_t>(in->imm), in->b, in->dst})) return Flow::Slow;
    VORLAN_NEXT;
op_LoopTest:
    if (!r[0]) {
        pc = in->a;
    } else {
        ++steps;  // the pass
    }
    VORLAN_NEXT;
op_LoopBack:
    flush();
    if (!fits(Cost{static_cast<std::uint64_t>(in->imm), in->b, in->dst})) return Flow::Slow;
    pc = in->a;
    VORLAN_NEXT;
op_End:
    flush();
    return Flow::End;

#undef VORLAN_LOAD
#undef VORLAN_NEXT
#undef VORLAN_FORM
#undef VORLAN_FORMS
#undef VORLAN_CHECKED
#undef VORLAN_DIVIDE
}

// ---------------------------------------------------------------- expressions

bool Machine::eval(const Expr& expression, Value& out) {
    if (!enter()) return false;
    const bool ok = tick() && eval_inner(expression, out, ast::no_slot);
    --nesting_;
    return ok;
}

bool Machine::eval_assigned(const Expr& expression, std::uint32_t slot, Value& out) {
    bool updates = false;
    if (expression.kind.index() == e_call) {
        const auto& call = as<ex::Call>(expression.kind);
        updates = call.target == ex::Call::Target::Builtin && is_list_update(call.builtin) && !call.args.empty() &&
                  names_slot(call.args[0], slot);
    } else if (expression.kind.index() == e_binary) {
        const auto& binary = as<ex::Binary>(expression.kind);
        updates = binary.op == ast::BinaryOp::Add && names_slot(*binary.lhs, slot);
    }
    if (!updates) return eval(expression, out);
    if (!enter()) return false;
    const bool ok = tick() && eval_inner(expression, out, slot);
    --nesting_;
    return ok;
}

bool Machine::eval_inner(const Expr& e, Value& out, std::uint32_t release) {
    switch (e.kind.index()) {
        case e_int: out = Value::from_int(as<ex::Int>(e.kind).value); return true;
        case e_bool: out = Value::from_bool(as<ex::Bool>(e.kind).value); return true;
        case e_string: {
            const std::string& text = as<ex::String>(e.kind).value;
            if (text.size() > text_limit) return fail("VALUE_LIMIT", "String limit");
            if (!charge(text.size())) return false;
            out = Value::from_literal(text);
            return true;
        }
        case e_unit: out = Value(); return true;
        case e_name: {
            const auto slot = as<ex::Name>(e.kind).slot;
            if (slot >= frame_size_) return fail("INVARIANT", "binding missing");
            return clone_value(frame_[slot], out);
        }
        case e_list: return eval_list(as<ex::List>(e.kind), out);
        case e_record: return eval_record(as<ex::Record>(e.kind), out);
        case e_unary: return eval_unary(as<ex::Unary>(e.kind), out);
        case e_binary: return eval_binary(as<ex::Binary>(e.kind), out, release);
        case e_call: return eval_call(as<ex::Call>(e.kind), out, release);
        case e_field: return eval_field(e, out);
        case e_index: return eval_index(as<ex::Index>(e.kind), out);
        default: return fail("INVARIANT", "expression");
    }
}

bool Machine::eval_list(const ex::List& list, Value& out) {
    const std::size_t count = list.items.size();
    if (count > list_limit) return fail("VALUE_LIMIT", "List limit");
    std::vector<Value> items;
    items.reserve(count);
    for (const Expr& item : list.items) {
        Value v;
        if (!eval(item, v)) return false;
        items.push_back(std::move(v));
    }
    if (!charge(count)) return false;
    out = Value::from_list(std::move(items));
    return true;
}

bool Machine::eval_record(const ex::Record& record, Value& out) {
    const auto count = static_cast<std::uint32_t>(record.fields.size());
    Value made = Value::new_record(count);
    std::uint32_t i = 0;
    for (const auto& [name, field] : record.fields) {
        Value v;
        if (!eval(field, v)) return false;
        made.set_field(i++, name, std::move(v));
    }
    if (!charge(count)) return false;
    out = std::move(made);
    return true;
}

bool Machine::eval_unary(const ex::Unary& unary, Value& out) {
    Value v;
    if (!eval(*unary.operand, v)) return false;
    if (unary.op == ast::UnaryOp::Not) {
        if (!v.is(Kind::Bool)) return fail("INVARIANT", "Bool required");
        out = Value::from_bool(!v.as_bool());
        return true;
    }
    if (!v.is(Kind::Int)) return fail("INVARIANT", "Int required");
    if (v.as_int() == INT64_MIN) return fail("OVERFLOW", "negation");
    out = Value::from_int(-v.as_int());
    return true;
}

bool Machine::eval_binary(const ex::Binary& binary, Value& out, std::uint32_t release) {
    using Op = ast::BinaryOp;
    Value left;
    if (!eval(*binary.lhs, left)) return false;
    if (binary.op == Op::And || binary.op == Op::Or) {
        if (!left.is(Kind::Bool)) return fail("INVARIANT", "Bool required");
        const bool l = left.as_bool();
        if (binary.op == Op::And ? !l : l) {
            out = Value::from_bool(l);
            return true;
        }
        Value right;
        if (!eval(*binary.rhs, right)) return false;
        if (!right.is(Kind::Bool)) return fail("INVARIANT", "Bool required");
        out = Value::from_bool(right.as_bool());
        return true;
    }
    Value right;
    if (!eval(*binary.rhs, right)) return false;
    switch (binary.op) {
        case Op::Eq: out = Value::from_bool(left == right); return true;
        case Op::Ne: out = Value::from_bool(!(left == right)); return true;
        case Op::Add:
            if (left.is(Kind::String)) {
                if (!right.is(Kind::String)) return fail("INVARIANT", "String required");
                const std::size_t total = left.as_string().size() + right.as_string().size();
                if (total > text_limit) return fail("VALUE_LIMIT", "String concatenation limit");
                if (!charge(total)) return false;
                // `s = s + t`: the variable is overwritten by the result, so
                // dropping its reference lets the text grow in place.
                if (release < frame_size_) frame_[release] = Value();
                left.append_text(right.as_string());
                out = std::move(left);
                return true;
            }
            break;
        default: break;
    }
    if (!left.is(Kind::Int) || !right.is(Kind::Int)) return fail("INVARIANT", "Int required");
    const std::int64_t a = left.as_int();
    const std::int64_t b = right.as_int();
    std::int64_t r = 0;
    switch (binary.op) {
        case Op::Lt: out = Value::from_bool(a < b); return true;
        case Op::Gt: out = Value::from_bool(a > b); return true;
        case Op::Le: out = Value::from_bool(a <= b); return true;
        case Op::Ge: out = Value::from_bool(a >= b); return true;
        case Op::Add:
            if (__builtin_add_overflow(a, b, &r)) return fail("ARITHMETIC", "overflow or zero divisor");
            break;
        case Op::Sub:
            if (__builtin_sub_overflow(a, b, &r)) return fail("ARITHMETIC", "overflow or zero divisor");
            break;
        case Op::Mul:
            if (__builtin_mul_overflow(a, b, &r)) return fail("ARITHMETIC", "overflow or zero divisor");
            break;
        case Op::Div:
            if (b == 0 || (a == INT64_MIN && b == -1)) return fail("ARITHMETIC", "overflow or zero divisor");
            r = a / b;
            break;
        case Op::Rem:
            if (b == 0 || (a == INT64_MIN && b == -1)) return fail("ARITHMETIC", "overflow or zero divisor");
            r = a % b;
            break;
        default: return fail("INVARIANT", "operator");
    }
    out = Value::from_int(r);
    return true;
}

bool Machine::eval_field(const Expr& e, Value& out) {
    const Value* ref = nullptr;
    switch (borrow(e, frame(), ref)) {
        case Borrow::Ref: return clone_value(*ref, out);
        case Borrow::MissingField: return fail("INVARIANT", "missing field");
        case Borrow::OutOfBounds: return fail("INDEX", "list index out of bounds");
        case Borrow::None: break;
    }
    const auto& field = as<ex::Field>(e.kind);
    Value base;
    if (!eval(*field.base, base)) return false;
    if (!base.is(Kind::Record)) return fail("INVARIANT", "record required");
    if (field.index >= base.field_count()) return fail("INVARIANT", "field missing");
    out = std::move(base).take_field(field.index);
    return true;
}

bool Machine::eval_index(const ex::Index& indexing, Value& out) {
    const Value* base_ref = nullptr;
    if (borrow(*indexing.base, frame(), base_ref) == Borrow::Ref && base_ref->is(Kind::List)) {
        const Expr& position = *indexing.index;
        std::int64_t i = 0;
        bool known = false;
        if (position.kind.index() == e_int) {
            i = as<ex::Int>(position.kind).value;
            known = true;
        } else {
            const Value* ref = nullptr;
            if (borrow(position, frame(), ref) == Borrow::Ref && ref->is(Kind::Int)) {
                i = ref->as_int();
                known = true;
            }
        }
        if (known) {
            if (!tick()) return false;
            const auto& items = base_ref->items();
            if (i < 0 || static_cast<std::uint64_t>(i) >= items.size()) {
                return fail("INDEX", "list index out of bounds");
            }
            return clone_value(items[static_cast<std::size_t>(i)], out);
        }
    }
    Value base;
    if (!eval(*indexing.base, base)) return false;
    Value position;
    if (!eval(*indexing.index, position)) return false;
    if (!position.is(Kind::Int)) return fail("INVARIANT", "Int required");
    if (!base.is(Kind::List)) return fail("INVARIANT", "List required");
    const std::int64_t i = position.as_int();
    if (i < 0 || static_cast<std::uint64_t>(i) >= base.items().size()) {
        return fail("INDEX", "list index out of bounds");
    }
    out = std::move(base).take_item(static_cast<std::size_t>(i));
    return true;
}

}  // namespace vorlan_runtime::application02
