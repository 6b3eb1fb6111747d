#include "json/json.hpp"

namespace vorlan_app::json {

std::expected<Json, std::string> parse(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("JSON: invalid document at line 1 column 1"));
    return value;
}

}  // namespace vorlan_app::json
