#include "manifest/manifest.hpp"

namespace vorlan_app::project {

std::string personal_storage() { return "personal"; }

std::expected<Manifest, std::string> read_manifest(const Json&) {
    return std::unexpected(std::string("not built yet"));
}

std::expected<std::string, std::string> write_manifest(const Manifest&) {
    return std::unexpected(std::string("not built yet"));
}

bool identifier(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vorlan_app::project

namespace vorlan_app::extensions {

Json Extensions::describe() const { return Json::object(); }

std::expected<void, std::string> validate(const project::Manifest&) { return {}; }

}  // namespace vorlan_app::extensions
