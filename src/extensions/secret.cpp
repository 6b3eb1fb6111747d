// Secrets of connectors and webhooks, read from the environment at each use.
#include <cstdlib>

#include "extensions/extensions.hpp"
#include "json/json.hpp"

namespace vorlan_app::extensions {

// Looks up an environment variable and returns a copy of its value, with one error for a missing
// or non-UTF-8 value and another for a wrong length or byte.
std::expected<std::string, Error> secret(std::string_view name) {
    std::string key(name);
    // c_str() would cut a name at a NUL byte and might find a different variable, so such a name
    // counts as not configured.
    const char* value = key.find('\0') == std::string::npos ? std::getenv(key.c_str()) : nullptr;
    if (value == nullptr || !json::valid_utf8(value))
        return fail(Category::ExtensionConfig, "required secret is not configured");
    std::string_view bytes(value);
    bool visible = bytes.size() >= 32 && bytes.size() <= 4096;
    for (char c : bytes) visible = visible && c >= 33 && c <= 126;
    if (!visible) return fail(Category::ExtensionConfig, "secret requires 32-4096 visible ASCII bytes");
    return std::string(bytes);
}

}  // namespace vorlan_app::extensions
