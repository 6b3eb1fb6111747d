/*
 * Checks a whole program in place, writing types, slots and call targets into the syntax tree,
 * then hands that tree on as the application IR. Record types are measured first, then each
 * function is walked: function() sets up the parameters, block() goes through statements, and
 * expr(), call() and builtin() recurse through expressions, passing the expected type down and a
 * pointer to the found type back up. The first error ends the walk. The early checker runs the
 * same walk during parsing, and analyze() later skips the functions that passed and fills in the
 * final positions of their calls.
 */
#include "vorlan_hir/hir.hpp"

#include "vorlan_ast/propagate.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorlan_hir::application02 {

namespace ast = vorlan_ast::application02;
namespace expr = ast::expr;
namespace stmt = ast::stmt;
using Tag = Type::Tag;

namespace {

// Checks take the expected type as a pointer, so these shared constants give conditions, operands
// and builtin arguments an address to point at.
const Type int_type{Tag::Int};
const Type bool_type{Tag::Bool};
const Type string_type{Tag::String};
const Type unit_type{Tag::Unit};

Diagnostic type_error(std::size_t offset, std::string message) {
    return ast::diagnostic(ast::codes::type, offset, std::move(message));
}

Diagnostic effect_error(std::size_t offset, std::string message) {
    return ast::diagnostic(ast::codes::effect, offset, std::move(message));
}

std::string with(std::string_view text, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    out += text;
    out += value;
    return out;
}

// The part of a linked name after its last "::".
std::string_view local_part(std::string_view name) {
    // For "a::b::len" the last "::" is at 4, so the result is "len"; a name without "::" comes
    // back whole. The result views the caller's text.
    const std::size_t at = name.rfind("::");
    return at == std::string_view::npos ? name : name.substr(at + 2);
}

bool reserved_type_name(std::string_view name) {
    // Callers strip the module prefix first, so a record linked as "m::List" is refused just like
    // "List".
    constexpr std::array<std::string_view, 6> reserved = {"Int", "Bool", "String", "Unit", "List", "Result"};
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}

// A List tag without an inner type does not count as a list, so code that has passed this test may
// dereference `inner`. is_result keeps the same rule.
bool is_list(const Type& t) { return t.tag == Tag::List && t.inner; }

// Depends on the order of the enumerators: the scalar tags must come no later than Unit, and List,
// Result and Record after it. A type with an inner type or a name placed before Unit would lose it
// in set_type and be compared by tag alone in same_type.
bool is_scalar(Tag tag) { return tag <= Tag::Unit; }

// Type equality without the out-of-line compare for the common scalar case.
bool same_type(const Type& a, const Type& b) {
    if (a.tag != b.tag) return false;
    return is_scalar(a.tag) || a == b;
}

// Writes an expression's type; scalars are made from the tag alone, not
// copied through Type's out-of-line copy.
void set_type(Expr& e, const Type& t) {
    if (is_scalar(t.tag)) {
        e.ty.emplace(t.tag);
    } else {
        e.ty = t;
    }
}
bool is_result(const Type& t) { return t.tag == Tag::Result && t.inner; }

}  // namespace

std::expected<std::size_t, Diagnostic> type_depth(const Type& type, std::size_t depth, const Records& records,
                                                  DepthMemo& memo) {
    // Bounds the recursion on the way down, before the type is looked at, so even a very deep type
    // stops after 33 levels.
    if (depth > 32) return std::unexpected(type_error(0, "type nesting limit 32"));
    std::size_t result = 0;
    switch (type.tag) {
        case Tag::Int:
        case Tag::Bool:
        case Tag::String:
        // Scalars count as 0 and each wrapper adds 1: Int is 0, List<Int> is 1, and a record whose
        // deepest field is List<Int> is 2.
        case Tag::Unit: return 0;
        case Tag::List:
        case Tag::Result: {
            if (type.inner) {
                auto inner = type_depth(*type.inner, depth + 1, records, memo);
                VORLAN_PROPAGATE(inner);
                result = *inner + 1;
            } else {
                result = 1;
            }
            break;
        }
        case Tag::Record: {
            // A memoised depth is counted from the record itself, not from where it was first met,
            // so it can be reused at any nesting level.
            if (auto hit = memo.depths.find(type.name); hit != memo.depths.end()) {
                result = hit->second;
                break;
            }
            auto record = records.find(type.name);
            if (record == records.end()) {
                // Kept beside the diagnostic so that the early checker can tell a record that is
                // not declared yet from a lasting error.
                memo.missing = type.name;
                return std::unexpected(type_error(0, with("unknown record ", type.name)));
            }
            // The map's own key is used and not type.name, since the type may be a temporary, as
            // in analyze(), while the memo's sets keep the view.
            const std::string_view key = record->first;
            // A record already on the current path has been reached through its own fields. For A
            // { b: B } and B { a: A }, the walk inserts A, then B, and the second insert of A
            // fails.
            if (!memo.checking.insert(key).second) {
                return std::unexpected(type_error(0, "recursive record types are not supported"));
            }
            std::size_t deepest = 0;
            for (const auto& [field, field_type] : record->second) {
                auto d = type_depth(field_type, depth + 1, records, memo);
                VORLAN_PROPAGATE(d);
                deepest = std::max(deepest, *d);
            }
            result = deepest + 1;
            // The record leaves the path once its fields are done, so two fields of the same
            // record type are not mistaken for recursion. On an error return the key stays in the
            // set, which is why a memo reused after a failure must have it cleared.
            memo.checking.erase(key);
            memo.depths.emplace(key, result);
            break;
        }
    }
    // A memo hit skips the descent, so the check at the top cannot see the levels below it. If a
    // record of known depth 20 is found at nesting 15, the count grows by 1 on each return and is
    // refused here when it reaches 33.
    if (result > 32) return std::unexpected(type_error(0, "type nesting limit 32"));
    return result;
}

std::expected<void, Diagnostic> arity(std::size_t count, std::size_t required, std::size_t offset) {
    if (count == required) return {};
    return std::unexpected(type_error(offset, "expected " + std::to_string(required) + " arguments"));
}

Checker::Checker(const Records& records, Functions& functions, DepthMemo& memo) : records_(records), memo_(memo) {
    callees_.reserve(functions.size());
    std::uint32_t position = 0;
    // The map is walked in name order, so the counter gives each function its index in that order.
    // The table keeps views of the keys and pointers to the functions, which stay put because map
    // nodes do not move.
    for (const auto& [name, function] : functions) callees_.insert(name, Callee{&function, position++});
    record_info_.reserve(records.size());
    for (const auto& [name, fields] : records) {
        RecordInfo info;
        info.reserve(fields.size());
        for (const auto& [field, type] : fields) info.push_back(FieldInfo{field, &type});
        record_info_.insert(name, std::move(info));
    }
}

Checker::Checker(const Records& records, DepthMemo& memo) : records_(records), memo_(memo), early_(true) {}

void Checker::add_record(std::string_view name, const Fields& fields) {
    RecordInfo info;
    info.reserve(fields.size());
    for (const auto& [field, type] : fields) info.push_back(FieldInfo{field, &type});
    record_info_.insert(name, std::move(info));
}

void Checker::add_function(std::string_view name, const Function& function) {
    // The final index is unknown while more functions may still be declared ahead of this one in
    // name order. Calls resolved with this 0 are collected and given their real position by
    // analyze().
    callees_.insert(name, Callee{&function, 0});
}

std::uint32_t Checker::position(std::string_view name) const {
    const Callee* callee = callees_.find(name);
    // An unknown name gives 0, which is also the index of the first function, so this is meant for
    // names already known to be declared.
    return callee ? callee->position : 0;
}

const Checker::Binding* Checker::lookup(std::string_view name) const { return scope_.find(name); }

const Checker::RecordInfo* Checker::record(std::string_view name) const { return record_info_.find(name); }

std::expected<void, Diagnostic> Checker::function(const std::string& name, Function& function) {
    if (ast::builtin_from_name(local_part(name))) {
        return std::unexpected(type_error(0, "builtin name cannot be redefined"));
    }
    // One checker serves many functions, and a failed one returns without unwinding its scope.
    // Everything kept per function is therefore reset on entry, including both missing names and
    // the resolved calls, so that nothing from an earlier attempt is taken for this one's result.
    scope_.clear();
    bound_.clear();
    next_slot_ = 0;
    missing_ = {};
    memo_.missing = {};
    resolved_calls_.clear();
    ret_ = &function.ret;
    storage_ = function.storage;
    for (const auto& param : function.params) {
        auto depth = type_depth(param.ty, 0, records_, memo_);
        VORLAN_PROPAGATE(depth);
        // Parameters take slots 0 to n-1 in declaration order and are immutable. They are not
        // added to bound_, so no block end removes them and they stay visible through the whole
        // body.
        if (!scope_.insert(param.name, Binding{&param.ty, false, next_slot_})) {
            return std::unexpected(type_error(0, "duplicate parameter"));
        }
        ++next_slot_;
    }
    auto depth = type_depth(function.ret, 0, records_, memo_);
    VORLAN_PROPAGATE(depth);
    auto returns = block(function.body);
    VORLAN_PROPAGATE(returns);
    // A Unit function may run off its end; for other return types every path has to reach a
    // return.
    if (!*returns && function.ret.tag != Tag::Unit) {
        return std::unexpected(type_error(0, "function " + name + " can finish without returning"));
    }
    // Slots are not reused when a block ends, so the frame needs room for all bindings at once.
    // One parameter and one let in each branch of an if take slots 0, 1 and 2, and the frame size
    // is 3.
    function.frame_size = next_slot_;
    return {};
}

std::expected<bool, Diagnostic> Checker::block(Block& statements) {
    // Bindings made in this list end with it; shadowing is refused, so
    // undoing them restores the enclosing scope exactly.
    const std::size_t mark = bound_.size();
    bool returns = false;
    for (auto& statement : statements) {
        // Tested at the start of the next statement, so a return is accepted as the last one of
        // its list and anything after it is refused. The same holds after an if whose branches
        // both return.
        if (returns) return std::unexpected(type_error(0, "unreachable statement"));
        if (auto* let = std::get_if<stmt::Let>(&statement.kind)) {
            auto depth = type_depth(let->ty, 0, records_, memo_);
            VORLAN_PROPAGATE(depth);
            // Covers the enclosing blocks and the parameters as well as this list, since they
            // share one table. The cleanup at the end of the block relies on it: erasing a name
            // can never uncover or destroy an outer binding.
            if (lookup(let->name)) {
                return std::unexpected(type_error(let->value.start, with("duplicate or shadowed binding ", let->name)));
            }
            // The value is checked before the name is bound, so an initialiser cannot refer to the
            // binding it defines.
            auto value = expr(let->value, &let->ty);
            VORLAN_PROPAGATE(value);
            let->slot = next_slot_++;
            scope_.insert(let->name, Binding{&let->ty, let->mutable_, let->slot});
            bound_.push_back(let->name);
        } else if (auto* assign = std::get_if<stmt::Assign>(&statement.kind)) {
            const Binding* found = lookup(assign->name);
            if (!found) return std::unexpected(type_error(assign->value.start, with("unknown binding ", assign->name)));
            if (!found->mutable_) return std::unexpected(type_error(assign->value.start, "assignment requires let mut"));
            const Binding binding = *found;
            auto value = expr(assign->value, binding.ty);
            VORLAN_PROPAGATE(value);
            assign->slot = binding.slot;
        } else if (auto* ret = std::get_if<stmt::Return>(&statement.kind)) {
            auto value = expr(ret->value, ret_);
            VORLAN_PROPAGATE(value);
            returns = true;
        } else if (auto* branch = std::get_if<stmt::If>(&statement.kind)) {
            auto cond = expr(branch->cond, &bool_type);
            VORLAN_PROPAGATE(cond);
            auto then = block(branch->then);
            VORLAN_PROPAGATE(then);
            auto otherwise = block(branch->otherwise);
            VORLAN_PROPAGATE(otherwise);
            // Both branches must return. An empty list gives false, so an if with nothing in its
            // otherwise branch does not count as returning.
            returns = *then && *otherwise;
        } else if (auto* loop = std::get_if<stmt::While>(&statement.kind)) {
            auto cond = expr(loop->cond, &bool_type);
            VORLAN_PROPAGATE(cond);
            // The body's result is not used, because a loop may run zero times: a function whose
            // only return is inside a while still needs one after it.
            auto body = block(loop->body);
            VORLAN_PROPAGATE(body);
        } else if (auto* single = std::get_if<stmt::ExprStmt>(&statement.kind)) {
            // A value cannot be dropped silently: an expression used as a statement must have type
            // Unit.
            auto value = expr(single->value, &unit_type);
            VORLAN_PROPAGATE(value);
        }
    }
    while (bound_.size() > mark) {
        scope_.erase(bound_.back());
        bound_.pop_back();
    }
    return returns;
}

std::expected<const Type*, Diagnostic> Checker::finish(Expr& expression, const Type* expected) {
    // A null expected type means that the context accepts anything, and the caller goes by the
    // returned type.
    if (expected && !same_type(*expression.ty, *expected)) {
        std::string message = "expected ";
        expected->append_text(message);
        message += ", got ";
        expression.ty->append_text(message);
        return std::unexpected(type_error(expression.start, std::move(message)));
    }
    // The pointer leads into the node itself, so it holds as long as the node stays in place and
    // its type is not written again. Callers use it to compare sibling expressions without copying
    // types.
    return &*expression.ty;
}

std::expected<const Type*, Diagnostic> Checker::expr(Expr& e, const Type* expected) {
    switch (e.kind.index()) {
        case ast::e_int: e.ty.emplace(Tag::Int); break;
        case ast::e_bool: e.ty.emplace(Tag::Bool); break;
        case ast::e_string: e.ty.emplace(Tag::String); break;
        case ast::e_unit: e.ty.emplace(Tag::Unit); break;
        case ast::e_name: {
            auto& name = ast::as<expr::Name>(e.kind);
            const Binding* binding = lookup(name.name);
            if (!binding) return std::unexpected(type_error(e.start, with("unknown binding ", name.name)));
            name.slot = binding->slot;
            set_type(e, *binding->ty);
            break;
        }
        case ast::e_list: {
            auto& list = ast::as<expr::List>(e.kind);
            // With a list context every item is checked against the expected element type, which
            // lets nested empty lists such as [[], [1]] pass. The context also becomes the list's
            // type, so no final comparison is needed.
            if (expected && is_list(*expected)) {
                for (auto& item : list.items) {
                    auto checked = expr(item, expected->inner.get());
                    VORLAN_PROPAGATE(checked);
                }
                e.ty = *expected;
                return &*e.ty;
            }
            // Without a list context the element type comes from the first item, and here there is
            // none.
            if (list.items.empty()) {
                return std::unexpected(type_error(e.start, "empty list requires a List<T> context"));
            }
            // Checking the first item again against its own type cannot
            // fail and writes the same annotations, so it is done once.
            auto first = expr(list.items.front(), nullptr);
            VORLAN_PROPAGATE(first);
            const Type* element = *first;
            for (std::size_t i = 1; i < list.items.size(); ++i) {
                // Later items are held to the first item's type, so [1, "a"] is refused with an
                // error at the second item. `element` points into the first item, which is not
                // touched again during the loop.
                auto checked = expr(list.items[i], element);
                VORLAN_PROPAGATE(checked);
            }
            e.ty = Type::list(*element);
            break;
        }
        case ast::e_record: {
            auto& literal = ast::as<expr::Record>(e.kind);
            const RecordInfo* info = record(literal.name);
            if (!info) {
                // Lets the early checker retry the function once this record has been declared.
                missing_ = literal.name;
                return std::unexpected(type_error(e.start, "unknown record"));
            }
            // The sizes are compared first so that the walk below cannot index past the declared
            // fields. Names are then compared position by position, which needs both sequences in
            // the same order, and that same pairing gives each value its expected type further
            // down.
            bool exact = literal.fields.size() == info->size();
            if (exact) {
                std::size_t i = 0;
                for (const auto& entry : literal.fields) {
                    if (entry.first != (*info)[i++].name) {
                        exact = false;
                        break;
                    }
                }
            }
            if (!exact) return std::unexpected(type_error(e.start, "record requires exactly its declared fields"));
            std::size_t i = 0;
            for (auto& entry : literal.fields) {
                auto checked = expr(entry.second, (*info)[i++].ty);
                VORLAN_PROPAGATE(checked);
            }
            e.ty = Type::record(literal.name);
            break;
        }
        case ast::e_unary: {
            auto& unary = ast::as<expr::Unary>(e.kind);
            const Type& operand_type = unary.op == ast::UnaryOp::Not ? bool_type : int_type;
            auto operand = expr(*unary.operand, &operand_type);
            VORLAN_PROPAGATE(operand);
            e.ty.emplace(operand_type.tag);
            break;
        }
        case ast::e_binary: {
            auto& binary = ast::as<expr::Binary>(e.kind);
            // The left operand is checked without a context and its type becomes the context of
            // the right one. An empty list on the left therefore fails, as nothing tells its
            // element type.
            auto lhs = expr(*binary.lhs, nullptr);
            VORLAN_PROPAGATE(lhs);
            const Type& left = **lhs;
            auto rhs = expr(*binary.rhs, &left);
            VORLAN_PROPAGATE(rhs);
            // The operands have equal types by now, so looking at the left one is enough. The
            // result stays empty for each pairing that no case accepts: Add takes Int or String,
            // and equality takes Int, Bool or String but not Unit, lists, Results or records.
            std::optional<Tag> result;
            using Op = ast::BinaryOp;
            switch (binary.op) {
                case Op::Add:
                    if (left.tag == Tag::String || left.tag == Tag::Int) result = left.tag;
                    break;
                case Op::Sub:
                case Op::Mul:
                case Op::Div:
                case Op::Rem:
                    if (left.tag == Tag::Int) result = Tag::Int;
                    break;
                case Op::Lt:
                case Op::Gt:
                case Op::Le:
                case Op::Ge:
                    if (left.tag == Tag::Int) result = Tag::Bool;
                    break;
                case Op::And:
                case Op::Or:
                    if (left.tag == Tag::Bool) result = Tag::Bool;
                    break;
                case Op::Eq:
                case Op::Ne:
                    if (left.tag == Tag::Int || left.tag == Tag::Bool || left.tag == Tag::String) result = Tag::Bool;
                    break;
            }
            if (!result) return std::unexpected(type_error(e.start, "operator does not accept these types"));
            e.ty.emplace(*result);
            break;
        }
        // call() compares its result with the expected type itself, so this returns directly and
        // skips finish() below.
        case ast::e_call: return call(e, expected);
        case ast::e_field: {
            auto& field = ast::as<expr::Field>(e.kind);
            auto base = expr(*field.base, nullptr);
            VORLAN_PROPAGATE(base);
            const Type& base_type = **base;
            if (base_type.tag != Tag::Record) {
                return std::unexpected(type_error(e.start, "field access requires a record"));
            }
            const RecordInfo* info = record(base_type.name);
            if (!info) {
                // The missing name here is the record's, not the field's. A field absent from a
                // known record leaves missing_ empty, so the early checker does not wait for it.
                missing_ = base_type.name;
                return std::unexpected(type_error(e.start, "unknown record field"));
            }
            const std::string_view wanted = field.name;
            // The field infos are in name order, so a binary search finds the field, and its place
            // in that order becomes the index: with fields a, b and c, reading b stores 1.
            auto at = std::lower_bound(info->begin(), info->end(), wanted,
                                       [](const FieldInfo& f, std::string_view n) { return f.name < n; });
            if (at == info->end() || at->name != wanted) {
                return std::unexpected(type_error(e.start, "unknown record field"));
            }
            field.index = static_cast<std::uint32_t>(at - info->begin());
            set_type(e, *at->ty);
            break;
        }
        case ast::e_index: {
            auto& index = ast::as<expr::Index>(e.kind);
            // The base gets no context, so indexing a literal works only if its element type can
            // be found from its items.
            auto base = expr(*index.base, nullptr);
            VORLAN_PROPAGATE(base);
            const Type& base_type = **base;
            if (!is_list(base_type)) return std::unexpected(type_error(e.start, "index requires a list"));
            auto position = expr(*index.index, &int_type);
            VORLAN_PROPAGATE(position);
            set_type(e, *base_type.inner);
            break;
        }
        default: return std::unexpected(type_error(e.start, "unknown expression"));
    }
    return finish(e, expected);
}

std::expected<const Type*, Diagnostic> Checker::call(Expr& e, const Type* expected) {
    auto& c = ast::as<expr::Call>(e.kind);
    // Declared functions are looked up before builtins, so a declared function wins when both have
    // the name.
    if (const Callee* callee = callees_.find(c.name)) {
        const Function& target = *callee->function;
        // The effect goes one way: a function with storage may call one without it, but not the
        // reverse. It is tested ahead of the argument count and types, so this error is the one
        // reported when several apply.
        if (target.storage && !storage_) {
            return std::unexpected(effect_error(e.start, "storage call requires effects [storage]"));
        }
        auto count = arity(c.args.size(), target.params.size(), e.start);
        VORLAN_PROPAGATE(count);
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            auto checked = expr(c.args[i], &target.params[i].ty);
            VORLAN_PROPAGATE(checked);
        }
        c.target = expr::Call::Target::Function;
        c.function = callee->position;
        // The address of the call node is kept so that its position can be set later, which
        // requires the node to stay where it is until analyze() has run.
        if (early_) resolved_calls_.push_back(&c);
        set_type(e, target.ret);
        return finish(e, expected);
    }
    const auto which = ast::builtin_from_name(c.name);
    // Early, a name that is no builtin may be a function declared later.
    if (early_ && !which) {
        missing_ = c.name;
        return std::unexpected(type_error(e.start, "undeclared function"));
    }
    // Refused before the name is known to be a builtin at all (the table's
    // storage builtins are exactly the store_ names).
    if (c.name.starts_with("store_") && !storage_) {
        return std::unexpected(effect_error(e.start, "storage builtin requires effects [storage]"));
    }
    return builtin(e, expected, which);
}

// Typed from the builtin table: each argument against what its entry names,
// the first argument's need right after it, then the call's type.
std::expected<const Type*, Diagnostic> Checker::builtin(Expr& e, const Type* expected,
                                                       std::optional<ast::Builtin> which) {
    auto& c = ast::as<expr::Call>(e.kind);
    if (!which) return std::unexpected(type_error(e.start, with("unknown function ", c.name)));
    const ast::BuiltinSpec& spec = ast::builtin_spec(*which);
    auto count = arity(c.args.size(), spec.arity, e.start);
    VORLAN_PROPAGATE(count);

    // These point at the types stored in the first two argument nodes, so later arguments and the
    // call's own type can be derived from them without copies.
    const Type* first = nullptr;
    const Type* second = nullptr;
    for (std::size_t i = 0; i < spec.arity; ++i) {
        const Type* against = nullptr;
        switch (spec.args[i]) {
            case ast::BuiltinArg::String: against = &string_type; break;
            case ast::BuiltinArg::Int: against = &int_type; break;
            case ast::BuiltinArg::Any: break;
            case ast::BuiltinArg::Context: against = expected; break;
            case ast::BuiltinArg::ContextSuccess:
                // If the context is Result<Int>, the argument is checked against Int. Without a
                // Result context it is checked freely and the call's type decides later.
                against = expected && is_result(*expected) ? expected->inner.get() : nullptr;
                break;
            // Relies on the table: such an argument must come after the first, and the entry must
            // require a List or Result there, since that requirement is what guarantees a non-null
            // inner type. With List<Int> first, this argument must be Int.
            case ast::BuiltinArg::Inner: against = first->inner.get(); break;
        }
        auto checked = expr(c.args[i], against);
        VORLAN_PROPAGATE(checked);
        if (i == 1) second = *checked;
        // The requirement concerns the first argument alone and is tested before the others are
        // checked, so a wrong first argument is reported ahead of errors in later ones.
        if (i > 0) continue;
        first = *checked;
        const bool refused = (spec.needs == ast::BuiltinNeeds::List && !is_list(*first)) ||
                             (spec.needs == ast::BuiltinNeeds::Result && !is_result(*first));
        if (refused) return std::unexpected(type_error(e.start, std::string(spec.refusal)));
    }

    switch (spec.type) {
        case ast::BuiltinType::Int: e.ty.emplace(Tag::Int); break;
        case ast::BuiltinType::Bool: e.ty.emplace(Tag::Bool); break;
        case ast::BuiltinType::String: e.ty.emplace(Tag::String); break;
        case ast::BuiltinType::Unit: e.ty.emplace(Tag::Unit); break;
        case ast::BuiltinType::ResultOfFirst: e.ty = Type::result(*first); break;
        case ast::BuiltinType::ResultContext:
            // The arguments cannot supply the whole Result type, so it has to come from the
            // context; a call placed where nothing is expected is refused.
            if (!expected || !is_result(*expected)) {
                return std::unexpected(type_error(e.start, std::string(spec.refusal)));
            }
            e.ty = *expected;
            break;
        case ast::BuiltinType::First: set_type(e, *first); break;
        case ast::BuiltinType::Second: set_type(e, *second); break;
        case ast::BuiltinType::Inner: set_type(e, *first->inner); break;
    }
    c.target = expr::Call::Target::Builtin;
    c.builtin = *which;
    return finish(e, expected);
}

std::expected<vorlan_ir::application02::ApplicationIr, Diagnostic> analyze(
    vorlan_parser::application02::ValidApplication application, const EarlyChecker* early) {
    vorlan_ir::application02::ApplicationIr ir;
    // Moving the maps hands over their nodes without relocating them. The function and call
    // addresses collected by the early checker depend on this and still match after the move.
    ir.module = std::move(application.program.module);
    ir.imports = std::move(application.program.imports);
    ir.records = std::move(application.program.records);
    ir.functions = std::move(application.program.functions);
    ir.source = std::move(application.source);

    DepthMemo memo;
    memo.depths.reserve(ir.records.size());
    for (const auto& [name, fields] : ir.records) {
        if (reserved_type_name(local_part(name))) return std::unexpected(type_error(0, "reserved type name"));
        // Measuring every record up front reports unknown, recursive or too deep ones even if no
        // function uses them, and fills the memo so that the later checks of function types mostly
        // hit it.
        auto depth = type_depth(Type::record(name), 0, ir.records, memo);
        VORLAN_PROPAGATE(depth);
    }
    // A function named like a builtin changes what earlier calls of that
    // name mean; the early checks took them as builtins.
    if (early) {
        for (const auto& [name, function] : ir.functions) {
            if (ast::builtin_from_name(local_part(name))) {
                // Dropping the early results makes the loop below walk every function again, which
                // overwrites the types, slots and targets the early walk left in the tree.
                early = nullptr;
                break;
            }
        }
    }
    Checker checker(ir.records, ir.functions, memo);
    for (auto& [name, function] : ir.functions) {
        // Matched by address, not by name. The slots, types and frame size written by the early
        // walk are already in the tree, so nothing is left to do for the function here.
        if (early && early->passed(function)) continue;
        auto checked = checker.function(name, function);
        VORLAN_PROPAGATE(checked);
    }
    if (early) {
        // The early walk stored a placeholder position of 0. With functions a, b and c declared, a
        // call of c now gets 2.
        for (expr::Call* call : early->calls()) call->function = checker.position(call->name);
    }
    return ir;
}

// ---------------------------------------------------------------- EarlyChecker

Checker& EarlyChecker::checker(Program& program) {
    // Built on first use because it needs the program's records. It keeps a reference to that map,
    // so every declaration must come from the same Program object.
    if (!checker_) checker_.emplace(program.records, memo_);
    return *checker_;
}

// A function is first tried when the next declaration has been read: a
// caller often comes just before the helpers it calls, and the two trees
// still fit in cache together.
void EarlyChecker::record_declared(Program& program, std::string_view name) {
    // The lookup swaps the caller's name for the map's own key, which lives as long as the entry
    // and can be kept as a view in the tables.
    const auto found = program.records.find(std::string(name));
    if (found == program.records.end()) return;
    // The record must be in the table before any function is retried, or the functions waiting for
    // it would fail on the same name again.
    checker(program).add_record(found->first, found->second);
    wake(found->first);
    try_previous();
}

void EarlyChecker::function_declared(Program& program, std::string_view name) {
    const auto found = program.functions.find(std::string(name));
    if (found == program.functions.end()) return;
    checker(program).add_function(found->first, found->second);
    wake(found->first);
    try_previous();
    // Set last, so the function just read waits for the next declaration while the one before it
    // has just been tried with this one already callable. If no declaration follows, it stays
    // untried and analyze() walks it.
    previous_ = Waiting{&found->first, &found->second, {}, 0};
}

void EarlyChecker::try_previous() {
    if (!previous_) return;
    const Waiting waiting = *previous_;
    // Emptied before the attempt so that each function gets its first try once; later tries come
    // through wake().
    previous_.reset();
    attempt(waiting);
}

void EarlyChecker::attempt(Waiting waiting) {
    // A function that needs A, B, C and D in turn fails on A, then on B, then on C. When C is
    // declared it has had three tries and is dropped here, which leaves it to analyze().
    if (waiting.tries >= try_limit) return;
    ++waiting.tries;
    // A failed walk may leave records marked as being walked.
    memo_.checking.clear();
    // The checker exists by now, because both declaration handlers create it before they reach any
    // attempt.
    Checker& c = *checker_;
    if (c.function(*waiting.name, *waiting.function)) {
        passed_.insert(waiting.function);
        // Calls are taken over only from a function that passed; those of a failed attempt are
        // cleared when the next function starts.
        calls_.insert(calls_.end(), c.resolved_calls().begin(), c.resolved_calls().end());
        return;
    }
    // A name missing in an expression is preferred, then a record missing from a type. If both are
    // empty, no later declaration is being waited for, and the function is dropped so that
    // analyze() reports its error.
    waiting.on = !c.missing().empty() ? c.missing() : memo_.missing;
    if (!waiting.on.empty()) waiting_.push_back(waiting);
}

void EarlyChecker::wake(std::string_view declared) {
    // The matching entries are moved out before any is tried, because an attempt may add to
    // waiting_ again, which must not happen while that vector is being filtered.
    std::vector<Waiting> ready;
    std::erase_if(waiting_, [&](const Waiting& w) {
        if (w.on != declared) return false;
        ready.push_back(w);
        return true;
    });
    for (const Waiting& w : ready) attempt(w);
}

}  // namespace vorlan_hir::application02
