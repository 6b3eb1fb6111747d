/*
 * Checks the TypeScript and JavaScript client that sdk::files builds in memory and sdk::generate
 * writes to a new directory. Two projects feed the tests: small() is put together by hand so that
 * exact texts can be compared, and taskboard() is compiled from the embedded template as a
 * realistic one. Expected texts are byte for byte, so a change in the generator's wording, order
 * or spacing has to be made here as well. The last stage of the on-disk test runs the TypeScript
 * compiler over the output when it is installed. Tests that write files do so under a TempDir,
 * which removes them when the test ends.
 */
#include "sdk/sdk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "assets/assets.hpp"
#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"

namespace fs = std::filesystem;
namespace sdk = vorlan_app::sdk;
namespace manifest = vorlan_app::manifest;
namespace project = vorlan_app::project;
using vorlan_ast::application02::Function;
using vorlan_ast::application02::Param;
using vorlan_ast::application02::Type;
using vorlan_app::Json;

namespace {

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a content mismatch.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a fresh directory for the length of one test. The output directory itself is not created
// here, because generate insists on making it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters inside this buffer, so the pattern has to be a
        // writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "vorlan-sdk-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of a destructor, which
        // would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Sets the signature only and leaves the other fields of Function at their defaults, so these
// functions serve generation and are not meant to be run.
Function function(std::vector<Param> params, Type ret) {
    Function f;
    f.params = std::move(params);
    f.ret = std::move(ret);
    return f;
}

// The id fills the first two fields, so a route calls the function of the same name unless its
// entry is changed afterwards, as small() does for "touch-it".
manifest::Route route(std::string id, bool actor, bool write = false) {
    return manifest::Route{id, id, vorlan_app::Access::User, write, actor};
}

// Two modules declaring a record of the same name, an actor-only route and a
// field name that needs escaping.
project::Project small() {
    vorlan_verifier::application02::VerifiedApplication app;
    app.module = "shop.main";
    app.records["Actor"] = {{"id", Type::string()}, {"role", Type::string()}, {"username", Type::string()}};
    app.records["shop.models::Item"] = {{"tags", Type::list(Type::string())}, {"qu\"o\\te", Type::bool_()}};
    app.records["shop.other::Item"] = {{"id", Type::int_()}};
    // The leading Actor parameter goes with the actor flag of the route below. It must not show up
    // among the client's arguments: "whoami" is expected with args: [] and "touch-it" with just
    // [DecimalInt].
    app.functions["whoami"] = function({{"actor", Type::record("Actor")}}, Type::record("Actor"));
    app.functions["find"] = function({{"query", Type::string()}, {"limit", Type::int_()}},
                                     Type::result(Type::list(Type::record("shop.models::Item"))));
    app.functions["touch"] = function({{"actor", Type::record("Actor")}, {"id", Type::int_()}}, Type::unit());
    manifest::Manifest manifest;
    manifest.schema = "vorlan.web-project/0.2";
    manifest.name = "Shop";
    manifest.module = "shop.main";
    manifest.storage_version = 1;
    manifest.routes = {route("whoami", true), route("find", false), route("touch-it", true, true)};
    // The route id and the function name differ here. The client method has to be called
    // "touch-it" while its signature is taken from "touch"; without this line the entry would name
    // a function that app.functions does not hold.
    manifest.routes[2].entry = "touch";
    // The repeated letter is an easily recognised project hash, which the expected
    // project-client.mjs repeats as projectSha256. taskboard() uses another letter.
    return project::Project::assemble(std::move(manifest), std::move(app), std::string(64, 'a'), Json::array());
}

// Takes the template the same way as a real project: read the manifest, load each source it lists,
// compile, assemble. The first step that fails returns its message, which the calling test prints.
std::expected<project::Project, std::string> taskboard() {
    std::vector<std::string> texts;
    std::vector<std::string> paths;
    auto manifest_text = vorlan_app::assets::file("templates/taskboard/vorlan.app.json");
    if (!manifest_text) return std::unexpected("no taskboard template");
    auto parsed = vorlan_app::json::parse(*manifest_text);
    if (!parsed) return std::unexpected(parsed.error().text());
    auto manifest = manifest::read_manifest(*parsed);
    if (!manifest) return std::unexpected(manifest.error().text());
    std::vector<vorlan_syntax::lexer::SourceInput> inputs;
    for (const auto& source : manifest->sources) {
        auto text = vorlan_app::assets::file("templates/taskboard/" + source);
        if (!text) return std::unexpected("missing " + source);
        inputs.push_back({source, *text});
    }
    // The module name is read from the manifest here, before the manifest is moved into the
    // project below.
    auto app = vorlan_compiler::application02::compile_project(inputs, manifest->module);
    if (!app) return std::unexpected(app.error().text());
    return project::Project::assemble(std::move(*manifest), std::move(*app), std::string(64, 'b'), Json::array());
}

// Returns a reference into the given vector, so the vector must outlive it. An unknown name gives
// a shared empty File, which makes the caller's comparison fail with a readable difference instead
// of a crash.
const sdk::File& named(const std::vector<sdk::File>& files, std::string_view name) {
    for (const auto& f : files)
        if (f.name == name) return f;
    static const sdk::File none;
    return none;
}

}  // namespace

// Covers each scalar and both nesting orders of list and result. The record goes through the names
// map: "m::Task" comes out as Record0_Task, its generated name and not its qualified one.
TEST(Sdk, WireTypes) {
    sdk::RecordNames names{{"m::Task", "Record0_Task"}};
    const std::pair<Type, std::string> cases[] = {
        {Type::int_(), "DecimalInt"},
        {Type::bool_(), "boolean"},
        {Type::string(), "string"},
        {Type::unit(), "null"},
        {Type::list(Type::result(Type::record("m::Task"))), "Array<Result<Record0_Task>>"},
        {Type::result(Type::list(Type::int_())), "Result<Array<DecimalInt>>"},
    };
    for (const auto& [type, text] : cases) EXPECT_EQ(sdk::wire_type(type, names), text) << type.text();
}

// The expected order follows from the bytes of the full names: 'A' sorts before 's', and
// "shop.models" before "shop.other". The number keeps the two Item records apart once their module
// prefix is dropped.
TEST(Sdk, RecordNamesAreNumberedInByteOrder) {
    auto p = small();
    auto names = sdk::record_names(p.application);
    EXPECT_EQ(names["Actor"], "Record0_Actor");
    EXPECT_EQ(names["shop.models::Item"], "Record1_Item");
    EXPECT_EQ(names["shop.other::Item"], "Record2_Item");
}

TEST(Sdk, GeneratedTextsOfASmallProject) {
    auto files = sdk::files(small());
    ASSERT_EQ(files.size(), 6u);
    // Fields come out sorted and not as declared: the Item of shop.models lists "tags" first in
    // small(), yet the quoted name precedes it here. That name holds a quote and a backslash, and
    // both must be escaped for the declaration to stay valid TypeScript. Methods follow the order
    // of the routes.
    EXPECT_EQ(named(files, "project-client.d.mts").content,
              "// Generated from verified VORLAN source. Int values use decimal strings.\n"
              "import type { Client, ApiReply, Result } from './vorlan-client.mjs';\n"
              "export type DecimalInt = `${bigint}`;\n"
              "export type Record0_Actor = {\n"
              "  \"id\": string;\n"
              "  \"role\": string;\n"
              "  \"username\": string;\n"
              "};\n"
              "export type Record1_Item = {\n"
              "  \"qu\\\"o\\\\te\": boolean;\n"
              "  \"tags\": Array<string>;\n"
              "};\n"
              "export type Record2_Item = {\n"
              "  \"id\": DecimalInt;\n"
              "};\n"
              "export interface ProjectClient {\n"
              "  \"whoami\"(args: [], options?: { requestId?: string }): Promise<ApiReply<Record0_Actor>>;\n"
              "  \"find\"(args: [string, DecimalInt], options?: { requestId?: string }): "
              "Promise<ApiReply<Result<Array<Record1_Item>>>>;\n"
              "  \"touch-it\"(args: [DecimalInt], options?: { requestId?: string }): Promise<ApiReply<null>>;\n"
              "}\n"
              "export const projectSha256: string;\n"
              "export function connect(client: Client): Promise<ProjectClient>;\n");
    // The adapter compares the served hash with its own before it returns any method, so a client
    // generated for another project fails at connect and not at some later call. The actor and
    // write flags leave no trace: all three methods have the same form.
    EXPECT_EQ(named(files, "project-client.mjs").content,
              "// Generated VORLAN project adapter. Authentication is managed by the supplied client.\n"
              "export const projectSha256 = \"" + std::string(64, 'a') + "\";\n"
              "export async function connect(client) {\n"
              "  const schema = await client.schema();\n"
              "  if (schema.project_sha256 !== projectSha256) throw new Error('VORLAN SDK/project mismatch: "
              "regenerate the SDK');\n"
              "  return {\n"
              "    [\"whoami\"]: (args, options) => client.call(\"whoami\", args, options),\n"
              "    [\"find\"]: (args, options) => client.call(\"find\", args, options),\n"
              "    [\"touch-it\"]: (args, options) => client.call(\"touch-it\", args, options),\n"
              "  };\n"
              "}\n");
}

TEST(Sdk, TaskboardSdkOnDisk) {
    auto board = taskboard();
    ASSERT_TRUE(board.has_value()) << board.error();
    TempDir tmp;
    const std::string out = (tmp.path / "sdk").string();
    auto result = sdk::generate(*board, out);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Pins the whole report, including the order of the file list and the sorted keys of the
    // object.
    EXPECT_EQ(result->dump(), "{\"files\":[\"project-client.mjs\",\"project-client.d.mts\",\"vorlan-client.mjs\","
                              "\"vorlan-client.d.mts\",\"schema.json\",\"README.md\"],\"ok\":true,\"path\":\"" +
                                  out + "\",\"project_sha256\":\"" + std::string(64, 'b') + "\"}");
    const std::string decl = read(fs::path(out) / "project-client.d.mts");
    EXPECT_NE(decl.find("export type Record0_Task = {\n  \"done\": boolean;\n  \"id\": DecimalInt;\n"
                        "  \"title\": string;\n};\n"),
              std::string::npos)
        << decl;
    EXPECT_NE(decl.find("  \"list\"(args: [], options?: { requestId?: string }): Promise<ApiReply<Array<Record0_Task>>>;\n"),
              std::string::npos);
    EXPECT_NE(decl.find("  \"create\"(args: [string], options?: { requestId?: string }): "
                        "Promise<ApiReply<Result<DecimalInt>>>;\n"),
              std::string::npos);
    // The generic client and its declarations must be unchanged copies of the embedded assets,
    // with nothing project-specific mixed in.
    EXPECT_EQ(read(fs::path(out) / "vorlan-client.mjs"), *vorlan_app::assets::file("web/sdk.mjs"));
    EXPECT_EQ(read(fs::path(out) / "vorlan-client.d.mts"), *vorlan_app::assets::file("web/vorlan-client.d.mts"));
    const std::string schema = read(fs::path(out) / "schema.json");
    EXPECT_EQ(schema, board->describe().dump(2));
    // The schema ends at its closing brace, with no newline after it.
    EXPECT_EQ(schema.back(), '}');
    EXPECT_TRUE(read(fs::path(out) / "README.md").starts_with("# VORLAN generated SDK\n"));

    // A second run elsewhere gives the same bytes.
    const std::string again = (tmp.path / "again").string();
    // Another directory is needed because generate refuses one that exists.
    ASSERT_TRUE(sdk::generate(*board, again).has_value());
    // Comparing with files() as well shows that the disk holds exactly what was built in memory,
    // so a fault common to both runs of the writing step is noticed too.
    for (const auto& f : sdk::files(*board)) {
        EXPECT_EQ(read(fs::path(again) / f.name), read(fs::path(out) / f.name)) << f.name;
        EXPECT_EQ(read(fs::path(out) / f.name), f.content) << f.name;
    }

    // The declarations type-check in strict mode, used from a consumer too.
    const fs::path tsc = fs::path(VORLAN_TEST_DATA) / ".." / ".." / ".." / "node_modules" / ".bin" / "tsc";
    // Skipping leaves the test at this point, so the checks above have already run and only the
    // compiler step is lost.
    if (!fs::exists(tsc)) GTEST_SKIP() << "typescript not installed (npm ci)";
    // The stream is a temporary, closed at the end of this statement, so the consumer is complete
    // on disk before the compiler starts. Its last two lines work in reverse: @ts-expect-error is
    // itself an error when the next line type-checks, so the run fails if DecimalInt ever accepts
    // a plain number.
    std::ofstream(fs::path(out) / "consumer.mts")
        << "import { createClient } from './vorlan-client.mjs';\n"
           "import { connect, type Record0_Task, type DecimalInt } from './project-client.mjs';\n"
           "export async function use(): Promise<string> {\n"
           "  const project = await connect(createClient({ baseURL: 'http://127.0.0.1:1' }));\n"
           "  const tasks: Record0_Task[] = (await project.list([])).result;\n"
           "  const created = (await project.create(['x'], { requestId: 'r1' })).result;\n"
           "  await project.complete([tasks[0].id, !tasks[0].done]);\n"
           "  if (created.ok) { const id: DecimalInt = created.value; return id; }\n"
           "  return created.error;\n"
           "}\n"
           "// @ts-expect-error Int values are decimal strings, not numbers\n"
           "export const wrong: DecimalInt = 5;\n";
    // The quotes keep a temporary path with spaces together as one shell word; the file names
    // appended below join onto it.
    const std::string dir = "'" + out + "'";
    const std::string command = "'" + tsc.string() + "' --noEmit --strict --target es2022 --module nodenext " + dir +
                                "/project-client.d.mts " + dir + "/vorlan-client.d.mts " + dir + "/consumer.mts";
    // The compiler exits with a nonzero status on any type error, and the command is printed so
    // that it can be repeated by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// An existing directory is refused even when it is empty, as tmp.path is here, and a missing
// parent is not created on the way.
TEST(Sdk, OutputMustBeANewDirectory) {
    auto p = small();
    TempDir tmp;
    const std::pair<std::string, std::string> cases[] = {
        {tmp.path.string(), "SDK_OUTPUT: new directory required: File exists (os error 17)"},
        {(tmp.path / "missing" / "sdk").string(), "SDK_OUTPUT: new directory required: No such file or directory (os error 2)"},
    };
    for (const auto& [path, message] : cases) {
        auto result = sdk::generate(p, path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error(), message);
    }
    // Neither refusal may leave a partial output directory behind.
    EXPECT_TRUE(fs::is_empty(tmp.path));
}
