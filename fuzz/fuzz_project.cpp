// A project of two modules through the project front end (parse, link,
// check, verify). The input is split at its first NUL byte: the first part
// is the entry module, whose name is read from its header, the rest the
// second module. The functions of an accepted project are run as in
// fuzz_run, so that linked names reach the machine too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_parser/parser.hpp"

using namespace vorlan_fuzz;

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The text after the first "module" and blanks, up to the first byte that
// cannot be part of a module path; "main" when there is none.
std::string entry_name(std::string_view text) {
    const auto at = text.find("module");
    if (at == std::string_view::npos) return "main";
    std::size_t i = at + 6;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && name_char(text[j])) ++j;
    if (j == i) return "main";
    return std::string(text.substr(i, j - i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto cut = text.find('\0');
    std::vector<vorlan_syntax::lexer::SourceInput> sources;
    sources.push_back({"src/main.vorlan", text.substr(0, cut)});
    if (cut != std::string_view::npos) sources.push_back({"src/models.vorlan", text.substr(cut + 1)});
    const std::string entry = entry_name(sources[0].text);

    const auto result = vorlan_compiler::application02::compile_project(sources, entry);
    if (!result) {
        check_front_end_error(result.error(), size);
        return 0;
    }
    check_application(*result);
    require(result->module == entry, "a project's module is not its entry module");
    require(result->imports.empty(), "a linked project keeps imports");
    require(result->source.starts_with(vorlan_parser::application02::project_identity_tag),
            "project identity text without the tag");
    require(result->source.size() > 27 && result->source[26] == '\0', "project identity tag not followed by NUL");
    const std::string head = std::to_string(entry.size()) + ":" + entry;
    require(result->source.compare(27, head.size(), head) == 0, "project identity text does not name the entry");
    std::size_t total = 0;
    for (const auto& s : sources) total += s.text.size();
    require(result->source.size() > total, "project identity text shorter than its sources");
    const auto again = vorlan_compiler::application02::compile_project(sources, entry);
    require(again.has_value() && again->source_sha256 == result->source_sha256,
            "compiling the same project twice differs");
    // The identity text orders modules by name, so the order in which the
    // caller lists the sources must not matter for an accepted project.
    if (sources.size() == 2) {
        std::swap(sources[0], sources[1]);
        const auto swapped = vorlan_compiler::application02::compile_project(sources, entry);
        require(swapped.has_value() && swapped->source_sha256 == result->source_sha256 &&
                    swapped->functions.size() == result->functions.size(),
                "listing the sources in another order changes the project");
    }
    ExecutionLimits limits;
    limits.steps = 20000;
    limits.work = 1000000;
    std::size_t ran = 0;
    for (const auto& [name, function] : result->functions) {
        if (++ran > 8) break;
        Json args = Json::array();
        for (const auto& p : function.params) args.push_back(sample_argument(*result, p.ty));
        std::optional<StorageMap> storage;
        if (function.storage) storage.emplace();
        (void)run_checked(*result, name, args, storage, limits);
    }
    return 0;
}
