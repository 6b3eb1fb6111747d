/*
 * Loads a project from its root directory and stops at the first broken rule. load checks the
 * manifest, reads and compiles the sources, checks the routes, runs the screen function, checks
 * the migrations and then hashes manifest and sources into the project's identity; later steps
 * rely on what earlier ones refused. File reads go through source_file, which walks a path by
 * descriptor and refuses symlinks below the root. Whether a function can reach store_write is
 * decided by three functions that call each other and share a set of visited names.
 * Project::assemble adds the JSON description to the result.
 */
#include "project/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/limits.hpp"
#include "fs/fs.hpp"
#include "json/json.hpp"
#include "ui_contract/ui_contract.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::project {

namespace {

namespace ast = vorlan_ast::application02;
using vorlan_verifier::application02::VerifiedApplication;
using Visited = std::set<std::string, std::less<>>;

// Several rules share one text: bad_route, for example, stands for a malformed id or entry, a
// repeated id, a missing access and a public storage function.
constexpr std::string_view not_normal = "a normal project-relative path is required";
constexpr std::string_view symlink = "symlinks are not supported";
constexpr std::string_view bad_manifest = "invalid schema, name or limits";
constexpr std::string_view bad_source = "duplicate or invalid source path";
constexpr std::string_view unknown_function = "unknown function";
constexpr std::string_view bad_route = "duplicate route, invalid access, or public storage function";
constexpr std::string_view public_actor = "authenticated route required";
constexpr std::string_view actor_first = "first parameter must be actor record";
constexpr std::string_view actor_fields = "actor requires exactly id, username, role String fields";
constexpr std::string_view shared_actor = "shared storage routes must receive the authenticated actor";
constexpr std::string_view needs_write = "a writing function requires write:true";
constexpr std::string_view missing_screen = "missing screen function";
constexpr std::string_view bad_screen = "screen must be pure with no parameters";
constexpr std::string_view migration_limit = "limit 32";
constexpr std::string_view bad_chain = "invalid version chain";
constexpr std::string_view missing_migration = "missing function";
constexpr std::string_view bad_entry = "unique keys and a pure one-argument function required";

// Hashed in front of every project hash; 22 printable bytes and a zero byte.
constexpr std::string_view hash_tag{"vorlan-project-hash/02\0", 23};
// The length is given by hand because a string_view made from the bare literal would stop at the
// zero byte and hold 22 bytes.
static_assert(hash_tag.size() == 23);

// The components of a project-relative path, or nothing when it is not a
// normal one: "" parts are dropped, "." too except in front, where it
// refuses the path like "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
    // A leading slash would leave the project root, and a backslash is refused rather than taken
    // as a separator.
    if (path.size() > path_limit || path.starts_with("/") || path.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    // "a//b/./c/" gives a, b, c, while "./a" and "a/../b" give nothing. The empty path gives an
    // empty list, which source_file takes as the root itself.
    std::vector<std::string> parts;
    bool first = true;
    while (true) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        // A zero byte would end the name early once it is passed to the system as a C string, so
        // the name judged would differ from the name opened.
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        if (part == ".") {
            if (first) return std::nullopt;
        } else if (!part.empty()) {
            parts.emplace_back(part);
        }
        first = false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Unicode White_Space, the code points a trim removes.
bool white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the (well-formed UTF-8) text holds anything but white space.
bool blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length, and each following byte adds six bits. E3 80 80 has
        // length 3: E3 leaves 3, then 3 << 6 is C0, and C0 << 6 is 3000, the ideographic space.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text counts as something other than white space.
        if (i + length > text.size()) return false;
        std::uint32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!white_space(c)) return false;
        i += length;
    }
    // The empty text ends here too, so an empty project name is refused as blank.
    return true;
}

// The parameter must be called "actor" and its type must be a record known to the application.
// With exactly three fields and all three names found, there is no room for an extra one.
bool actor_record(const ast::Param& param, const VerifiedApplication& application) {
    if (param.name != "actor") return false;
    const auto record = application.records.find(param.ty.name);
    if (record == application.records.end()) return false;
    const auto& fields = record->second;
    if (fields.size() != 3) return false;
    for (const char* name : {"id", "username", "role"}) {
        const auto field = fields.find(name);
        if (field == fields.end() || !field->second.is(ast::Type::Tag::String)) return false;
    }
    return true;
}

// The order of the tests decides which text the user sees. It needs the compiled application,
// since access, actor and write are judged against the function behind each route.
std::expected<void, Error> check_routes(const manifest::Manifest& manifest, const VerifiedApplication& application) {
    std::set<std::string, std::less<>> ids;
    for (const auto& route : manifest.routes) {
        // Looked up before the names are checked, so a malformed entry that matches no function is
        // reported as an unknown function.
        const auto found = application.functions.find(route.entry);
        if (found == application.functions.end()) return fail(Category::ProjectRoute, unknown_function);
        const auto& function = found->second;
        // insert reports false for an id already in the set, which is how a duplicate shows.
        if (!manifest::identifier(route.id) || !manifest::identifier(route.entry) || !ids.insert(route.id).second)
            return fail(Category::ProjectRoute, bad_route);
        // An empty access compares unequal to Access::Public, so without this test such a route
        // would pass the public checks below.
        if (!route.access) return fail(Category::ProjectRoute, bad_route);
        if (route.access == Access::Public && function.storage) return fail(Category::ProjectRoute, bad_route);
        if (route.actor) {
            if (route.access == Access::Public) return fail(Category::ProjectActor, public_actor);
            // The empty test must come first, as params[0] does not exist otherwise. A first
            // parameter that is no record gets actor_first; a record with another parameter name
            // or other fields gets actor_fields.
            if (function.params.empty() || !function.params[0].ty.is(ast::Type::Tag::Record)) {
                return fail(Category::ProjectActor, actor_first);
            }
            if (!actor_record(function.params[0], application)) return fail(Category::ProjectActor, actor_fields);
        }
        // With shared storage, a route whose function uses storage must take the actor, and the
        // test above has already refused an actor on a public route.
        if (manifest.storage_scope == Scope::Shared && function.storage && !route.actor)
            return fail(Category::ProjectActor, shared_actor);
        // Only one direction is refused: write:false with store_write within reach. A route with
        // write:true whose function writes nothing passes.
        if (!route.write) {
            Visited visited;
            if (writes(route.entry, application, visited)) return fail(Category::ProjectRoute, needs_write);
        }
    }
    return {};
}

std::expected<void, Error> check_migrations(const manifest::Manifest& manifest,
                                            const VerifiedApplication& application) {
    if (manifest.migrations.size() > 32) return fail(Category::ProjectMigration, migration_limit);
    std::set<std::uint32_t> froms;
    for (const auto& migration : manifest.migrations) {
        // The sum is done in 64 bits so that the largest from cannot wrap to 0. With
        // storage_version 3, the steps 1 to 2 and 2 to 3 pass; 3 to 4 is beyond the version, and a
        // second 1 to 2 is a duplicate.
        if (migration.from == 0 || static_cast<std::uint64_t>(migration.to) != std::uint64_t{migration.from} + 1 ||
            migration.to > manifest.storage_version || !froms.insert(migration.from).second ||
            migration.entries.size() > 128) {
            return fail(Category::ProjectMigration, bad_chain);
        }
        // A new set for each migration: a key must be unique within one step but may return in
        // another.
        std::set<std::string, std::less<>> keys;
        for (const auto& entry : migration.entries) {
            const auto found = application.functions.find(entry.function);
            if (found == application.functions.end()) return fail(Category::ProjectMigration, missing_migration);
            // The function takes exactly one argument and must not use storage.
            if (!manifest::identifier(entry.key) || !keys.insert(entry.key).second || found->second.storage ||
                found->second.params.size() != 1) {
                return fail(Category::ProjectMigration, bad_entry);
            }
        }
    }
    return {};
}

std::expected<manifest::Manifest, Error> read_checked_manifest(std::string_view root) {
    // Read like a source file, so the manifest too may not be a symlink and is bounded by
    // file_limit.
    auto bytes = source_file(root, manifest_file);
    VORLAN_PROPAGATE(bytes);
    auto value = json::parse(*bytes);
    VORLAN_PROPAGATE(value);
    auto manifest = manifest::read_manifest(*value);
    // The reader's text comes without a category, so it is added here.
    if (!manifest) return fail(Category::ProjectManifest, manifest.error().text());
    const auto& m = *manifest;
    // Sources must number 1 to 32, routes 1 to 64, and the storage version must lie in 1 to 1000.
    // The name's limit of 160 counts bytes, not characters. An unknown scope name arrives as an
    // empty storage_scope and is refused here, so the later steps can count on a value.
    if (m.schema != manifest::manifest_schema || blank(m.name) || m.name.size() > 160 || m.sources.empty() ||
        m.sources.size() > 32 || m.routes.empty() || m.routes.size() > 64 || !m.storage_scope ||
        m.storage_version < 1 || m.storage_version > 1000) {
        return fail(Category::ProjectManifest, bad_manifest);
    }
    return manifest;
}

}  // namespace

// Only the components below the root are tested for symlinks; the root itself may be reached
// through one, as it is opened without O_NOFOLLOW. For "src/a/b.vorlan" dir goes from the root to
// src to src/a, and b.vorlan is then read relative to it.
std::expected<std::string, Error> source_file(std::string_view root, std::string_view path) {
    const auto parts = components(path);
    if (!parts) return fail(Category::ProjectPath, not_normal);
    auto root_path = fs::c_path(root);
    VORLAN_PROPAGATE(root_path);
    if (parts->empty()) return fs::read_bounded(*root_path, file_limit);
    // Each prefix is judged and then walked through by descriptor, so what
    // was judged is what is read.
    fs::FileDescriptor dir(::open(root_path->empty() ? "." : root_path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Category::Text, fs::os_error(errno));
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const auto& part = (*parts)[i];
        // AT_SYMLINK_NOFOLLOW describes the entry itself; without it a link would look like its
        // target and pass.
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(Category::Text, fs::os_error(errno));
        }
        if (S_ISLNK(st.st_mode)) return fail(Category::ProjectPath, symlink);
        // The last component is a file to read, not a directory to step into, so dir stays at its
        // parent.
        if (i + 1 == parts->size()) break;
        // O_NOFOLLOW refuses a link that replaced the directory after the test above. Once it is
        // open, renaming the path no longer changes where the walk stands.
        fs::FileDescriptor next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return errno == ELOOP ? fail(Category::ProjectPath, symlink) : fail(Category::Text, fs::os_error(errno));
        dir = std::move(next);
    }
    auto bytes = fs::read_bounded_at(dir.get(), parts->back(), file_limit);
    // The open follows no link; one swapped in since the check above still
    // gets the symlink text.
    if (!bytes && bytes.error() == fs::not_regular) {
        struct stat st {};
        // This second look only picks the text. If the entry is no link, the error of the read is
        // returned as it was.
        if (::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return fail(Category::ProjectPath, symlink);
        }
    }
    return bytes;
}

// Searches the call graph for a path to store_write. The search looks at the code, not at a run,
// so a call in a branch that is not taken counts as well.
bool writes(std::string_view name, const VerifiedApplication& application, Visited& visited) {
    if (name == "store_write") return true;
    // Ends the recursion when functions call each other. False here means only that this name adds
    // nothing new, since its first visit reports any write it finds. If a calls b, and b calls a
    // and then store_write, the second look at a gives false and the search goes on to
    // store_write.
    if (visited.contains(name)) return false;
    visited.emplace(name);
    const auto found = application.functions.find(std::string(name));
    // A name that is not among the application's functions, apart from store_write above, counts
    // as not writing.
    if (found == application.functions.end()) return false;
    for (const auto& statement : found->second.body) {
        if (block_writes(statement, application, visited)) return true;
    }
    return false;
}

bool expr_writes(const ast::Expr& expression, const VerifiedApplication& application, Visited& visited) {
    return std::visit(
        [&](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, ast::expr::List>) {
                for (const auto& item : node.items) {
                    if (expr_writes(item, application, visited)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<T, ast::expr::Record>) {
                for (const auto& [field, value] : node.fields) {
                    if (expr_writes(value, application, visited)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<T, ast::expr::Unary>) {
                return expr_writes(*node.operand, application, visited);
            } else if constexpr (std::is_same_v<T, ast::expr::Binary>) {
                return expr_writes(*node.lhs, application, visited) || expr_writes(*node.rhs, application, visited);
            } else if constexpr (std::is_same_v<T, ast::expr::Index>) {
                return expr_writes(*node.base, application, visited) || expr_writes(*node.index, application, visited);
            } else if constexpr (std::is_same_v<T, ast::expr::Field>) {
                return expr_writes(*node.base, application, visited);
            } else if constexpr (std::is_same_v<T, ast::expr::Call>) {
                // The arguments are searched even when the called function does not write, because
                // a call to store_write may sit inside them.
                if (writes(node.name, application, visited)) return true;
                for (const auto& argument : node.args) {
                    if (expr_writes(argument, application, visited)) return true;
                }
                return false;
            } else {
                // A new kind of expression that holds other expressions needs its own branch
                // above; here it would silently count as not writing.
                return false;  // literals and names
            }
        },
        expression.kind);
}

bool block_writes(const ast::Statement& statement, const VerifiedApplication& application, Visited& visited) {
    // True if some statement of the block writes; nested blocks are reached because block_writes
    // calls this again for them.
    auto any = [&](const ast::Block& block) {
        for (const auto& inner : block) {
            if (block_writes(inner, application, visited)) return true;
        }
        return false;
    };
    return std::visit(
        [&](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, ast::stmt::If>) {
                return expr_writes(node.cond, application, visited) || any(node.then) || any(node.otherwise);
            } else if constexpr (std::is_same_v<T, ast::stmt::While>) {
                return expr_writes(node.cond, application, visited) || any(node.body);
            } else {
                // The other kinds of statement must have a value member. One without it does not
                // compile, and one that also holds a block needs its own branch.
                return expr_writes(node.value, application, visited);
            }
        },
        statement.kind);
}

Json describe_project(const manifest::Manifest& manifest, const VerifiedApplication& application,
                      std::string_view project_sha256) {
    Json out = Json::object();
    out["ok"] = true;
    out["schema"] = "vorlan.web-api/0.2";
    out["name"] = manifest.name;
    out["module"] = manifest.module;
    out["project_sha256"] = std::string(project_sha256);
    out["storage_version"] = manifest.storage_version;
    out["storage_scope"] = name(manifest.storage_scope);
    out["extensions"] = manifest.extensions.describe();
    Json routes = Json::array();
    for (const auto& route : manifest.routes) {
        Json item = Json::object();
        item["access"] = name(route.access);
        item["actor"] = route.actor;
        item["entry"] = route.entry;
        item["id"] = route.id;
        item["write"] = route.write;
        Json parameters = Json::array();
        const auto found = application.functions.find(route.entry);
        // Loading refused routes without a function; a hand-built project
        // that breaks this shows no parameters rather than failing.
        if (found != application.functions.end()) {
            const auto& params = found->second.params;
            // The actor is left out of the description: for a function with the parameters actor
            // and title, an actor route lists only title. check_routes has made sure that the
            // first parameter is the actor.
            for (std::size_t i = route.actor ? 1 : 0; i < params.size(); ++i) {
                parameters.push_back(Json{{"name", params[i].name}, {"type", params[i].ty.text()}});
            }
            item["result"] = found->second.ret.text();
        } else {
            item["result"] = nullptr;
        }
        item["parameters"] = std::move(parameters);
        routes.push_back(std::move(item));
    }
    out["routes"] = std::move(routes);
    Json records = Json::object();
    // Within this loop name is the record's name and hides the function used above for access and
    // scope.
    for (const auto& [name, fields] : application.records) {
        Json record = Json::object();
        for (const auto& [field, type] : fields) record[field] = type.text();
        records[name] = std::move(record);
    }
    out["records"] = std::move(records);
    return out;
}

Project Project::assemble(manifest::Manifest manifest, VerifiedApplication application, std::string project_sha256,
                          Json screen) {
    Project project;
    project.manifest = std::move(manifest);
    project.application = std::move(application);
    project.project_sha256 = std::move(project_sha256);
    project.screen = std::move(screen);
    // Built last and from the project's own members, because the arguments have been moved from by
    // now.
    project.description = describe_project(project.manifest, project.application, project.project_sha256);
    return project;
}

std::expected<Project, Error> load(std::string_view root) {
    auto manifest = read_checked_manifest(root);
    VORLAN_PROPAGATE(manifest);

    // Done before any source is read, so a wrong extension setting fails without compiling.
    VORLAN_PROPAGATE(manifest::validate(*manifest));

    std::vector<std::string> texts;
    texts.reserve(manifest->sources.size());
    for (std::size_t i = 0; i < manifest->sources.size(); ++i) {
        const auto& path = manifest->sources[i];
        bool repeated = false;
        // Compares the path with those before it; the manifest check has capped the list at 32.
        for (std::size_t k = 0; k < i; ++k) repeated = repeated || manifest->sources[k] == path;
        if (path.size() < 7 || !path.ends_with(".vorlan") || repeated) return fail(Category::ProjectSource, bad_source);
        auto bytes = source_file(root, path);
        VORLAN_PROPAGATE(bytes);
        texts.push_back(std::move(*bytes));
    }
    std::vector<vorlan_syntax::lexer::SourceInput> inputs;
    inputs.reserve(texts.size());
    // Filled only when texts is complete, so no string moves while an input may refer to it.
    for (std::size_t i = 0; i < texts.size(); ++i) inputs.push_back({manifest->sources[i], texts[i]});

    auto application = vorlan_compiler::application02::compile_project(inputs, manifest->module);
    if (!application) return fail(Category::Text, application.error().text());

    // Comes before the screen is run and validated, so ui_contract::validate gets a manifest whose
    // routes all name existing functions.
    VORLAN_PROPAGATE(check_routes(*manifest, *application));

    const auto screen_function = application->functions.find(manifest->ui);
    if (screen_function == application->functions.end()) return fail(Category::ProjectUi, missing_screen);
    // The screen is run below with an empty argument list, so a function with parameters could not
    // be served, and one that uses storage is refused.
    if (screen_function->second.storage || !screen_function->second.params.empty())
        return fail(Category::ProjectUi, bad_screen);
    // Run once while loading. The value is checked against manifest and application and then kept
    // as the project's screen.
    auto run = vorlan_runtime::application02::execute(*application, manifest->ui, Json::array(), std::nullopt,
                                                      standard_limits);
    if (!run) return fail(Category::Text, run.error().text());
    VORLAN_PROPAGATE(ui_contract::validate(run->value, *manifest, *application));

    VORLAN_PROPAGATE(check_migrations(*manifest, *application));

    // Written anew from the record rather than taken from the file, so spacing and key order in
    // the file do not affect the hash.
    auto written = manifest::write_manifest(*manifest);
    VORLAN_PROPAGATE(written);
    // The identity is the tag, the written manifest and the hash of the sources, in this order.
    // Changing the order or one of the parts gives every project a new hash.
    std::string identity(hash_tag);
    identity += *written;
    identity += application->source_sha256;
    auto digest = vorlan_verifier::application02::sha256_hex(identity);
    if (!digest) return fail(Category::Text, digest.error().text());

    // The moves come last, as the steps above still read from the manifest, the application and
    // the screen's value.
    return Project::assemble(std::move(*manifest), std::move(*application), std::move(*digest),
                             std::move(run->value));
}

}  // namespace vorlan_app::project
