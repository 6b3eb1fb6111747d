/*
 * Runs one function of a verified application by walking its syntax tree, and reports a JSON value
 * or an error text, the steps taken and the resulting storage. The execute function checks entry,
 * arguments, limits and storage first, then decodes the arguments against the declared parameter
 * types and hands them to an Interpreter. There, call opens the scopes, block and run carry out
 * statements, and eval produces values, with builtins at the end of the chain. Steps, work, call
 * depth and nesting are counted across the whole run, and passing a limit throws a Failure that
 * execute turns into the error outcome. The order of checks and charges matters, since it decides
 * which error is reported when several apply.
 */
#include "reference.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cctype>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace vorlan_fuzz::reference {

namespace ast = vorlan_ast::application02;
using vorlan_runtime::application02::Json;
using Tag = ast::Type::Tag;
using vorlan_runtime::application02::StorageMap;
using vorlan_verifier::application02::VerifiedApplication;

namespace {

// A value of the language, copied deeply.
struct Value {
    // The kind decides which members below carry meaning; the others keep their defaults. A fresh
    // Value is therefore already the Unit value.
    Tag kind = Tag::Unit;  // Record and Result reuse the type tags
    std::int64_t i = 0;
    bool b = false;         // Bool payload; for a Result: success
    std::string s;          // String payload; error message of a Result
    std::vector<Value> items;  // List items; the success value of a Result at [0]
    // Kept sorted by name, so comparing two records does not depend on the order in which their
    // fields were written.
    std::map<std::string, Value> fields;

    // Values of different kinds are unequal, not an error. Lists and records compare recursively,
    // so the depth of the recursion follows the nesting of the values.
    friend bool operator==(const Value& x, const Value& y) {
        if (x.kind != y.kind) return false;
        switch (x.kind) {
            case Tag::Int: return x.i == y.i;
            case Tag::Bool: return x.b == y.b;
            case Tag::String: return x.s == y.s;
            case Tag::Unit: return true;
            case Tag::List: return x.items == y.items;
            case Tag::Record: return x.fields == y.fields;
            // Only the active side counts: two successes compare their values, two failures
            // compare their messages, and a success never equals a failure.
            case Tag::Result: return x.b == y.b && (x.b ? x.items == y.items : x.s == y.s);
        }
        return false;
    }
};

Value int_value(std::int64_t v) {
    Value out;
    out.kind = Tag::Int;
    out.i = v;
    return out;
}
Value bool_value(bool v) {
    Value out;
    out.kind = Tag::Bool;
    out.b = v;
    return out;
}
Value string_value(std::string v) {
    Value out;
    out.kind = Tag::String;
    out.s = std::move(v);
    return out;
}
// A success must hold exactly its one value, because equality, cost and to_json read items[0]
// without testing for an empty vector.
Value ok_value(Value v) {
    Value out;
    out.kind = Tag::Result;
    out.b = true;
    out.items.push_back(std::move(v));
    return out;
}
Value error_value(std::string m) {
    Value out;
    out.kind = Tag::Result;
    out.b = false;
    out.s = std::move(m);
    return out;
}

// Produces the shape that decode accepts for the matching type, which lets a value written to
// storage be read back later.
Json to_json(const Value& v) {
    switch (v.kind) {
        // Integers become decimal strings, because decode_int accepts plain numbers only up to
        // 2^53 - 1 in magnitude but takes the full int64 range as text. The value 5 is written as
        // "5".
        case Tag::Int: return std::to_string(v.i);
        case Tag::Bool: return v.b;
        case Tag::String: return v.s;
        case Tag::Unit: return nullptr;
        case Tag::List: {
            Json out = Json::array();
            for (const auto& item : v.items) out.push_back(to_json(item));
            return out;
        }
        case Tag::Record: {
            Json out = Json::object();
            for (const auto& [name, field] : v.fields) out[name] = to_json(field);
            return out;
        }
        case Tag::Result:
            // Exactly two members are written on either side, which matches the size test in
            // decode.
            if (v.b) return Json{{"ok", true}, {"value", to_json(v.items[0])}};
            return Json{{"error", v.s}, {"ok", false}};
    }
    return nullptr;
}

// A run ends by one of these.
struct Failure {
    std::string message;
};

// Ends the run by throwing. The kind comes first in the text, as in "INDEX: list index out of
// bounds"; borrowed writes its own error texts in the same form.
[[noreturn]] void stop(std::string kind, std::string_view detail) {
    throw Failure{kind + ": " + std::string(detail)};
}

// Accepts 1 to 64 bytes of letters, digits, underscore and hyphen.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    // Reading the bytes as unsigned char keeps values above 127 from reaching isalnum as negative
    // numbers, which would be undefined behaviour.
    for (unsigned char c : key)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// Saturates at UINT64_MAX instead of wrapping, so a huge total cannot turn into a small one and
// slip under a limit.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The weight of a stored JSON value and its shape limits, met in the order
// of a last-in first-out walk.
std::uint64_t weight(const Json& value, std::uint64_t bound) {
    std::uint64_t total = 0;
    // An explicit stack takes the place of recursion, so deep JSON does not consume the call
    // stack. Each entry carries its own depth, with the root at 0.
    std::vector<std::pair<const Json*, std::size_t>> work{{&value, 0}};
    while (!work.empty()) {
        auto [node, depth] = work.back();
        work.pop_back();
        if (depth > 36) stop("STORAGE_CORRUPT", "stored value nesting limit");
        // Every node counts 1, strings add their bytes and objects add the bytes of their member
        // names. For {"a":[1,"xy"]} the total goes 2 after the object, 3 after the array, 6 after
        // "xy", which was pushed last, and 7 after the number.
        total = add(total, 1);
        if (node->is_string()) {
            total = add(total, node->get_ref<const std::string&>().size());
        } else if (node->is_array()) {
            if (node->size() > 10000) stop("VALUE_LIMIT", "stored List limit");
            for (const auto& item : *node) work.emplace_back(&item, depth + 1);
        } else if (node->is_object()) {
            if (node->size() > 64) stop("VALUE_LIMIT", "stored record field limit");
            for (const auto& [name, member] : node->items()) {
                total = add(total, name.size());
                work.emplace_back(&member, depth + 1);
            }
        }
        // Tested after each node rather than at the end, so the walk stops early on large input. A
        // total equal to the bound is still accepted.
        if (total > bound) stop("WORK_LIMIT", "stored value work budget exhausted");
    }
    return total;
}

// What copying a value costs: its nodes and the bytes of its texts.
std::uint64_t cost(const Value& v) {
    std::uint64_t total = 1;
    switch (v.kind) {
        case Tag::String: return add(total, v.s.size());
        case Tag::List:
            for (const auto& item : v.items) total = add(total, cost(item));
            return total;
        case Tag::Record:
            for (const auto& [name, field] : v.fields) total = add(total, cost(field));
            return total;
        // A failed Result has no inner node, so it costs 1 plus the bytes of its message.
        case Tag::Result: return add(total, v.b ? cost(v.items[0]) : v.s.size());
        default: return total;
    }
}

using Scope = std::map<std::string, Value>;
using Scopes = std::vector<Scope>;

// One instance serves one run: steps_ and work_ only grow, while depth_ and nesting_ fall back as
// calls and nested constructs end. It keeps a reference to the application, which must outlive it,
// but owns its storage map.
class Interpreter {
public:
    Interpreter(const VerifiedApplication& app, std::optional<StorageMap> storage,
                vorlan_runtime::application02::ExecutionLimits limits)
        : app_(app), storage_(std::move(storage)), limits_(limits) {}

    std::uint64_t steps() const { return steps_; }

    // Spends work units. Reaching the limit exactly is allowed; the first unit beyond it ends the
    // run.
    void charge(std::uint64_t units) {
        work_ = add(work_, units);
        if (work_ > limits_.work) stop("WORK_LIMIT", "value work budget exhausted");
    }
    // Charges before duplicating, so a copy that the budget cannot cover is never made.
    Value copy(const Value& v) {
        charge(cost(v));
        return v;
    }

    // Gives access to the owned map, from which execute moves the final state once the run has
    // succeeded.
    std::optional<StorageMap>& storage() { return storage_; }

    // Builds a Value from JSON under the direction of the declared type, for arguments as well as
    // stored entries. Each node costs one unit and strings add their bytes. The depth starts at 0
    // for the outermost value, so 33 levels in all are accepted.
    Value decode(const Json& j, const ast::Type& t, std::size_t depth) {
        charge(1);
        if (depth > 32) stop("INPUT", "value nesting limit 32");
        switch (t.tag) {
            case Tag::Int: return int_value(decode_int(j));
            case Tag::Bool:
                if (!j.is_boolean()) stop("INPUT", "Bool required");
                return bool_value(j.get<bool>());
            case Tag::String:
                if (!j.is_string()) stop("INPUT", "String required");
                if (j.get_ref<const std::string&>().size() > 65536) stop("INPUT", "String limit 64 KiB");
                charge(j.get_ref<const std::string&>().size());
                return string_value(j.get<std::string>());
            case Tag::Unit:
                if (!j.is_null()) stop("INPUT", "Unit requires null");
                return Value{};
            case Tag::List: {
                if (!j.is_array()) stop("INPUT", "List required");
                if (j.size() > 10000) stop("INPUT", "List limit 10000");
                Value out;
                out.kind = Tag::List;
                for (const auto& item : j) out.items.push_back(decode(item, *t.inner, depth + 1));
                return out;
            }
            case Tag::Result: {
                if (!j.is_object()) stop("INPUT", "Result object required");
                // With exactly two members required, finding "ok" and the matching "value" or
                // "error" below also proves that there is no extra member.
                if (j.size() != 2) stop("INPUT", "Result requires exactly ok and value/error");
                // The presence test has to come first, because operator[] on a constant JSON
                // object requires the key to exist.
                if (!j.contains("ok") || !j["ok"].is_boolean()) stop("INPUT", "invalid Result tag or fields");
                if (j["ok"].get<bool>()) {
                    if (!j.contains("value")) stop("INPUT", "invalid Result tag or fields");
                    return ok_value(decode(j.at("value"), *t.inner, depth + 1));
                }
                if (!j.contains("error")) stop("INPUT", "invalid Result tag or fields");
                if (!j["error"].is_string()) stop("INPUT", "Result error must be String");
                if (j["error"].get_ref<const std::string&>().size() > 65536) stop("INPUT", "Result error limit");
                // The message does not pass through decode, so its bytes are charged here.
                charge(j["error"].get_ref<const std::string&>().size());
                return error_value(j["error"].get<std::string>());
            }
            case Tag::Record: {
                if (!j.is_object()) stop("INPUT", "record object required");
                const auto record = app_.records.find(t.name);
                if (record == app_.records.end()) stop("INVARIANT", "unknown record");
                // Equal counts together with the presence of every declared name rule out both
                // missing and additional fields.
                if (j.size() != record->second.size()) stop("INPUT", "record field mismatch");
                for (const auto& [name, type] : record->second)
                    if (!j.contains(name)) stop("INPUT", "record field mismatch");
                Value out;
                out.kind = Tag::Record;
                for (const auto& [name, type] : record->second) out.fields[name] = decode(j.at(name), type, depth + 1);
                return out;
            }
        }
        stop("INVARIANT", "type");
    }

    // Runs a user function with arguments that are already evaluated. It costs one step and holds
    // one call level and one nesting level until it returns or throws.
    Value call(const std::string& name, std::vector<Value> args) {
        tick();
        // Compared before the increment, so a limit of 1 lets the entry function run but not call
        // another.
        if (depth_ == limits_.calls) stop("CALL_DEPTH", "call budget exhausted");
        ++depth_;
        // Gives the call level back on every way out, including the exceptions thrown by stop.
        struct Depth {
            std::uint64_t& d;
            ~Depth() { --d; }
        } depth{depth_};
        const auto found = app_.functions.find(name);
        if (found == app_.functions.end()) stop("INVARIANT", "unknown function");
        const ast::Function& f = found->second;
        // Parameters live in the bottom scope, while block pushes another one for the body. A Let
        // in the body that reuses a parameter name therefore shadows the parameter instead of
        // overwriting it.
        Scopes scopes(1);
        for (std::size_t k = 0; k < f.params.size() && k < args.size(); ++k)
            scopes[0][f.params[k].name] = std::move(args[k]);
        Nest nest(*this);
        std::optional<Value> returned = block(f.body, scopes);
        // An empty optional means the body ran to its end without a Return, which is accepted only
        // for functions that return Unit.
        if (returned) return std::move(*returned);
        if (f.ret.is(Tag::Unit)) return Value{};
        stop("INVARIANT", "missing return");
    }

private:
    // Accepts a JSON integer within plus or minus 2^53 - 1, or a decimal string covering all of
    // int64. A number outside its range, a fraction or another JSON type falls through to the
    // final stop.
    static std::int64_t decode_int(const Json& j) {
        constexpr std::int64_t safe = 9007199254740991;
        if (j.is_number_unsigned()) {
            if (j.get<std::uint64_t>() <= static_cast<std::uint64_t>(safe)) return static_cast<std::int64_t>(j.get<std::uint64_t>());
        } else if (j.is_number_integer()) {
            const auto v = j.get<std::int64_t>();
            if (v >= -safe && v <= safe) return v;
        } else if (j.is_string()) {
            const std::string& s = j.get_ref<const std::string&>();
            std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
            // Catches the empty string as well as a lone sign. From here on s has at least one
            // character, which the read of s[0] below relies on.
            if (start == s.size()) stop("INPUT", "signed int64 required");
            __int128 v = 0;
            for (std::size_t k = start; k < s.size(); ++k) {
                if (s[k] < '0' || s[k] > '9') stop("INPUT", "signed int64 required");
                v = v * 10 + (s[k] - '0');
                // Stopping above 2^63 on each digit keeps v far from the __int128 range however
                // long the text is. The value 2^63 itself must pass, since "-9223372036854775808"
                // needs it; without the minus sign it is refused by the range test below.
                if (v > (static_cast<__int128>(1) << 63)) stop("INPUT", "signed int64 required");
            }
            if (s[0] == '-') v = -v;
            if (v > INT64_MAX || v < INT64_MIN) stop("INPUT", "signed int64 required");
            // Printing the number again admits one spelling per value: "+5", "007" and "-0" come
            // back as "5", "7" and "0" and are refused.
            if (std::to_string(static_cast<std::int64_t>(v)) != s) stop("INPUT", "canonical integer string required");
            return static_cast<std::int64_t>(v);
        }
        stop("INPUT", "safe integer or decimal string required");
    }

    // Counts one step. The step that reaches the limit still runs, and the next one fails.
    void tick() {
        if (++steps_ > limits_.steps) stop("STEP_LIMIT", "execution budget exhausted");
    }

    // One level of the combined expression/block/call nesting.
    struct Nest {
        Interpreter& m;
        explicit Nest(Interpreter& machine) : m(machine) {
            // Tested before the increment. When the constructor throws, the destructor does not
            // run, so the count stays balanced.
            if (m.nesting_ == 96) stop("FRAME_LIMIT", "combined expression/block/call depth exhausted");
            ++m.nesting_;
        }
        ~Nest() { --m.nesting_; }
        // A copy would run the destructor twice for a single increment.
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };

    // Runs statements in a scope of their own and charges a step for each. A filled result means a
    // Return was met and must be passed up unchanged; an empty one means that execution goes on
    // after the block. The nesting level is taken by the caller, not here.
    std::optional<Value> block(const ast::Block& statements, Scopes& scopes) {
        scopes.emplace_back();
        // Removes the scope on a normal end, an early Return or an exception, so bindings made in
        // the block do not outlive it.
        struct Pop {
            Scopes& s;
            ~Pop() { s.pop_back(); }
        } pop{scopes};
        for (const auto& statement : statements) {
            tick();
            if (auto r = run(statement, scopes)) return r;
        }
        return std::nullopt;
    }

    // Dispatches on the statement type. Only Return, or a nested block that met one, yields a
    // value. The last branch evaluates an expression for its effects, charges and errors and drops
    // the result.
    std::optional<Value> run(const ast::Statement& statement, Scopes& scopes) {
        return std::visit(
            [&](const auto& s) -> std::optional<Value> {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, ast::stmt::Let>) {
                    // The value is computed before the name is bound, so an initializer that
                    // mentions the same name reads the earlier binding.
                    Value v = eval(s.value, scopes);
                    scopes.back()[s.name] = std::move(v);
                } else if constexpr (std::is_same_v<S, ast::stmt::Assign>) {
                    Value v = eval(s.value, scopes);
                    // Searches from the innermost scope outward and changes the first match, so an
                    // assignment inside a block can update an outer variable, but not one that is
                    // shadowed.
                    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
                        auto found = it->find(s.name);
                        if (found != it->end()) {
                            found->second = std::move(v);
                            return std::nullopt;
                        }
                    }
                    stop("INVARIANT", "binding");
                } else if constexpr (std::is_same_v<S, ast::stmt::Return>) {
                    return eval(s.value, scopes);
                } else if constexpr (std::is_same_v<S, ast::stmt::If>) {
                    const Value c = eval(s.cond, scopes);
                    if (c.kind != Tag::Bool) stop("INVARIANT", "Bool required");
                    // Taken after the condition has been evaluated, so the condition and the
                    // chosen branch do not add up in the nesting count.
                    Nest nest(*this);
                    return block(c.b ? s.then : s.otherwise, scopes);
                } else if constexpr (std::is_same_v<S, ast::stmt::While>) {
                    for (;;) {
                        const Value c = eval(s.cond, scopes);
                        if (c.kind != Tag::Bool) stop("INVARIANT", "Bool required");
                        if (!c.b) return std::nullopt;
                        // Each pass costs a step on top of the condition and body, so a loop with
                        // an empty body still meets the step limit.
                        tick();
                        // Released at the end of each pass, so a loop uses one level however often
                        // it repeats.
                        Nest nest(*this);
                        if (auto r = block(s.body, scopes)) return r;
                    }
                } else {
                    (void)eval(s.value, scopes);
                }
                return std::nullopt;
            },
            statement.kind);
    }

    // Returns the innermost binding, or null if there is none. The pointer refers into the scopes
    // and is valid only as long as that binding stays in place.
    const Value* lookup(const std::string& name, const Scopes& scopes) const {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            auto found = it->find(name);
            if (found != it->end()) return &found->second;
        }
        return nullptr;
    }

    // Turns a language index into a vector index. Negative values and values from length upward
    // are refused, so an empty list has no valid index.
    static std::size_t position(std::int64_t i, std::size_t length) {
        if (i < 0 || static_cast<std::uint64_t>(i) >= length) stop("INDEX", "list index out of bounds");
        return static_cast<std::size_t>(i);
    }

    // Looking a value up in place, without copying or counting: a name, a
    // field path, or an indexing by a literal or a variable holding an Int.
    struct Borrowed {
        // Ref carries a pointer into the scopes. None says the expression cannot be resolved this
        // way, and the caller evaluates it normally. Error holds a complete failure text that the
        // caller may throw or ignore.
        enum class Kind { Ref, None, Error } kind = Kind::None;
        const Value* ref = nullptr;
        std::string error;
    };

    // Follows names, fields and indexes recursively down to a variable. Nothing is charged or
    // changed, so a caller can still fall back to eval afterwards. Any step that does not resolve
    // passes its None or Error upward.
    Borrowed borrowed(const ast::Expr& e, const Scopes& scopes) const {
        Borrowed out;
        if (const auto* n = std::get_if<ast::expr::Name>(&e.kind)) {
            out.ref = lookup(n->name, scopes);
            if (out.ref) out.kind = Borrowed::Kind::Ref;
            return out;
        }
        if (const auto* f = std::get_if<ast::expr::Field>(&e.kind)) {
            Borrowed base = borrowed(*f->base, scopes);
            if (base.kind != Borrowed::Kind::Ref) return base;
            // A base of the wrong kind gives None rather than Error, which leaves it to normal
            // evaluation to report the mismatch.
            if (base.ref->kind != Tag::Record) return out;
            const auto found = base.ref->fields.find(f->name);
            if (found == base.ref->fields.end()) {
                out.kind = Borrowed::Kind::Error;
                out.error = "INVARIANT: missing field";
                return out;
            }
            out.kind = Borrowed::Kind::Ref;
            out.ref = &found->second;
            return out;
        }
        if (const auto* x = std::get_if<ast::expr::Index>(&e.kind)) {
            // The index is settled before the base. An index of another form, or a variable that
            // is not an Int, gives None even where the base would have given an Error.
            std::int64_t i = 0;
            if (const auto* literal = std::get_if<ast::expr::Int>(&x->index->kind)) {
                i = literal->value;
            } else if (const auto* name = std::get_if<ast::expr::Name>(&x->index->kind)) {
                const Value* v = lookup(name->name, scopes);
                if (!v || v->kind != Tag::Int) return out;
                i = v->i;
            } else {
                return out;
            }
            Borrowed base = borrowed(*x->base, scopes);
            if (base.kind != Borrowed::Kind::Ref) return base;
            if (base.ref->kind != Tag::List) return out;
            if (i < 0 || static_cast<std::uint64_t>(i) >= base.ref->items.size()) {
                out.kind = Borrowed::Kind::Error;
                out.error = "INDEX: list index out of bounds";
                return out;
            }
            out.kind = Borrowed::Kind::Ref;
            out.ref = &base.ref->items[static_cast<std::size_t>(i)];
            return out;
        }
        return out;
    }

    // Every expression node takes a nesting level first and a step second, so the nesting limit is
    // reported when both are exhausted. The overloads of eval_kind rely on this and charge only
    // what goes beyond it.
    Value eval(const ast::Expr& e, Scopes& scopes) {
        Nest nest(*this);
        tick();
        return std::visit([&](const auto& k) -> Value { return eval_kind(k, e, scopes); }, e.kind);
    }

    Value eval_kind(const ast::expr::Int& k, const ast::Expr&, Scopes&) { return int_value(k.value); }
    Value eval_kind(const ast::expr::Bool& k, const ast::Expr&, Scopes&) { return bool_value(k.value); }
    Value eval_kind(const ast::expr::String& k, const ast::Expr&, Scopes&) {
        if (k.value.size() > 65536) stop("VALUE_LIMIT", "String limit");
        charge(k.value.size());
        return string_value(k.value);
    }
    Value eval_kind(const ast::expr::Unit&, const ast::Expr&, Scopes&) { return Value{}; }
    Value eval_kind(const ast::expr::Name& k, const ast::Expr&, Scopes& scopes) {
        const Value* v = lookup(k.name, scopes);
        if (!v) stop("INVARIANT", "binding missing");
        // Reading a variable yields an independent copy and is charged by its size, which is why
        // builtins may modify their list arguments without touching the variable.
        return copy(*v);
    }
    Value eval_kind(const ast::expr::List& k, const ast::Expr&, Scopes& scopes) {
        if (k.items.size() > 10000) stop("VALUE_LIMIT", "List limit");
        Value out;
        out.kind = Tag::List;
        for (const auto& item : k.items) out.items.push_back(eval(item, scopes));
        // One unit per element for assembling the list, on top of what the elements cost. For [x,
        // y] with two Int variables the copies cost 2 and the list 2, so 4 units of work.
        charge(k.items.size());
        return out;
    }
    Value eval_kind(const ast::expr::Record& k, const ast::Expr&, Scopes& scopes) {
        Value out;
        out.kind = Tag::Record;
        for (const auto& [name, value] : k.fields) out.fields[name] = eval(value, scopes);
        charge(k.fields.size());
        return out;
    }
    Value eval_kind(const ast::expr::Unary& k, const ast::Expr&, Scopes& scopes) {
        Value v = eval(*k.operand, scopes);
        if (k.op == ast::UnaryOp::Not) {
            if (v.kind != Tag::Bool) stop("INVARIANT", "Bool required");
            return bool_value(!v.b);
        }
        if (v.kind != Tag::Int) stop("INVARIANT", "Int required");
        // INT64_MIN has no positive counterpart in int64, so negating it would overflow.
        if (v.i == INT64_MIN) stop("OVERFLOW", "negation");
        return int_value(-v.i);
    }
    Value eval_kind(const ast::expr::Binary& k, const ast::Expr&, Scopes& scopes) {
        using Op = ast::BinaryOp;
        Value l = eval(*k.lhs, scopes);
        if (k.op == Op::And || k.op == Op::Or) {
            if (l.kind != Tag::Bool) stop("INVARIANT", "Bool required");
            // Decides whether the left side settles the result: false for And, true for Or. With
            // And and a false left side the test is false == false, so the right side is never
            // evaluated and spends no steps.
            if (l.b == (k.op == Op::Or)) return l;
            Value r = eval(*k.rhs, scopes);
            if (r.kind != Tag::Bool) stop("INVARIANT", "Bool required");
            return r;
        }
        Value r = eval(*k.rhs, scopes);
        // Equality comes before the Int checks because it works on every kind of value.
        if (k.op == Op::Eq) return bool_value(l == r);
        if (k.op == Op::Ne) return bool_value(!(l == r));
        if (k.op == Op::Add && l.kind == Tag::String) {
            if (r.kind != Tag::String) stop("INVARIANT", "String required");
            // The combined length is tested before the new string is built; 65536 bytes are still
            // accepted.
            if (l.s.size() + r.s.size() > 65536) stop("VALUE_LIMIT", "String concatenation limit");
            charge(l.s.size() + r.s.size());
            return string_value(l.s + r.s);
        }
        if (l.kind != Tag::Int || r.kind != Tag::Int) stop("INVARIANT", "Int required");
        const std::int64_t a = l.i;
        const std::int64_t b = r.i;
        std::int64_t out = 0;
        switch (k.op) {
            case Op::Lt: return bool_value(a < b);
            case Op::Gt: return bool_value(a > b);
            case Op::Le: return bool_value(a <= b);
            case Op::Ge: return bool_value(a >= b);
            case Op::Add:
                // The builtin returns true when the exact sum does not fit into int64, which
                // avoids signed overflow, undefined in C++.
                if (__builtin_add_overflow(a, b, &out)) stop("ARITHMETIC", "overflow or zero divisor");
                return int_value(out);
            case Op::Sub:
                if (__builtin_sub_overflow(a, b, &out)) stop("ARITHMETIC", "overflow or zero divisor");
                return int_value(out);
            case Op::Mul:
                if (__builtin_mul_overflow(a, b, &out)) stop("ARITHMETIC", "overflow or zero divisor");
                return int_value(out);
            case Op::Div:
                // Besides zero, INT64_MIN / -1 has to be refused, since its result would be 2^63.
                // Division rounds toward zero, so -7 / 2 gives -3 and the matching remainder is
                // -1.
                if (b == 0 || (a == INT64_MIN && b == -1)) stop("ARITHMETIC", "overflow or zero divisor");
                return int_value(a / b);
            case Op::Rem:
                if (b == 0 || (a == INT64_MIN && b == -1)) stop("ARITHMETIC", "overflow or zero divisor");
                return int_value(a % b);
            default: break;
        }
        stop("INVARIANT", "operator");
    }
    // Evaluates arguments from left to right, then prefers a function of the application over a
    // builtin with the same name. The length of a list that can be borrowed is answered before
    // that.
    Value eval_kind(const ast::expr::Call& k, const ast::Expr&, Scopes& scopes) {
        if (k.name == "len" && !k.args.empty()) {
            const Borrowed b = borrowed(k.args[0], scopes);
            if (b.kind == Borrowed::Kind::Ref && b.ref->kind == Tag::List) {
                // Stands in for the skipped evaluation of the argument. For a list variable of
                // 1000 integers the call takes 2 steps and no work, where copying the list would
                // charge 1001 units.
                tick();
                return int_value(static_cast<std::int64_t>(b.ref->items.size()));
            }
        }
        std::vector<Value> args;
        for (const auto& arg : k.args) args.push_back(eval(arg, scopes));
        if (app_.functions.contains(k.name)) return call(k.name, std::move(args));
        return builtin(k, std::move(args));
    }
    Value eval_kind(const ast::expr::Field& k, const ast::Expr& e, Scopes& scopes) {
        // Borrows the whole path, so reading one field of a large record charges only for that
        // field. The outer record is evaluated only when the path does not start at a variable,
        // for instance on the result of a call.
        const Borrowed b = borrowed(e, scopes);
        if (b.kind == Borrowed::Kind::Ref) return copy(*b.ref);
        if (b.kind == Borrowed::Kind::Error) throw Failure{b.error};
        Value base = eval(*k.base, scopes);
        if (base.kind != Tag::Record) stop("INVARIANT", "record required");
        auto found = base.fields.find(k.name);
        if (found == base.fields.end()) stop("INVARIANT", "field missing");
        // The base is a temporary owned here, so the field can be moved out without another
        // charge.
        return std::move(found->second);
    }
    Value eval_kind(const ast::expr::Index& k, const ast::Expr&, Scopes& scopes) {
        const Borrowed list = borrowed(*k.base, scopes);
        if (list.kind == Borrowed::Kind::Ref && list.ref->kind == Tag::List) {
            std::optional<std::int64_t> i;
            if (const auto* literal = std::get_if<ast::expr::Int>(&k.index->kind)) {
                i = literal->value;
            } else {
                // The index may be any path that can be borrowed, such as a record field. This is
                // wider than borrowed allows for its own indexes, which are literals and names.
                const Borrowed at = borrowed(*k.index, scopes);
                if (at.kind == Borrowed::Kind::Ref && at.ref->kind == Tag::Int) i = at.ref->i;
            }
            if (i) {
                // One step for the index, which is not evaluated as an expression here. The step
                // is spent before the bounds test, so an exhausted step limit takes precedence
                // over an index error.
                tick();
                return copy(list.ref->items[position(*i, list.ref->items.size())]);
            }
        }
        // Normal evaluation, base before index. A borrowing error found above is not thrown;
        // evaluating the base leads to its own failure, with steps and work counted on the way.
        Value base = eval(*k.base, scopes);
        Value index = eval(*k.index, scopes);
        if (index.kind != Tag::Int) stop("INVARIANT", "Int required");
        if (base.kind != Tag::List) stop("INVARIANT", "List required");
        return std::move(base.items[position(index.i, base.items.size())]);
    }

    // This and the next three helpers check the kind of an argument. Those that return a reference
    // point into the value passed in, so it must stay alive while the result is used.
    static const std::string& text_of(const Value& v) {
        if (v.kind != Tag::String) stop("INVARIANT", "String required");
        return v.s;
    }
    static const Value& result_of(const Value& v) {
        if (v.kind != Tag::Result) stop("INVARIANT", "Result required");
        return v;
    }
    static Value& list_of(Value& v) {
        if (v.kind != Tag::List) stop("INVARIANT", "List required");
        return v;
    }
    static std::int64_t int_of(const Value& v) {
        if (v.kind != Tag::Int) stop("INVARIANT", "Int required");
        return v.i;
    }

    static bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

    // Removes Unicode white space from both ends by stepping over whole code points. Text made up
    // only of white space gives an empty string.
    static std::string trim(const std::string& s) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        const auto n = static_cast<std::int32_t>(s.size());
        std::int32_t begin = 0;
        while (begin < n) {
            std::int32_t next = begin;
            UChar32 c = 0;
            // Moves next past one code point. Malformed bytes give a negative c, which has no
            // white space property, so trimming stops there and keeps them.
            U8_NEXT(p, next, n, c);
            if (!white_space(c)) break;
            begin = next;
        }
        std::int32_t end = n;
        while (end > begin) {
            std::int32_t prev = end;
            UChar32 c = 0;
            U8_PREV(p, 0, prev, c);
            if (!white_space(c)) break;
            end = prev;
        }
        return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    }

    static std::string lower(const std::string& s) {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* map = ucasemap_open("", 0, &status);
        // Lowercasing can lengthen the text: U+023A takes 2 bytes and its lowercase form 3. Twenty
        // of them are 40 bytes, so the buffer has 56, but the result needs 60 and a second attempt
        // follows.
        std::string out(s.size() + 16, '\0');
        std::int32_t n = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Reset for every attempt, because ICU functions return at once when they are given a
            // failing status.
            status = U_ZERO_ERROR;
            n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                     static_cast<std::int32_t>(s.size()), &status);
            if (status != U_BUFFER_OVERFLOW_ERROR) break;
            // On overflow n is the length that is needed. The second buffer fits exactly, and the
            // lack of room for a terminating zero is only a warning to ICU, not a failure.
            out.resize(static_cast<std::size_t>(n));
        }
        // Closed before the status is examined, since stop throws and would otherwise leak the
        // map.
        ucasemap_close(map);
        if (U_FAILURE(status)) stop("INVARIANT", "lowercase mapping failed");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    // Runs a builtin on evaluated arguments that it owns, so it can change them or move them into
    // the result. An argument that is not there ends the run through the arg helper.
    Value builtin(const ast::expr::Call& call, std::vector<Value> a) {
        const auto which = ast::builtin_from_name(call.name);
        if (!which) stop("INVARIANT", "unknown builtin");
        auto arg = [&](std::size_t k) -> Value& {
            if (k >= a.size()) stop("INVARIANT", "argument");
            return a[k];
        };
        using B = ast::Builtin;
        switch (*which) {
            case B::Ok: return ok_value(std::move(arg(0)));
            case B::Err: return error_value(text_of(arg(0)));
            case B::Len: return int_value(static_cast<std::int64_t>(list_of(arg(0)).items.size()));
            case B::Fail: stop("APPLICATION", text_of(arg(0)));
            case B::IsOk: return bool_value(result_of(arg(0)).b);
            // The fallback has been evaluated with the other arguments, so its effects and costs
            // occur even when the Result is a success.
            case B::UnwrapOr: {
                const Value& r = result_of(arg(0));
                return r.b ? r.items[0] : std::move(arg(1));
            }
            case B::ResultValue: {
                const Value& r = result_of(arg(0));
                // Turns a failed Result into a failure of the whole run, with the message behind
                // "RESULT: ".
                if (!r.b) stop("RESULT", r.s);
                return r.items[0];
            }
            case B::ErrorMessage: {
                const Value& r = result_of(arg(0));
                return string_value(r.b ? std::string() : r.s);
            }
            case B::ListPush: {
                Value& l = list_of(arg(0));
                // A list of 9999 elements may still grow to 10000. The charge is the new length,
                // so building a long list by repeated pushes grows costly.
                if (l.items.size() > 9999) stop("VALUE_LIMIT", "List limit");
                charge(l.items.size() + 1);
                l.items.push_back(std::move(arg(1)));
                return std::move(l);
            }
            case B::ListSet: {
                Value& l = list_of(arg(0));
                const std::int64_t i = int_of(arg(1));
                // The position is checked before the element is replaced, so a bad index ends the
                // run with the list unchanged.
                l.items[position(i, l.items.size())] = std::move(arg(2));
                charge(l.items.size());
                return std::move(l);
            }
            case B::ListRemove: {
                Value& l = list_of(arg(0));
                const std::int64_t i = int_of(arg(1));
                l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(position(i, l.items.size())));
                charge(l.items.size());
                return std::move(l);
            }
            case B::StringLen: {
                std::int64_t n = 0;
                // Counts code points by skipping UTF-8 continuation bytes, which have the form
                // 10xxxxxx. In the bytes C3 A9 the first is counted and the second is not, giving
                // length 1.
                for (unsigned char c : text_of(arg(0)))
                    if ((c & 0xC0) != 0x80) ++n;
                return int_value(n);
            }
            case B::StringTrim: {
                std::string trimmed = trim(text_of(arg(0)));
                charge(trimmed.size());
                return string_value(std::move(trimmed));
            }
            case B::StringLower: {
                std::string lowered = lower(text_of(arg(0)));
                if (lowered.size() > 65536) stop("VALUE_LIMIT", "lowercase String limit");
                charge(lowered.size());
                return string_value(std::move(lowered));
            }
            case B::StringContains: {
                const std::string& h = text_of(arg(0));
                const std::string& n = text_of(arg(1));
                // Charged for both lengths before the search starts. An empty second text is found
                // in any text.
                charge(add(h.size(), n.size()));
                return bool_value(h.find(n) != std::string::npos);
            }
            case B::IntToString: return string_value(std::to_string(int_of(arg(0))));
            case B::StoreRead:
            // Reading and writing share the checks up to the stored entry. Both take the expected
            // type from the second argument, which is the default for a read and the new value for
            // a write.
            case B::StoreWrite: {
                const std::string key = text_of(arg(0));
                if (!valid_key(key)) stop("STORAGE_KEY", "invalid key");
                if (call.args.size() < 2 || !call.args[1].ty) stop("INVARIANT", "missing typed expression");
                const ast::Type& type = *call.args[1].ty;
                if (!storage_) stop("CAPABILITY", "storage not granted");
                const std::string type_text = type.text();
                std::optional<Value> stored;
                const auto found = storage_->find(key);
                if (found != storage_->end()) {
                    const Json entry = found->second.json();
                    // The full entry is weighed on every access, for writes as well, before its
                    // contents are decoded and charged again.
                    charge(weight(entry, limits_.work));
                    if (!entry.is_object()) stop("STORAGE_CORRUPT", "invalid entry");
                    if (entry.size() != 2 || !entry.contains("type") || entry["type"] != type_text ||
                        !entry.contains("value"))
                        stop("STORAGE_TYPE", "stored type differs from requested type");
                    // A write decodes the old value too, so a key that is already in use cannot
                    // change its type.
                    stored = decode(entry["value"], type, 0);
                }
                if (*which == B::StoreRead) return stored ? std::move(*stored) : std::move(arg(1));
                // Only a new key is held to the limit of 128; replacing the value of an existing
                // key stays possible when storage is full.
                if (!stored && storage_->size() >= 128) stop("VALUE_LIMIT", "storage key limit 128");
                (*storage_)[key] = Json{{"type", type_text}, {"value", to_json(arg(1))}};
                return Value{};
            }
        }
        stop("INVARIANT", "unknown builtin");
    }

    const VerifiedApplication& app_;
    std::optional<StorageMap> storage_;
    vorlan_runtime::application02::ExecutionLimits limits_;
    std::uint64_t steps_ = 0;
    std::uint64_t depth_ = 0;
    // Shared by all active calls, so it can stop recursion before the call limit does. A function
    // whose body is just a return of a call to itself without arguments uses two levels per call:
    // 48 calls fill the 96 levels, and the 49th fails even with a call limit of 64.
    std::uint64_t nesting_ = 0;
    std::uint64_t work_ = 0;
};

}  // namespace

// Reports each Failure in the outcome instead of throwing it; other exceptions pass through.
// Storage is taken by value, so changes reach the caller only through the outcome.
Outcome execute(const VerifiedApplication& app, std::string_view entry, const Json& args,
                std::optional<StorageMap> storage, vorlan_runtime::application02::ExecutionLimits limits) {
    Outcome outcome;
    try {
        const auto found = app.functions.find(std::string(entry));
        if (found == app.functions.end()) stop("ENTRY", "unknown function");
        const ast::Function& f = found->second;
        if (f.storage && !storage) stop("CAPABILITY", "--data-dir is required for storage effects");
        if (!args.is_array()) stop("INPUT", "arguments must be a JSON array");
        if (args.size() != f.params.size()) stop("INPUT", "argument count mismatch");
        // The ranges are checked before anything is weighed, decoded or run, since all of these
        // depend on the limits.
        if (limits.steps < 1 || limits.steps > 1000000 || limits.calls < 1 || limits.calls > 64 || limits.work < 1 ||
            limits.work > 64000000)
            stop("LIMIT", "invalid execution limits");
        if (storage && storage->size() > 128) stop("VALUE_LIMIT", "storage key limit 128");
        std::uint64_t loaded = 0;
        if (storage) {
            for (const auto& [key, entry_json] : *storage) {
                // All entries are weighed up front, whether or not the program reads them. This
                // has to happen before the map is moved into the interpreter.
                loaded = add(loaded, weight(entry_json.json(), limits.work));
                if (loaded > limits.work) stop("WORK_LIMIT", "value work budget exhausted");
            }
        }
        Interpreter machine(app, std::move(storage), limits);
        // Puts the loading cost on the same work budget, so a large storage leaves less for
        // decoding arguments and running the program.
        machine.charge(loaded);
        std::vector<Value> values;
        for (std::size_t k = 0; k < f.params.size(); ++k) values.push_back(machine.decode(args[k], f.params[k].ty, 0));
        const Value result = machine.call(found->first, std::move(values));
        outcome.kind = Outcome::Kind::Value;
        outcome.value = to_json(result);
        outcome.steps = machine.steps();
        // A failed Result is still a Value outcome, but the storage is not handed back, so its
        // writes are dropped. A Failure skips this line and has the same effect on storage.
        if (!(result.kind == Tag::Result && !result.b)) outcome.storage = std::move(machine.storage());
    } catch (const Failure& f) {
        outcome.kind = Outcome::Kind::Error;
        outcome.error = f.message;
    }
    return outcome;
}

}  // namespace vorlan_fuzz::reference
