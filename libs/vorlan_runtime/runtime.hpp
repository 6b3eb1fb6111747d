// Execution machine: runs one entry function under fixed budgets.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlan_ast/ast.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_runtime::application02 {

using Json = nlohmann::json;

// What the host measured of a stored text when it checked it with the
// strict reader, in the same pass.
struct StoredShape {
    std::uint64_t weight = 0;  // values, plus the bytes of strings and member names
    std::size_t depth = 0;     // of the deepest value (the top value has depth 0)
    std::size_t items = 0;     // of the longest array
    std::size_t members = 0;   // of the widest object
    bool compact = false;      // the text is the compact form of its value
};

// A storage entry {"type": ..., "value": ...}: a JSON value, or the text of
// one as the host stored it, checked by the strict reader. A text stays
// text until a run reads the entry: only what is read is decoded, straight
// into values. Copies of a text entry share the text.
class StoredEntry {
public:
    StoredEntry() = default;
    StoredEntry(Json value) : value_(std::move(value)) {}  // NOLINT: entries are written as JSON
    // `text` must be a document the strict reader accepts, measured by `shape`.
    static StoredEntry text(std::string text, const StoredShape& shape);

    struct Text {
        std::string text;
        StoredShape shape;
    };
    // The stored text, or null for a JSON value.
    const Text* stored() const { return text_.get(); }
    // The JSON value, or null for a text.
    const Json* value() const { return text_ ? nullptr : &value_; }
    // The JSON value; a text is read for it.
    Json json() const;
    // The compact JSON text of the entry, written by `write` when not kept.
    template <class Write>
    std::string compact(Write&& write) const {
        if (text_ && text_->shape.compact) return text_->text;
        return write(json());
    }

    friend bool operator==(const StoredEntry& a, const StoredEntry& b);
    friend bool operator==(const StoredEntry& a, const Json& b) { return a == StoredEntry(b); }

private:
    std::shared_ptr<const Text> text_;
    Json value_;
};

void to_json(Json& out, const StoredEntry& entry);

// The JSON value of a text the strict reader accepted, as that reader builds
// it (the text is not checked again).
std::optional<Json> read_stored(std::string_view text);

// Storage key to entry.
using StorageMap = std::map<std::string, StoredEntry>;

// The map as one JSON object of the entries' values.
Json storage_json(const StorageMap& storage);

struct ExecutionLimits {
    std::uint64_t steps = 100000;
    std::uint64_t calls = 64;
    std::uint64_t work = 16000000;
};

struct Execution {
    Json value;
    std::optional<StorageMap> storage;  // absent: nothing may be saved
    std::uint64_t steps = 0;
};

std::expected<Execution, vorlan_ast::application02::Diagnostic> execute(
    const vorlan_verifier::application02::VerifiedApplication& application, std::string_view entry,
    const Json& arguments, std::optional<StorageMap> storage, ExecutionLimits limits);

// The kinds of runtime error, each with the text that starts its message.
#define VORLAN_ERROR_KINDS(X)                                                                          \
    X(StepLimit, "STEP_LIMIT") X(WorkLimit, "WORK_LIMIT") X(FrameLimit, "FRAME_LIMIT")                 \
    X(CallDepth, "CALL_DEPTH") X(Arithmetic, "ARITHMETIC") X(Overflow, "OVERFLOW") X(Index, "INDEX")   \
    X(ValueLimit, "VALUE_LIMIT") X(Input, "INPUT") X(Invariant, "INVARIANT") X(Capability, "CAPABILITY") \
    X(StorageType, "STORAGE_TYPE") X(StorageKey, "STORAGE_KEY") X(StorageCorrupt, "STORAGE_CORRUPT")   \
    X(Application, "APPLICATION") X(Result, "RESULT") X(Entry, "ENTRY") X(Limit, "LIMIT")

#define VORLAN_ERROR_KIND(name, text) name,
enum class ErrorKind : std::uint8_t { VORLAN_ERROR_KINDS(VORLAN_ERROR_KIND) };
#undef VORLAN_ERROR_KIND

std::string_view error_kind_text(ErrorKind kind);

// An error raised with one fixed detail, from more than one place.
struct RuntimeError {
    ErrorKind kind;
    std::string_view detail;
};

namespace errors {
inline constexpr RuntimeError step_limit{ErrorKind::StepLimit, "execution budget exhausted"};
inline constexpr RuntimeError work_limit{ErrorKind::WorkLimit, "value work budget exhausted"};
inline constexpr RuntimeError frame_limit{ErrorKind::FrameLimit, "combined expression/block/call depth exhausted"};
inline constexpr RuntimeError call_depth{ErrorKind::CallDepth, "call budget exhausted"};
inline constexpr RuntimeError arithmetic{ErrorKind::Arithmetic, "overflow or zero divisor"};
inline constexpr RuntimeError negation{ErrorKind::Overflow, "negation"};
inline constexpr RuntimeError out_of_bounds{ErrorKind::Index, "list index out of bounds"};
}  // namespace errors

// A runtime error: "{KIND}: {detail}", code VOR-E-APP-RUNTIME, offset 0.
vorlan_ast::application02::Diagnostic err(ErrorKind kind, std::string_view detail);
inline vorlan_ast::application02::Diagnostic err(const RuntimeError& error) { return err(error.kind, error.detail); }

}  // namespace vorlan_runtime::application02
