// The interpreter state of one run and the conversions that charge it.
//
// Variables live in one value stack: a call's frame is a window of
// `Function::frame_size` slots (parameters first) addressed by the slot
// numbers the checker wrote into the tree. The checker refuses shadowing and
// use before binding, so slots behave exactly like the nested scopes of the
// language. Errors are kept in the machine; the hot paths return plain flags.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/plan.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_runtime/value.hpp"
#include "vorlan_runtime/weight.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_runtime::application02 {

inline constexpr std::size_t nesting_limit = 96;
inline constexpr std::size_t storage_key_limit = 128;

// How a statement list ended.
// Slow: register code stopped before a loop pass that the budgets may not
// cover; the checked walk runs that pass.
enum class Flow : std::uint8_t { End, Return, Error, Slow };

// Outcome of looking a value up in place (see `borrowed`).
enum class Borrow : std::uint8_t { Ref, None, MissingField, OutOfBounds };

// Looks a name, field path or literal-indexed item up inside the frame
// without copying or charging. On `Ref`, `ref` points into the frame.
Borrow borrow(const vorlan_ast::application02::Expr& expression, std::span<const Value> frame, const Value*& ref);

// Reference into the frame, nullptr when not borrowable, or the error
// (INVARIANT "missing field", INDEX "list index out of bounds").
std::expected<const Value*, vorlan_ast::application02::Diagnostic> borrowed(
    const vorlan_ast::application02::Expr& expression, std::span<const Value> frame);

// The position i when 0 <= i < length, else INDEX "list index out of bounds".
std::expected<std::size_t, vorlan_ast::application02::Diagnostic> index(std::int64_t i, std::size_t length);

// A register payload as the Value of its kind.
inline Value scalar_value(Kind kind, std::int64_t v) {
    return kind == Kind::Int ? Value::from_int(v) : Value::from_bool(v != 0);
}

class CodeRun;

class Machine {
public:
    Machine(const vorlan_verifier::application02::VerifiedApplication& application,
            std::optional<StorageMap> storage, ExecutionLimits limits);

    // Budgets. Each returns false after recording the error.
    bool tick() {
        if (++steps_ > limits_.steps) return fail(errors::step_limit);
        return true;
    }
    bool charge(std::uint64_t units) {
        work_ = saturating_add(work_, units);
        if (work_ > limits_.work) return fail(errors::work_limit);
        return true;
    }

    // Calls a declared function by name with its argument values.
    bool call(std::string_view name, std::vector<Value> arguments, Value& out);
    // Runs the statements [begin, end) of the running function's plan in its
    // frame; on Return `returned` holds the value. This and `eval` are only
    // meaningful inside `call`, while a function runs.
    Flow block_inner(std::uint32_t begin, std::uint32_t end, Value& returned);
    // Evaluates expression node `node` of the running function's plan.
    bool eval(std::uint32_t node, Value& out) { return eval_released(node, out, vorlan_ast::application02::no_slot); }
    bool builtin(vorlan_ast::application02::Builtin which, std::span<Value> arguments,
                 std::span<const vorlan_ast::application02::Expr> expressions, Value& out);
    // Decodes a JSON value as a static type; callers pass depth 0.
    bool decode(const Json& value, const vorlan_ast::application02::Type& type, std::size_t depth, Value& out);
    // Charged copy: the whole weight first, then a shared copy.
    bool clone_value(const Value& value, Value& out) {
        if (!charge(value.weight())) return false;
        out = value;
        return true;
    }

    // Loads the storage map given at the start: key count, then weights.
    bool load_storage();

    // Records a runtime error and returns false.
    bool fail(ErrorKind kind, std::string_view detail);
    bool fail(const RuntimeError& error) { return fail(error.kind, error.detail); }
    const vorlan_ast::application02::Diagnostic& error() const { return error_; }
    vorlan_ast::application02::Diagnostic take_error() { return std::move(error_); }

    std::uint64_t steps() const { return steps_; }
    std::uint64_t work() const { return work_; }
    std::uint64_t nesting() const { return nesting_; }
    std::uint64_t call_depth() const { return depth_; }
    std::optional<StorageMap>& storage() { return storage_; }
    // Off: every statement takes the checked walk (used to cross-check the
    // register code, which must count exactly the same).
    void set_fast_paths(bool on) { fast_paths_ = on; }

private:
    friend class CodeRun;  // the register code's handlers (code.cpp)

    bool enter() {
        if (nesting_ >= nesting_limit) return fail(errors::frame_limit);
        ++nesting_;
        return true;
    }
    // Whether a scalar part of this cost cannot meet any budget limit.
    bool fits(const Cost& cost) const {
        return steps_ + cost.steps <= limits_.steps && work_ + cost.work <= limits_.work &&
               nesting_ + cost.depth <= nesting_limit;
    }
    // How many more passes of a loop (LoopHead or LoopBack `in`) fit in
    // every budget, each pass taking its largest cost; 0 when the next may not.
    std::uint64_t passes_that_fit(const Ins& in) const {
        if (nesting_ + in.dst > nesting_limit || steps_ > limits_.steps || work_ > limits_.work) return 0;
        std::uint64_t passes = (limits_.steps - steps_) / static_cast<std::uint64_t>(in.imm);
        if (in.b != 0) passes = std::min<std::uint64_t>(passes, (limits_.work - work_) / in.b);
        return passes;
    }
    Flow run_code(const Plan& plan, std::uint32_t pc, Value& out);
    Flow run_statement(const PlanStmt& statement, Value& returned);
    // One statement of the running function as block_inner runs it.
    Flow run_one(const PlanStmt& statement, Value& returned) {
        return statement.bounded && fast_paths_ && fits(statement.cost)
                   ? run_code(*plan_, static_cast<std::uint32_t>(statement.code), returned)
                   : run_statement(statement, returned);
    }
    const Plan& plan_for(std::size_t function) {
        const Plan* plan = plans_[function].get();
        return plan ? *plan : build_plan(function);
    }
    const Plan& build_plan(std::size_t function);
    // `release`: a slot the result will overwrite (see PlanStmt::release).
    bool eval_released(std::uint32_t node, Value& out, std::uint32_t release) {
        const PlanNode& n = plan_->nodes[node];
        // A variable read with room in every budget: the walk's own counts.
        if (n.op == NodeOp::Name && n.a < frame_size_ && nesting_ < nesting_limit && steps_ < limits_.steps) {
            const Value& v = frame_[n.a];
            const std::uint64_t weight = v.weight();
            if (work_ + weight <= limits_.work) {
                ++steps_;
                work_ += weight;
                out = v;
                return true;
            }
        }
        return eval_walk(n, out, release);
    }
    bool eval_walk(const PlanNode& node, Value& out, std::uint32_t release);
    [[gnu::always_inline]] inline bool eval_node(const PlanNode& node, Value& out, std::uint32_t release);
    bool eval_single(const Ins& in, Value& out);
    template <typename Key>
    bool integer_value(Key key, std::int64_t x, std::int64_t y, Value& out);
    bool eval_unary(const PlanNode& node, Value& out);
    bool eval_binary(const PlanNode& node, Value& out, std::uint32_t release);
    bool eval_field(const PlanNode& node, Value& out);
    bool eval_index(const PlanNode& node, Value& out);
    bool eval_list(const PlanNode& node, Value& out);
    bool eval_record(const PlanNode& node, Value& out);
    bool call_builtin(const PlanNode& node, Value& out, std::uint32_t release);
    bool call_function(const PlanNode& node, Value& out);
    // Runs function `function` whose arguments sit in stack slots from `base`.
    bool invoke(std::size_t function, std::size_t base, std::size_t count, Value& out);
    bool storage_builtin(bool write, std::span<Value> arguments,
                         std::span<const vorlan_ast::application02::Expr> expressions, Value& out);
    // Reads the entry under `key` as `type`; `found` tells whether there was one.
    bool read_entry(const std::string& key, const vorlan_ast::application02::Type& type, bool& found, Value& out);
    void ensure_stack(std::size_t size) {
        if (size > stack_.size()) grow_stack(size);
    }
    void grow_stack(std::size_t size);
    std::span<const Value> frame() const { return {frame_, frame_size_}; }

    const vorlan_verifier::application02::VerifiedApplication& application_;
    std::vector<const vorlan_ast::application02::Function*> functions_;  // in map order
    std::vector<std::unique_ptr<Plan>> plans_;  // built at a function's first call
    const Plan* plan_ = nullptr;                 // of the function running
    std::optional<StorageMap> storage_;
    ExecutionLimits limits_;
    std::uint64_t steps_ = 0;
    std::uint64_t depth_ = 0;
    std::uint64_t work_ = 0;
    std::uint64_t nesting_ = 0;

    std::vector<Value> stack_;
    std::size_t top_ = 0;
    std::size_t frame_base_ = 0;
    Value* frame_ = nullptr;
    std::size_t frame_size_ = 0;

    // Statement where register code stopped for the walk (a function body's
    // or a loop pass's), or no_resume before a whole loop pass.
    static constexpr std::uint32_t no_resume = UINT32_MAX;
    std::uint32_t resume_ = 0;

    // A call from register code to a function whose body is register code
    // runs inside the same run_code, on a register window of its own; the
    // caller's state waits here.
    struct InnerCall {
        const Plan* plan;
        const Ins* call;
        const Ins* next;  // where the caller goes on
        std::int64_t* registers;
        std::size_t base;
        std::size_t size;
    };
    static constexpr std::size_t window_count = 64;  // the most calls in progress
    std::unique_ptr<InnerCall[]> inner_;             // window_count, made at the first inner call
    std::unique_ptr<std::int64_t[]> windows_;        // window_count register windows
    std::size_t inner_top_ = 0;                      // inner calls in progress
    bool fast_paths_ = true;
    std::string type_text_;  // scratch for storage type texts
    vorlan_ast::application02::Diagnostic error_;
};

// Inline here: the walk's statements and the register code both run blocks.
inline Flow Machine::block_inner(std::uint32_t begin, std::uint32_t end, Value& returned) {
    const Plan& plan = *plan_;
    for (std::uint32_t i = begin; i < end; ++i) {
        const Flow flow = run_one(plan.stmts[i], returned);
        if (flow != Flow::End) return flow;
    }
    return Flow::End;
}

}  // namespace vorlan_runtime::application02
