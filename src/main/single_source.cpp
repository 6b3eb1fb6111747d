#include "main/single_source.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "json/json.hpp"
#include "store/store.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "vorlan_syntax/lexer.hpp"

namespace vorlan_app {

namespace {

namespace runtime = vorlan_runtime::application02;

constexpr std::string_view profile = "application-0.2";
constexpr std::size_t source_limit = 262144;
constexpr std::size_t page_limit = 1048576;
constexpr std::size_t args_limit = 65536;
constexpr runtime::ExecutionLimits standard_limits{100000, 64, 16000000};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool allowed(std::string_view command, std::string_view option) {
    if (command == "call") return option == "--args" || option == "--data-dir";
    if (command == "serve") return option == "--data-dir" || option == "--ui" || option == "--port";
    return false;
}

const std::string* find(const Options& options, std::string_view name) {
    const auto it = options.find(std::string(name));
    return it == options.end() ? nullptr : &it->second;
}

// An optional "+", then at least one digit, at most 65535.
bool valid_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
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

std::expected<Json, std::string> serve(const Options& options) {
    const std::string* ui = find(options, "--ui");
    if (ui == nullptr) return fail("--ui HTML required");
    auto page = store::read_bounded(*ui, page_limit);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!json::valid_utf8(*page)) return fail("UI must be UTF-8");
    const std::string* port = find(options, "--port");
    if (!valid_port(port == nullptr ? std::string_view("3440") : std::string_view(*port))) {
        return fail("invalid port");
    }
    if (find(options, "--data-dir") == nullptr) return fail("--data-dir required");
    return fail("serve: the local server is not supported by this build");
}

}  // namespace

std::expected<Json, std::string> single_source(std::string_view command, std::string_view path,
                                               std::optional<std::string_view> entry, const Options& options) {
    if (command != "check" && command != "call" && command != "serve") return fail("unknown command");
    for (const auto& [name, value] : options) {
        if (!allowed(command, name)) return fail("option not allowed for this command");
    }

    auto bytes = store::read_bounded(path, source_limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto application = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{path, *bytes});
    if (!application) return std::unexpected(application.error().text());

    if (command == "check") return check_reply(*application);
    if (command == "serve") return serve(options);

    const std::string* args_text = find(options, "--args");
    const std::string_view text = args_text == nullptr ? std::string_view("[]") : std::string_view(*args_text);
    if (text.size() > args_limit) return fail("argument JSON limit 64 KiB");
    auto args = json::parse(text);
    if (!args) return std::unexpected(std::move(args.error()));
    const std::string* data_dir = find(options, "--data-dir");
    std::optional<std::string_view> dir;
    if (data_dir != nullptr) dir = *data_dir;
    return invoke(*application, entry.value_or(std::string_view()), *args, dir);
}

std::expected<Json, std::string> invoke(const vorlan_verifier::application02::VerifiedApplication& application,
                                        std::string_view entry, const Json& args,
                                        std::optional<std::string_view> data_dir) {
    const auto function = application.functions.find(std::string(entry));
    if (function == application.functions.end()) return fail("unknown entry function");

    std::optional<store::Store> opened;
    std::optional<runtime::StorageMap> storage;
    if (function->second.storage) {
        if (!data_dir) return fail("storage effect requires --data-dir");
        auto store = store::Store::open(*data_dir, application.module);
        if (!store) return std::unexpected(std::move(store.error()));
        opened.emplace(std::move(*store));
        storage = opened->entries();
    }

    auto execution = runtime::execute(application, entry, args, std::move(storage), standard_limits);
    if (!execution) return std::unexpected(execution.error().text());

    // An error Result hands back no map; an unchanged map is not rewritten.
    if (opened && execution->storage && *execution->storage != opened->entries()) {
        auto committed = opened->commit(*execution->storage);
        if (!committed) return std::unexpected(std::move(committed.error()));
    }
    opened.reset();  // the lock is dropped before the reply goes out

    return Json{{"ok", true}, {"profile", profile}, {"result", std::move(execution->value)}, {"steps", execution->steps}};
}

}  // namespace vorlan_app
