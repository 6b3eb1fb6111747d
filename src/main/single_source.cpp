/*
 * Checks, serves or calls one source file. The three commands share compile, which reads the file
 * under a size limit and turns compiler failures into text errors, and they stop at the first
 * error. check reports the compiled functions, serve passes the application and a page to the web
 * server, and call runs one entry with JSON arguments.
 */
#include "main/single_source.hpp"

#include <utility>

#include "fs/fs.hpp"
#include "json/json.hpp"
#include "source_call/source_call.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_syntax/lexer.hpp"
#include "web/web.hpp"

namespace vorlan_app::main {

namespace {

using vorlan_syntax::lexer::source_limit;
constexpr std::size_t page_limit = 1048576;
constexpr std::size_t args_limit = 65536;

namespace compiler = vorlan_compiler::application02;
using Application = vorlan_verifier::application02::VerifiedApplication;

// Reads and compiles the source; only `check` and `serve` report or keep
// the identity digest.
std::expected<Application, Error> compile(std::string_view path, compiler::Identity identity) {
    auto bytes = fs::read_bounded(path, source_limit);
    VORLAN_PROPAGATE(bytes);
    auto application = compiler::compile(vorlan_syntax::lexer::SourceInput{path, *bytes}, identity);
    if (!application) return fail(Category::Text, application.error().text());
    return std::move(*application);
}

Json check_reply(const Application& application) {
    Json functions = Json::array();
    for (const auto& [name, function] : application.functions) {
        functions.push_back(Json{{"effect", function.storage ? "storage" : "pure"}, {"name", name}});
    }
    return Json{{"functions", std::move(functions)},
                {"module", application.module},
                {"ok", true},
                {"profile", profile},
                {"source_sha256", application.source_sha256}};
}

}  // namespace

std::expected<Json, Error> check_source(const Call& call) {
    auto application = compile(call.path, compiler::Identity::digest);
    VORLAN_PROPAGATE(application);
    return check_reply(*application);
}

std::expected<Json, Error> serve_source(const Call& call) {
    // Compiled before the options are looked at, so a source error is reported ahead of a missing
    // --ui or --data-dir.
    auto application = compile(call.path, compiler::Identity::digest);
    VORLAN_PROPAGATE(application);
    const auto ui = option(call.options, "--ui");
    if (!ui) return fail(Category::Text, "--ui HTML required");
    auto page = fs::read_bounded(*ui, page_limit);
    VORLAN_PROPAGATE(page);
    if (!json::valid_utf8(*page)) return fail(Category::Text, "UI must be UTF-8");
    // A missing --port becomes "3440" and goes through the same check as a given one.
    const auto port = port_number(option(call.options, "--port").value_or("3440"));
    if (!port) return fail(Category::Text, "invalid port");
    const auto data_dir = option(call.options, "--data-dir");
    if (!data_dir) return fail(Category::Text, "--data-dir required");
    return propagate(web::serve(*application, *data_dir, *page, *port));
}

std::expected<Json, Error> call_source(const Call& call) {
    auto application = compile(call.path, compiler::Identity::skip);
    VORLAN_PROPAGATE(application);
    // Without --args the entry is called with an empty JSON list.
    const std::string_view text = option(call.options, "--args").value_or("[]");
    // Measured in bytes before parsing, so oversized text does not reach the parser; exactly 65536
    // bytes still pass.
    if (text.size() > args_limit) return fail(Category::Text, "argument JSON limit 64 KiB");
    auto args = json::parse(text);
    VORLAN_PROPAGATE(args);
    // A missing --data-dir is passed on as an empty optional rather than refused, unlike in
    // serve_source.
    return source_call::invoke(*application, call.entry.value_or(std::string_view()), *args,
                               option(call.options, "--data-dir"));
}

}  // namespace vorlan_app::main
