// Storage entries kept as stored text: reading the text back into JSON, and
// decoding its value straight into runtime values by the requested type.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorlan_runtime/stored.hpp"
#include "vorlan_syntax/utf8.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
namespace utf8 = vorlan_syntax::utf8;
using Tag = ast::Type::Tag;

StoredEntry StoredEntry::text(std::string text, const StoredShape& shape) {
    StoredEntry entry;
    entry.text_ = std::make_shared<const Text>(Text{std::move(text), shape});
    return entry;
}

Json StoredEntry::json() const {
    if (!text_) return value_;
    auto value = read_stored(text_->text);
    return value ? std::move(*value) : Json();
}

bool operator==(const StoredEntry& a, const StoredEntry& b) {
    if (a.text_ && b.text_ && (a.text_ == b.text_ || a.text_->text == b.text_->text)) return true;
    if (!a.text_ && !b.text_) return a.value_ == b.value_;
    return a.json() == b.json();
}

void to_json(Json& out, const StoredEntry& entry) { out = entry.json(); }

Json storage_json(const StorageMap& storage) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, entry] : storage) members.emplace(key, entry.json());
    return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over checked text. Every step is bounds-checked, so text that
// was not checked gives a refusal, never a read past its end.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    void space() {
        while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    }
    bool end() const { return i_ >= s_.size(); }
    // The next byte after whitespace, or 0 at the end.
    char next() {
        space();
        return end() ? '\0' : s_[i_];
    }
    bool take(char c) {
        if (next() != c) return false;
        ++i_;
        return true;
    }
    bool word(std::string_view w) {
        space();
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // At the opening quote (after whitespace): the string as read.
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        for (;;) {
            // The run up to the closing quote, unless a backslash comes first.
            const std::size_t run = i_;
            const std::size_t quote = s_.find('"', i_);
            const std::size_t stop = quote == std::string_view::npos ? s_.size() : quote;
            const void* slash = std::memchr(s_.data() + i_, '\\', stop - i_);
            i_ = slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - s_.data()) : stop;
            out.append(s_.substr(run, i_ - run));
            if (end()) return false;
            if (s_[i_++] == '"') return true;
            if (end()) return false;
            const char c = s_[i_++];
            switch (c) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (s_.substr(i_, 2) != "\\u") return false;
                        i_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return false;
                    }
                    utf8::append(out, static_cast<char32_t>(unit));
                    break;
                }
                default: return false;
            }
        }
    }

    // A number token as the strict reader classifies it.
    struct Number {
        bool integer = false;  // no fraction or exponent, and in 64 bits
        bool negative = false;
        std::uint64_t magnitude = 0;
        std::string_view token;
    };
    bool number(Number& out) {
        space();
        const std::size_t start = i_;
        out = Number{};
        if (i_ < s_.size() && s_[i_] == '-') {
            out.negative = true;
            ++i_;
        }
        bool overflow = false;
        const std::size_t digits = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
            if (out.magnitude > (UINT64_MAX - digit) / 10) overflow = true;
            else out.magnitude = out.magnitude * 10 + digit;
            ++i_;
        }
        if (i_ == digits) return false;
        bool integer = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integer = false;
            ++i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integer = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        out.integer = integer && !overflow &&
                      (!out.negative || out.magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1);
        out.token = s_.substr(start, i_ - start);
        return true;
    }

private:
    bool hex4(std::uint32_t& unit) {
        if (s_.size() - i_ < 4) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = utf8::hex_digit(static_cast<unsigned char>(s_[i_++]));
            if (v < 0) return false;
            unit = (unit << 4) | static_cast<std::uint32_t>(v);
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

constexpr std::size_t read_depth_limit = 128;

bool read_value(Cursor& c, std::size_t depth, Json& out) {
    if (depth >= read_depth_limit) return false;
    switch (c.next()) {
        case '{': {
            c.take('{');
            out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            if (c.take('}')) return true;
            std::string key;
            do {
                if (!c.string(key) || !c.take(':')) return false;
                Json member;
                if (!read_value(c, depth + 1, member)) return false;
                if (!members.emplace(std::move(key), std::move(member)).second) return false;
            } while (c.take(','));
            return c.take('}');
        }
        case '[': {
            c.take('[');
            out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            if (c.take(']')) return true;
            do {
                Json item;
                if (!read_value(c, depth + 1, item)) return false;
                items.push_back(std::move(item));
            } while (c.take(','));
            return c.take(']');
        }
        case '"': {
            std::string text;
            if (!c.string(text)) return false;
            out = Json(std::move(text));
            return true;
        }
        case 't': out = Json(true); return c.word("true");
        case 'f': out = Json(false); return c.word("false");
        case 'n': out = Json(nullptr); return c.word("null");
        default: {
            Cursor::Number n;
            if (!c.number(n)) return false;
            if (n.integer && !n.negative) {
                out = Json(static_cast<Json::number_unsigned_t>(n.magnitude));
            } else if (n.integer) {
                out = Json(static_cast<Json::number_integer_t>(~n.magnitude + 1));
            } else {
                const std::string digits(n.token);
                const double parsed = std::strtod(digits.c_str(), nullptr);
                if (std::isinf(parsed)) return false;
                out = Json(parsed);
            }
            return true;
        }
    }
}

// The value of a stored entry decoded in one pass, without charging: the
// units it would cost are summed instead. Whatever is not plainly accepted
// gives up (false), and the caller decodes the read JSON value instead, so
// every refusal and every charge is exactly that decode's.
class Direct {
public:
    Direct(std::string_view text, const std::map<std::string, ast::Fields>& records) : c_(text), records_(records) {}

    std::uint64_t units = 0;

    // The entry object; `shape_ok` false when its members are not exactly
    // "type" with `type_text` and then "value" (another order also gives up).
    enum class Entry { Decoded, NotObject, WrongType, GiveUp };
    Entry entry(std::string_view type_text, const ast::Type& type, Value& out) {
        if (c_.next() != '{') return c_.end() ? Entry::GiveUp : Entry::NotObject;
        c_.take('{');
        if (!c_.string(scratch_)) return Entry::GiveUp;
        if (scratch_ != "type" || !c_.take(':')) return Entry::GiveUp;
        // Any "type" but the requested text refuses the entry, whatever follows.
        if (c_.next() != '"' || !c_.string(scratch_)) return Entry::WrongType;
        if (scratch_ != type_text) return Entry::WrongType;
        if (!c_.take(',') || !c_.string(scratch_) || scratch_ != "value" || !c_.take(':')) return Entry::GiveUp;
        if (!value(type, 0, out)) return Entry::GiveUp;
        if (!c_.take('}')) return Entry::GiveUp;
        c_.space();
        return c_.end() ? Entry::Decoded : Entry::GiveUp;
    }

private:
    bool value(const ast::Type& type, std::size_t depth, Value& out) {
        ++units;
        if (depth > decode_nesting_limit) return false;
        switch (type.tag) {
            case Tag::Int: {
                if (c_.next() == '"') {
                    if (!c_.string(scratch_)) return false;
                    std::int64_t v = 0;
                    if (!canonical_int(scratch_, v)) return false;
                    out = Value::from_int(v);
                    return true;
                }
                Cursor::Number n;
                if (!c_.number(n) || !n.integer || n.magnitude > static_cast<std::uint64_t>(safe_integer)) return false;
                const auto magnitude = static_cast<std::int64_t>(n.magnitude);
                out = Value::from_int(n.negative ? -magnitude : magnitude);
                return true;
            }
            case Tag::Bool:
                if (c_.next() == 't' && c_.word("true")) {
                    out = Value::from_bool(true);
                    return true;
                }
                if (c_.next() == 'f' && c_.word("false")) {
                    out = Value::from_bool(false);
                    return true;
                }
                return false;
            case Tag::String: {
                std::string text;
                if (c_.next() != '"' || !c_.string(text) || text.size() > text_limit) return false;
                units += text.size();
                out = Value::from_string(std::move(text));
                return true;
            }
            case Tag::Unit:
                if (c_.next() != 'n' || !c_.word("null")) return false;
                out = Value();
                return true;
            case Tag::List: {
                if (!type.inner || !c_.take('[')) return false;
                std::vector<Value> items;
                if (!c_.take(']')) {
                    do {
                        if (items.size() == list_limit) return false;
                        Value v;
                        if (!value(*type.inner, depth + 1, v)) return false;
                        items.push_back(std::move(v));
                    } while (c_.take(','));
                    if (!c_.take(']')) return false;
                }
                out = Value::from_list(std::move(items));
                return true;
            }
            case Tag::Result: {
                if (!type.inner || !c_.take('{') || c_.next() != '"' || !c_.string(scratch_)) return false;
                if (scratch_ == "ok") {
                    // {"ok":true,"value":...}
                    if (!c_.take(':') || c_.next() != 't' || !c_.word("true") || !c_.take(',')) return false;
                    if (c_.next() != '"' || !c_.string(scratch_) || scratch_ != "value" || !c_.take(':')) return false;
                    Value v;
                    if (!value(*type.inner, depth + 1, v) || !c_.take('}')) return false;
                    out = Value::ok(std::move(v));
                    return true;
                }
                // {"error":"...","ok":false}
                if (scratch_ != "error" || !c_.take(':') || c_.next() != '"') return false;
                std::string message;
                if (!c_.string(message) || message.size() > text_limit || !c_.take(',')) return false;
                if (c_.next() != '"' || !c_.string(scratch_) || scratch_ != "ok" || !c_.take(':')) return false;
                if (c_.next() != 'f' || !c_.word("false") || !c_.take('}')) return false;
                units += message.size();
                out = Value::error(std::move(message));
                return true;
            }
            case Tag::Record: {
                const auto record = records_.find(type.name);
                if (record == records_.end() || !c_.take('{')) return false;
                const ast::Fields& fields = record->second;
                Value made = Value::new_record(static_cast<std::uint32_t>(fields.size()));
                std::uint32_t i = 0;
                // Members in the fields' (sorted) order, exactly those.
                for (const auto& [name, field_type] : fields) {
                    if (i > 0 && !c_.take(',')) return false;
                    if (c_.next() != '"' || !c_.string(scratch_) || scratch_ != name || !c_.take(':')) return false;
                    Value v;
                    if (!value(field_type, depth + 1, v)) return false;
                    made.set_field(i++, name, std::move(v));
                }
                if (!c_.take('}')) return false;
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
        if (digits == 0 || digits > 19) return false;
        if (s[i] == '0' && (digits > 1 || negative)) return false;
        std::int64_t v = 0;
        for (; i < s.size(); ++i) {
            if (!is_digit(s[i])) return false;
            const int digit = s[i] - '0';
            if (__builtin_mul_overflow(v, 10, &v)) return false;
            if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) return false;
        }
        out = v;
        return true;
    }

    Cursor c_;
    const std::map<std::string, ast::Fields>& records_;
    std::string scratch_;
};

}  // namespace

std::optional<Json> read_stored(std::string_view text) {
    Cursor c(text);
    Json value;
    if (!read_value(c, 0, value)) return std::nullopt;
    c.space();
    if (!c.end()) return std::nullopt;
    return value;
}

std::expected<std::uint64_t, ast::Diagnostic> stored_weight(const StoredEntry::Text& text, std::uint64_t bound) {
    const StoredShape& shape = text.shape;
    if (shape.depth <= stored_nesting_limit && shape.items <= list_limit && shape.members <= stored_member_limit) {
        // Within every shape limit the walk can only stop at the bound, and
        // its running weight passes the bound exactly when the total does.
        if (shape.weight > bound) return std::unexpected(err(ErrorKind::WorkLimit, "stored value work budget exhausted"));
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
    out = Value();
    return StoredRead::GiveUp;
}

}  // namespace vorlan_runtime::application02
