/*
 * Builds, changes, compares and serialises the payloads behind Value, and frees them when their
 * last reference goes. Lists, records and results cache a weight summed from their parts, so
 * reading it never walks the value. A list operation first gets a row of its own through
 * mutable_list, then a chunk of its own through mutable_chunk or rechunk, and only then writes;
 * skipping either step would change other holders of the list. Freeing a node releases its parts
 * in turn. Indexes are taken as valid, and the list, take and append operations assume that the
 * kind has been tested.
 */
#include "vorlan_runtime/value.hpp"

#include <algorithm>
#include <charconv>

#include "vorlan_runtime/runtime.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;

namespace detail {

namespace {
// The slots stay raw memory: the caller constructs items in them and then sets `count`. The one
// initial reference belongs to the caller.
Chunk* new_chunk(std::uint32_t capacity) {
    void* memory = ::operator new(sizeof(Chunk) + std::size_t{capacity} * sizeof(Value));
    auto* chunk = new (memory) Chunk;
    chunk->capacity = capacity;
    return chunk;
}

void release_chunk(Chunk* chunk) noexcept {
    if (--chunk->refs != 0) return;
    Value* items = chunk->items();
    // Only the first `count` slots hold Values; the rest up to `capacity` were never constructed
    // and must not be destroyed.
    for (std::uint32_t i = 0; i < chunk->count; ++i) items[i].~Value();
    chunk->~Chunk();
    ::operator delete(static_cast<void*>(chunk));
}

// A chunk of `capacity` slots holding the items of `from`, moved out of it
// when it is not shared, copied otherwise; `from` loses this reference.
Chunk* rechunk(Chunk* from, std::uint32_t capacity) {
    // `capacity` must be at least `from->count`, since every item is carried over.
    Chunk* to = new_chunk(capacity);
    Value* source = from->items();
    Value* target = to->items();
    if (from->refs == 1) {
        for (std::uint32_t i = 0; i < from->count; ++i) new (target + i) Value(std::move(source[i]));
    } else {
        for (std::uint32_t i = 0; i < from->count; ++i) new (target + i) Value(source[i]);
    }
    to->count = from->count;
    // Moved-from items are Unit by now, so destroying them here touches no payload. A shared
    // `from` just loses one reference and keeps its items.
    release_chunk(from);
    return to;
}
}  // namespace

ListNode::~ListNode() {
    for (Chunk* chunk : chunks) release_chunk(chunk);
}

// Int, Bool, Unit and literal strings have no node, so they never get here.
void destroy(Kind kind, Node* node) noexcept {
    switch (kind) {
        case Kind::String: delete static_cast<StringNode*>(node); break;
        case Kind::List: delete static_cast<ListNode*>(node); break;
        case Kind::Result: delete static_cast<ResultNode*>(node); break;
        case Kind::Record: {
            auto* record = static_cast<RecordNode*>(node);
            // A record is one raw block with its values behind the header, so plain delete would
            // not destroy them. They go first, while the header that holds `count` is still alive.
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
    // Owned by a Value from the start, so an exception from a later allocation still frees the
    // node and the chunks already in its row.
    Value list = from_node(Kind::List, node);
    std::uint64_t weight = 1;
    const std::size_t size = items.size();
    // Rounds up to whole chunks: 70 items give (70 + 63) / 64 = 2, one chunk of 64 and one of 6.
    node->chunks.reserve((size + detail::chunk_items - 1) / detail::chunk_items);
    for (std::size_t start = 0; start < size; start += detail::chunk_items) {
        const auto count = static_cast<std::uint32_t>(std::min(detail::chunk_items, size - start));
        detail::Chunk* chunk = detail::new_chunk(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The weight must be read before the move, which leaves a Unit of weight 1 behind. A
            // list of an Int and "ab" weighs 1 + 1 + 3 = 5.
            weight = saturating_add(weight, items[start + i].weight());
            new (chunk->items() + i) Value(std::move(items[start + i]));
        }
        chunk->count = count;
        node->chunks.push_back(chunk);
    }
    node->weight = weight;
    node->size = size;
    return list;
}

Value Value::ok(Value success) {
    auto* node = new detail::ResultNode;
    node->ok = true;
    // Read before `success` is moved away. Success "abc" weighs 1 + 4 = 5, while the same text as
    // an error weighs 4.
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
    // Must be set before names() is called, because the name pointers start right after `count`
    // values.
    node->count = count;
    Value* values = node->values();
    const std::string** names = node->names();
    static const std::string no_name;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each slot needs a live Value because set_field assigns to it, which releases the old
        // content. The shared empty name keeps field_name valid for a field not yet set.
        new (values + i) Value();
        names[i] = &no_name;
    }
    // Fields start as Unit and are replaced by set_field, which adds their
    // weight; the Unit placeholders are not counted.
    node->weight = 1;
    return from_node(Kind::Record, node);
}

std::expected<std::int64_t, ast::Diagnostic> Value::int_() const {
    if (kind_ != Kind::Int) return std::unexpected(err(ErrorKind::Invariant, "Int required"));
    return int_value_;
}

// The view points into the payload or the literal, so it must not be used after the value is
// changed or its payload freed.
std::expected<std::string_view, ast::Diagnostic> Value::string() const {
    if (kind_ != Kind::String) return std::unexpected(err(ErrorKind::Invariant, "String required"));
    return as_string();
}

std::expected<bool, ast::Diagnostic> Value::boolean() const {
    // An Int of 0 or 1 is refused too, although both kinds use the same storage.
    if (kind_ != Kind::Bool) return std::unexpected(err(ErrorKind::Invariant, "Bool required"));
    return int_value_ != 0;
}

// Makes only the row private; its chunks may still be shared, so a caller needs mutable_chunk or
// its own test of `refs` before writing an item.
detail::ListNode& Value::mutable_list() {
    auto* node = static_cast<detail::ListNode*>(node_);
    if (node->refs == 1) return *node;
    // A new row sharing every chunk.
    auto* copy = new detail::ListNode;
    copy->weight = node->weight;
    copy->size = node->size;
    copy->chunks = node->chunks;
    // Each pointer in a row counts as a reference, which ~ListNode gives back one by one.
    for (detail::Chunk* chunk : copy->chunks) ++chunk->refs;
    --node->refs;  // still shared, so never the last reference
    node_ = copy;
    return *copy;
}

detail::Chunk& Value::mutable_chunk(detail::ListNode& list, std::size_t k) {
    detail::Chunk* chunk = list.chunks[k];
    if (chunk->refs != 1) {
        chunk = detail::rechunk(chunk, chunk->capacity);
        // rechunk has given up this row's reference to the old chunk, so the new pointer must take
        // its place at once.
        list.chunks[k] = chunk;
    }
    return *chunk;
}

// `item` is held by value, so pushing a copy of a list into that same list raises its count,
// forces a new row and cannot form a cycle.
void Value::list_push(Value item) {
    detail::ListNode& list = mutable_list();
    list.weight = saturating_add(list.weight, item.weight());
    if (list.size % detail::chunk_items == 0) {
        // Every chunk is full: a small first chunk, whole ones after it.
        list.chunks.push_back(detail::new_chunk(list.size == 0 ? 4 : detail::chunk_items));
    }
    detail::Chunk* last = list.chunks.back();
    // One rechunk covers both cases. A full chunk doubles up to 64, so a list grown from empty
    // goes 4, 8, 16, 32, 64, and one built from 6 items goes 12, 24, 48, 64. A chunk that is
    // merely shared keeps its capacity.
    if (last->refs != 1 || last->count == last->capacity) {
        const std::uint32_t capacity =
            last->count == last->capacity ? std::min<std::uint32_t>(2 * last->capacity, detail::chunk_items)
                                          : last->capacity;
        last = detail::rechunk(last, capacity);
        list.chunks.back() = last;
    }
    new (last->items() + last->count) Value(std::move(item));
    ++last->count;
    ++list.size;
}

void Value::list_set(std::size_t i, Value item) {
    detail::ListNode& list = mutable_list();
    Value& slot = mutable_chunk(list, i >> detail::chunk_bits).items()[i & (detail::chunk_items - 1)];
    // The old item's weight has to be taken off before the slot is overwritten.
    list.weight = saturating_add(list.weight - slot.weight(), item.weight());
    slot = std::move(item);
}

// Takes time in the number of items after `i`, and copies each shared chunk from that of `i` to
// the last.
void Value::list_remove(std::size_t i) {
    detail::ListNode& list = mutable_list();
    constexpr std::size_t mask = detail::chunk_items - 1;
    std::size_t k = i >> detail::chunk_bits;
    detail::Chunk* chunk = &mutable_chunk(list, k);
    list.weight -= chunk->items()[i & mask].weight();
    // Later items move down by one, across chunk borders.
    for (std::size_t j = i; j + 1 < list.size; ++j) {
        const std::size_t from = j + 1;
        // Removing item 62 of 70: item 63 moves down within chunk 0, then item 64, the first of
        // chunk 1, fills slot 63 of chunk 0, and the walk goes on in chunk 1.
        if ((from >> detail::chunk_bits) != k) {
            k = from >> detail::chunk_bits;
            detail::Chunk* next = &mutable_chunk(list, k);
            chunk->items()[j & mask] = std::move(next->items()[0]);
            chunk = next;
        } else {
            chunk->items()[j & mask] = std::move(chunk->items()[from & mask]);
        }
    }
    // The walk has already made this chunk private, so nothing is copied here. Its last slot is a
    // leftover: moved from, or the removed item itself.
    detail::Chunk& last = mutable_chunk(list, list.chunks.size() - 1);
    last.items()[last.count - 1].~Value();
    --last.count;
    --list.size;
    // An empty chunk must not stay in the row: list_push takes a size that is a multiple of 64 to
    // mean that all chunks are full, and list_at finds items by position alone.
    if (last.count == 0) {
        detail::release_chunk(&last);
        list.chunks.pop_back();
    }
}

void Value::append_text(std::string_view tail) {
    // A literal has no node and its text belongs to the application, so it is joined into a new
    // payload like a shared string.
    if (heap_ && node_->refs == 1) {
        static_cast<detail::StringNode*>(node_)->text.append(tail);
        return;
    }
    std::string joined;
    // `head` views the payload that the final assignment may release, so the joined text must be
    // complete before it.
    const std::string_view head = as_string();
    joined.reserve(head.size() + tail.size());
    joined.append(head);
    joined.append(tail);
    *this = from_string(std::move(joined));
}

Value Value::take_item(std::size_t i) && {
    auto* list = static_cast<detail::ListNode*>(node_);
    detail::Chunk* chunk = list->chunks[i >> detail::chunk_bits];
    Value& item = chunk->items()[i & (detail::chunk_items - 1)];
    // Both counts matter: a row with one owner can still hold a chunk that another row shares. A
    // moved item leaves Unit in its slot, and the list's cached weight stays as it was.
    if (list->refs == 1 && chunk->refs == 1) return std::move(item);
    return item;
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
// An Int becomes a JSON string of its decimal digits, so 42 gives "42" and values beyond 2^53 keep
// every digit. The longest, the minimum int64, takes 20 characters.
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
            auto& items = array.get_ref<Json::array_t&>();
            items.reserve(list_size());
            list_each([&](const Value& item) { items.push_back(item.json()); });
            return array;
        }
        case Kind::Record: {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            const std::uint32_t count = field_count();
            // If two fields have the same name, the later one wins.
            for (std::uint32_t i = 0; i < count; ++i) members.insert_or_assign(field_name(i), field(i).json());
            return object;
        }
        case Kind::Result: {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            // Success gives {"ok": true, "value": ...} and an error {"ok": false, "error": "..."};
            // a message that is not a String becomes empty text.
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
        // Compares text, so a literal and a heap string with the same bytes are equal.
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Unit: return true;
        case Kind::List: {
            // The same node means equal content, which saves a walk through shared lists.
            if (a.node_ == b.node_) return true;
            const std::size_t size = a.list_size();
            if (size != b.list_size()) return false;
            for (std::size_t i = 0; i < size; ++i) {
                if (!(a.list_at(i) == b.list_at(i))) return false;
            }
            return true;
        }
        case Kind::Record: {
            if (a.node_ == b.node_) return true;
            const std::uint32_t count = a.field_count();
            if (count != b.field_count()) return false;
            // All names are compared before any value, so a mismatch is found without descending
            // into fields. Order counts: the same fields in another order are not equal.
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
