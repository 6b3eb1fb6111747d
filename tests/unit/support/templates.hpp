// The project templates as they stand in the source tree, compiled without
// the project loader, for tests of the modules below it.
#pragma once

#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"

namespace vorlan_test {

inline std::string template_dir(const std::string& name) {
    return std::string(VORLAN_TEST_DATA) + "/../../../assets/templates/" + name + "/";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The template's manifest as parsed JSON.
inline std::expected<vorlan_app::Json, vorlan_app::Error> template_manifest(const std::string& name) {
    return vorlan_app::json::parse(slurp(template_dir(name) + "vorlan.app.json"));
}

// Its sources, named by the manifest, linked from its entry module.
inline std::expected<vorlan_verifier::application02::VerifiedApplication, std::string> compile_template(
    const std::string& name) {
    auto manifest = template_manifest(name);
    if (!manifest) return std::unexpected(manifest.error().text());
    std::vector<std::string> paths, texts;
    for (const auto& path : (*manifest)["sources"]) {
        paths.push_back(path.get<std::string>());
        texts.push_back(slurp(template_dir(name) + paths.back()));
    }
    std::vector<vorlan_syntax::lexer::SourceInput> sources;
    for (std::size_t i = 0; i < paths.size(); ++i) sources.push_back({paths[i], texts[i]});
    auto app = vorlan_compiler::application02::compile_project(sources, (*manifest)["module"].get<std::string>());
    if (!app) return std::unexpected(app.error().text());
    return std::move(*app);
}

}  // namespace vorlan_test
