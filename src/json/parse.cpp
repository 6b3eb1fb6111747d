#include "json/json.hpp"
#include "vorlan_json/value.hpp"

namespace vorlan_app::json {

std::expected<Json, std::string> parse(std::string_view text) { return vorlan_json::parse(text); }

}  // namespace vorlan_app::json
