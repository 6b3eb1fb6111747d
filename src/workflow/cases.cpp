/*
 * Reads a list of test cases from JSON and runs them in order against a verified application,
 * comparing each value with the expected one. `read_cases` checks the shape of the whole list
 * before anything runs; `run_cases` then takes the parsed cases and lets `same_json` judge each
 * result. Storage starts empty and is carried from case to case, so their order matters. The first
 * failure in either step ends it with an error, so a finished report lists passed cases only.
 */
#include <optional>

#include "core/limits.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "vorlan_runtime/runtime.hpp"
#include "workflow/workflow.hpp"

namespace vorlan_app::workflow {

namespace {

namespace rt = vorlan_runtime::application02;

std::expected<std::string, Error> entry_text(const Json& value) {
    if (!value.is_string()) return fail(Category::Text, json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Takes two forms: an object with exactly the three named members, or an array [entry, args,
// expected] in that order.
std::expected<Case, Error> read_case(const Json& value) {
    Case result;
    if (value.is_object()) {
        // Flags record presence because the values cannot: a null `args` or `expected` is legal
        // and counts as given.
        bool entry = false, args = false, expected = false;
        // Keys arrive in ascending byte order (the object is a sorted map).
        for (const auto& [key, member] : value.items()) {
            if (key == "entry") {
                auto text = entry_text(member);
                VORLAN_PROPAGATE(text);
                result.entry = std::move(*text);
                entry = true;
            } else if (key == "args") {
                result.args = member;
                args = true;
            } else if (key == "expected") {
                result.expected = member;
                expected = true;
            } else {
                // Ends at the first unknown key, before the checks for missing ones: {"a":1} is
                // reported for "a", not for the absent entry.
                return fail(Category::Text, json::unknown_field(key, {"entry", "args", "expected"}));
            }
        }
        if (!entry) return fail(Category::Text, json::missing_field("entry"));
        if (!args) return fail(Category::Text, json::missing_field("args"));
        if (!expected) return fail(Category::Text, json::missing_field("expected"));
        return result;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        // The entry's type is judged before the length: [5] is reported as a wrong type, ["f"] as
        // a wrong length of 1.
        if (n >= 1) {
            auto text = entry_text(value[0]);
            VORLAN_PROPAGATE(text);
            result.entry = std::move(*text);
        }
        if (n < 3) return fail(Category::Text, json::invalid_length(n, "struct Case with 3 elements"));
        if (n > 3) return fail(Category::Text, json::invalid_length(n, "fewer elements in array"));
        result.args = value[1];
        result.expected = value[2];
        return result;
    }
    return fail(Category::Text, json::invalid_type(value, "struct Case"));
}

// True for the library's signed and unsigned integers alike, false for floating-point numbers.
bool is_integer(const Json& v) { return v.is_number_integer(); }

}  // namespace

// An empty array is accepted here and gives no cases; `run_cases` is what refuses it.
std::expected<std::vector<Case>, Error> read_cases(const Json& value) {
    if (!value.is_array()) return fail(Category::Text, json::invalid_type(value, "a sequence"));
    std::vector<Case> cases;
    cases.reserve(value.size());
    for (const auto& element : value) {
        auto one = read_case(element);
        VORLAN_PROPAGATE(one);
        cases.push_back(std::move(*one));
    }
    return cases;
}

// Stricter than the library's own `==`, which takes 1 and 1.0 as equal: here an integer never
// equals a floating-point number, at any depth.
bool same_json(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (is_integer(a) != is_integer(b)) return false;
        // Exact comparison without tolerance; 0.0 equals -0.0.
        if (!is_integer(a)) return a.get<double>() == b.get<double>();
        // Signed against unsigned: equal only when both hold the same value.
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        const auto sv = s.get<std::int64_t>();
        // The sign test comes first because the cast would turn -1 into 18446744073709551615 and
        // match that unsigned value. A signed 5 and an unsigned 5 are equal.
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    // Has to follow the number branch, since signed and unsigned integers are different types to
    // the library.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                // Recurses instead of using `==` so that the number rule holds for nested values;
                // array order counts.
                if (!same_json(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            // With equal sizes and unique keys, finding each key of `a` in `b` proves that the key
            // sets are the same.
            if (a.size() != b.size()) return false;
            for (const auto& [key, member] : a.items()) {
                const auto other = b.find(key);
                if (other == b.end() || !same_json(member, *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

std::expected<Json, Error> run_cases(const vorlan_verifier::application02::VerifiedApplication& application,
                                     const std::vector<Case>& cases) {
    if (cases.empty() || cases.size() > 256) return fail(Category::ProjectTest, "1-256 cases required");
    // One store for the whole run: what case 1 writes, case 2 can read.
    rt::StorageMap storage;
    Json results = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Counted from 1 in messages, as in the report's "case".
        const std::string n = std::to_string(i + 1);
        const auto function = application.functions.find(c.entry);
        if (function == application.functions.end()) return fail(Category::ProjectTest, "missing function");
        std::optional<rt::StorageMap> granted;
        // Only a function marked for storage is granted any, and it works on a copy; the others
        // run with none.
        if (function->second.storage) granted = storage;
        auto run = rt::execute(application, c.entry, c.args, std::move(granted), standard_limits);
        if (!run) return fail(Category::ProjectTest, "case " + n + ": " + run.error().text());
        if (!same_json(run->value, c.expected)) {
            return fail(Category::ProjectTest,
                        "case " + n + " expected " + json::write(c.expected) + ", got " + json::write(run->value));
        }
        // Taken over only after the result matched. A run that returns no storage leaves the store
        // as it was for the next case.
        if (run->storage) storage = std::move(*run->storage);
        results.push_back(Json{{"case", i + 1}, {"entry", c.entry}, {"passed", true}, {"steps", run->steps}});
    }
    // Read before `results` is moved into the report below, where its size could no longer be
    // relied on.
    const std::size_t passed = results.size();
    return Json{{"cases", std::move(results)}, {"failed", 0}, {"ok", true}, {"passed", passed}};
}

}  // namespace vorlan_app::workflow
