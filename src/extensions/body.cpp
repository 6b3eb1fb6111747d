// Body and error rules shared by every extension operation, and the file
// metadata rules.
#include <algorithm>
#include <array>

#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"

namespace vorlan_app::extensions {

std::expected<const Json::object_t*, Error> obj(const Json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return fail(Category::Input, "object required");
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.size() != keys.size()) return fail(Category::Input, "missing or unexpected field");
    for (std::string_view key : keys)
        if (members.find(std::string(key)) == members.end())
            return fail(Category::Input, "missing or unexpected field");
    return &members;
}

std::expected<std::string_view, Error> text(const Json& value, std::string_view key) {
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        auto it = members.find(std::string(key));
        if (it != members.end() && it->second.is_string())
            return std::string_view(it->second.get_ref<const std::string&>());
    }
    return fail(Category::Input, std::string(key) + " must be a string");
}

bool valid_file_name(std::string_view name) {
    // The limit counts bytes, not characters: a name of two-byte letters reaches it with half as
    // many letters.
    if (name.empty() || name.size() > max_name_bytes) return false;
    // Walk code points: C1 controls are U+0080 to U+009F, which UTF-8 writes
    // as C2 80 to C2 9F; other non-ASCII letters are welcome.
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
            ++i;
            continue;
        }
        // The lead byte tells the length; 0 marks a continuation byte (0x80 to 0xBF) with no lead
        // before it.
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        // Refuses C0 and C1, which only start overlong forms, leads above F4, which lie past
        // U+10FFFF, and a sequence cut off by the end of the name. The last test also keeps the
        // read of name[i + 1] below in bounds.
        if (length == 0 || c > 0xf4 || (c & 0xfe) == 0xc0 || i + length > name.size()) return false;
        if (!json::valid_utf8(name.substr(i, length))) return false;
        if (c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) return false;
        i += length;
    }
    return true;
}

// The match is exact: other letter case or a parameter, as in "text/plain; charset=utf-8", is
// refused.
bool accepted_mime(std::string_view mime) {
    static constexpr std::array<std::string_view, 5> types = {
        "image/png", "text/plain", "image/jpeg", "application/pdf", "application/octet-stream"};
    return std::find(types.begin(), types.end(), mime) != types.end();
}

}  // namespace vorlan_app::extensions
