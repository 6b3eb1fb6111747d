// Project loading: the manifest, its sources, the compiled application, the
// route, actor, screen and migration checks, and the project identity.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "manifest/manifest.hpp"
#include "vorlan_ast/ast.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::project {

inline constexpr std::string_view manifest_file = "vorlan.app.json";
inline constexpr std::size_t file_limit = 262144;  // every file read through source_file
inline constexpr std::size_t path_limit = 256;     // project-relative path length

// A loaded project; immutable once built.
struct Project {
    manifest::Manifest manifest;
    vorlan_verifier::application02::VerifiedApplication application;
    std::string project_sha256;  // 64 lower-case hex characters
    Json screen;                 // the screen function's result at load
    Json description;            // computed once by load

    // The project description (schema "vorlan.web-api/0.2").
    const Json& describe() const { return description; }

    // A project from its parts with its description filled in (what `load`
    // returns; also for tests that build a project by hand).
    static Project assemble(manifest::Manifest manifest,
                            vorlan_verifier::application02::VerifiedApplication application, std::string project_sha256,
                            Json screen);
};

// Loads and checks the project directory `root`; the first failing check's text.
std::expected<Project, Error> load(std::string_view root);

// The bytes of a project-relative file: normal components only, no symbolic
// link on any prefix, a regular file of at most 256 KiB.
std::expected<std::string, Error> source_file(std::string_view root, std::string_view path);

// Whether the function `name` can reach `store_write`; `visited` is shared
// by one analysis and starts empty.
bool writes(std::string_view name, const vorlan_verifier::application02::VerifiedApplication& application,
            std::set<std::string, std::less<>>& visited);
bool expr_writes(const vorlan_ast::application02::Expr& expression,
                 const vorlan_verifier::application02::VerifiedApplication& application,
                 std::set<std::string, std::less<>>& visited);
bool block_writes(const vorlan_ast::application02::Statement& statement,
                  const vorlan_verifier::application02::VerifiedApplication& application,
                  std::set<std::string, std::less<>>& visited);

// The description of a project built from its parts (what `load` stores).
Json describe_project(const manifest::Manifest& manifest,
                      const vorlan_verifier::application02::VerifiedApplication& application,
                      std::string_view project_sha256);

}  // namespace vorlan_app::project
