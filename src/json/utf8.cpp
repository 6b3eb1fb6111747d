/*
 * Negates the shared first_invalid search: nothing found means well-formed.
 */
#include "json/json.hpp"

#include "vorlan_syntax/utf8.hpp"

namespace vorlan_app::json {

bool valid_utf8(std::string_view bytes) { return !vorlan_syntax::utf8::first_invalid(bytes); }

}  // namespace vorlan_app::json
