// The strict reader: each value the scanner reads becomes a JSON value in
// its container.
#include "vorlan_json/value.hpp"
#include "vorlan_json/internal.hpp"

namespace vorlan_json {

std::expected<nlohmann::json, std::string> parse(std::string_view text) { return internal::build<false>(text); }

}  // namespace vorlan_json
