/*
 * Turns a loaded project into a new directory of client files: a JavaScript adapter, its
 * TypeScript declarations, bundled assets and the project description. All texts are built in
 * memory first, then written in list order. Record type names are fixed once and passed down to
 * the type translation, so both must come from the same application. The adapter and the
 * declarations walk the same routes, so a change to the shape of a generated method has to be made
 * in both.
 */
#include "sdk/sdk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "assets/assets.hpp"
#include "fs/fs.hpp"

namespace vorlan_app::sdk {
namespace {

using vorlan_ast::application02::Type;

// A JSON string is also a valid JavaScript and TypeScript string literal, so quotes and
// backslashes in names cannot break the generated text. Invalid UTF-8 is replaced instead of
// making dump throw.
std::string literal(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string asset(std::string_view path) {
    auto text = assets::file(path);
    return text ? std::string(*text) : std::string();
}

// Null when the route's entry has no function; declarations then falls back to an empty argument
// list and an unknown result.
const vorlan_ast::application02::Function* entry_of(const project::Project& project, const manifest::Route& route) {
    auto it = project.application.functions.find(route.entry);
    return it == project.application.functions.end() ? nullptr : &it->second;
}

std::string declarations(const project::Project& project, const RecordNames& names) {
    std::string out;
    out += "// Generated from verified VORLAN source. Int values use decimal strings.\n";
    out += "import type { Client, ApiReply, Result } from './vorlan-client.mjs';\n";
    out += "export type DecimalInt = `${bigint}`;\n";
    for (const auto& [record, fields] : project.application.records) {
        // The lookup is dereferenced unchecked: names must hold an entry for every record of this
        // application, which files ensures by building it from the same project.
        out += "export type " + names.find(record)->second + " = {\n";
        for (const auto& [field, type] : fields) out += "  " + literal(field) + ": " + wire_type(type, names) + ";\n";
        out += "};\n";
    }
    out += "export interface ProjectClient {\n";
    for (const auto& route : project.manifest.routes) {
        const auto* function = entry_of(project, route);
        std::string args;
        std::string result = "unknown";
        if (function != nullptr) {
            // A route with an actor leaves the function's first parameter out of the client
            // signature. With parameters (String, Int, Bool) the tuple is [DecimalInt, boolean]
            // with an actor and [string, DecimalInt, boolean] without.
            std::size_t first = route.actor ? 1 : 0;
            for (std::size_t i = first; i < function->params.size(); ++i) {
                if (i > first) args += ", ";
                args += wire_type(function->params[i].ty, names);
            }
            result = wire_type(function->ret, names);
        }
        out += "  " + literal(route.id) + "(args: [" + args + "], options?: { requestId?: string }): Promise<ApiReply<" +
               result + ">>;\n";
    }
    out += "}\n";
    out += "export const projectSha256: string;\n";
    out += "export function connect(client: Client): Promise<ProjectClient>;\n";
    return out;
}

std::string adapter(const project::Project& project) {
    std::string out;
    out += "// Generated VORLAN project adapter. Authentication is managed by the supplied client.\n";
    out += "export const projectSha256 = " + literal(project.project_sha256) + ";\n";
    out += "export async function connect(client) {\n";
    out += "  const schema = await client.schema();\n";
    // The hash baked in at generation is compared with the one the server reports, before any
    // route method is handed out, so an adapter for another project state fails at connect.
    out += "  if (schema.project_sha256 !== projectSha256) throw new Error('VORLAN SDK/project mismatch: regenerate the SDK');\n";
    out += "  return {\n";
    for (const auto& route : project.manifest.routes) {
        const std::string id = literal(route.id);
        out += "    [" + id + "]: (args, options) => client.call(" + id + ", args, options),\n";
    }
    out += "  };\n";
    out += "}\n";
    return out;
}

}  // namespace

// The running index keeps names distinct when last parts collide: if a::Point and b::Point come
// first and second, they become Record0_Point and Record1_Point. A record without "::" keeps its
// whole name after the index.
RecordNames record_names(const vorlan_verifier::application02::VerifiedApplication& application) {
    RecordNames names;
    std::size_t index = 0;
    for (const auto& [record, fields] : application.records) {
        (void)fields;
        auto cut = record.rfind("::");
        std::string last = cut == std::string::npos ? record : record.substr(cut + 2);
        names.emplace(record, "Record" + std::to_string(index++) + "_" + last);
    }
    return names;
}

// Recurses through inner, so a List of Result of Int gives Array<Result<DecimalInt>>. A missing
// inner type or an unlisted record becomes unknown, which keeps the declarations well formed.
std::string wire_type(const Type& type, const RecordNames& names) {
    switch (type.tag) {
        case Type::Tag::Int: return "DecimalInt";
        case Type::Tag::Bool: return "boolean";
        case Type::Tag::String: return "string";
        case Type::Tag::Unit: return "null";
        case Type::Tag::List: return "Array<" + (type.inner ? wire_type(*type.inner, names) : "unknown") + ">";
        case Type::Tag::Result: return "Result<" + (type.inner ? wire_type(*type.inner, names) : "unknown") + ">";
        case Type::Tag::Record: {
            auto it = names.find(type.name);
            return it == names.end() ? "unknown" : it->second;
        }
    }
    return "unknown";
}

std::vector<File> files(const project::Project& project) {
    const RecordNames names = record_names(project.application);
    std::vector<File> out;
    out.push_back({"project-client.mjs", adapter(project)});
    out.push_back({"project-client.d.mts", declarations(project, names)});
    out.push_back({"vorlan-client.mjs", asset("web/sdk.mjs")});
    out.push_back({"vorlan-client.d.mts", asset("web/vorlan-client.d.mts")});
    out.push_back({"schema.json", project.describe().dump(2, ' ', false, Json::error_handler_t::replace)});
    out.push_back({"README.md", asset("web/sdk-readme.md")});
    return out;
}

std::expected<Json, Error> generate(const project::Project& project, std::string_view output) {
    const std::vector<File> texts = files(project);
    auto path = fs::c_path(output);
    if (!path) return fail(Category::SdkOutput, "new directory required: " + path.error().text());
    // mkdir fails on an existing path, so nothing already there is overwritten. It creates the
    // last component alone; the parent must exist.
    if (::mkdir(path->c_str(), 0777) != 0) {
        return fail(Category::SdkOutput, "new directory required: " + fs::os_error(errno));
    }
    fs::FileDescriptor dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Category::SdkOutput, fs::os_error(errno));
    Json listed = Json::array();
    for (const auto& file : texts) {
        fs::FileDescriptor fd(::openat(dir.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return fail(Category::SdkOutput, fs::os_error(errno));
        int code = 0;
        if (!fs::write_all(fd.get(), file.content, code)) return fail(Category::SdkOutput, fs::os_error(code));
        // The descriptor is released first so that its owner does not close it a second time. The
        // result is checked because close can report a write error that appeared late.
        if (::close(fd.release()) != 0) return fail(Category::SdkOutput, fs::os_error(errno));
        listed.push_back(file.name);
    }
    Json result = Json::object();
    result["files"] = std::move(listed);
    result["ok"] = true;
    result["path"] = std::string(output);
    result["project_sha256"] = project.project_sha256;
    return result;
}

}  // namespace vorlan_app::sdk
