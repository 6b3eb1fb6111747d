// Manifest bytes through the strict reader and the manifest record reader.
// An accepted manifest, written and read again, is the same record and
// writes the same bytes; the extension checks answer with their prefix.
#include <cstddef>
#include <cstdint>

#include "app.hpp"
#include "common.hpp"
#include "json/json.hpp"
#include "manifest/manifest.hpp"

using namespace vorlan_fuzz;
namespace json = vorlan_app::json;
namespace manifest = vorlan_app::manifest;

// Parses the input, reads a manifest from it and writes it out, then sends the written text round
// the same path again, comparing record with record and text with text. Input that either reader
// refuses ends the run early, so the later requirements bind accepted manifests only. The
// extension checks come after the round trip and may refuse; their verdict must be the same for
// the record and its reread copy.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = json::parse(as_text(data, size));
    if (!value) return 0;
    const auto manifest = manifest::read_manifest(*value);
    if (!manifest) {
        require(!manifest.error().text().empty(), "manifest refused without a reason");
        return 0;
    }
    const auto written = manifest::write_manifest(*manifest);
    require(written.has_value(), "an accepted manifest cannot be written", error_of(written));
    const auto again = json::parse(*written);
    require(again.has_value(), "the written manifest is not strict JSON", *written);
    const auto reread = manifest::read_manifest(*again);
    require(reread.has_value(), "the written manifest is refused", error_of(reread));
    require(*reread == *manifest, "the manifest changed through write and read", *written);
    const auto rewritten = manifest::write_manifest(*reread);
    require(rewritten && *rewritten == *written, "the written form is not stable", *written);

    const auto checked = manifest::validate(*manifest);
    if (!checked) require(checked.error().text().starts_with("EXTENSION"), "extension check without its prefix", checked.error().text());
    const auto again_checked = manifest::validate(*reread);
    // Equal has_value results are settled first, so error() is reached only when both checks
    // refused.
    require(checked.has_value() == again_checked.has_value() &&
                (checked || checked.error() == again_checked.error()),
            "the extension check differs on the same record");
    const Json described = manifest->extensions.describe();
    require(described.is_object(), "the extension description is not an object");
    // The answer is discarded: a route id may be an identifier or not, and the call only has to
    // return.
    for (const auto& route : manifest->routes) (void)manifest::identifier(route.id);
    return 0;
}
