/*
 * Turns a parsed JSON value into a fixed record, one field at a time, and words the failures.
 * read_record picks the object or array path by the value's type; both call the caller's
 * FieldReader with an index into shape.keys, so the reader's cases must follow that order. The
 * first failing Status goes straight back, and fields stored before it stay stored.
 */
#include "json/record.hpp"

#include <limits>

namespace vorlan_app::json {

std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + write(value) + "`";
        case Json::value_t::number_float: return "floating point `" + write(value) + "`";
        // write already adds the quotes and escapes, so strings get no backticks: a"b is shown as
        // string "a\"b".
        case Json::value_t::string: return "string " + write(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    std::string text = "invalid type: " + describe_value(value) + ", expected ";
    text += expected;
    return text;
}

std::string invalid_value(const Json& value, std::string_view expected) {
    std::string text = "invalid value: " + describe_value(value) + ", expected ";
    text += expected;
    return text;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
    std::string text = "unknown field `";
    text += key;
    text += "`, ";
    if (fields.empty()) return text + "there are no fields";
    if (fields.size() == 1) return text + "expected `" + std::string(fields[0]) + "`";
    if (fields.size() == 2) return text + "expected `" + std::string(fields[0]) + "` or `" + std::string(fields[1]) + "`";
    text += "expected one of ";
    bool first = true;
    for (const auto field : fields) {
        if (!first) text += ", ";
        first = false;
        text += '`';
        text += field;
        text += '`';
    }
    return text;
}

// Building the span explicitly selects the other overload; it only views the list, which outlives
// the call.
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields) {
    return unknown_field(key, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::string missing_field(std::string_view name) {
    std::string text = "missing field `";
    text += name;
    text += '`';
    return text;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string text = "invalid length " + std::to_string(length) + ", expected ";
    text += expected;
    return text;
}

namespace {

std::string struct_name(const Shape& shape) {
    std::string text = "struct ";
    text += shape.name;
    return text;
}

Status read_object(const Json::object_t& object, const Shape& shape, const FieldReader& read) {
    // Records have a handful of fields; a small bit set marks those given.
    std::vector<bool> present(shape.keys.size(), false);
    // The object is a sorted map, so with several bad members the smallest key is reported,
    // whatever the text order: {"z":1,"a":2} with both unknown names `a`.
    for (const auto& [key, member] : object) {
        std::size_t index = 0;
        while (index < shape.keys.size() && shape.keys[index].name != key) ++index;
        if (index == shape.keys.size()) {
            std::vector<std::string_view> names;
            names.reserve(shape.keys.size());
            for (const auto& k : shape.keys) names.push_back(k.name);
            return fail(Category::Text, unknown_field(key, names));
        }
        VORLAN_PROPAGATE(read(index, member));
        // Marked for optional keys too, though only required ones are looked up below.
        present[index] = true;
    }
    // A separate pass, since absence is known only once every member has been seen. Absent
    // optional keys never reach the reader, which leaves their defaults alone.
    for (std::size_t index = 0; index < shape.keys.size(); ++index) {
        if (!present[index] && shape.keys[index].required)
            return fail(Category::Text, missing_field(shape.keys[index].name));
    }
    return {};
}

Status read_array(const Json::array_t& items, const Shape& shape, const FieldReader& read) {
    // Walks the keys, not the items, so that a required field beyond the end is noticed. The
    // length reported is that field's index: with required, optional, required keys and one item,
    // index 1 is skipped and index 2 gives "invalid length 2".
    for (std::size_t index = 0; index < shape.keys.size(); ++index) {
        if (index < items.size()) {
            VORLAN_PROPAGATE(read(index, items[index]));
        } else if (shape.keys[index].required) {
            return fail(Category::Text, invalid_length(index, struct_name(shape) + " with " +
                                                                  std::to_string(shape.keys.size()) + " elements"));
        }
    }
    // Tested last, so a bad element among the known fields is reported before surplus ones.
    if (items.size() > shape.keys.size())
        return fail(Category::Text, invalid_length(items.size(), "fewer elements in array"));
    return {};
}

}  // namespace

Status read_record(const Json& value, const Shape& shape, const FieldReader& read) {
    if (value.is_object()) return read_object(value.get_ref<const Json::object_t&>(), shape, read);
    if (value.is_array()) return read_array(value.get_ref<const Json::array_t&>(), shape, read);
    return fail(Category::Text, invalid_type(value, struct_name(shape)));
}

Status read_string(const Json& value, std::string& out) {
    if (!value.is_string()) return fail(Category::Text, invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
}

Status read_bool(const Json& value, bool& out) {
    if (!value.is_boolean()) return fail(Category::Text, invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

Status read_u32(const Json& value, std::uint32_t& out) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    // Tested before is_number_integer, which is true for unsigned values as well; reading those as
    // signed would turn numbers above INT64_MAX negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<Json::number_unsigned_t>();
        if (number > top) return fail(Category::Text, invalid_value(value, "u32"));
        out = static_cast<std::uint32_t>(number);
        return {};
    }
    if (value.is_number_integer()) {
        const auto number = value.get<Json::number_integer_t>();
        // The sign test comes first, so the cast sees only non-negative numbers. 4294967295
        // passes; -1 and 4294967296 are invalid values.
        if (number < 0 || static_cast<std::uint64_t>(number) > top)
            return fail(Category::Text, invalid_value(value, "u32"));
        out = static_cast<std::uint32_t>(number);
        return {};
    }
    // Floats land here even when whole: 1.0 is an invalid type, not an invalid value.
    return fail(Category::Text, invalid_type(value, "u32"));
}

Status read_optional_string(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        // An explicit null clears a default already held, unlike a key left out.
        out.reset();
        return {};
    }
    if (!value.is_string()) return fail(Category::Text, invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
}

Status read_value(const Json& value, Json& out) {
    out = value;
    return {};
}

}  // namespace vorlan_app::json
