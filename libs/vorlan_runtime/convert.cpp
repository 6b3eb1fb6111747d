// JSON to values and storage entries.
#include <charconv>

#include "vorlan_runtime/machine.hpp"
#include "vorlan_runtime/stored.hpp"
#include "vorlan_runtime/weight.hpp"

namespace vorlan_runtime::application02 {

namespace ast = vorlan_ast::application02;
using Tag = ast::Type::Tag;

namespace {

// Three outcomes rather than a bool, so that decode can tell text that is no int64 from text that
// is one but is spelled in another way.
enum class IntText { Ok, NotInt, NotCanonical };

// An optionally signed run of decimal digits in the int64 range, which must
// also be the number's canonical text.
IntText parse_int(std::string_view s, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // Empty text and a lone sign both stop here, having no digits.
    if (i == s.size()) return IntText::NotInt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return IntText::NotInt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(v, 10, &v)) return IntText::NotInt;
        // A negative number is built downwards from zero because the lowest int64 has no positive
        // counterpart. For "-9223372036854775808" v reaches -922337203685477580, is multiplied by
        // ten and then loses 8, without overflowing.
        if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) {
            return IntText::NotInt;
        }
    }
    // The longest int64 text takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no test.
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    // Printing v again and comparing finds every other spelling: "+5", "007" and "-0" parse as 5,
    // 7 and 0 but print as "5", "7" and "0". The result is then NotCanonical and out stays
    // untouched.
    if (std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)) != s) return IntText::NotCanonical;
    out = v;
    return IntText::Ok;
}

}  // namespace

// Checks a JSON value against a type by recursion, charging one unit of work per value visited.
// out is assigned only once the whole value has decoded; on failure the reason is in error_ and
// work already charged stays charged.
bool Machine::decode(const Json& value, const ast::Type& type, std::size_t depth, Value& out) {
    if (!charge(1)) return false;
    // The outermost value has depth 0, and a value exactly at the limit still passes. The test
    // comes before the switch, so it also bounds the recursion.
    if (depth > decode_nesting_limit) return fail(ErrorKind::Input, "value nesting limit 32");
    switch (type.tag) {
        case Tag::Int: {
            // The type is tested exactly: nlohmann reports unsigned numbers as
            // integers too, and get_ptr would reinterpret their bits.
            if (value.type() == Json::value_t::number_integer) {
                const auto number = value.get_ref<const Json::number_integer_t&>();
                // Leaving the switch leads to the shared failure at the end. A number beyond the
                // safe range has to arrive as a string, which the text branch below accepts over
                // the full int64 range.
                if (number < -safe_integer || number > safe_integer) break;
                out = Value::from_int(number);
                return true;
            }
            if (value.type() == Json::value_t::number_unsigned) {
                const auto number = value.get_ref<const Json::number_unsigned_t&>();
                // Compared while still unsigned, so that the cast below cannot turn a huge number
                // into a negative one.
                if (number > static_cast<std::uint64_t>(safe_integer)) break;
                out = Value::from_int(static_cast<std::int64_t>(number));
                return true;
            }
            if (const auto* text = value.get_ptr<const Json::string_t*>()) {
                std::int64_t v = 0;
                switch (parse_int(*text, v)) {
                    case IntText::Ok: out = Value::from_int(v); return true;
                    case IntText::NotInt: return fail(ErrorKind::Input, "signed int64 required");
                    case IntText::NotCanonical: return fail(ErrorKind::Input, "canonical integer string required");
                }
            }
            break;  // floats, out-of-range integers and everything else
        }
        case Tag::Bool:
            if (const auto* b = value.get_ptr<const Json::boolean_t*>()) {
                out = Value::from_bool(*b);
                return true;
            }
            return fail(ErrorKind::Input, "Bool required");
        case Tag::String: {
            const auto* text = value.get_ptr<const Json::string_t*>();
            if (!text) return fail(ErrorKind::Input, "String required");
            // The limit counts bytes, and both it and the charge come before the copy, so an
            // oversized string is never copied.
            if (text->size() > text_limit) return fail(ErrorKind::Input, "String limit 64 KiB");
            if (!charge(text->size())) return false;
            out = Value::from_string(*text);
            return true;
        }
        case Tag::Unit:
            if (!value.is_null()) return fail(ErrorKind::Input, "Unit requires null");
            out = Value();
            return true;
        case Tag::List: {
            const auto* items = value.get_ptr<const Json::array_t*>();
            if (!items) return fail(ErrorKind::Input, "List required");
            if (items->size() > list_limit) return fail(ErrorKind::Input, "List limit 10000");
            // A missing element type is a defect in the type and not in the data, hence Invariant
            // where the tests above give Input.
            if (!type.inner) return fail(ErrorKind::Invariant, "List required");
            std::vector<Value> values;
            // Reserving is bounded because the item count has already passed list_limit.
            values.reserve(items->size());
            for (const Json& item : *items) {
                Value v;
                if (!decode(item, *type.inner, depth + 1, v)) return false;
                values.push_back(std::move(v));
            }
            out = Value::from_list(std::move(values));
            return true;
        }
        case Tag::Result: {
            const auto* members = value.get_ptr<const Json::object_t*>();
            if (!members) return fail(ErrorKind::Input, "Result object required");
            // Two members, together with both names being found below, rule out extra keys:
            // {"ok":true,"value":1,"error":""} already fails here.
            if (members->size() != 2) return fail(ErrorKind::Input, "Result requires exactly ok and value/error");
            const auto tag = members->find("ok");
            if (tag == members->end() || !tag->second.is_boolean()) {
                return fail(ErrorKind::Input, "invalid Result tag or fields");
            }
            if (tag->second.get<bool>()) {
                const auto success = members->find("value");
                if (success == members->end()) return fail(ErrorKind::Input, "invalid Result tag or fields");
                if (!type.inner) return fail(ErrorKind::Invariant, "Result required");
                Value v;
                if (!decode(success->second, *type.inner, depth + 1, v)) return false;
                out = Value::ok(std::move(v));
                return true;
            }
            // The error text is read in place and not through decode, so it skips the unit decode
            // charges per value. An error "hello" costs 1 + 5 units, while a successful String
            // "hello" costs 1 + 1 + 5.
            const auto message = members->find("error");
            if (message == members->end()) return fail(ErrorKind::Input, "invalid Result tag or fields");
            const auto* text = message->second.get_ptr<const Json::string_t*>();
            if (!text) return fail(ErrorKind::Input, "Result error must be String");
            if (text->size() > text_limit) return fail(ErrorKind::Input, "Result error limit");
            if (!charge(text->size())) return false;
            out = Value::error(*text);
            return true;
        }
        case Tag::Record: {
            const auto* members = value.get_ptr<const Json::object_t*>();
            if (!members) return fail(ErrorKind::Input, "record object required");
            const auto record = application_.records.find(type.name);
            if (record == application_.records.end()) return fail(ErrorKind::Invariant, "unknown record");
            const ast::Fields& fields = record->second;
            // Object keys are unique, so equal counts plus every declared name being present mean
            // that the two sets of names are the same. The lookup in the decoding loop relies on
            // this when it dereferences find without a test.
            if (members->size() != fields.size()) return fail(ErrorKind::Input, "record field mismatch");
            for (const auto& field : fields) {
                if (members->find(field.first) == members->end()) return fail(ErrorKind::Input, "record field mismatch");
            }
            Value made = Value::new_record(static_cast<std::uint32_t>(fields.size()));
            std::uint32_t i = 0;
            // Decoding follows the order of the declared fields, not that of the JSON object. That
            // order fixes each field's position in the record and also which of several bad fields
            // is reported.
            for (const auto& [name, field_type] : fields) {
                Value v;
                if (!decode(members->find(name)->second, field_type, depth + 1, v)) return false;
                made.set_field(i++, name, std::move(v));
            }
            out = std::move(made);
            return true;
        }
    }
    // Among the cases above only Int breaks out of the switch, which is why the message speaks of
    // integers.
    return fail(ErrorKind::Input, "safe integer or decimal string required");
}

// Charges the weight of every entry up front without decoding one against a type; that is left to
// read_entry. A machine without storage has nothing to charge and succeeds.
bool Machine::load_storage() {
    if (!storage_) return true;
    // This limits the number of entries, not the length of a key.
    if (storage_->size() > storage_key_limit) return fail(ErrorKind::ValueLimit, "storage key limit 128");
    for (const auto& [key, entry] : *storage_) {
        // An entry holds either stored text or a JSON value; a null from stored() means that
        // value() is the one to weigh.
        const StoredEntry::Text* text = entry.stored();
        auto weight = text ? stored_weight(*text, limits_.work) : json_weight(*entry.value(), limits_.work);
        if (!weight) {
            error_ = std::move(weight.error());
            return false;
        }
        if (!charge(*weight)) return false;
    }
    return true;
}

namespace {

// An entry's shape and "type" checked, then its "value" decoded.
bool decode_entry(Machine& machine, const Json& entry, const ast::Type& type, std::string& type_text, Value& out) {
    // Anything but an object is corrupt storage, whereas an object with wrong members or another
    // type is reported as a type mismatch. type_text is a buffer lent by the caller and is
    // overwritten.
    const auto* members = entry.get_ptr<const Json::object_t*>();
    if (!members) return machine.fail(ErrorKind::StorageCorrupt, "invalid entry");
    type_text.clear();
    type.append_text(type_text);
    const auto stored_type = members->find("type");
    const auto stored_value = members->find("value");
    // The order matters: each iterator is compared with end() before use, and is_string comes
    // before get_ref, which throws on any other JSON type. Types are compared by their exact text.
    if (members->size() != 2 || stored_type == members->end() || !stored_type->second.is_string() ||
        stored_type->second.get_ref<const Json::string_t&>() != type_text || stored_value == members->end()) {
        return machine.fail(ErrorKind::StorageType, "stored type differs from requested type");
    }
    return machine.decode(stored_value->second, type, 0, out);
}

}  // namespace

// storage_ must hold a map here. A missing key is no failure: found becomes false and out is left
// alone.
bool Machine::read_entry(const std::string& key, const ast::Type& type, bool& found, Value& out) {
    const auto entry = storage_->find(key);
    found = entry != storage_->end();
    if (!found) return charge(0);
    const StoredEntry::Text* text = entry->second.stored();
    if (!text) {
        const Json& value = *entry->second.value();
        auto weight = json_weight(value, limits_.work);
        if (!weight) {
            error_ = std::move(weight.error());
            return false;
        }
        // Each read pays for the entry's weight again, besides what load_storage charged, and pays
        // before any decoding starts.
        if (!charge(*weight)) return false;
        return decode_entry(*this, value, type, type_text_, out);
    }
    auto weight = stored_weight(*text, limits_.work);
    if (!weight) {
        error_ = std::move(weight.error());
        return false;
    }
    if (!charge(*weight)) return false;
    type_text_.clear();
    type.append_text(type_text_);
    std::uint64_t units = 0;
    // Tries to decode straight from the text, without building a JSON tree. units receives the
    // work that decode would have charged for the same value.
    switch (decode_stored(*text, type_text_, type, application_.records, out, units)) {
        case StoredRead::Decoded:
            // Within the budget the charges in decode order add up to the same
            // total; past it, decode the JSON value to fail where it fails.
            if (saturating_add(work_, units) <= limits_.work) return charge(units);
            break;
        case StoredRead::NotObject: return fail(ErrorKind::StorageCorrupt, "invalid entry");
        case StoredRead::WrongType: return fail(ErrorKind::StorageType, "stored type differs from requested type");
        case StoredRead::GiveUp: break;
    }
    // Reached when the direct decoder gives up or its units exceed the budget. With 95 units used
    // of 100 and 10 more needed, decoding again through JSON charges step by step and so stops at
    // the value that crosses the limit. The weight is not charged a second time.
    const auto value = read_stored(text->text);
    if (!value) return fail(ErrorKind::StorageCorrupt, "invalid entry");
    return decode_entry(*this, *value, type, type_text_, out);
}

}  // namespace vorlan_runtime::application02
