// Stored text of storage entries: weights from the host's measure, and the
// one-pass decode of an entry's value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vorlan_ast/ast.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_runtime/value.hpp"
#include "vorlan_runtime/weight.hpp"

namespace vorlan_runtime::application02 {

// `json_weight` of the text's value, with the same result and error.
std::expected<std::uint64_t, vorlan_ast::application02::Diagnostic> stored_weight(const StoredEntry::Text& text,
                                                                                  std::uint64_t bound);

enum class StoredRead {
    Decoded,    // `out` holds the value, `units` what decoding it costs
    NotObject,  // the entry is not a JSON object
    WrongType,  // its members are not exactly "type" (the requested text) and "value"
    GiveUp,     // anything else: decode the read JSON value instead
};

// The entry's value decoded as `type` (whose text form is `type_text`), if
// it is plainly accepted; nothing is charged.
StoredRead decode_stored(const StoredEntry::Text& text, std::string_view type_text,
                         const vorlan_ast::application02::Type& type,
                         const std::map<std::string, vorlan_ast::application02::Fields>& records, Value& out,
                         std::uint64_t& units);

}  // namespace vorlan_runtime::application02
