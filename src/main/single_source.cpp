#include "main/single_source.hpp"

namespace vorlan_app {

std::expected<Json, std::string> single_source(std::string_view command, std::string_view,
                                               std::optional<std::string_view>, const Options&) {
    if (command != "check" && command != "call" && command != "serve") {
        return std::unexpected(std::string("unknown command"));
    }
    return std::unexpected(std::string("single-source commands are not built yet"));
}

std::expected<Json, std::string> invoke(const vorlan_verifier::application02::VerifiedApplication&,
                                        std::string_view, const Json&, std::optional<std::string_view>) {
    return std::unexpected(std::string("single-source commands are not built yet"));
}

}  // namespace vorlan_app
