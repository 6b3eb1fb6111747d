/*
 * Serialises compactly on one line, substituting U+FFFD for invalid UTF-8 instead of throwing.
 */
#include "json/json.hpp"

namespace vorlan_app::json {

std::string write(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace vorlan_app::json
