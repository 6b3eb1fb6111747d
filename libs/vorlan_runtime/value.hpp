// Runtime values of the execution machine.
//
// Lists, records, results and strings are immutable payloads shared by
// reference count (a run is single-threaded, so the counts are plain
// integers). Copying a value is O(1); the budget is still charged for a deep
// copy, using the weight that every payload caches. Builtins that change a
// list do so in place when it is uniquely owned and copy it first otherwise.
// A list is a row of chunks of 64 items, themselves shared: changing one item
// of a shared list copies the row of chunk pointers and one chunk, not the
// whole list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_runtime::application02 {

enum class Kind : std::uint8_t { Int = 0, Bool = 1, String = 2, Unit = 3, List = 4, Record = 5, Result = 6 };

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A String's bytes and a List's items, wherever a value is made or
// decoded; the depth to which a value is decoded (the top value at 0).
inline constexpr std::size_t text_limit = 65536;
inline constexpr std::size_t list_limit = 10000;
inline constexpr std::size_t decode_nesting_limit = 32;
// The largest magnitude of an Int given as a JSON number, 2^53 - 1.
inline constexpr std::int64_t safe_integer = 9007199254740991;

class Value;

namespace detail {
struct Node {
    std::size_t refs = 1;
};
struct StringNode;
struct ListNode;
struct Chunk;
struct RecordNode;
struct ResultNode;
// Frees a payload whose last reference went away.
void destroy(Kind kind, Node* node) noexcept;
}  // namespace detail

class Value {
public:
    Value() noexcept : kind_(Kind::Unit), heap_(false), int_value_(0) {}
    Value(const Value& other) noexcept : kind_(other.kind_), heap_(other.heap_), int_value_(other.int_value_) {
        if (heap_) ++node_->refs;
    }
    Value(Value&& other) noexcept : kind_(other.kind_), heap_(other.heap_), int_value_(other.int_value_) {
        other.kind_ = Kind::Unit;
        other.heap_ = false;
    }
    Value& operator=(const Value& other) noexcept {
        if (other.heap_) ++other.node_->refs;
        release();
        kind_ = other.kind_;
        heap_ = other.heap_;
        int_value_ = other.int_value_;
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            kind_ = other.kind_;
            heap_ = other.heap_;
            int_value_ = other.int_value_;
            other.kind_ = Kind::Unit;
            other.heap_ = false;
        }
        return *this;
    }
    ~Value() { release(); }

    static Value from_int(std::int64_t v) noexcept {
        Value r;
        r.kind_ = Kind::Int;
        r.int_value_ = v;
        return r;
    }
    // Becomes an Int (or a Bool, from 0 or 1) in place.
    void set_scalar(Kind kind, std::int64_t v) noexcept {
        release();
        kind_ = kind;
        heap_ = false;
        int_value_ = v;
    }
    static Value from_bool(bool v) noexcept {
        Value r;
        r.kind_ = Kind::Bool;
        r.int_value_ = v ? 1 : 0;
        return r;
    }
    static Value unit() noexcept { return Value(); }
    static Value from_string(std::string text);
    // A text owned by something that outlives every value of the run (a
    // literal of the application): shared without a payload of its own.
    static Value from_literal(const std::string& text) noexcept {
        Value r;
        r.kind_ = Kind::String;
        r.literal_ = &text;
        return r;
    }
    static Value from_list(std::vector<Value> items);
    static Value ok(Value success);
    // `message` must be a String value.
    static Value error(Value message);
    static Value error(std::string message) { return error(from_string(std::move(message))); }
    // A record of `count` fields, all Unit, to be filled with `set_field`.
    // The names must outlive the run (field names of the application).
    static Value new_record(std::uint32_t count);

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // Checked accessors: INVARIANT errors for any other kind.
    std::expected<std::int64_t, vorlan_ast::application02::Diagnostic> int_() const;
    std::expected<std::string_view, vorlan_ast::application02::Diagnostic> string() const;
    std::expected<bool, vorlan_ast::application02::Diagnostic> boolean() const;

    // Unchecked payload access; the kind must have been tested.
    std::int64_t as_int() const noexcept { return int_value_; }
    bool as_bool() const noexcept { return int_value_ != 0; }
    // Payload of an Int, or 0/1 of a Bool.
    std::int64_t scalar() const noexcept { return int_value_; }
    inline std::string_view as_string() const noexcept;
    inline std::size_t list_size() const noexcept;
    inline const Value& list_at(std::size_t i) const noexcept;
    // Calls f(item) for every item in order.
    template <typename F>
    void list_each(F&& f) const;
    inline std::uint32_t field_count() const noexcept;
    inline const Value& field(std::uint32_t i) const noexcept;
    inline const std::string& field_name(std::uint32_t i) const noexcept;
    inline bool result_ok() const noexcept;
    // Success value, or the error message as a String value.
    inline const Value& result_inner() const noexcept;

    // Filling a record made by `new_record` (only before it is shared).
    inline void set_field(std::uint32_t i, const std::string& name, Value v) noexcept;

    bool unique() const noexcept { return !heap_ || node_->refs == 1; }
    // Copy on write: these change this list only (the weight follows).
    void list_push(Value item);
    void list_set(std::size_t i, Value item);
    void list_remove(std::size_t i);
    // Appends to a String, in place when uniquely owned.
    void append_text(std::string_view tail);

    // Moves item i out of a list or field i out of a record when this is the
    // only reference, copies it otherwise.
    Value take_item(std::size_t i) &&;
    Value take_field(std::uint32_t i) &&;
    Value take_inner() &&;

    // Deep-copy cost: nodes plus text bytes (record field names are free).
    inline std::uint64_t weight() const noexcept;

    // JSON form; never fails.
    Json json() const;

    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    detail::ListNode& mutable_list();
    detail::Chunk& mutable_chunk(detail::ListNode& list, std::size_t k);
    void release() noexcept {
        if (heap_ && --node_->refs == 0) detail::destroy(kind_, node_);
    }
    static Value from_node(Kind kind, detail::Node* node) noexcept {
        Value r;
        r.kind_ = kind;
        r.heap_ = true;
        r.node_ = node;
        return r;
    }

    Kind kind_;
    bool heap_;  // node_ is a counted payload
    union {
        std::int64_t int_value_;  // also a Bool, as 0 or 1
        detail::Node* node_;
        const std::string* literal_;  // String without payload
    };
};

namespace detail {
struct StringNode : Node {
    std::string text;
};
inline constexpr std::size_t chunk_bits = 6;
inline constexpr std::size_t chunk_items = std::size_t{1} << chunk_bits;

// `capacity` item slots follow the header, the first `count` constructed.
// Every chunk of a list but the last is full.
struct Chunk : Node {
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    Value* items() noexcept { return reinterpret_cast<Value*>(this + 1); }
    const Value* items() const noexcept { return reinterpret_cast<const Value*>(this + 1); }
};
static_assert(sizeof(Chunk) % alignof(Value) == 0);

struct ListNode : Node {
    std::uint64_t weight = 1;
    std::size_t size = 0;
    std::vector<Chunk*> chunks;  // each holds one reference
    ListNode() = default;
    ListNode(const ListNode&) = delete;
    ListNode& operator=(const ListNode&) = delete;
    ~ListNode();
};
struct ResultNode : Node {
    std::uint64_t weight = 1;
    bool ok = true;
    Value inner;  // success value, or the message as a String
};
// Header followed by `count` Values and `count` name pointers, one block.
struct RecordNode : Node {
    std::uint64_t weight = 1;
    std::uint32_t count = 0;
    Value* values() noexcept { return reinterpret_cast<Value*>(this + 1); }
    const Value* values() const noexcept { return reinterpret_cast<const Value*>(this + 1); }
    const std::string** names() noexcept { return reinterpret_cast<const std::string**>(values() + count); }
    const std::string* const* names() const noexcept {
        return reinterpret_cast<const std::string* const*>(values() + count);
    }
};
static_assert(sizeof(RecordNode) % alignof(Value) == 0);
static_assert(sizeof(Value) % alignof(const std::string*) == 0);
}  // namespace detail

inline std::string_view Value::as_string() const noexcept {
    return heap_ ? std::string_view(static_cast<const detail::StringNode*>(node_)->text) : std::string_view(*literal_);
}
inline std::size_t Value::list_size() const noexcept { return static_cast<const detail::ListNode*>(node_)->size; }
inline const Value& Value::list_at(std::size_t i) const noexcept {
    const auto* list = static_cast<const detail::ListNode*>(node_);
    return list->chunks[i >> detail::chunk_bits]->items()[i & (detail::chunk_items - 1)];
}
template <typename F>
void Value::list_each(F&& f) const {
    for (const detail::Chunk* chunk : static_cast<const detail::ListNode*>(node_)->chunks) {
        const Value* items = chunk->items();
        for (std::uint32_t i = 0; i < chunk->count; ++i) f(items[i]);
    }
}
inline std::uint32_t Value::field_count() const noexcept {
    return static_cast<const detail::RecordNode*>(node_)->count;
}
inline const Value& Value::field(std::uint32_t i) const noexcept {
    return static_cast<const detail::RecordNode*>(node_)->values()[i];
}
inline const std::string& Value::field_name(std::uint32_t i) const noexcept {
    return *static_cast<const detail::RecordNode*>(node_)->names()[i];
}
inline bool Value::result_ok() const noexcept { return static_cast<const detail::ResultNode*>(node_)->ok; }
inline const Value& Value::result_inner() const noexcept {
    return static_cast<const detail::ResultNode*>(node_)->inner;
}
inline void Value::set_field(std::uint32_t i, const std::string& name, Value v) noexcept {
    auto* node = static_cast<detail::RecordNode*>(node_);
    node->weight += v.weight();
    node->values()[i] = std::move(v);
    node->names()[i] = &name;
}

inline std::uint64_t Value::weight() const noexcept {
    switch (kind_) {
        case Kind::String: return 1 + as_string().size();
        case Kind::List: return static_cast<const detail::ListNode*>(node_)->weight;
        case Kind::Record: return static_cast<const detail::RecordNode*>(node_)->weight;
        case Kind::Result: return static_cast<const detail::ResultNode*>(node_)->weight;
        default: return 1;
    }
}

}  // namespace vorlan_runtime::application02
