#include "project/project.hpp"

namespace vorlan_app::project {

Project Project::assemble(Manifest manifest, vorlan_verifier::application02::VerifiedApplication application,
                          std::string project_sha256, Json screen) {
    Project project;
    project.manifest = std::move(manifest);
    project.application = std::move(application);
    project.project_sha256 = std::move(project_sha256);
    project.screen = std::move(screen);
    project.description = describe_project(project.manifest, project.application, project.project_sha256);
    return project;
}

std::expected<Project, std::string> load(std::string_view) { return std::unexpected(std::string("not built yet")); }

std::expected<std::string, std::string> source_file(std::string_view, std::string_view) {
    return std::unexpected(std::string("not built yet"));
}

bool writes(std::string_view, const vorlan_verifier::application02::VerifiedApplication&,
            std::set<std::string, std::less<>>&) {
    return false;
}
bool expr_writes(const vorlan_ast::application02::Expr&, const vorlan_verifier::application02::VerifiedApplication&,
                 std::set<std::string, std::less<>>&) {
    return false;
}
bool block_writes(const vorlan_ast::application02::Statement&,
                  const vorlan_verifier::application02::VerifiedApplication&, std::set<std::string, std::less<>>&) {
    return false;
}

Json describe_project(const Manifest&, const vorlan_verifier::application02::VerifiedApplication&, std::string_view) {
    return Json::object();
}

}  // namespace vorlan_app::project
