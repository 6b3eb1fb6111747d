/*
 * Supplies the out-of-line half of the syntax tree's support code: arena blocks, type chains,
 * diagnostic text, and the builtin and operator tables. The arena's inline allocate bumps a
 * pointer and falls into grow when the current block can't hold the request; the blocks form a
 * list that the destructor frees. Type operations follow the inner pointer in loops instead of
 * recursing, so nesting depth costs no stack. The lookups index their tables by enumerator value,
 * so table order must match enum order.
 */
#include "vorlan_ast/ast.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace vorlan_ast::application02 {

namespace {
constexpr std::size_t first_chunk = 16 * 1024;
constexpr std::size_t largest_chunk = 1024 * 1024;
}  // namespace

// Frees raw blocks without running node destructors, so owners must have destroyed their nodes
// first. The link is read before its block is deleted.
TreeArena::~TreeArena() {
    while (chunks_ != nullptr) {
        Chunk* next = chunks_->next;
        ::operator delete(static_cast<void*>(chunks_));
        chunks_ = next;
    }
}

// Chunks double up to 1 MiB; a request larger than a chunk gets its own.
void* TreeArena::grow(std::size_t size, std::size_t align) {
    // Sizing follows the total reserved, not the last block: successive blocks are 16, 16, 32,
    // then 64 KiB when no request is oversized.
    std::size_t bytes = reserved_ == 0 ? first_chunk : std::min(reserved_, largest_chunk);
    const std::size_t header = (sizeof(Chunk) + (align - 1)) & ~(align - 1);
    if (bytes < header + size) bytes = header + size;
    auto* chunk = static_cast<Chunk*>(::operator new(bytes));
    chunk->next = chunks_;
    chunks_ = chunk;
    reserved_ += bytes;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(chunk);
    const std::uintptr_t at = (base + sizeof(Chunk) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    // Bumping moves to the new block even for an oversized request; whatever was left in the
    // previous block stays unused until destruction.
    next_ = at + size;
    end_ = base + bytes;
    return reinterpret_cast<void*>(at);
}

// Copies walk the List/Result chain iteratively, so no chain length can
// exhaust the stack.
void Type::copy_chain(const Type& other) {
    Type* to = this;
    for (const Type* from = &other; from->inner; from = from->inner.get()) {
        // Built from the tag alone, because copying the whole node would recurse through the copy
        // constructor. The head's tag and name are already set by the caller.
        to->inner = std::make_unique<Type>(from->inner->tag);
        to = to->inner.get();
        to->name = from->inner->name;
    }
}

Type& Type::operator=(const Type& other) {
    // The full copy exists before the old chain is dropped, so assigning a type from its own inner
    // node works.
    if (this != &other) *this = Type(other);
    return *this;
}

// Long List<List<...>> chains are destroyed iteratively, not by recursion.
void Type::drop_chain() noexcept {
    // Each step detaches the rest before deleting a node, so that node's destructor finds no inner
    // and doesn't recurse.
    std::unique_ptr<Type> next = std::move(inner);
    while (next) next = std::move(next->inner);
}

Type Type::list(Type element) {
    Type t(Tag::List);
    t.inner = std::make_unique<Type>(std::move(element));
    return t;
}

Type Type::result(Type success) {
    Type t(Tag::Result);
    t.inner = std::make_unique<Type>(std::move(success));
    return t;
}

Type Type::record(std::string record_name) {
    Type t(Tag::Record);
    t.name = std::move(record_name);
    return t;
}

void Type::append_text(std::string& out) const {
    // Counts brackets still open: List of Result of Int writes "List(", "Result(", "Int", then
    // "))".
    std::size_t closers = 0;
    const Type* t = this;
    for (;;) {
        switch (t->tag) {
            case Tag::Int: out += "Int"; break;
            case Tag::Bool: out += "Bool"; break;
            case Tag::String: out += "String"; break;
            case Tag::Unit: out += "Unit"; break;
            case Tag::Record:
                out += "Record(\"";
                out += t->name;
                out += "\")";
                break;
            case Tag::List:
            case Tag::Result:
                out += t->tag == Tag::List ? "List(" : "Result(";
                ++closers;
                if (t->inner) {
                    t = t->inner.get();
                    continue;
                }
                break;
        }
        break;
    }
    out.append(closers, ')');
}

std::string Type::text() const {
    std::string out;
    append_text(out);
    return out;
}

bool operator==(const Type& a, const Type& b) {
    const Type* x = &a;
    const Type* y = &b;
    for (;;) {
        if (x->tag != y->tag) return false;
        if (x->tag == Type::Tag::Record) return x->name == y->name;
        if (x->tag != Type::Tag::List && x->tag != Type::Tag::Result) return true;
        // A chain lacking its inner type equals only another lacking it at the same depth.
        if (!x->inner || !y->inner) return !x->inner && !y->inner;
        x = x->inner.get();
        y = y->inner.get();
    }
}

std::string Diagnostic::text() const {
    std::string out;
    // The 32 spare bytes cover the fixed text (11) and a 64-bit offset's 20 digits at most.
    out.reserve(code.size() + message.size() + 32);
    out += code;
    out += " at byte ";
    out += std::to_string(offset);
    out += ": ";
    out += message;
    return out;
}

std::optional<Builtin> builtin_from_name(std::string_view name) {
    for (std::size_t i = 0; i < builtin_count; ++i) {
        const std::string_view candidate = builtin_specs[i].name;
        if (candidate.size() == name.size() && candidate == name) return static_cast<Builtin>(i);
    }
    return std::nullopt;
}

std::string_view builtin_name(Builtin b) { return builtin_spec(b).name; }

std::string_view unary_spelling(UnaryOp op) { return op == UnaryOp::Neg ? "-" : "!"; }

namespace {
constexpr std::array<std::string_view, 13> binary_spellings = {"||", "&&", "==", "!=", "<", ">", "<=",
                                                               ">=", "+",  "-",  "*",  "/", "%"};
// Indexed by BinaryOp like the spellings; the assertion below checks only the spellings, so
// reorder both together.
constexpr std::array<int, 13> binary_levels = {1, 2, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6};
}  // namespace

std::string_view binary_spelling(BinaryOp op) { return binary_spellings[static_cast<std::size_t>(op)]; }

// Every spelling reads back as its operator.
static_assert([] {
    for (std::size_t i = 0; i < binary_spellings.size(); ++i) {
        if (binary_from_spelling(binary_spellings[i]) != static_cast<BinaryOp>(i)) return false;
    }
    return true;
}());

int binary_level(BinaryOp op) { return binary_levels[static_cast<std::size_t>(op)]; }

}  // namespace vorlan_ast::application02
