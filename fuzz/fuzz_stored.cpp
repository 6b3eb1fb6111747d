// Stored text kept as text against the same text read into JSON values and
// decoded: the checks must refuse exactly what the strict reader refuses,
// with the same text, and a run must read the entry with the same result,
// error and work either way; the kept text must be what writing gives.
//
// Input: one byte choosing the requested type, one choosing the work limit
// and whether the text is the whole entry or only its value, then the text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common.hpp"
#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/machine.hpp"

using namespace vorlan_fuzz;
namespace rt = vorlan_runtime::application02;
namespace json = vorlan_app::json;

namespace {

struct Type {
    const char* name;
    const char* text;
    const char* fallback;
};

constexpr Type types[] = {
    {"Int", "Int", "0"},
    {"Bool", "Bool", "false"},
    {"String", "String", "\"\""},
    {"List<Int>", "List(Int)", "[]"},
    {"List<List<String>>", "List(List(String))", "[]"},
    {"Result<Int>", "Result(Int)", "ok(0)"},
    {"Result<List<Int>>", "Result(List(Int))", "ok([])"},
    {"R", "Record(\"R\")", "R { a: 0, b: \"\" }"},
    {"List<R>", "List(Record(\"R\"))", "[]"},
    {"E", "Record(\"E\")", "E {}"},
};
constexpr std::size_t type_count = sizeof types / sizeof types[0];
constexpr std::uint64_t budgets[] = {1, 3, 8, 20, 64, 300, 5000, 16000000};

const VerifiedApplication& program(std::size_t which) {
    static std::map<std::size_t, VerifiedApplication> compiled;
    auto found = compiled.find(which);
    if (found != compiled.end()) return found->second;
    const Type& t = types[which];
    const std::string text = std::string("module t;\nrecord R { a: Int, b: String }\nrecord E {}\nfn main() -> ") +
                             t.name + " effects [storage] {\n    let d: " + t.name + " = " + t.fallback +
                             ";\n    return store_read(\"k\", d);\n}\n";
    auto app = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"t.vorlan", text});
    require(app.has_value(), "fuzz_stored program does not compile", text);
    return compiled.emplace(which, std::move(*app)).first->second;
}

std::string run(const VerifiedApplication& app, StorageMap storage, std::uint64_t work) {
    rt::Machine machine(app, std::move(storage), ExecutionLimits{100000, 64, work});
    rt::Value result;
    const bool ok = machine.load_storage() && machine.call("main", {}, result);
    std::string out = ok ? "ok:" + result.json().dump() : machine.error().message;
    out += " work " + std::to_string(machine.work());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 200000) return 0;
    const std::size_t which = data[0] % type_count;
    const std::uint64_t work = budgets[(data[1] >> 1) % (sizeof budgets / sizeof budgets[0])];
    std::string text(as_text(data + 2, size - 2));
    if (data[1] & 1) text = std::string("{\"type\":") + Json(types[which].text).dump() + ",\"value\":" + text + "}";

    auto parsed = json::parse(text);
    auto shape = json::check(text);
    require(parsed.has_value() == shape.has_value(), "check and parse disagree on acceptance", text);
    if (!parsed) {
        require(parsed.error() == shape.error(), "check and parse refuse differently",
                parsed.error().text() + " / " + shape.error().text());
        return 0;
    }
    const auto read = rt::read_stored(text);
    require(read.has_value() && same_json(*read, *parsed), "stored text reads as another value", text);
    const std::string written = json::write(*parsed);
    require(!shape->compact || written == text, "text kept as compact is not the written form", text);
    // Within the shape limits the walk gives the weight the check measured.
    if (const auto weight = rt::json_weight(*parsed, UINT64_MAX)) {
        require(shape->nodes + shape->bytes == *weight, "measured weight differs", text);
    }

    const rt::StoredEntry kept = rt::StoredEntry::text(
        text, rt::StoredShape{shape->nodes + shape->bytes, shape->depth, shape->items, shape->members, shape->compact});
    require(kept.compact([](const Json& j) { return json::write(j); }) == written, "kept text written differently", text);

    const VerifiedApplication& app = program(which);
    StorageMap as_json, as_text_map;
    as_json.emplace("k", *parsed);
    as_text_map.emplace("k", kept);
    const std::string a = run(app, std::move(as_json), work);
    const std::string b = run(app, std::move(as_text_map), work);
    require(a == b, "stored text decodes differently", a + " / " + b + " for " + text);
    return 0;
}
