/*
 * Tests bytes for UTF-8 and writes values as compact JSON, replacing invalid bytes instead of
 * throwing.
 */
#include "json/json.hpp"
#include "vorlan_syntax/utf8.hpp"

namespace vorlan_app::json {

bool valid_utf8(std::string_view bytes) { return !vorlan_syntax::utf8::first_invalid(bytes); }

std::string write(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlan_app::json
