// Screen values checked against the fixed projects of the templates.
// Byte 0 picks the template, byte 1 how the rest (a JSON value) makes the
// screen: below 0x80 the rest is a list of rows spliced into the template's
// own screen in place of the row at byte 1 (modulo rows + 1), else the rest
// is the whole screen. The contract answers nothing or a "PROJECT_UI: "
// text, the same one twice, and the template's own screen passes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "app.hpp"
#include "common.hpp"
#include "json/json.hpp"
#include "ui_contract/ui_contract.hpp"

using namespace vorlan_fuzz;
namespace project = vorlan_app::project;
namespace ui = vorlan_app::ui_contract;

namespace {

std::vector<project::Project>* projects = nullptr;

void write_seeds(const std::string& directory) {
    // The templates' screens: spliced with nothing, and whole.
    std::size_t n = 0;
    for (std::size_t t = 0; t < projects->size(); ++t) {
        const Json& screen = (*projects)[t].screen;
        const std::string whole = vorlan_app::json::write(screen);
        put_file(directory + "/template-" + std::to_string(n++),
                 std::string{static_cast<char>(t), '\x80'} + whole);
        for (std::size_t row = 0; row < screen.size() && row < 0x80; ++row)
            put_file(directory + "/template-" + std::to_string(n++),
                     std::string{static_cast<char>(t), static_cast<char>(row)} +
                         vorlan_app::json::write(Json::array({screen[row]})));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    projects = new std::vector<project::Project>();
    for (const auto& name : template_names()) {
        const std::string dir = scratch_directory("ui");
        write_template(name, dir);
        projects->push_back(load_template(name, dir));
        const auto& p = projects->back();
        const auto own = ui::validate(p.screen, p.manifest, p.application);
        require(own.has_value(), "a template's own screen is refused", error_of(own));
    }
    require(!projects->empty(), "no templates");
    // VORLAN_FUZZ_SEEDS=DIR writes seed inputs into DIR and stops.
    if (const char* seeds = std::getenv("VORLAN_FUZZ_SEEDS")) {
        std::filesystem::create_directories(seeds);
        write_seeds(seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const project::Project& p = (*projects)[data[0] % projects->size()];
    const auto value = vorlan_app::json::parse(as_text(data + 2, size - 2));
    if (!value) return 0;
    Json screen;
    if (data[1] & 0x80) {
        screen = *value;
    } else {
        if (!value->is_array()) return 0;
        screen = Json::array();
        const std::size_t at = data[1] % (p.screen.size() + 1);
        for (std::size_t i = 0; i < p.screen.size(); ++i) {
            if (i == at)
                for (const auto& row : *value) screen.push_back(row);
            else
                screen.push_back(p.screen[i]);
        }
        if (at == p.screen.size())
            for (const auto& row : *value) screen.push_back(row);
    }
    const auto checked = ui::validate(screen, p.manifest, p.application);
    const auto again = ui::validate(screen, p.manifest, p.application);
    require(checked.has_value() == again.has_value() && (checked || checked.error() == again.error()),
            "the contract answers the same screen differently");
    if (!checked) {
        require(checked.error().category == vorlan_app::Category::ProjectUi && !checked.error().detail.empty(),
                "contract failure without its prefix", checked.error().text());
        return 0;
    }
    require(screen.is_array() && !screen.empty() && screen.size() <= 512, "an accepted screen of 0 or over 512 rows");
    require(screen[0].is_array() && !screen[0].empty() && screen[0][0] == "page", "an accepted screen without its page row");
    for (const auto& row : screen) {
        require(row.is_array() && !row.empty(), "an accepted row that is not a list", vorlan_app::json::write(row));
        for (const auto& cell : row)
            require(cell.is_string() && cell.get_ref<const std::string&>().size() <= 4096,
                    "an accepted cell that is not a string of at most 4096 bytes");
    }
    return 0;
}
