// Storage entries kept as stored text: reading the text back into JSON, and
// decoding its value straight into runtime values by the requested type.
#include "vorlan_runtime/stored.hpp"
#include "vorlan_json/reader.hpp"
#include "vorlan_json/value.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
using Tag = ast::Type::Tag;

// Only `text_` is set here; `value_` stays a JSON null. A non-null `text_` is what marks an entry
// as text everywhere else, so the two forms never need a separate flag. The payload is const
// because copies of the entry point at the same one.
StoredEntry StoredEntry::text(std::string text, const StoredShape& shape) {
    StoredEntry entry;
    entry.text_ = std::make_shared<const Text>(Text{std::move(text), shape});
    return entry;
}

// Nothing is cached: each call on a text entry parses the whole text again, and on a value entry
// returns a copy. A text that cannot be read comes back as JSON null rather than as an error.
Json StoredEntry::json() const {
    if (!text_) return value_;
    auto value = read_stored(text_->text);
    return value ? std::move(*value) : Json();
}

bool operator==(const StoredEntry& a, const StoredEntry& b) {
    // Shared or byte-identical texts are equal without parsing. Different bytes prove nothing,
    // since `{"a":1}` and `{ "a": 1 }` hold the same value, so that case goes on to compare the
    // parsed JSON, as does a text against a value.
    if (a.text_ && b.text_ && (a.text_ == b.text_ || a.text_->text == b.text_->text)) return true;
    if (!a.text_ && !b.text_) return a.value_ == b.value_;
    return a.json() == b.json();
}

void to_json(Json& out, const StoredEntry& entry) { out = entry.json(); }

Json storage_json(const StorageMap& storage) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    // Writes straight into the object's own map; the keys come from a map, so they are already
    // distinct and `emplace` drops none.
    for (const auto& [key, entry] : storage) members.emplace(key, entry.json());
    return out;
}

namespace {

// The value of a stored entry decoded in one pass, without charging: the
// units it would cost are summed instead. Whatever is not plainly accepted
// gives up (false), and the caller decodes the read JSON value instead, so
// every refusal and every charge is exactly that decode's.
class Direct {
public:
    Direct(std::string_view text, const std::map<std::string, ast::Fields>& records)
        : in_(text, form_), records_(records) {}

    // One unit per value visited plus the bytes of strings and error messages. The list `[1,"ab"]`
    // costs 1 + 1 + (1 + 2) = 5. The sum means something only after `Decoded`, because a decode
    // that gives up leaves it partial.
    std::uint64_t units = 0;

    // The entry object; `shape_ok` false when its members are not exactly
    // "type" with `type_text` and then "value" (another order also gives up).
    enum class Entry { Decoded, NotObject, WrongType, GiveUp };
    Entry entry(std::string_view type_text, const ast::Type& type, Value& out) {
        // Running out of text is kept apart from finding some other value: only the latter is
        // reported as `NotObject`.
        if (in_.next() != '{') return in_.at_end() ? Entry::GiveUp : Entry::NotObject;
        in_.take('{');
        if (!string(scratch_)) return Entry::GiveUp;
        if (scratch_ != "type" || !in_.take(':')) return Entry::GiveUp;
        // Any "type" but the requested text refuses the entry, whatever follows.
        if (in_.next() != '"' || !string(scratch_)) return Entry::WrongType;
        // The type is settled before the value is touched, so a mismatch costs no decoding and
        // leaves `out` as it was.
        if (scratch_ != type_text) return Entry::WrongType;
        if (!in_.take(',') || !string(scratch_) || scratch_ != "value" || !in_.take(':')) return Entry::GiveUp;
        // Depth starts at 0 for the entry's value, so the wrapping object adds neither depth nor
        // units.
        if (!value(type, 0, out)) return Entry::GiveUp;
        if (!in_.take('}')) return Entry::GiveUp;
        // Blanks may follow the closing brace, but anything else means the entry was not fully
        // consumed.
        in_.skip_space();
        return in_.at_end() ? Entry::Decoded : Entry::GiveUp;
    }

private:
    // Recursive descent led by the expected type, not by the text: each case accepts just the
    // spelling it knows. On false the reader stays wherever it stopped, so there is no retry and
    // the failure must pass up through every caller.
    bool value(const ast::Type& type, std::size_t depth, Value& out) {
        ++units;
        // Depths 0 to 32 pass; a value at depth 33 gives up.
        if (depth > decode_nesting_limit) return false;
        switch (type.tag) {
            case Tag::Int: {
                // An Int has two spellings: a quoted decimal covering the full 64-bit range, and a
                // plain JSON number limited to magnitudes up to 2^53 - 1.
                if (in_.next() == '"') {
                    if (!string(scratch_)) return false;
                    std::int64_t v = 0;
                    if (!canonical_int(scratch_, v)) return false;
                    out = Value::from_int(v);
                    return true;
                }
                vorlan_json::Number n;
                if (!number(n) || !n.integer || n.magnitude > static_cast<std::uint64_t>(safe_integer)) return false;
                // The range check above comes first, so this cast and the negation below cannot
                // overflow.
                const auto magnitude = static_cast<std::int64_t>(n.magnitude);
                out = Value::from_int(n.negative ? -magnitude : magnitude);
                return true;
            }
            case Tag::Bool:
                if (in_.next() == 't' && word("true")) {
                    out = Value::from_bool(true);
                    return true;
                }
                if (in_.next() == 'f' && word("false")) {
                    out = Value::from_bool(false);
                    return true;
                }
                return false;
            case Tag::String: {
                // A local string rather than `scratch_`, since its buffer is moved into the value.
                std::string text;
                if (in_.next() != '"' || !string(text) || text.size() > text_limit) return false;
                units += text.size();
                out = Value::from_string(std::move(text));
                return true;
            }
            case Tag::Unit:
                if (in_.next() != 'n' || !word("null")) return false;
                out = Value();
                return true;
            case Tag::List: {
                if (!type.inner || !in_.take('[')) return false;
                std::vector<Value> items;
                if (!in_.take(']')) {
                    do {
                        // Tested before the next item is decoded: 10000 items pass, and a 10001st
                        // gives up without being read.
                        if (items.size() == list_limit) return false;
                        Value v;
                        if (!value(*type.inner, depth + 1, v)) return false;
                        items.push_back(std::move(v));
                    } while (in_.take(','));
                    if (!in_.take(']')) return false;
                }
                out = Value::from_list(std::move(items));
                return true;
            }
            case Tag::Result: {
                if (!type.inner || !in_.take('{') || in_.next() != '"' || !string(scratch_)) return false;
                if (scratch_ == "ok") {
                    // {"ok":true,"value":...}
                    if (!in_.take(':') || in_.next() != 't' || !word("true") || !in_.take(',')) return false;
                    if (in_.next() != '"' || !string(scratch_) || scratch_ != "value" || !in_.take(':')) return false;
                    Value v;
                    if (!value(*type.inner, depth + 1, v) || !in_.take('}')) return false;
                    out = Value::ok(std::move(v));
                    return true;
                }
                // {"error":"...","ok":false}
                if (scratch_ != "error" || !in_.take(':') || in_.next() != '"') return false;
                std::string message;
                if (!string(message) || message.size() > text_limit || !in_.take(',')) return false;
                if (in_.next() != '"' || !string(scratch_) || scratch_ != "ok" || !in_.take(':')) return false;
                if (in_.next() != 'f' || !word("false") || !in_.take('}')) return false;
                units += message.size();
                out = Value::error(std::move(message));
                return true;
            }
            case Tag::Record: {
                const auto record = records_.find(type.name);
                if (record == records_.end() || !in_.take('{')) return false;
                const ast::Fields& fields = record->second;
                Value made = Value::new_record(static_cast<std::uint32_t>(fields.size()));
                std::uint32_t i = 0;
                // Members in the fields' (sorted) order, exactly those.
                for (const auto& [name, field_type] : fields) {
                    if (i > 0 && !in_.take(',')) return false;
                    // Walking text and fields in step refuses a missing, renamed or reordered
                    // member here; an extra one fails at the closing brace.
                    if (in_.next() != '"' || !string(scratch_) || scratch_ != name || !in_.take(':')) return false;
                    Value v;
                    if (!value(field_type, depth + 1, v)) return false;
                    // The record keeps the address of `name`, not a copy, so the `records` map
                    // must outlive the decoded value.
                    made.set_field(i++, name, std::move(v));
                }
                if (!in_.take('}')) return false;
                out = std::move(made);
                return true;
            }
        }
        return false;
    }

    // The canonical text of a signed 64-bit integer.
    static bool canonical_int(std::string_view s, std::int64_t& out) {
        std::size_t i = 0;
        const bool negative = !s.empty() && s[0] == '-';
        if (negative) i = 1;
        const std::size_t digits = s.size() - i;
        // The largest 64-bit magnitudes have 19 digits, so longer text is refused before any
        // arithmetic.
        if (digits == 0 || digits > 19) return false;
        // "0" passes, while "007" and "-0" do not: each integer has one accepted spelling.
        if (s[i] == '0' && (digits > 1 || negative)) return false;
        std::int64_t v = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            const int digit = s[i] - '0';
            if (__builtin_mul_overflow(v, 10, &v)) return false;
            // Negative numbers are built downwards, because the magnitude of -9223372036854775808
            // does not fit a positive int64. The same digits without the sign overflow on the last
            // addition and are refused.
            if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) return false;
        }
        out = v;
        return true;
    }

    // The JSON pieces, read by the shared rules; any refusal gives up.
    bool string(std::string& out) {
        std::uint64_t length = 0;
        return in_.next() == '"' && in_.string(&out, length);
    }
    bool word(std::string_view w) {
        in_.skip_space();
        return in_.literal(w);
    }
    bool number(vorlan_json::Number& out) {
        const unsigned char c = in_.next();
        return (c == '-' || (c >= '0' && c <= '9')) && in_.number(out);
    }

    // Declared before `in_`, whose constructor receives it: members are initialised in declaration
    // order.
    vorlan_json::AcceptedText form_;
    vorlan_json::Reader<vorlan_json::AcceptedText> in_;
    const std::map<std::string, ast::Fields>& records_;
    // Reused for names and short texts to save allocations. Nested decoding overwrites it, so it
    // has to be compared before the next read.
    std::string scratch_;
};

}  // namespace

std::optional<Json> read_stored(std::string_view text) {
    auto value = vorlan_json::parse_accepted(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<std::uint64_t, ast::Diagnostic> stored_weight(const StoredEntry::Text& text, std::uint64_t bound) {
    const StoredShape& shape = text.shape;
    if (shape.depth <= stored_nesting_limit && shape.items <= list_limit && shape.members <= stored_member_limit) {
        // Within every shape limit the walk can only stop at the bound, and
        // its running weight passes the bound exactly when the total does.
        if (shape.weight > bound)
            return std::unexpected(err(ErrorKind::WorkLimit, "stored value work budget exhausted"));
        return shape.weight;
    }
    // Which limit the walk meets first depends on its order: walk the value.
    auto value = read_stored(text.text);
    if (!value) return std::unexpected(err(ErrorKind::StorageCorrupt, "invalid entry"));
    return json_weight(*value, bound);
}

StoredRead decode_stored(const StoredEntry::Text& text, std::string_view type_text, const ast::Type& type,
                         const std::map<std::string, ast::Fields>& records, Value& out, std::uint64_t& units) {
    Direct direct(text.text, records);
    switch (direct.entry(type_text, type, out)) {
        case Direct::Entry::Decoded: units = direct.units; return StoredRead::Decoded;
        case Direct::Entry::NotObject: return StoredRead::NotObject;
        case Direct::Entry::WrongType: return StoredRead::WrongType;
        case Direct::Entry::GiveUp: break;
    }
    // The value may have been stored before the closing brace failed to match, so it is dropped
    // here. `units` is written only on `Decoded`.
    out = Value();
    return StoredRead::GiveUp;
}

}  // namespace vorlan_runtime::application02
