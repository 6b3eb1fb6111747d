#include "vorlan_runtime/value.hpp"

#include <charconv>

#include "vorlan_runtime/runtime.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;

namespace detail {
void destroy(Kind kind, Node* node) noexcept {
    switch (kind) {
        case Kind::String: delete static_cast<StringNode*>(node); break;
        case Kind::List: delete static_cast<ListNode*>(node); break;
        case Kind::Result: delete static_cast<ResultNode*>(node); break;
        case Kind::Record: {
            auto* record = static_cast<RecordNode*>(node);
            Value* values = record->values();
            for (std::uint32_t i = 0; i < record->count; ++i) values[i].~Value();
            record->~RecordNode();
            ::operator delete(static_cast<void*>(record));
            break;
        }
        default: break;
    }
}
}  // namespace detail

// Weights only grow through charged work, which is bounded far below 2^63,
// so the cached sums never saturate in practice; they saturate anyway.

Value Value::from_string(std::string text) {
    auto* node = new detail::StringNode;
    node->text = std::move(text);
    return from_node(Kind::String, node);
}

Value Value::from_list(std::vector<Value> items) {
    auto* node = new detail::ListNode;
    std::uint64_t weight = 1;
    for (const Value& item : items) weight = saturating_add(weight, item.weight());
    node->weight = weight;
    node->items = std::move(items);
    return from_node(Kind::List, node);
}

Value Value::ok(Value success) {
    auto* node = new detail::ResultNode;
    node->ok = true;
    node->weight = saturating_add(1, success.weight());
    node->inner = std::move(success);
    return from_node(Kind::Result, node);
}

Value Value::error(Value message) {
    auto* node = new detail::ResultNode;
    node->ok = false;
    // The node plus the bytes of its message; the message is not a node.
    node->weight = saturating_add(1, message.is(Kind::String) ? message.as_string().size() : 0);
    node->inner = std::move(message);
    return from_node(Kind::Result, node);
}

Value Value::new_record(std::uint32_t count) {
    const std::size_t bytes =
        sizeof(detail::RecordNode) + std::size_t{count} * (sizeof(Value) + sizeof(const std::string*));
    void* memory = ::operator new(bytes);
    auto* node = new (memory) detail::RecordNode;
    node->count = count;
    Value* values = node->values();
    const std::string** names = node->names();
    static const std::string no_name;
    for (std::uint32_t i = 0; i < count; ++i) {
        new (values + i) Value();
        names[i] = &no_name;
    }
    // Fields start as Unit and are replaced by set_field, which adds their
    // weight; the Unit placeholders are not counted.
    node->weight = 1;
    return from_node(Kind::Record, node);
}

std::expected<std::int64_t, ast::Diagnostic> Value::int_() const {
    if (kind_ != Kind::Int) return std::unexpected(err("INVARIANT", "Int required"));
    return int_value_;
}

std::expected<std::string_view, ast::Diagnostic> Value::string() const {
    if (kind_ != Kind::String) return std::unexpected(err("INVARIANT", "String required"));
    return as_string();
}

std::expected<bool, ast::Diagnostic> Value::boolean() const {
    if (kind_ != Kind::Bool) return std::unexpected(err("INVARIANT", "Bool required"));
    return int_value_ != 0;
}

detail::ListNode& Value::mutable_list() {
    auto* node = static_cast<detail::ListNode*>(node_);
    if (node->refs == 1) return *node;
    auto* copy = new detail::ListNode;
    copy->weight = node->weight;
    copy->items = node->items;
    --node->refs;  // still shared, so never the last reference
    node_ = copy;
    return *copy;
}

void Value::list_push(Value item) {
    detail::ListNode& node = mutable_list();
    node.weight = saturating_add(node.weight, item.weight());
    node.items.push_back(std::move(item));
}

void Value::list_set(std::size_t i, Value item) {
    detail::ListNode& node = mutable_list();
    node.weight = saturating_add(node.weight - node.items[i].weight(), item.weight());
    node.items[i] = std::move(item);
}

void Value::list_remove(std::size_t i) {
    detail::ListNode& node = mutable_list();
    node.weight -= node.items[i].weight();
    node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(i));
}

void Value::append_text(std::string_view tail) {
    if (heap_ && node_->refs == 1) {
        static_cast<detail::StringNode*>(node_)->text.append(tail);
        return;
    }
    std::string joined;
    const std::string_view head = as_string();
    joined.reserve(head.size() + tail.size());
    joined.append(head);
    joined.append(tail);
    *this = from_string(std::move(joined));
}

Value Value::take_item(std::size_t i) && {
    auto* node = static_cast<detail::ListNode*>(node_);
    if (node->refs == 1) return std::move(node->items[i]);
    return node->items[i];
}

Value Value::take_field(std::uint32_t i) && {
    auto* node = static_cast<detail::RecordNode*>(node_);
    if (node->refs == 1) return std::move(node->values()[i]);
    return node->values()[i];
}

Value Value::take_inner() && {
    auto* node = static_cast<detail::ResultNode*>(node_);
    if (node->refs == 1) return std::move(node->inner);
    return node->inner;
}

namespace {
Json int_json(std::int64_t v) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    (void)ec;  // 24 bytes always hold an int64
    return Json(std::string(buffer, end));
}
}  // namespace

// Recursion depth is that of the value, which its static type bounds.
Json Value::json() const {
    switch (kind_) {
        case Kind::Int: return int_json(int_value_);
        case Kind::Bool: return Json(int_value_ != 0);
        case Kind::String: return Json(std::string(as_string()));
        case Kind::Unit: return Json(nullptr);
        case Kind::List: {
            Json array = Json::array();
            const auto& list = items();
            array.get_ref<Json::array_t&>().reserve(list.size());
            for (const Value& item : list) array.push_back(item.json());
            return array;
        }
        case Kind::Record: {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            const std::uint32_t count = field_count();
            for (std::uint32_t i = 0; i < count; ++i) members.insert_or_assign(field_name(i), field(i).json());
            return object;
        }
        case Kind::Result: {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            if (result_ok()) {
                members.emplace("ok", Json(true));
                members.emplace("value", result_inner().json());
            } else {
                members.emplace("ok", Json(false));
                const Value& message = result_inner();
                members.emplace("error", Json(std::string(message.is(Kind::String) ? message.as_string() : "")));
            }
            return object;
        }
    }
    return Json(nullptr);
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Int: return a.int_value_ == b.int_value_;
        case Kind::Bool: return a.int_value_ == b.int_value_;
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Unit: return true;
        case Kind::List: {
            if (a.node_ == b.node_) return true;
            const auto& x = a.items();
            const auto& y = b.items();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case Kind::Record: {
            if (a.node_ == b.node_) return true;
            const std::uint32_t count = a.field_count();
            if (count != b.field_count()) return false;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (a.field_name(i) != b.field_name(i)) return false;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!(a.field(i) == b.field(i))) return false;
            }
            return true;
        }
        case Kind::Result:
            if (a.node_ == b.node_) return true;
            return a.result_ok() == b.result_ok() && a.result_inner() == b.result_inner();
    }
    return false;
}

}  // namespace vorlan_runtime::application02
