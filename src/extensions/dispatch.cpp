// Entry checks and routing of every POST under "/ext/", and connectors.
#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"

namespace vorlan_app::extensions {

// Routes a signed-in user's extension request by its path and turns each outcome into a JSON value
// or an error. Two of the operations are only declared here, because they are defined with the
// file storage code. Connectors are handled locally: the configured id is looked up, access is
// checked, and only then is the URL fetched. Settings that are switched off make their paths fall
// through to the same not-found answer as unknown ones.
std::expected<Json, Error> changes_operation(const database::Database& database, const project::Project& project,
                                             const database::User& user, const Json& body);
std::expected<Json, Error> files_operation(const database::Database& database, const project::Project& project,
                                           const database::User& user, std::string_view path, const Json& body);

namespace {

constexpr std::string_view connect_prefix = "/ext/connect/";
constexpr std::string_view files_prefix = "/ext/files/";

std::expected<Json, Error> connect(const project::Project& project, const database::User& user, std::string_view id,
                                   const Json& body) {
    const manifest::Connector* connector = nullptr;
    for (const manifest::Connector& candidate : project.manifest.extensions.connectors)
        if (candidate.id == id) {
            connector = &candidate;
            break;
        }
    if (connector == nullptr) return fail(Category::NotFound, "connector not configured");
    if (connector->access == Access::Admin && user.role != Role::Admin)
        return fail(Category::Forbidden, "administrator required");
    // The empty key list accepts only {}, so a caller can pass nothing on to the connector: the
    // URL and the name of the secret come from the manifest alone.
    VORLAN_PROPAGATE(obj(body, {}));
    auto data = fetch(connector->url, connector->loopback_test, connector->bearer_env.value_or(""));
    VORLAN_PROPAGATE(data);
    return Json{{"data", std::move(*data)}, {"ok", true}};
}

}  // namespace

std::expected<Json, Error> dispatch(const database::Database& database, const project::Project& project,
                                    const std::optional<database::User>& user, std::string_view path,
                                    const Json& body) {
    try {
        // Tested before routing, so a request without a user gets the same answer on known and
        // unknown paths, and *user can be dereferenced below.
        if (!user) return fail(Category::Auth, "login required");
        const manifest::Extensions& settings = project.manifest.extensions;
        if (path == "/ext/changes" && settings.changes) return changes_operation(database, project, *user, body);
        // The bare prefix is the connector operation with the empty id, which no connector has.
        if (path.starts_with(connect_prefix))
            return connect(project, *user, path.substr(connect_prefix.size()), body);
        // files_operation compares whole paths, so it gets the path uncut, unlike connect, which
        // wants only the id.
        if (path.starts_with(files_prefix) && settings.files)
            return files_operation(database, project, *user, path, body);
        return fail(Category::NotFound, "extension disabled or unknown");
    } catch (const std::exception& error) {
        // JSON or allocation failures must not cross into the server.
        return fail(Category::Input, error.what());
    }
}

}  // namespace vorlan_app::extensions
