/*
 * Compiles one source file, then describes it, calls an entry of it or serves it. The command and
 * its options are checked before the file is read, and only a successfully compiled application
 * reaches the branch for its command. Failures travel up as text.
 */
#include "main/single_source.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "json/json.hpp"
#include "fs/fs.hpp"
#include "invoke/invoke.hpp"
#include "web/web.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace vorlan_app {

namespace {


using vorlan_syntax::lexer::source_limit;
constexpr std::size_t page_limit = 1048576;
constexpr std::size_t args_limit = 65536;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Options are listed per command; `check` has none, so giving it one is an error.
bool allowed(std::string_view command, std::string_view option) {
    if (command == "call") return option == "--args" || option == "--data-dir";
    if (command == "serve") return option == "--data-dir" || option == "--ui" || option == "--port";
    return false;
}

// The pointer refers into `options` and lasts only as long as that entry. Null means not given,
// which differs from an empty value.
const std::string* find(const Options& options, std::string_view name) {
    const auto it = options.find(std::string(name));
    return it == options.end() ? nullptr : &it->second;
}

// An optional "+", then at least one digit, at most 65535.
bool valid_port(std::string_view text) {
    // One sign only: "+80" passes, while "++80" fails at the second plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `value` from wrapping: it is at most 65535 before a step,
        // so at most 655359 after it. Leading zeros are harmless, as in "00080".
        if (value > 65535) return false;
    }
    return true;
}

Json check_reply(const vorlan_verifier::application02::VerifiedApplication& application) {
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

// Checks run in a fixed order, page, port, then data directory, so the first one missing or wrong
// decides the message.
std::expected<Json, std::string> serve(const vorlan_verifier::application02::VerifiedApplication& application,
                                       const Options& options) {
    const std::string* ui = find(options, "--ui");
    if (ui == nullptr) return fail("--ui HTML required");
    auto page = fs::read_bounded(*ui, page_limit);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!json::valid_utf8(*page)) return fail("UI must be UTF-8");
    const std::string* port = find(options, "--port");
    std::string_view port_text = port == nullptr ? std::string_view("3440") : std::string_view(*port);
    if (!valid_port(port_text)) return fail("invalid port");
    // `valid_port` dropped the plus only from its own copy of the view. Left here, it would enter
    // the sum below as -5. `front` needs a non-empty text, which that check has ensured.
    if (port_text.front() == '+') port_text.remove_prefix(1);
    std::uint16_t port_number = 0;
    // The range check above makes the narrowing lossless: "3440" goes 3, 34, 344, 3440.
    for (const char c : port_text) port_number = static_cast<std::uint16_t>(port_number * 10 + (c - '0'));
    const std::string* data_dir = find(options, "--data-dir");
    if (data_dir == nullptr) return fail("--data-dir required");
    // Whatever `web::serve` returns becomes the error, so this function has no successful reply.
    return std::unexpected(web::serve(application, *data_dir, *page, port_number));
}

}  // namespace

std::expected<Json, std::string> single_source(std::string_view command, std::string_view path,
                                               std::optional<std::string_view> entry, const Options& options) {
    // Tested before the options, since `allowed` refuses everything for an unknown command and
    // would give a misleading message.
    if (command != "check" && command != "call" && command != "serve") return fail("unknown command");
    for (const auto& [name, value] : options) {
        if (!allowed(command, name)) return fail("option not allowed for this command");
    }

    auto bytes = fs::read_bounded(path, source_limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Only `check` and `serve` report or keep the identity digest.
    namespace compiler = vorlan_compiler::application02;
    auto application = compiler::compile(vorlan_syntax::lexer::SourceInput{path, *bytes},
                                         command == "call" ? compiler::Identity::skip : compiler::Identity::digest);
    if (!application) return std::unexpected(application.error().text());

    if (command == "check") return check_reply(*application);
    if (command == "serve") return serve(*application, options);

    const std::string* args_text = find(options, "--args");
    // Without `--args` the call gets an empty array, parsed like given text.
    const std::string_view text = args_text == nullptr ? std::string_view("[]") : std::string_view(*args_text);
    // Exactly 65536 bytes still pass; longer text is refused before any parsing.
    if (text.size() > args_limit) return fail("argument JSON limit 64 KiB");
    auto args = json::parse(text);
    if (!args) return std::unexpected(std::move(args.error()));
    const std::string* data_dir = find(options, "--data-dir");
    // Left empty when no `--data-dir` was given, so `invoke` can tell that from a given directory.
    std::optional<std::string_view> dir;
    if (data_dir != nullptr) dir = *data_dir;
    // `run` sets the entry for each `call`; the fallback gives an empty name if another caller
    // leaves it out.
    return invoke(*application, entry.value_or(std::string_view()), *args, dir);
}

}  // namespace vorlan_app
