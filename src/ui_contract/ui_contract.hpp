// The contract a project's screen value must meet before it is served: rows
// of strings with a fixed vocabulary of kinds, unique element ids, routes,
// parameters, record fields and connectors that exist with fitting types,
// read-only data sources, complete forms and balanced views and groups.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "manifest/manifest.hpp"
#include "vorlan_ast/ast.hpp"
#include "vorlan_verifier/verifier.hpp"

namespace vorlan_app::ui_contract {

// Nothing, or the first broken rule's "PROJECT_UI: ..." text.
std::expected<void, Error> validate(const Json& screen, const manifest::Manifest& manifest,
                                    const vorlan_verifier::application02::VerifiedApplication& application);

// The route with that id (never null), or "PROJECT_UI: unknown route".
std::expected<const manifest::Route*, Error> route(std::span<const manifest::Route> routes, std::string_view id);

// Whether the text is a valid value of the type: any text of at most 4096
// bytes for String, "true"/"false" for Bool, a canonical 64-bit decimal for
// Int, nothing for any other type.
bool default_value(const vorlan_ast::application02::Type& type, std::string_view text);

}  // namespace vorlan_app::ui_contract
