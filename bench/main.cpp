// Benchmarks of the front end and the interpreter against Lua 5.4, measured
// in alternating rounds in one run and printed as one table of ratios.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "generated_source.hpp"
#include "lua_host.hpp"
#include "processes.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace {

namespace compiler = vorlan_compiler::application02;
namespace runtime = vorlan_runtime::application02;
using vorlan_bench::LuaHost;
using Json = runtime::Json;

// Prepares each workload with one checked trial run, stores a timing closure per row id and side,
// registers those closures as benchmarks round by round, and turns the collected times into
// medians and ratios. The prepare functions must run before register_rounds, which skips rows that
// already hold an error. The Collector finds a row again through the first part of the benchmark
// name, so a row id must be unique and hold no slash. Memory figures come from new processes of
// this same executable, started with --memory-child, which run one entry and print their peak.
constexpr runtime::ExecutionLimits standard_limits{};
constexpr std::size_t source_limit = 262144;
// The count that still fits is 41, since 4 + 3 * 41 = 127 while a 42nd group would make 130. The
// byte limit above can end the text earlier, so the real number of functions is read from the
// compiled application for the table.
constexpr std::size_t generated_groups = 41;  // 4 records + 3 functions a group stay within 128 declarations

// The minimum time applies to one row, one side and one round. With the defaults a row with two
// sides therefore takes at least about 2 * 9 * 0.15 = 2.7 s of measured time, and raising rounds
// lengthens the run in proportion.
struct Options {
    bool quick = false;
    int rounds = 9;
    double min_time = 0.15;
    int memory_rounds = 3;
};

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, which
// callers can tell apart from the nullopt of a file that did not open.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips newlines and spaces at the end only. Child output usually ends with a newline, which
// would otherwise break the one-line layout of the table's error rows.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string bench_path(std::string_view relative) { return std::string(VORLAN_BENCH_DIR "/") + std::string(relative); }

// The path doubles as the source name handed to the compiler and as the prefix of the error text,
// so a failed row says which file it came from. The result is moved out because it changes from
// one expected type to another, and returning *app as it stands would copy the application.
std::expected<compiler::VerifiedApplication, std::string> compile_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected("cannot read " + path);
    auto app = compiler::compile(vorlan_syntax::lexer::SourceInput{path, *text});
    if (!app) return std::unexpected(path + ": " + app.error().text());
    return std::move(*app);
}

// Integers travel as decimal strings inside the JSON array, so {800, 7} becomes ["800","7"].
// int_result reads the same form back from a run's value.
Json int_args(const std::vector<std::int64_t>& args) {
    Json out = Json::array();
    for (auto a : args) out.push_back(std::to_string(a));
    return out;
}

// The result of a run as the integer it holds, or the reason it holds none.
std::expected<std::int64_t, std::string> int_result(const Json& value) {
    if (!value.is_string()) return std::unexpected("result is not an Int: " + value.dump());
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Both tests are needed. Empty text or a number too large for 64 bits sets ec, while "12x"
    // parses as 12 without an error and is caught only because the end pointer stops before the x.
    if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("result is not an Int: " + text);
    return out;
}

// Builds the keys k0 to k99, each holding an integer tagged with its type and written as text: k7
// maps to {"type":"Int","value":"7"}. The same content comes out on each call, so the trial run
// and the timed runs start from equal storage.
runtime::StorageMap counter_storage() {
    runtime::StorageMap map;
    for (int i = 0; i < 100; ++i) map["k" + std::to_string(i)] = Json{{"type", "Int"}, {"value", std::to_string(i)}};
    return map;
}

// ---------------------------------------------------------------- results

enum class Side { vorlan, lua };

// Holds what one table line needs, filled in stages: the prepare functions set the title, targets
// and note, the Collector adds the times. A non-empty error keeps the row out of registration and
// prints as ERROR in place of figures. Times are keyed by round so that a ratio pairs the two
// sides of the same round even if another round has one side only.
struct Row {
    std::string id;
    std::string title;
    // Printing tests for throughput alone, which switches the cells to MB/s and scales the ratio
    // by bytes. The other two kinds print alike as nanoseconds.
    enum class Kind { time, throughput, single } kind = Kind::time;
    double target = 1.0;     // ratio vorlan / Lua; 0 when the row has no target
    double defect = 0.0;     // a ratio above this is a defect; 0 when none
    double bytes_vorlan = 0;  // throughput rows: bytes handled per iteration
    double bytes_lua = 0;
    std::string note;
    std::string error;
    std::map<int, double> vorlan_ns;  // round -> ns per iteration
    std::map<int, double> lua_ns;
};

// Adding a row can move the whole vector, so a Row reference or pointer is good only until the
// next add_row. Each prepare function adds one row and is done with its reference when it returns,
// and no rows are added once the benchmarks run.
std::vector<Row> rows;

Row* find_row(std::string_view id) {
    for (auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

Row& add_row(std::string id, std::string title) {
    rows.emplace_back();
    rows.back().id = std::move(id);
    rows.back().title = std::move(title);
    return rows.back();
}

// Keeps the first message, since later failures of a row often follow from it. It returns void,
// which lets the prepare functions write "return fail_row(...)" and leave before they store a
// closure for the timed runs.
void fail_row(Row& row, std::string message) {
    if (row.error.empty()) row.error = std::move(message);
}

// Collects every run instead of printing it; the table comes at the end.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning true tells the library to go on with the benchmarks. The load average is printed
    // only where the library could read one, because the list can be empty.
    bool ReportContext(const Context& context) override {
        std::printf("machine: %d CPUs at %.0f MHz, CPU scaling %s", context.cpu_info.num_cpus,
                    context.cpu_info.cycles_per_second / 1e6,
                    context.cpu_info.scaling == benchmark::CPUInfo::Scaling::ENABLED ? "on" : "off");
        if (!context.cpu_info.load_avg.empty()) std::printf(", load %.2f", context.cpu_info.load_avg.front());
        std::printf("\n");
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // With repetitions switched on, the library also reports aggregates such as the mean
            // and the median as runs of their own. Those are not measurements of a round and would
            // overwrite one.
            if (run.run_type != Run::RT_Iteration) continue;
            // Names are "{row}/{side}/{round}".
            const std::string name = run.benchmark_name();
            const auto a = name.find('/');
            const auto b = name.find('/', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            Row* row = find_row(std::string_view(name).substr(0, a));
            if (!row) continue;
            if (run.error_occurred) {
                fail_row(*row, run.error_message);
                continue;
            }
            const bool vorlan = name.compare(a + 1, b - a - 1, "vorlan") == 0;
            // The library appends its settings to the registered name, as in
            // "int_loop/vorlan/3/min_time:0.150/real_time". atoi stops at the first character that
            // is not a digit, so this gives round 3 whatever follows.
            const int round = std::atoi(name.c_str() + b + 1);
            // The adjusted time is already per iteration but in the unit of the run, so 1.5 in
            // milliseconds becomes 1,500,000 ns. The table then needs no knowledge of units.
            const double ns = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            (vorlan ? row->vorlan_ns : row->lua_ns)[round] = ns;
        }
    }

private:
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kNanosecond: return 1.0;
        }
        return 1.0;
    }
};

// ------------------------------------------------------------- registration

// Benchmarks of one side per row, registered later in alternating order.
std::map<std::string, std::function<void(benchmark::State&)>> vorlan_bodies;
// A row with an entry in one map and none in the other is measured on that side alone, as the
// storage row is. Its table line then shows no ratio.
std::map<std::string, std::function<void(benchmark::State&)>> lua_bodies;

struct InterpreterCase {
    std::string id;
    std::string title;
    std::string file;  // without extension, under vorlan/ and lua/
    std::vector<std::int64_t> args;
    bool storage = false;
};

// Applications and Lua states live until the process ends; benchmarks hold pointers.
std::vector<std::unique_ptr<compiler::VerifiedApplication>> applications;
// These vectors hold unique_ptr so that growth moves the pointers and leaves the objects where
// they are. The benchmark closures capture raw addresses of them, and storing the objects directly
// would leave those addresses dangling after the next push_back.
std::vector<std::unique_ptr<LuaHost>> lua_hosts;
std::vector<std::unique_ptr<Json>> argument_lists;
std::vector<std::unique_ptr<std::string>> texts;

// Inserts from the right so that the positions still to come are not shifted. For 1234567 the
// first comma goes in at 4, giving 1234,567, and the next at 1, giving 1,234,567. Numbers of three
// digits or fewer start at 0 or below and stay as they are.
std::string with_commas(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// Compiles the program, runs it once, checks the result against Lua where there is a Lua side, and
// only then stores the timed closures. A failure on the way leaves an error in the row, and
// register_rounds then ignores whatever closures were stored.
void prepare_interpreter(const InterpreterCase& c, bool with_lua) {
    Row& row = add_row(c.id, c.title);
    if (!with_lua) row.kind = Row::Kind::single, row.target = 0;
    // A median ratio up to 0.8 prints "met", one above 0.8 and up to 2.0 prints "missed", and one
    // above 2.0 prints "DEFECT". None of the three changes the exit status.
    if (with_lua) row.target = 0.8, row.defect = 2.0;

    auto app = compile_file(bench_path("vorlan/" + c.file + ".vorlan"));
    if (!app) return fail_row(row, app.error());
    applications.push_back(std::make_unique<compiler::VerifiedApplication>(std::move(*app)));
    argument_lists.push_back(std::make_unique<Json>(int_args(c.args)));
    const auto* application = applications.back().get();
    const auto* arguments = argument_lists.back().get();

    std::optional<runtime::StorageMap> storage;
    if (c.storage) storage = counter_storage();
    // This untimed run shows that the program works under the limits used later, supplies the
    // value to compare with Lua, and gives the step count for the note.
    auto first = runtime::execute(*application, "main", *arguments, storage, standard_limits);
    if (!first) return fail_row(row, first.error().text());
    auto value = int_result(first->value);
    if (!value) return fail_row(row, value.error());
    row.note = with_commas(first->steps) + " steps";

    if (with_lua) {
        lua_hosts.push_back(std::make_unique<LuaHost>());
        LuaHost* host = lua_hosts.back().get();
        if (auto loaded = host->load_function(bench_path("lua/" + c.file + ".lua")); !loaded)
            return fail_row(row, loaded.error());
        auto lua_value = host->call(c.args);
        if (!lua_value) return fail_row(row, lua_value.error());
        // Equal results are the condition for comparing times at all: if the two programs computed
        // different things, their ratio would say nothing about the languages.
        if (*lua_value != *value)
            return fail_row(row, "results differ: vorlan " + std::to_string(*value) + ", Lua " +
                                     std::to_string(*lua_value));
        // The arguments are copied into the closure because c is a temporary in main that is gone
        // when the benchmarks run. The host may be captured as a pointer because lua_hosts keeps
        // it alive.
        lua_bodies[c.id] = [host, args = c.args](benchmark::State& state) {
            for (auto _ : state) {
                auto r = host->call(args);
                if (!r) {
                    // SkipWithError marks the run but does not leave a range-for loop, so the
                    // break is required. The message reaches ReportRuns, which turns the whole row
                    // into an error.
                    state.SkipWithError(r.error().c_str());
                    break;
                }
                benchmark::DoNotOptimize(*r);
            }
        };
    }

    if (c.storage) {
        vorlan_bodies[c.id] = [application, arguments](benchmark::State& state) {
            const auto base = counter_storage();
            for (auto _ : state) {
                // Copying the hundred entries is set-up and must not count as run time, so the
                // clock stands still for it. Each iteration gets its own copy of base, and what
                // one run stores cannot change the work of the next.
                state.PauseTiming();
                std::optional<runtime::StorageMap> map = base;
                state.ResumeTiming();
                auto r = runtime::execute(*application, "main", *arguments, std::move(map), standard_limits);
                if (!r) {
                    state.SkipWithError(r.error().text().c_str());
                    break;
                }
                benchmark::DoNotOptimize(r->steps);
            }
        };
    } else {
        vorlan_bodies[c.id] = [application, arguments](benchmark::State& state) {
            for (auto _ : state) {
                auto r = runtime::execute(*application, "main", *arguments, std::nullopt, standard_limits);
                if (!r) {
                    state.SkipWithError(r.error().text().c_str());
                    break;
                }
                benchmark::DoNotOptimize(r->steps);
            }
        };
    }
}

void prepare_compile() {
    Row& row = add_row("compile", "6 compile, generated source");
    row.kind = Row::Kind::throughput;
    texts.push_back(std::make_unique<std::string>(vorlan_bench::generated_vorlan(source_limit, generated_groups)));
    const std::string* vorlan_text = texts.back().get();
    // The Lua text is generated second because it takes the size of the first as its goal. The two
    // sizes still differ somewhat, since whole groups are added until the goal is reached, and
    // that is why both byte counts are kept in the row for the ratio.
    texts.push_back(std::make_unique<std::string>(vorlan_bench::generated_lua(vorlan_text->size())));
    const std::string* lua_text = texts.back().get();
    row.bytes_vorlan = static_cast<double>(vorlan_text->size());
    row.bytes_lua = static_cast<double>(lua_text->size());
    row.note = std::to_string(vorlan_text->size() / 1024) + " KiB / " + std::to_string(lua_text->size() / 1024) +
               " KiB Lua";

    auto app = compiler::compile(vorlan_syntax::lexer::SourceInput{"generated.vorlan", *vorlan_text});
    if (!app) return fail_row(row, "generated source: " + app.error().text());
    row.note = std::to_string(app->functions.size()) + " functions, " + row.note;
    lua_hosts.push_back(std::make_unique<LuaHost>());
    LuaHost* host = lua_hosts.back().get();
    if (auto ok = host->compile(*lua_text); !ok) return fail_row(row, "generated Lua: " + ok.error());

    vorlan_bodies[row.id] = [vorlan_text](benchmark::State& state) {
        for (auto _ : state) {
            auto r = compiler::compile(vorlan_syntax::lexer::SourceInput{"generated.vorlan", *vorlan_text});
            if (!r) {
                state.SkipWithError(r.error().text().c_str());
                break;
            }
            benchmark::DoNotOptimize(r->source_sha256);
        }
    };
    lua_bodies[row.id] = [host, lua_text](benchmark::State& state) {
        for (auto _ : state) {
            auto r = host->compile(*lua_text);
            if (!r) {
                state.SkipWithError(r.error().c_str());
                break;
            }
        }
    };
}

// Takes the raw text between the key and the next comma or closing brace, without parsing JSON.
// From {"ok":true,"result":"42","steps":9} it returns "42" with its quotes. That suits a plain
// scalar; a list, an object or a string with a comma in it would be cut short.
std::optional<std::string> json_result_field(const std::string& out) {
    const std::string key = "\"result\":";
    const auto at = out.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = out.find_first_of(",}", at + key.size());
    return out.substr(at + key.size(), end - at - key.size());
}

// Runs both commands once with output captured, to check exit status and, if asked, the result
// field. The timed closures then run the same commands with output thrown away. No defect bound is
// set for these rows, so a ratio over the target reads "missed".
void prepare_process(const std::string& id, const std::string& title, double target, std::vector<std::string> vorlan_argv,
                     std::vector<std::string> lua_argv, bool compare_results) {
    Row& row = add_row(id, title);
    row.target = target;
    auto v = vorlan_bench::run_child(vorlan_argv, true);
    if (!v) return fail_row(row, v.error());
    if (v->status != 0) return fail_row(row, "vorlan-app exited with " + std::to_string(v->status) + ": " + trimmed(v->out));
    auto l = vorlan_bench::run_child(lua_argv, true);
    if (!l) return fail_row(row, l.error());
    if (l->status != 0) return fail_row(row, "lua5.4 exited with " + std::to_string(l->status));
    if (compare_results) {
        auto vr = json_result_field(v->out);
        auto lr = json_result_field(l->out);
        if (!vr || !lr || *vr != *lr) return fail_row(row, "results differ: " + v->out + " vs " + l->out);
    }
    // One factory makes the closures of both sides, so starting and waiting for a child costs the
    // same harness work on each. The argument list moves into the closure because the parameters
    // end with this call.
    auto body = [](std::vector<std::string> argv) {
        return [argv = std::move(argv)](benchmark::State& state) {
            for (auto _ : state) {
                auto r = vorlan_bench::run_child(argv, false);
                if (!r || r->status != 0) {
                    state.SkipWithError(r ? "child failed" : r.error().c_str());
                    break;
                }
            }
        };
    };
    vorlan_bodies[id] = body(std::move(vorlan_argv));
    lua_bodies[id] = body(std::move(lua_argv));
}

void register_rounds(const Options& options) {
    for (int round = 0; round < options.rounds; ++round) {
        // The loop over rows sits inside the loop over rounds, so one round visits every usable
        // row before the next begins. A slow drift of the machine then spreads over all rows, and
        // both sides of a row are measured close together.
        for (const auto& row : rows) {
            if (!row.error.empty()) continue;
            // Flip the order every round so neither side always runs first.
            for (int k = 0; k < 2; ++k) {
                // In round 0, k = 0 gives true == true, so vorlan goes first and Lua second. In
                // round 1, k = 0 gives true == false, so Lua goes first.
                const bool vorlan = (k == 0) == (round % 2 == 0);
                auto& bodies = vorlan ? vorlan_bodies : lua_bodies;
                auto it = bodies.find(row.id);
                if (it == bodies.end()) continue;
                const std::string name = row.id + (vorlan ? "/vorlan/" : "/lua/") + std::to_string(round);
                // Wall-clock time is needed because the process rows spend their time in child
                // processes, which the benchmark thread's own CPU time would leave out. All other
                // rows are measured the same way to keep the figures comparable.
                auto* b = benchmark::RegisterBenchmark(name.c_str(), it->second)->UseRealTime()->Unit(benchmark::kNanosecond);
                if (options.quick) {
                    b->Iterations(1);
                } else {
                    b->MinTime(options.min_time);
                }
            }
        }
    }
}

// ------------------------------------------------------------------ memory

constexpr std::int64_t memory_list_items = 10000;
// As many changed copies as the work budget allows when each costs a read
// (10001 units) and a `list_set` (10000 units).
constexpr int held_copies = 790;

// A list literal holding changed copies of xs: the most list memory one run
// can keep alive for its work budget.
std::string held_copies_source() {
    std::string text = "module bench.memory_held;\n\nfn hold_copies(xs: List<Int>) -> Int effects [pure] {\n"
                       "    let all: List<List<Int>> = [\n";
    // Each line sets element 0 to a different number, so the elements are 790 separate changed
    // copies. The literal must hold them all until len runs, and that is the peak this entry is
    // for.
    for (int i = 0; i < held_copies; ++i) text += "        list_set(xs, 0, " + std::to_string(i) + "),\n";
    text += "    ];\n    return len(all);\n}\n";
    return text;
}

// Child side: compile, run one entry on a large list, print "{VmHWM KiB} {result}".
int memory_child(const std::string& entry) {
    std::expected<compiler::VerifiedApplication, std::string> app;
    if (entry == "hold_copies") {
        const std::string text = held_copies_source();
        auto compiled = compiler::compile(vorlan_syntax::lexer::SourceInput{"held.vorlan", text});
        if (compiled) {
            app = std::move(*compiled);
        } else {
            app = std::unexpected(compiled.error().text());
        }
    } else {
        app = compile_file(bench_path("vorlan/memory.vorlan"));
    }
    if (!app) {
        std::printf("error %s\n", app.error().c_str());
        return 1;
    }
    Json args = Json::array();
    // The empty entry takes no arguments and serves as the baseline. The others get the 10000-item
    // list, and two of them also a count: 750 for copy_many and 50 for keep_copies. These counts
    // match the titles in measure_memory and must change together with them.
    if (entry != "empty") {
        Json xs = Json::array();
        for (std::int64_t i = 0; i < memory_list_items; ++i) xs.push_back(i);
        args.push_back(std::move(xs));
        if (entry == "copy_many") args.push_back(750);
        if (entry == "keep_copies") args.push_back(50);
    }
    auto r = runtime::execute(*app, entry, args, std::nullopt, standard_limits);
    if (!r) {
        std::printf("error %s\n", r.error().text().c_str());
        return 1;
    }
    // The high-water mark covers the whole life of the process, including start-up and compiling.
    // For that reason the table subtracts the peak of the empty run. The parent parses exactly
    // this line, a number, a space and the result.
    std::printf("%ld %s\n", vorlan_bench::peak_rss_kib(), r->value.dump().c_str());
    return 0;
}

struct MemoryRow {
    std::string title;
    std::string entry;
    std::vector<long> peaks_kib;
    std::string error;
    std::string result;
};

// A process peak never falls, so each figure needs a process of its own; measuring in this one
// would report the largest workload so far. On Linux /proc/self/exe names the running executable,
// whatever path it was started by.
std::vector<MemoryRow> measure_memory(const Options& options) {
    std::vector<MemoryRow> out{{"empty run", "empty", {}, {}, {}},
                               {"750 changed copies, dropped", "copy_many", {}, {}, {}},
                               {"50 changed copies, kept", "keep_copies", {}, {}, {}},
                               {"790 changed copies, held", "hold_copies", {}, {}, {}}};
    for (int round = 0; round < options.memory_rounds; ++round) {
        for (auto& m : out) {
            auto r = vorlan_bench::run_child({"/proc/self/exe", "--memory-child=" + m.entry}, true);
            if (!r) {
                m.error = r.error();
                continue;
            }
            long kib = 0;
            char result[256] = {0};
            // The width 255 leaves room for the terminator in the 256-byte buffer. Both fields
            // must be read, so a child that printed something else is reported with its output
            // even if it exited with 0.
            if (r->status != 0 || std::sscanf(r->out.c_str(), "%ld %255s", &kib, result) != 2) {
                m.error = "child exited with " + std::to_string(r->status) + ": " + trimmed(r->out);
                continue;
            }
            m.peaks_kib.push_back(kib);
            m.result = result;
        }
    }
    return out;
}

// ------------------------------------------------------------------- table

double median(std::vector<double> v) {
    // Sorts its own copy, so the caller's order stays. For 1, 2, 3, 4 the result is (2 + 3) / 2 =
    // 2.5. The list must not be empty, because the even case reads the element at n / 2 - 1.
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string format(const char* fmt, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

void print_line(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e, const std::string& f) {
    std::printf("%-36s %14s %14s %-20s %-8s %s\n", a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str(), f.c_str());
}

// Returns false if a row or a memory entry holds an error, which main turns into exit status 1. A
// missed target, a DEFECT or a row that was filtered out and not run leaves the result true.
bool print_table(const std::vector<MemoryRow>& memory, const Options& options) {
    bool failed = false;
    std::printf("\n");
    print_line("workload", "vorlan", "Lua 5.4", "vorlan/Lua [range]", "target", "verdict");
    print_line(std::string(36, '-'), std::string(14, '-'), std::string(14, '-'), std::string(20, '-'),
               std::string(8, '-'), "-------");
    for (const auto& row : rows) {
        if (!row.error.empty()) {
            failed = true;
            print_line(row.title, "-", "-", "-", "-", "ERROR: " + row.error);
            continue;
        }
        std::vector<double> v, l, ratios;
        for (auto [round, ns] : row.vorlan_ns) {
            v.push_back(ns);
            if (auto it = row.lua_ns.find(round); it != row.lua_ns.end()) ratios.push_back(ns / it->second);
        }
        for (auto [round, ns] : row.lua_ns) l.push_back(ns);
        if (v.empty()) {
            print_line(row.title, "-", "-", "-", "-", "not run");
            continue;
        }
        const bool throughput = row.kind == Row::Kind::throughput;
        auto cell = [&](const std::vector<double>& ns, double bytes) {
            if (ns.empty()) return std::string("-");
            const double m = median(ns);
            // Bytes per nanosecond are thousands of MB per second, hence the factor 1e3. For
            // 262144 bytes in 2,000,000 ns this gives 0.131 * 1000, printed as 131.1 MB/s.
            return throughput ? format("%.1f MB/s", bytes / m * 1e3) : format("%.0f ns", m);
        };
        // For throughput the ratio compares time per byte, so it reads the same way as time.
        std::string ratio = "-";
        std::string target = "-";
        std::string verdict = row.note;
        if (!ratios.empty()) {
            // Multiplying by Lua's bytes over vorlan's turns a ratio of times into a ratio of
            // times per byte. If vorlan takes 3 ms for 200 KB and Lua 1 ms for 300 KB, the plain
            // ratio 3.0 becomes 3.0 * 300 / 200 = 4.5.
            for (auto& r : ratios)
                if (throughput) r *= row.bytes_lua / row.bytes_vorlan;
            const double m = median(ratios);
            const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
            ratio = ratios.size() > 1 ? format("%.2f", m) + " [" + format("%.2f", *lo) + "-" + format("%.2f", *hi) + "]"
                                      : format("%.2f", m);
            if (row.target > 0) {
                target = format("<= %.1f", row.target);
                const char* word = m <= row.target ? "met" : (row.defect > 0 && m > row.defect ? "DEFECT" : "missed");
                verdict = std::string(word) + (row.note.empty() ? "" : ", " + row.note);
            }
        }
        print_line(row.title, cell(v, row.bytes_vorlan), cell(l, row.bytes_lua), ratio, target, verdict);
    }
    long empty_kib = -1;
    for (const auto& m : memory) {
        if (!m.error.empty()) {
            failed = true;
            print_line("8 memory: " + m.title, "-", "-", "-", "-", "ERROR: " + m.error);
            continue;
        }
        std::vector<double> peaks(m.peaks_kib.begin(), m.peaks_kib.end());
        const double peak = median(peaks);
        if (m.entry == "empty") {
            // The baseline entry must stay first in the list built by measure_memory, because the
            // entries after it subtract this value.
            empty_kib = static_cast<long>(peak);
            print_line("8 memory: " + m.title, format("%.1f MiB", peak / 1024), "-", "-", "-", "peak RSS, baseline");
            continue;
        }
        // A peak of 71680 KiB over a baseline of 10240 KiB gives 61440 / 1024 = 60 MiB, which is
        // within the 64 allowed.
        const double above = (peak - static_cast<double>(empty_kib)) / 1024;
        print_line("8 memory: " + m.title, format("%.1f MiB", peak / 1024), "-", format("+%.1f MiB", above),
                   "<= +64", std::string(above <= 64 ? "met" : "missed") + ", result " + m.result);
    }
    std::printf("\n%d alternating rounds; times are medians of ns per iteration (real time), ratios the median of "
                "per-round ratios; %s\n",
                options.rounds, options.quick ? "quick mode: one iteration each, figures are not meaningful" :
                                                "memory rows: median peak RSS of fresh processes");
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<char*> passed{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Child mode returns before the benchmark library is initialised, so the measured process
        // does nothing but its one entry. The prefix is 15 characters long, and what follows names
        // the entry.
        if (arg.starts_with("--memory-child=")) return memory_child(std::string(arg.substr(15)));
        // Options take effect in the order given: --quick --rounds=5 runs five quick rounds, while
        // --rounds=5 --quick runs one. Arguments not known here go on to the benchmark library.
        if (arg == "--quick") {
            options.quick = true;
            options.rounds = 1;
            options.memory_rounds = 1;
        } else if (arg.starts_with("--rounds=")) {
            options.rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (arg.starts_with("--min-time=")) {
            options.min_time = std::atof(argv[i] + 11);
        } else {
            passed.push_back(argv[i]);
        }
    }
    int passed_count = static_cast<int>(passed.size());
    // The library takes the flags it knows out of the list and lowers the count. Anything left
    // over was understood by neither parser and ends the program with status 2.
    benchmark::Initialize(&passed_count, passed.data());
    if (benchmark::ReportUnrecognizedArguments(passed_count, passed.data())) return 2;
#ifndef NDEBUG
    std::printf("warning: not a release build; figures are not meaningful\n");
#endif

    prepare_interpreter({"int_loop", "1 integer loop", "int_loop", {4900}}, true);
    prepare_interpreter({"list_ops", "2 list building and indexing", "list_ops", {800, 7}}, true);
    prepare_interpreter({"strings", "3 string work", "strings", {2800}}, true);
    prepare_interpreter({"records", "4 records and calls", "records", {580, 10}}, true);
    prepare_interpreter({"storage", "5 storage, 100 keys", "storage", {3300}, true}, false);
    prepare_compile();
    prepare_process("call", "7 process: call", 1.2,
                    {VORLAN_APP_PATH, "call", bench_path("vorlan/process.vorlan"), "main", "--args", "[\"20\"]"},
                    {LUA_EXECUTABLE, bench_path("lua/process.lua"), "20"}, true);
    prepare_process("version", "7 process: --version", 1.0, {VORLAN_APP_PATH, "--version"}, {LUA_EXECUTABLE, "-v"},
                    false);

    register_rounds(options);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto memory = measure_memory(options);
    return print_table(memory, options) ? 0 : 1;
}
