// Type and effect checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlan_ast/ast.hpp"
#include "vorlan_ir/ir.hpp"
#include "vorlan_parser/parser.hpp"

namespace vorlan_hir::application02 {

using vorlan_ast::application02::Block;
using vorlan_ast::application02::Diagnostic;
using vorlan_ast::application02::Expr;
using vorlan_ast::application02::Fields;
using vorlan_ast::application02::Function;
using vorlan_ast::application02::Program;
using vorlan_ast::application02::Type;

using Records = std::map<std::string, Fields>;
using Functions = std::map<std::string, Function>;

class EarlyChecker;

// Checks the program, records every expression's static type and resolves
// variables to slots, calls to targets and field reads to positions. With
// `early` (the observer of this program's parse), the functions it already
// checked are not walked again.
std::expected<vorlan_ir::application02::ApplicationIr, Diagnostic> analyze(
    vorlan_parser::application02::ValidApplication application, const EarlyChecker* early = nullptr);

// Record depths already computed, and the records on the path being walked.
// Keys view the names owned by the records map, which must outlive the memo.
struct DepthMemo {
    std::unordered_map<std::string_view, std::size_t> depths;
    std::unordered_set<std::string_view> checking;
    std::string_view missing;  // the last record name not found
};

// Depth of a type reached at nesting `depth` (0 at the top); refuses unknown
// records, recursive records and anything nested deeper than 32.
std::expected<std::size_t, Diagnostic> type_depth(const Type& type, std::size_t depth, const Records& records,
                                                  DepthMemo& memo);

// "expected {required} arguments" at `offset` when the counts differ.
std::expected<void, Diagnostic> arity(std::size_t count, std::size_t required, std::size_t offset);

// Open-addressed table from names to values, for the checker's lookups: a
// hash over whole 8-byte words and a power-of-two mask instead of the byte
// hash and prime modulo of std::unordered_map. Keys view text that must
// outlive the table.
template <typename V>
class NameTable {
public:
    static std::uint64_t hash(std::string_view key) {
        const char* p = key.data();
        const std::size_t n = key.size();
        std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
        }
        // The last 0 to 7 bytes without a byte loop: two overlapping 4-byte
        // reads, or the first, middle and last byte of 1 to 3.
        const std::size_t rest = n - i;
        std::uint64_t tail = 0;
        if (rest >= 4) {
            std::uint32_t first;
            std::uint32_t last;
            std::memcpy(&first, p + i, 4);
            std::memcpy(&last, p + n - 4, 4);
            tail = (std::uint64_t{first} << 32) | last;
        } else if (rest > 0) {
            tail = (std::uint64_t{static_cast<unsigned char>(p[i])} << 16) |
                   (std::uint64_t{static_cast<unsigned char>(p[i + rest / 2])} << 8) |
                   static_cast<unsigned char>(p[n - 1]);
        }
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 29);
    }

    void reserve(std::size_t count) {
        std::size_t want = 16;
        while (want < 2 * count) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

    V* find(std::string_view key) {
        if (size_ == 0) return nullptr;
        const std::uint64_t h = hash(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.hash == h && s.key == key) return &s.value;
        }
    }
    const V* find(std::string_view key) const { return const_cast<NameTable*>(this)->find(key); }

    // False (and nothing changed) when the key is already present.
    bool insert(std::string_view key, V value) {
        if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
        const std::uint64_t h = hash(key);
        std::size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) break;
            if (s.hash == h && s.key == key) return false;
        }
        slots_[i] = Slot{key, h, std::move(value), true};
        ++size_;
        return true;
    }

    // Removes a present key; later keys of its run move back so that every
    // search still ends at the first free slot.
    void erase(std::string_view key) {
        if (size_ == 0) return;
        const std::uint64_t h = hash(key);
        std::size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.used) return;
            if (s.hash == h && s.key == key) break;
        }
        slots_[i].used = false;
        --size_;
        for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].hash & mask_;
            // Moves back when its home does not lie cyclically in (i, j].
            const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (stays) continue;
            slots_[i] = std::move(slots_[j]);
            slots_[j].used = false;
            i = j;
        }
    }

    void clear() {
        if (size_ == 0) return;
        for (Slot& s : slots_) s.used = false;
        size_ = 0;
    }

    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::string_view key;
        std::uint64_t hash = 0;
        V value{};
        bool used = false;
    };

    void rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (Slot& s : old) {
            if (!s.used) continue;
            std::size_t i = s.hash & mask_;
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = std::move(s);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// Checks the functions of one program in place. The records and functions
// maps must outlive the checker; only function bodies are written.
class Checker {
public:
    Checker(const Records& records, Functions& functions, DepthMemo& memo);
    // Starts with no functions and no records: they are added as they are
    // declared, and a name not yet declared fails the check (see missing()).
    Checker(const Records& records, DepthMemo& memo);

    void add_record(std::string_view name, const Fields& fields);
    void add_function(std::string_view name, const Function& function);
    // Early mode: the name whose absence failed the last function(), or empty
    // when it failed for another reason; and the calls of declared functions
    // it resolved (their positions are provisional).
    std::string_view missing() const { return missing_; }
    std::vector<vorlan_ast::application02::expr::Call*>& resolved_calls() { return resolved_calls_; }
    // Position of a declared function in the sorted functions map.
    std::uint32_t position(std::string_view name) const;

    // Signature, body and the return-on-every-path rule of one function of
    // the functions map.
    std::expected<void, Diagnostic> function(const std::string& name, Function& function);

    // Checks a statement list; true when it returns on every path.
    std::expected<bool, Diagnostic> block(Block& statements);
    // Checks an expression against an optional expected type, writes its
    // type into `Expr::ty` and returns a pointer to it.
    std::expected<const Type*, Diagnostic> expr(Expr& expression, const Type* expected);
    std::expected<const Type*, Diagnostic> call(Expr& expression, const Type* expected);

private:
    struct Binding {
        const Type* ty = nullptr;
        bool mutable_ = false;
        std::uint32_t slot = 0;
    };
    struct Callee {
        const Function* function = nullptr;
        std::uint32_t position = 0;  // in the sorted functions map
    };
    struct FieldInfo {
        std::string_view name;
        const Type* ty;
    };
    using RecordInfo = std::vector<FieldInfo>;  // sorted by name, as in the map

    const Binding* lookup(std::string_view name) const;
    const RecordInfo* record(std::string_view name) const;
    std::expected<const Type*, Diagnostic> finish(Expr& expression, const Type* expected);
    std::expected<const Type*, Diagnostic> builtin(Expr& expression, const Type* expected,
                                                   std::optional<vorlan_ast::application02::Builtin> which);

    const Records& records_;
    DepthMemo& memo_;
    NameTable<Callee> callees_;
    NameTable<RecordInfo> record_info_;
    bool early_ = false;
    std::string_view missing_;
    std::vector<vorlan_ast::application02::expr::Call*> resolved_calls_;

    // Per function.
    const Type* ret_ = nullptr;
    bool storage_ = false;
    std::uint32_t next_slot_ = 0;
    NameTable<Binding> scope_;
    std::vector<std::string_view> bound_;  // binding order, undone when a block ends
};

// Checks the functions of a single source while it is being parsed: each
// one as soon as every record and function it names has been declared, so
// its nodes are still in cache. A function that passes is not walked again
// by analyze(); one that fails is left to analyze(), so every diagnostic
// still comes from analyze's walk in name order. A pass here implies the
// same pass there: the tables only grow, and a name found here is found
// there with the same entry (a builtin shadowed by a later function is the
// one exception, and analyze() then ignores these results).
class EarlyChecker final : public vorlan_parser::application02::DeclarationObserver {
public:
    EarlyChecker() = default;
    EarlyChecker(const EarlyChecker&) = delete;  // the checker refers to memo_
    EarlyChecker& operator=(const EarlyChecker&) = delete;

    void record_declared(Program& program, std::string_view name) override;
    void function_declared(Program& program, std::string_view name) override;

    bool passed(const Function& function) const { return passed_.contains(&function); }
    // Calls of declared functions inside passed functions.
    const std::vector<vorlan_ast::application02::expr::Call*>& calls() const { return calls_; }

private:
    struct Waiting {
        const std::string* name = nullptr;
        Function* function = nullptr;
        std::string_view on;  // the undeclared name it needs
        unsigned tries = 0;
    };
    // Tries beyond this are left to analyze(), bounding the repeated work.
    static constexpr unsigned try_limit = 3;

    Checker& checker(Program& program);
    void attempt(Waiting waiting);
    void wake(std::string_view declared);
    void try_previous();

    DepthMemo memo_;
    std::optional<Checker> checker_;
    std::optional<Waiting> previous_;  // the last function read, not yet tried
    std::vector<Waiting> waiting_;
    std::unordered_set<const Function*> passed_;
    std::vector<vorlan_ast::application02::expr::Call*> calls_;
};

}  // namespace vorlan_hir::application02
