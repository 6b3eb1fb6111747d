// Reading test cases and running them against one in-memory storage map.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "vorlan_compiler/compiler.hpp"
#include "workflow/workflow.hpp"

namespace {

using vorlan_app::Json;
namespace wf = vorlan_app::workflow;

// The functions differ in what they leave behind: put stores its argument under "n", get reads it
// back with 0 as the fallback, and refuse writes 99 before returning an error, so a write that
// outlived the error would show in a later get. The loop in spin has no exit, so a call to it can
// end only through a limit imposed from outside.
constexpr std::string_view fixture = R"(module t.main;
fn put(v: Int) -> Int effects [storage] {
    store_write("n", v);
    return v;
}
fn get() -> Int effects [storage] {
    return store_read("n", 0);
}
fn one() -> Int effects [pure] {
    return 1;
}
fn refuse() -> Result<Int> effects [storage] {
    store_write("n", 99);
    return err("no");
}
fn spin() -> Int effects [pure] {
    let mut i: Int = 0;
    while (true) {
        i = i + 1;
    }
    return i;
}
)";

// The fixture is compiled on the first call and kept in a function-local static, so the returned
// reference stays valid and later calls reuse the same application. No storage carries over
// through it between tests: each expects its results from its own case list.
const vorlan_verifier::application02::VerifiedApplication& app() {
    static const auto compiled = vorlan_compiler::application02::compile({"t.vorlan", fixture});
    return *compiled;
}

Json parse(std::string_view text) { return *vorlan_app::json::parse(text); }

// Joins both stages into one result. The "read: " prefix marks a failure in read_cases, so a test
// expecting a message that starts with "PROJECT_TEST" also proves that reading succeeded.
std::expected<Json, std::string> run(std::string_view tests) {
    auto cases = wf::read_cases(parse(tests));
    if (!cases) return std::unexpected("read: " + cases.error().text());
    auto ran = wf::run_cases(app(), *cases);
    if (!ran) return std::unexpected(ran.error().text());
    return std::move(*ran);
}

TEST(ReadCases, RecordRulesGiveTheReaderMessages) {
    // Some rows break more than one rule and so fix which is reported first: {"expected":"1"}
    // lacks both entry and args, and the message names entry.
    const std::pair<std::string_view, std::string_view> table[] = {
        {R"({})", "invalid type: map, expected a sequence"},
        {R"([7])", "invalid type: integer `7`, expected struct Case"},
        {R"([{"entry":"one","args":[],"expected":"1","comment":"x"}])",
         "unknown field `comment`, expected one of `entry`, `args`, `expected`"},
        {R"([{"entry":"one","args":[]}])", "missing field `expected`"},
        {R"([{"expected":"1"}])", "missing field `entry`"},
        {R"([{"entry":5,"args":[],"expected":"1"}])", "invalid type: integer `5`, expected a string"},
        {R"([["one",[]]])", "invalid length 2, expected struct Case with 3 elements"},
        {R"([["one",[],"1",0]])", "invalid length 4, expected fewer elements in array"},
        {R"([[1,[],"1"]])", "invalid type: integer `1`, expected a string"},
    };
    ASSERT_TRUE(app().functions.contains("put"));
    for (const auto& [text, message] : table) {
        auto cases = wf::read_cases(parse(text));
        ASSERT_FALSE(cases) << text;
        EXPECT_EQ(cases.error(), message) << text;
    }
}

TEST(ReadCases, ArrayFormReadsInOrder) {
    // The positional form is entry, args, expected. The last may be any JSON value, here an empty
    // array.
    auto cases = wf::read_cases(parse(R"([["get", [], []]])"));
    ASSERT_TRUE(cases) << cases.error();
    ASSERT_EQ(cases->size(), 1u);
    EXPECT_EQ((*cases)[0].entry, "get");
    EXPECT_EQ((*cases)[0].args, Json::array());
    EXPECT_EQ((*cases)[0].expected, Json::array());
}

TEST(RunCases, StorageCarriesFromCaseToCaseAndErrorsSaveNothing) {
    // Case 1 stores 5, the pure case 2 leaves it alone, and case 3 writes 99 but returns an error.
    // Case 4 expects "5": "0" would mean storage was not carried over, "99" that the failed call's
    // write was kept.
    auto report = run(R"([
        {"entry": "put", "args": ["5"], "expected": "5"},
        {"entry": "one", "args": [], "expected": "1"},
        {"entry": "refuse", "args": [], "expected": {"ok": false, "error": "no"}},
        ["get", [], "5"]
    ])");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["ok"], true);
    EXPECT_EQ((*report)["failed"], 0);
    EXPECT_EQ((*report)["passed"], 4);
    const Json& first = (*report)["cases"][0];
    // Case numbers start at 1, while the array index starts at 0.
    EXPECT_EQ(first["case"], 1);
    EXPECT_EQ(first["entry"], "put");
    EXPECT_EQ(first["passed"], true);
    EXPECT_TRUE(first["steps"].is_number_unsigned());
    EXPECT_GT(first["steps"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(vorlan_app::json::write(*report).substr(0, 9), R"({"cases":)");
}

TEST(RunCases, FailuresNameTheCase) {
    // Int results come back as JSON strings, so a numeric 1 does not match "1". The second row
    // lists key b before a, yet the message prints a first. The unknown function is reported
    // without a case number.
    const std::pair<std::string_view, std::string_view> table[] = {
        {R"([{"entry":"one","args":[],"expected":1}])", R"(PROJECT_TEST: case 1 expected 1, got "1")"},
        {R"([["put",["2"],"2"],["get",[],{"b":[1.5],"a":null}]])",
         R"(PROJECT_TEST: case 2 expected {"a":null,"b":[1.5]}, got "2")"},
        {R"([["one",[],"1"],["missing",[],null]])", "PROJECT_TEST: missing function"},
        {R"([])", "PROJECT_TEST: 1-256 cases required"},
    };
    for (const auto& [text, message] : table) {
        auto report = run(text);
        ASSERT_FALSE(report) << text;
        EXPECT_EQ(report.error(), message) << text;
    }
}

TEST(RunCases, RunFailuresCarryTheDiagnostic) {
    auto spin = run(R"([["one",[],"1"],["spin",[],"0"]])");
    ASSERT_FALSE(spin);
    EXPECT_TRUE(spin.error().starts_with("PROJECT_TEST: case 2: VOR-E-APP-RUNTIME at byte 0: STEP_LIMIT: "))
        << spin.error();
    // Here args is a string instead of an array. Reading accepts it, and the error appears only
    // when the case runs.
    auto args = run(R"([["put","5","5"]])");
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().starts_with("PROJECT_TEST: case 1: VOR-E-APP-RUNTIME")) << args.error();
}

TEST(RunCases, CaseCountLimit) {
    Json many = Json::array();
    for (int i = 0; i < 256; ++i) many.push_back(Json::array({"one", Json::array(), "1"}));
    auto cases = wf::read_cases(many);
    ASSERT_TRUE(cases);
    auto report = wf::run_cases(app(), *cases);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["passed"], 256);
    // The 257th case still passes read_cases; the upper limit is enforced by run_cases.
    many.push_back(Json::array({"one", Json::array(), "1"}));
    cases = wf::read_cases(many);
    ASSERT_TRUE(cases);
    report = wf::run_cases(app(), *cases);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "PROJECT_TEST: 1-256 cases required");
}

TEST(SameJson, IntegersAndFractionsDiffer) {
    const std::tuple<std::string_view, std::string_view, bool> table[] = {
        {"1", "1.0", false},
        {"1.5", "1.5", true},
        {"1", "1", true},
        {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {"[1,2]", "[2,1]", false},
        {R"("1")", "1", false},
        {"null", "null", true},
        {"false", "0", false},
    };
    for (const auto& [a, b, same] : table) {
        EXPECT_EQ(wf::same_json(parse(a), parse(b)), same) << a << " vs " << b;
    }
    // A signed and an unsigned integer of one value are the same number.
    EXPECT_TRUE(wf::same_json(Json(std::int64_t{7}), Json(std::uint64_t{7})));
    // Converting -1 to 64 unsigned bits gives exactly 18446744073709551615, so a comparison by
    // plain cast would wrongly call these two equal.
    EXPECT_FALSE(wf::same_json(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u})));
}

}  // namespace
