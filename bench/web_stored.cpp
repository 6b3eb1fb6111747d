// The large owner's stored value read by a route, two ways: the strict
// reader into JSON values then the decode by type (as before), against the
// strict reader's checks alone then the one-pass decode from the text.
// Bytes per second are of the stored text.
//
//   build-bench/bench/vorlan-bench-stored [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/machine.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

namespace rt = vorlan_runtime::application02;
using rt::Json;

// Each benchmark fills the key "posts" that main reads, and the seven fields of Post are the ones
// posts_text writes for each item. A field added here has to be added there as well.
constexpr std::string_view source = R"(module community.models;

record Post {
    id: Int,
    owner: String,
    author: String,
    title: String,
    body: String,
    category: String,
    status: String,
}

fn main() -> List<Post> effects [storage] {
    let none: List<Post> = [];
    return store_read("posts", none);
}
)";

// As the bench-web row seeds it: 500 posts of 1990 bytes.
std::string posts_text() {
    std::string value = "[";
    for (int k = 1; k <= 500; ++k) {
        std::string body = "post " + std::to_string(k) + ":";
        // Each post gets its own seed and the unsigned arithmetic wraps at 32 bits, so the text is
        // the same in every run and results can be compared. For k = 1 the first x is 2654435762.
        std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761u + 1;
        // The "post N:" prefix counts towards the 1990 bytes, so bodies have one size however many
        // digits k has.
        while (body.size() < 1990) {
            x = x * 1103515245u + 12345u;
            // Only spaces and lower-case letters are added, so the body goes into the JSON text
            // without escaping.
            body += (x >> 16) % 7 == 0 ? ' ' : static_cast<char>('a' + (x >> 8) % 26);
        }
        // Overwrites the last byte instead of appending one, which keeps the size at 1990.
        body.back() = '.';
        if (k > 1) value += ',';
        // The id is written as a quoted decimal although the record declares it Int.
        value += "{\"author\":\"bench-00\",\"body\":\"" + body + "\",\"category\":\"general\",\"id\":\"" +
                 std::to_string(k) + "\",\"owner\":\"" + std::string(64, 'a') +
                 "\",\"status\":\"published\",\"title\":\"post " + std::to_string(k) + "\"}";
    }
    value += "]";
    // The quotes inside the type name are escaped once more for JSON, so a reader sees
    // List(Record("Post")).
    return "{\"type\":\"List(Record(\\\"Post\\\"))\",\"value\":" + value + "}";
}

// Returns the address of out, or null when loading the storage or running main fails. Storage is
// loaded first, and main is not called if that fails.
const rt::Value* read(const vorlan_compiler::application02::VerifiedApplication& app, rt::StorageMap storage,
                      rt::Value& out) {
    rt::Machine machine(app, std::move(storage), rt::ExecutionLimits{});
    if (!machine.load_storage() || !machine.call("main", {}, out)) return nullptr;
    return &out;
}

struct Fixture {
    std::string text = posts_text();
    // Aborts if the program does not compile, since two of the benchmarks need it to run.
    vorlan_compiler::application02::VerifiedApplication app = [] {
        auto compiled = vorlan_compiler::application02::compile(vorlan_syntax::lexer::SourceInput{"m.vorlan", source});
        if (!compiled) std::abort();
        return std::move(*compiled);
    }();
};

// Built on the first call. Each benchmark calls this before its loop, so compiling and generating
// the text are not timed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void parse_then_decode(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto value = vorlan_app::json::parse(f.text);
        rt::StorageMap storage;
        storage.emplace("posts", std::move(*value));
        rt::Value out;
        if (!read(f.app, std::move(storage), out)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void check_then_decode_text(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto shape = vorlan_app::json::check(f.text);
        rt::StorageMap storage;
        // The figures found by the check travel with the text, the first being the sum of nodes
        // and bytes. This loop builds no JSON value itself.
        storage.emplace("posts", rt::StoredEntry::text(f.text, rt::StoredShape{shape->nodes + shape->bytes, shape->depth,
                                                                               shape->items, shape->members,
                                                                               shape->compact}));
        rt::Value out;
        if (!read(f.app, std::move(storage), out)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// Times the parse step of parse_then_decode, so the difference between the two estimates the
// decode and the run.
void strict_reader_alone(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(vorlan_app::json::parse(f.text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// The same baseline for check_then_decode_text.
void check_alone(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(vorlan_app::json::check(f.text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

BENCHMARK(parse_then_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(check_then_decode_text)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_reader_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(check_alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
