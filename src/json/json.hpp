// The strict JSON reader used for every input document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vorlan_app::json {

using Json = nlohmann::json;

// Strict reading: duplicate keys refused, at most 127 nested arrays or
// objects, only whitespace after the value. Integers written without
// fraction or exponent stay integers; everything else is a float. An
// escaped surrogate half that is not part of a pair is refused.
// Failures read "JSON: {description} at line {line} column {column}".
std::expected<Json, Error> parse(std::string_view text);

// What `check` measures of a document that `parse` accepts.
struct TextShape {
    std::uint64_t nodes = 0;    // values, containers included
    std::uint64_t bytes = 0;    // of the strings and member names, as read
    std::size_t depth = 0;      // of the deepest value (the top value has depth 0)
    std::size_t items = 0;      // of the longest array
    std::size_t members = 0;    // of the widest object
    bool compact = true;        // `write` of the parsed value gives back the text
};

// The checks of `parse`, with the same failures at the same positions,
// without building the value.
std::expected<TextShape, Error> check(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view bytes);

// Compact form; never throws (bytes that are not UTF-8 are replaced).
std::string write(const Json& value);

}  // namespace vorlan_app::json
