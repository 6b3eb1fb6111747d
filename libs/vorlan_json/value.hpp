// JSON text to a JSON value under the strict rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlan_json {

// Strict reading: duplicate keys refused, at most 127 nested arrays or
// objects, only whitespace after the value. Integers written without
// fraction or exponent stay integers; everything else is a float. An
// escaped surrogate half that is not part of a pair is refused.
// Failures read "JSON: {description} at line {line} column {column}".
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// The value of a text `parse` accepted before (a text kept and read back):
// its strings are not checked again, nor its keys compared. Any other text
// gives some value or a refusal, never a read past its end.
std::expected<nlohmann::json, std::string> parse_accepted(std::string_view text);

}  // namespace vorlan_json
