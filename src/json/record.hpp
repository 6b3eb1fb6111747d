// Descriptions of the failures met while reading a fixed record from a
// parsed JSON value. They carry no line or column: the text was already read.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace vorlan_app::json {

// What a value is, as the descriptions name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Json& value);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// "unknown field `{key}`, expected one of `a`, `b`, `c`" (fields in
// declaration order; "expected `a`" and "expected `a` or `b`" for one or two).
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields);

// "missing field `{name}`"
std::string missing_field(std::string_view name);

// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace vorlan_app::json
