#include "workflow/workflow.hpp"

namespace vorlan_app::workflow {

// Projects (manifests, templates, tests, the SDK and the web host) are not
// part of this build; every project command says so.
std::expected<Json, std::string> run(std::string_view, std::string_view, const Options&) {
    return std::unexpected(std::string("PROJECT: project commands are not supported by this build"));
}

}  // namespace vorlan_app::workflow
