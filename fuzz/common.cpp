/*
 * Checks what the compiler and the runtime hand back and aborts the process at the first broken
 * rule. Rejected sources go through check_front_end_error and compiled ones through
 * check_application. Calls go through run_checked, which executes the entry twice, compares both
 * outcomes, compares the first with the reference interpreter and then applies the rules for
 * errors or for values and storage. The helpers that walk JSON values keep an explicit work list,
 * so deeply nested values do not use up the call stack. Setting VORLAN_FUZZ_TRACE prints the
 * outcomes to stderr.
 */
#include "common.hpp"

#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "json/json.hpp"
#include "reference.hpp"

namespace vorlan_fuzz {

namespace ast = vorlan_ast::application02;
namespace rt = vorlan_runtime::application02;

void fail(std::string_view what, std::string_view detail) {
    // The views need not end in a zero byte, so the length is passed along with each pointer.
    std::fprintf(stderr, "\n*** fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "*** %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    // An empty input may come with a null pointer, so data is not used at size 0.
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

bool utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Tests the bound before reading, so a sequence cut off at the end of the input is refused and
    // not read past.
    auto cont = [&](std::size_t k, unsigned lo, unsigned hi) { return k < n && at(k) >= lo && at(k) <= hi; };
    while (i < n) {
        // The second byte's range depends on the lead byte; later bytes are always 80 to BF. C0
        // and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so these
        // reach the last branch together with stray continuation bytes.
        const unsigned c = at(i);
        if (c <= 0x7F) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1, 0x80, 0xBF)) return false;
            i += 2;
        } else if (c == 0xE0) {
            // E0 9F BF would be U+07FF, which fits in two bytes, so the second byte starts at A0.
            if (!cont(i + 1, 0xA0, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (c == 0xED) {
            // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
            if (!cont(i + 1, 0x80, 0x9F) || !cont(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (c == 0xF0) {
            // F0 8F BF BF would be U+FFFF, which fits in three bytes, so the second byte starts at
            // 90.
            if (!cont(i + 1, 0x90, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
            i += 4;
        } else if (c >= 0xF1 && c <= 0xF3) {
            if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
            i += 4;
        } else if (c == 0xF4) {
            // F4 90 80 80 would be U+110000, one past the last code point, so the second byte
            // stops at 8F.
            if (!cont(i + 1, 0x80, 0x8F) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half goes first and both digits are always written, so byte 0x0A becomes "0a"
        // and the result has 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool same_json(const Json& a, const Json& b) {
    // Pairs still to be compared. The order in which they are taken does not matter, since one
    // difference settles the answer.
    std::vector<std::pair<const Json*, const Json*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        // Signed and unsigned integers are one kind ("-0" reads as a signed
        // zero and is written back as "0"); floats are another.
        if (x->is_number_integer() && y->is_number_integer()) {
            // Signs are compared before values: read as unsigned, -1 would equal
            // 18446744073709551615. Non-negative numbers are then compared as unsigned, which also
            // covers those above the signed 64-bit maximum.
            const bool xn = x->is_number_unsigned() ? false : x->get<std::int64_t>() < 0;
            const bool yn = y->is_number_unsigned() ? false : y->get<std::int64_t>() < 0;
            if (xn != yn) return false;
            if (xn ? x->get<std::int64_t>() != y->get<std::int64_t>() : x->get<std::uint64_t>() != y->get<std::uint64_t>())
                return false;
            continue;
        }
        // Integer pairs have been dealt with above, so 1 and 1.0 are told apart here.
        if (x->type() != y->type()) return false;
        switch (x->type()) {
            case Json::value_t::null:
                break;
            case Json::value_t::boolean:
                if (x->get<bool>() != y->get<bool>()) return false;
                break;
            case Json::value_t::number_integer:
                if (x->get<std::int64_t>() != y->get<std::int64_t>()) return false;
                break;
            case Json::value_t::number_unsigned:
                if (x->get<std::uint64_t>() != y->get<std::uint64_t>()) return false;
                break;
            case Json::value_t::number_float:
                // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself.
                if (std::bit_cast<std::uint64_t>(x->get<double>()) != std::bit_cast<std::uint64_t>(y->get<double>()))
                    return false;
                break;
            case Json::value_t::string:
                if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
                break;
            case Json::value_t::array:
                if (x->size() != y->size()) return false;
                for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
                break;
            case Json::value_t::object: {
                if (x->size() != y->size()) return false;
                auto i = x->begin();
                auto j = y->begin();
                // Both objects are walked in step, so their keys must come in the same order. The
                // equal sizes checked above keep j from running past the end.
                for (; i != x->end(); ++i, ++j) {
                    if (i.key() != j.key()) return false;
                    work.emplace_back(&i.value(), &j.value());
                }
                break;
            }
            default:
                return false;  // binary and discarded never come out of a reader
        }
    }
    return true;
}

std::size_t json_depth(const Json& value) {
    std::size_t deepest = 0;
    // The number is how many containers enclose the value. For [[1]] the outer array has 0 and
    // gives depth 1, the inner has 1 and gives depth 2, and the scalar is skipped. An empty array
    // still counts as one level.
    std::vector<std::pair<const Json*, std::size_t>> work{{&value, 0}};
    while (!work.empty()) {
        auto [v, d] = work.back();
        work.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) work.emplace_back(&child, d + 1);
    }
    return deepest;
}

namespace {

// Object keys are checked as well as string values, at every level.
bool all_strings_utf8(const Json& value) {
    std::vector<const Json*> work{&value};
    while (!work.empty()) {
        const Json* v = work.back();
        work.pop_back();
        if (v->is_string() && !utf8(v->get_ref<const std::string&>())) return false;
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (!utf8(it.key())) return false;
                work.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& child : *v) work.push_back(&child);
        }
    }
    return true;
}

const std::set<std::string_view> front_end_codes{ast::codes::lex,  ast::codes::syntax, ast::codes::module,
                                                  ast::codes::limit, ast::codes::type,  ast::codes::effect,
                                                  ast::codes::verify};

void typed(const ast::Expr& e);
void typed(const ast::Block& block);

// Checks this expression and then each one nested in it. Kinds not named below have no further
// expressions visited, so a new kind with operands needs its own branch here or they go unchecked.
void typed(const ast::Expr& e) {
    require(e.ty.has_value(), "checked expression without a static type");
    require(e.start <= e.end, "expression span ends before it starts");
    std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ast::expr::List>) {
                for (const auto& item : k.items) typed(item);
            } else if constexpr (std::is_same_v<K, ast::expr::Record>) {
                for (const auto& [name, value] : k.fields) typed(value);
            } else if constexpr (std::is_same_v<K, ast::expr::Unary>) {
                typed(*k.operand);
            } else if constexpr (std::is_same_v<K, ast::expr::Binary>) {
                typed(*k.lhs);
                typed(*k.rhs);
            } else if constexpr (std::is_same_v<K, ast::expr::Call>) {
                for (const auto& arg : k.args) typed(arg);
            } else if constexpr (std::is_same_v<K, ast::expr::Field>) {
                typed(*k.base);
            } else if constexpr (std::is_same_v<K, ast::expr::Index>) {
                typed(*k.base);
                typed(*k.index);
            }
        },
        e.kind);
}

// Both arms of an if and the body of a while are followed. Every other statement is expected to
// hold one expression named value, so a new kind without it does not compile until it gets a
// branch.
void typed(const ast::Block& block) {
    for (const auto& s : block) {
        std::visit(
            [](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, ast::stmt::If>) {
                    typed(k.cond);
                    typed(k.then);
                    typed(k.otherwise);
                } else if constexpr (std::is_same_v<K, ast::stmt::While>) {
                    typed(k.cond);
                    typed(k.body);
                } else {
                    typed(k.value);
                }
            },
            s.kind);
    }
}

// Takes 1 to 64 bytes of ASCII letters, digits, underscore and hyphen; an empty key is refused.
bool is_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (unsigned char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// Two failures match when their whole diagnostics are equal. Two successes must agree in steps,
// value and storage, and a missing storage map differs from an empty one.
bool same_outcome(const std::expected<Execution, Diagnostic>& a, const std::expected<Execution, Diagnostic>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    if (a->steps != b->steps || !same_json(a->value, b->value)) return false;
    if (a->storage.has_value() != b->storage.has_value()) return false;
    if (!a->storage) return true;
    if (a->storage->size() != b->storage->size()) return false;
    for (auto i = a->storage->begin(), j = b->storage->begin(); i != a->storage->end(); ++i, ++j) {
        if (i->first != j->first || !same_json(i->second.json(), j->second.json())) return false;
    }
    return true;
}

// The size test rules out objects with further members. Both keys are looked for before they are
// read, because indexing a constant object with a missing key is undefined.
bool error_result_json(const Json& v) {
    return v.is_object() && v.size() == 2 && v.contains("ok") && v["ok"] == false && v.contains("error") &&
           v["error"].is_string();
}

std::string describe(const std::expected<Execution, Diagnostic>& run) {
    if (!run) return "error " + run.error().message;
    std::string out = "value " + vorlan_app::json::write(run->value) + " steps " + std::to_string(run->steps);
    if (run->storage) {
        out += " storage ";
        Json map = Json::object();
        for (const auto& [k, v] : *run->storage) map[k] = v.json();
        out += vorlan_app::json::write(map);
    }
    return out;
}

std::string describe(const reference::Outcome& o) {
    if (o.kind == reference::Outcome::Kind::Error) return "error " + o.error;
    std::string out = "value " + vorlan_app::json::write(o.value) + " steps " + std::to_string(o.steps);
    if (o.storage) {
        out += " storage ";
        Json map = Json::object();
        for (const auto& [k, v] : *o.storage) map[k] = v.json();
        out += vorlan_app::json::write(map);
    }
    return out;
}

// Failures are compared by message alone. Successes must also agree in the number of steps, so
// both sides have to count steps alike.
void compare_with_reference(const VerifiedApplication& app, std::string_view entry, const Json& args,
                            const std::optional<StorageMap>& storage, ExecutionLimits limits,
                            const std::expected<Execution, Diagnostic>& run) {
    const auto expected = reference::execute(app, entry, args, storage, limits);
    // The variable is looked up once per process, at the first comparison.
    static const bool trace = std::getenv("VORLAN_FUZZ_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "reference: %s\n", describe(expected).c_str());
    bool same = false;
    // If one side fails and the other succeeds, same stays false and the mismatch is reported.
    if (!run) {
        same = expected.kind == reference::Outcome::Kind::Error && expected.error == run.error().message;
    } else if (expected.kind == reference::Outcome::Kind::Value && same_json(expected.value, run->value) &&
               expected.steps == run->steps && expected.storage.has_value() == run->storage.has_value()) {
        same = true;
        if (run->storage) {
            // The loop stops at the first difference, and it only starts when the sizes agree, so
            // j stays within the reference's map.
            same = run->storage->size() == expected.storage->size();
            auto j = expected.storage->cbegin();
            for (auto i = run->storage->cbegin(); same && i != run->storage->cend(); ++i, ++j)
                same = i->first == j->first && same_json(i->second.json(), j->second.json());
        }
    }
    if (!same) {
        const std::string detail = "machine:   " + describe(run) + "\n*** reference: " + describe(expected);
        fail("the machine and the reference interpreter disagree", detail);
    }
}

}  // namespace

void check_front_end_error(const Diagnostic& d, std::size_t source_bytes) {
    require(front_end_codes.contains(d.code), "front-end error with an unknown code", d.text());
    // An offset equal to the source size is allowed, as for an error found at the end of the
    // input.
    require(d.offset <= source_bytes, "front-end error offset beyond the source", d.text());
    require(!d.message.empty(), "front-end error without a message", d.text());
    require(utf8(d.message), "front-end error message is not UTF-8", d.text());
}

// The digest is worked out again from the source text held in the application, so the two must
// stay in step. The limits checked here are 128 functions and 32 parameters for each.
void check_application(const VerifiedApplication& app) {
    require(app.source_sha256 == sha256_hex(app.source), "digest is not the SHA-256 of the identity text");
    require(!app.module.empty(), "application without a module name");
    require(app.functions.size() <= 128, "more than 128 functions verified");
    for (const auto& [name, function] : app.functions) {
        require(function.params.size() <= 32, "more than 32 parameters", name);
        typed(function.body);
    }
}

void check_runtime_error(const Diagnostic& d) {
    // INVARIANT is listed so that it passes the check for known kinds and fails below with its own
    // reason.
    static const std::set<std::string_view> kinds{
        "ENTRY", "CAPABILITY", "INPUT", "LIMIT", "STEP_LIMIT", "WORK_LIMIT", "CALL_DEPTH", "FRAME_LIMIT",
        "VALUE_LIMIT", "OVERFLOW", "ARITHMETIC", "INDEX", "STORAGE_KEY", "STORAGE_TYPE", "STORAGE_CORRUPT",
        "APPLICATION", "RESULT", "INVARIANT"};
    require(d.code == ast::codes::runtime, "runtime error with a front-end code", d.text());
    require(d.offset == 0, "runtime error with an offset", d.text());
    // Splits at the first ": ", so the detail may hold more of them. "INDEX: a: b" has the kind
    // INDEX.
    const auto colon = d.message.find(": ");
    require(colon != std::string::npos, "runtime error without a kind", d.text());
    const std::string_view kind = std::string_view(d.message).substr(0, colon);
    require(kinds.contains(kind), "runtime error of an unknown kind", d.text());
    // A verified application never reaches an internal inconsistency.
    require(kind != "INVARIANT", "runtime INVARIANT error on a verified application", d.text());
}

// The inputs are constant references used for both runs and for the reference, so a difference in
// outcome does not come from changed arguments. Returns the first outcome, whether value or error,
// once the checks have passed.
std::expected<Execution, Diagnostic> run_checked(const VerifiedApplication& app, std::string_view entry,
                                                 const Json& args, const std::optional<StorageMap>& storage,
                                                 ExecutionLimits limits) {
    auto first = rt::execute(app, entry, args, storage, limits);
    static const bool trace = std::getenv("VORLAN_FUZZ_TRACE") != nullptr;
    if (trace) {
        const std::string outcome = first ? vorlan_app::json::write(first->value) : first.error().message;
        std::fprintf(stderr, "run %.*s: %s\n", static_cast<int>(entry.size()), entry.data(), outcome.c_str());
    }
    // The second run exists only to be compared, to catch results that depend on something other
    // than the inputs.
    auto second = rt::execute(app, entry, args, storage, limits);
    require(same_outcome(first, second), "two runs of the same call differ",
            first ? std::string_view("first run succeeded") : std::string_view(first.error().message));
    compare_with_reference(app, entry, args, storage, limits, first);
    if (!first) {
        // A failed call has no value or storage to look at, so only the form of its error is
        // checked.
        check_runtime_error(first.error());
        return first;
    }
    const Execution& run = *first;
    require(run.steps >= 1 && run.steps <= limits.steps, "steps used outside the step budget");
    require(all_strings_utf8(run.value), "result holds text that is not UTF-8");
    (void)vorlan_app::json::write(run.value);
    const auto found = app.functions.find(std::string(entry));
    require(found != app.functions.end(), "a run succeeded for an unknown entry");
    // Both the declared return type and the shape of the value are needed. A record with the
    // fields ok and error can look the same in JSON but is not an error result.
    const bool error_result = found->second.ret.is(ast::Type::Tag::Result) && error_result_json(run.value);
    // A caller that passed no storage, or an entry that returned an error result, must get no map
    // back.
    if (!storage || error_result) {
        require(!run.storage.has_value(), "storage handed back although nothing may be saved");
        return first;
    }
    require(run.storage.has_value(), "storage map lost by a successful run");
    require(run.storage->size() <= 128, "more than 128 storage keys after a run");
    // Equal size is half of the rule. The loop below refuses new or altered entries for a pure
    // entry, and with the size fixed that also rules out removed ones.
    if (!found->second.storage) {
        require(run.storage->size() == storage->size(), "a pure entry changed the storage map");
    }
    for (const auto& [key, entry] : *run.storage) {
        const Json entry_json = entry.json();
        const auto before = storage->find(key);
        // Entries that come back as they went in are skipped, so an odd key or malformed entry
        // supplied by the caller is accepted as long as the run leaves it alone.
        if (before != storage->end() && same_json(before->second.json(), entry_json)) continue;
        require(found->second.storage, "a pure entry changed a storage entry", key);
        require(is_key(key), "a run wrote an invalid storage key", key);
        // A written entry has exactly two members, a type given as a string and a value.
        require(entry_json.is_object() && entry_json.size() == 2 && entry_json.contains("type") &&
                    entry_json["type"].is_string() && entry_json.contains("value"),
                "a run wrote a malformed storage entry", key);
        require(all_strings_utf8(entry_json), "a stored entry holds text that is not UTF-8", key);
    }
    return first;
}

namespace {
// The budget is shared by the whole tree and each value built takes one from it. Past depth 40 or
// with the budget spent the result is null, which also ends records that contain themselves.
Json sample(const VerifiedApplication& app, const ast::Type& type, int depth, std::size_t& budget) {
    if (depth > 40 || budget == 0) return nullptr;
    --budget;
    switch (type.tag) {
        case ast::Type::Tag::Int:
            // Integers are given as decimal strings, not as JSON numbers.
            return "7";
        case ast::Type::Tag::Bool:
            return true;
        case ast::Type::Tag::String:
            // Mixes upper and lower case, a space and a two-byte character, C3 89, so string
            // functions meet more than plain ASCII letters.
            return "Ab c\xc3\x89";
        case ast::Type::Tag::Unit:
            return nullptr;
        case ast::Type::Tag::List: {
            // Two items at the top, none further down.
            Json list = Json::array();
            // Lists at depths 0 and 1 get two items. With three lists nested from depth 0, the
            // outer two are filled and the four innermost are empty.
            if (depth < 2 && type.inner) {
                list.push_back(sample(app, *type.inner, depth + 1, budget));
                list.push_back(sample(app, *type.inner, depth + 1, budget));
            }
            return list;
        }
        case ast::Type::Tag::Result:
            if (!type.inner) return nullptr;
            // Only the successful form is made, so no sample carries an error result.
            return Json{{"ok", true}, {"value", sample(app, *type.inner, depth + 1, budget)}};
        case ast::Type::Tag::Record: {
            const auto found = app.records.find(type.name);
            // A record name the application does not know gives null.
            if (found == app.records.end()) return nullptr;
            Json object = Json::object();
            for (const auto& [field, field_type] : found->second)
                object[field] = sample(app, field_type, depth + 1, budget);
            return object;
        }
    }
    return nullptr;
}
}  // namespace

Json sample_argument(const VerifiedApplication& app, const ast::Type& type, int depth) {
    // Records of records can be exponentially large; past the budget the
    // value is cut short and simply fails to decode.
    std::size_t budget = 2000;
    return sample(app, type, depth, budget);
}

}  // namespace vorlan_fuzz
