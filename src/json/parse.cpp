/*
 * Hands the text to vorlan_json::parse, then moves its value out or returns its error.
 */
#include "json/json.hpp"
#include "vorlan_json/value.hpp"

namespace vorlan_app::json {

std::expected<Json, Error> parse(std::string_view text) {
    auto value = vorlan_json::parse(text);
    VORLAN_PROPAGATE(value);
    return std::move(*value);
}

}  // namespace vorlan_app::json
