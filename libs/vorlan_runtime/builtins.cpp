// The eighteen builtin functions and the storage effects.
#include <charconv>
#include <climits>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vorlan_runtime/machine.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
using ast::Builtin;

namespace {

// Shared by all runs; ICU allows concurrent use of a UCaseMap that is not
// modified.
const UCaseMap* root_case_map() {
    // The static is initialised once, and the language makes that initialisation thread-safe. A
    // failed open is remembered as a null pointer for the rest of the process, so callers must
    // test the result.
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* opened = ucasemap_open("", 0, &status);
        return U_FAILURE(status) ? nullptr : opened;
    }();
    return map;
}

// The key must be 1 to 64 bytes of ASCII letters, digits, `_` or `-`. A byte of a multi-byte
// character matches none of the ranges, so "user_1" passes while "a/b" and "é" fail.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// code points when the text is valid UTF-8. For "é", bytes C3 A9, C3 counts and A9 does not, so
// the result is 1.
std::size_t scalar_count(std::string_view s) {
    std::size_t count = 0;
    for (const char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The result is a view into `s`, valid only as long as the caller's text. ICU indexes with int32,
// so the caller must first refuse texts longer than INT32_MAX. A malformed sequence decodes to a
// negative value and stops the trimming there.
std::string_view trim_white_space(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    while (start < length) {
        // U8_NEXT moves its index past the character even when that character must stay, so it
        // works on a copy and `start` advances only once the character is known to be white space.
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    // Scanning back stops at `start`, so a text of nothing but white space ends with both indexes
    // equal and gives an empty view.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

// The arguments arrive already evaluated and may be moved from, so the caller must not use them
// afterwards. `out` is assigned only on the successful paths.
bool Machine::builtin(Builtin which, std::span<Value> a, std::span<const ast::Expr> expressions, Value& out) {
    const std::size_t n = a.size();
    // The index is tested before the element is read, so a missing argument is reported like one
    // of the wrong kind and most cases need no separate arity check.
    auto is = [&](std::size_t i, Kind kind) { return i < n && a[i].is(kind); };
    switch (which) {
        case Builtin::Ok:
            if (n < 1) return fail(ErrorKind::Invariant, "builtin arity");
            out = Value::ok(std::move(a[0]));
            return true;
        case Builtin::Err:
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            out = Value::error(std::move(a[0]));
            return true;
        case Builtin::Len:
            if (!is(0, Kind::List)) return fail(ErrorKind::Invariant, "List required");
            out = Value::from_int(static_cast<std::int64_t>(a[0].list_size()));
            return true;
        case Builtin::Fail:
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            // Failing is the normal outcome here: the program's own message becomes an Application
            // error and `out` stays unset.
            return fail(ErrorKind::Application, a[0].as_string());
        case Builtin::IsOk:
            if (!is(0, Kind::Result)) return fail(ErrorKind::Invariant, "Result required");
            out = Value::from_bool(a[0].result_ok());
            return true;
        case Builtin::UnwrapOr:
            if (!is(0, Kind::Result)) return fail(ErrorKind::Invariant, "Result required");
            if (n < 2) return fail(ErrorKind::Invariant, "builtin arity");
            out = a[0].result_ok() ? std::move(a[0]).take_inner() : std::move(a[1]);
            return true;
        case Builtin::ResultValue:
            if (!is(0, Kind::Result)) return fail(ErrorKind::Invariant, "Result required");
            // An error Result ends the call with its own message as a Result error, unlike
            // UnwrapOr, which falls back to the second argument.
            if (!a[0].result_ok()) return fail(ErrorKind::Result, a[0].result_inner().as_string());
            out = std::move(a[0]).take_inner();
            return true;
        case Builtin::ErrorMessage: {
            if (!is(0, Kind::Result)) return fail(ErrorKind::Invariant, "Result required");
            static const std::string empty;
            // An ok Result gives an empty string instead of failing, so no IsOk test is needed
            // beforehand.
            out = a[0].result_ok() ? Value::from_literal(empty) : std::move(a[0]).take_inner();
            return true;
        }
        case Builtin::ListPush: {
            if (!is(0, Kind::List)) return fail(ErrorKind::Invariant, "List required");
            if (n < 2) return fail(ErrorKind::Invariant, "builtin arity");
            const std::size_t length = a[0].list_size();
            // Tested before the push, so a list may reach exactly `list_limit` elements: with a
            // limit of 10000, a list of 9999 can grow once more and one of 10000 is refused.
            if (length > list_limit - 1) return fail(ErrorKind::ValueLimit, "List limit");
            // The price is the length of the resulting list, not one unit: pushing onto 3 elements
            // costs 4. Charging first leaves the list unchanged when the budget runs out.
            if (!charge(length + 1)) return false;
            a[0].list_push(std::move(a[1]));
            out = std::move(a[0]);
            return true;
        }
        case Builtin::ListSet:
        case Builtin::ListRemove: {
            if (!is(0, Kind::List)) return fail(ErrorKind::Invariant, "List required");
            if (!is(1, Kind::Int)) return fail(ErrorKind::Invariant, "Int required");
            const std::size_t length = a[0].list_size();
            const std::int64_t i = a[1].as_int();
            // Valid positions run from 0 to length - 1, so an empty list refuses every index. That
            // also keeps `length - 1` in the ListRemove charge below from wrapping around.
            if (i < 0 || static_cast<std::uint64_t>(i) >= length) return fail(errors::out_of_bounds);
            const auto position = static_cast<std::size_t>(i);
            if (which == Builtin::ListSet) {
                if (n < 3) return fail(ErrorKind::Invariant, "builtin arity");
                if (!charge(length)) return false;
                a[0].list_set(position, std::move(a[2]));
            } else {
                if (!charge(length - 1)) return false;
                a[0].list_remove(position);
            }
            out = std::move(a[0]);
            return true;
        }
        case Builtin::StringLen:
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            // The length is in code points, whereas the text limits and charges in this function
            // count bytes.
            out = Value::from_int(static_cast<std::int64_t>(scalar_count(a[0].as_string())));
            return true;
        case Builtin::StringTrim: {
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            const std::string_view text = a[0].as_string();
            if (text.size() > INT32_MAX) return fail(ErrorKind::ValueLimit, "String limit");
            const std::string_view trimmed = trim_white_space(text);
            // Only the bytes kept are charged: "  ab " costs 2.
            if (!charge(trimmed.size())) return false;
            // Equal sizes mean nothing was cut, so the argument itself is moved on. Otherwise the
            // view is copied into a string of its own, because it points into `a[0]`.
            out = trimmed.size() == text.size() ? std::move(a[0]) : Value::from_string(std::string(trimmed));
            return true;
        }
        case Builtin::StringLower: {
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            const std::string_view text = a[0].as_string();
            const UCaseMap* map = root_case_map();
            if (!map) return fail(ErrorKind::Invariant, "lowercase mapping unavailable");
            // Sizes are passed to ICU as int32; dividing by 4 leaves room for the text to grow
            // fourfold before that range is exceeded.
            if (text.size() > INT32_MAX / 4) return fail(ErrorKind::ValueLimit, "lowercase String limit");
            // The first attempt assumes the result fits in the input's size. Lowercasing can
            // lengthen text: "Ⱥ" takes 2 bytes and "ⱥ" takes 3, so the call reports an overflow
            // with length 3 and is repeated with a buffer of 3.
            std::string lowered(text.size(), '\0');
            UErrorCode status = U_ZERO_ERROR;
            std::int32_t length =
                ucasemap_utf8ToLower(map, lowered.data(), static_cast<std::int32_t>(lowered.size()), text.data(),
                                     static_cast<std::int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                lowered.resize(static_cast<std::size_t>(length));
                // ICU functions return at once when handed a failure status, so without this reset
                // the second call would do nothing.
                status = U_ZERO_ERROR;
                length = ucasemap_utf8ToLower(map, lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                              text.data(), static_cast<std::int32_t>(text.size()), &status);
            }
            if (U_FAILURE(status) || length < 0) return fail(ErrorKind::Invariant, "lowercase mapping failed");
            // The mapping may also shorten the text, so the unused tail of the buffer is cut off
            // before the size is checked and charged.
            lowered.resize(static_cast<std::size_t>(length));
            if (lowered.size() > text_limit) return fail(ErrorKind::ValueLimit, "lowercase String limit");
            if (!charge(lowered.size())) return false;
            out = Value::from_string(std::move(lowered));
            return true;
        }
        case Builtin::StringContains: {
            if (!is(0, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            if (!is(1, Kind::String)) return fail(ErrorKind::Invariant, "String required");
            const std::string_view haystack = a[0].as_string();
            const std::string_view needle = a[1].as_string();
            // Both lengths are paid before the search, and the saturating sum cannot wrap to a
            // small price. An empty needle is found in every text, even an empty one.
            if (!charge(saturating_add(haystack.size(), needle.size()))) return false;
            out = Value::from_bool(haystack.find(needle) != std::string_view::npos);
            return true;
        }
        case Builtin::IntToString: {
            if (!is(0, Kind::Int)) return fail(ErrorKind::Invariant, "Int required");
            // The longest int64 text, "-9223372036854775808", has 20 characters, so the conversion
            // always fits. to_chars writes no terminator, hence the end pointer below.
            char buffer[24];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, a[0].as_int());
            out = Value::from_string(std::string(buffer, written.ptr));
            return true;
        }
        case Builtin::StoreRead: return storage_builtin(false, a, expressions, out);
        case Builtin::StoreWrite: return storage_builtin(true, a, expressions, out);
    }
    return fail(ErrorKind::Invariant, "unknown builtin");
}

// Reads and writes share the checks and their order: an invalid key is reported even when storage
// is not granted.
bool Machine::storage_builtin(bool write, std::span<Value> a, std::span<const ast::Expr> expressions, Value& out) {
    if (a.empty() || !a[0].is(Kind::String)) return fail(ErrorKind::Invariant, "String required");
    const std::string_view key = a[0].as_string();
    if (!valid_key(key)) return fail(ErrorKind::StorageKey, "invalid key");
    if (a.size() < 2 || expressions.size() < 2 || !expressions[1].ty) {
        return fail(ErrorKind::Invariant, "missing typed expression");
    }
    if (!storage_) return fail(ErrorKind::Capability, "storage not granted");
    // The static type of the second argument governs the entry: the default's type for a read, the
    // new value's type for a write.
    const ast::Type& type = *expressions[1].ty;
    const std::string owned_key(key);
    bool found = false;
    Value stored;
    // A write reads the old entry too, so an entry of another type or a corrupt one makes the
    // write fail instead of being replaced.
    if (!read_entry(owned_key, type, found, stored)) return false;
    if (!write) {
        // The default is used only when the key is absent; an entry that cannot be decoded has
        // already failed above.
        out = found ? std::move(stored) : std::move(a[1]);
        return true;
    }
    // Only a new key can exceed the limit: with 128 keys stored, an existing one can still be
    // overwritten, but a 129th is refused.
    if (!found && storage_->size() >= storage_key_limit) return fail(ErrorKind::ValueLimit, "storage key limit 128");
    Json entry = Json::object();
    auto& members = entry.get_ref<Json::object_t&>();
    // `decode_entry` accepts exactly these two members and compares "type" with the requested
    // type's text, so both sides must change together.
    members.emplace("type", Json(type.text()));
    members.emplace("value", a[1].json());
    (*storage_)[owned_key] = std::move(entry);
    out = Value();
    return true;
}

}  // namespace vorlan_runtime::application02
