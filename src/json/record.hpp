// Reading fixed records from a parsed JSON value, and the descriptions of
// the failures met on the way. The descriptions carry no line or column:
// the text was already read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace vorlan_app::json {

// What a value is, as the descriptions name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

// "invalid type: {describe_value}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// "invalid value: {describe_value}, expected {expected}"
std::string invalid_value(const Json& value, std::string_view expected);

// "unknown field `{key}`, expected one of `a`, `b`, `c`" (fields in
// declaration order; "expected `a`" and "expected `a` or `b`" for one or two).
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields);

// "missing field `{name}`"
std::string missing_field(std::string_view name);

// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);

using Status = std::expected<void, Error>;

// One key of a fixed record. An optional field keeps the value the record
// already holds (its default) when it is not given.
struct Key {
    std::string_view name;
    bool required = true;
};

// A fixed record: its name as the descriptions show it ("struct {name}")
// and its keys in declaration order.
struct Shape {
    std::string_view name;
    std::span<const Key> keys;
};

// Stores the value of field `index` (declaration order) into the record
// under construction, or tells why it cannot.
using FieldReader = std::function<Status(std::size_t index, const Json& value)>;

// Reads a record from an object (keys visited in ascending byte order,
// unknown keys refused at once, missing required keys reported afterwards
// in declaration order) or from an array of its field values in
// declaration order (running out at a required field, or elements left
// over, is an invalid length). The first failure ends the reading.
Status read_record(const Json& value, const Shape& shape, const FieldReader& read);

// Field types. Each accepts exactly its JSON type; no null.
Status read_string(const Json& value, std::string& out);          // "a string"
Status read_bool(const Json& value, bool& out);                   // "a boolean"
Status read_u32(const Json& value, std::uint32_t& out);           // "u32": integers 0 to 4294967295
Status read_optional_string(const Json& value, std::optional<std::string>& out);  // null or "a string"
Status read_value(const Json& value, Json& out);                  // any JSON value, null included

// A list: a JSON array ("a sequence"), each element read by `read_element`
// into a new default element.
template <typename T, typename F>
Status read_list(const Json& value, std::vector<T>& out, F&& read_element) {
    if (!value.is_array()) return fail(Category::Text, invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        T item{};
        VORLAN_PROPAGATE(read_element(element, item));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

}  // namespace vorlan_app::json
