// Text the strict reader accepted before, read back.
#include "vorlan_json/internal.hpp"
#include "vorlan_json/value.hpp"

namespace vorlan_json {

std::expected<nlohmann::json, std::string> parse_accepted(std::string_view text) { return internal::build<true>(text); }

}  // namespace vorlan_json
