// The client SDK of a loaded project: a typed adapter over the fixed browser
// client, its declarations, the description and a README.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "project/project.hpp"
#include "vorlan_ast/ast.hpp"

namespace vorlan_app::sdk {

// Record name to its TypeScript type name ("Record{i}_{last part}").
using RecordNames = std::map<std::string, std::string, std::less<>>;

RecordNames record_names(const vorlan_verifier::application02::VerifiedApplication& application);

// The TypeScript text of a language type.
std::string wire_type(const vorlan_ast::application02::Type& type, const RecordNames& names);

struct File {
    std::string name;
    std::string content;
};

// The six files in the order they are written.
std::vector<File> files(const project::Project& project);

// Writes the SDK into `output`, which must not exist yet.
std::expected<Json, Error> generate(const project::Project& project, std::string_view output);

}  // namespace vorlan_app::sdk
