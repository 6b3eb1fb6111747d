/*
 * Checks a screen, a JSON array of rows of strings, against the manifest's routes and extensions
 * and the application's functions and records. validate turns each row into string views and hands
 * it to one Walk, which remembers the open view and groups, the ids seen and the forms and sources
 * declared so far. Rows are judged in order, so a form or source must precede the rows that name
 * it, and finish settles what only the end can show. The first failure stops the run. Stored views
 * point into the screen's strings, so the screen must stay unchanged during the walk.
 */
#include "ui_contract/ui_contract.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace vorlan_app::ui_contract {

namespace {

using vorlan_ast::application02::Fields;
using vorlan_ast::application02::Function;
using vorlan_ast::application02::Param;
using vorlan_ast::application02::Type;
using vorlan_verifier::application02::VerifiedApplication;
using Tag = Type::Tag;
using Result = std::expected<void, Error>;

// These limits are inclusive: 512 rows, a 4096-byte cell, 16 views and four nested groups still
// pass.
constexpr std::size_t max_rows = 512;
constexpr std::size_t max_cell = 4096;
constexpr int max_views = 16;
constexpr std::size_t max_groups = 4;

// Shared by wrong cell counts, unknown kinds, bad nesting and extensions the manifest does not
// enable, so the text alone does not tell which rule was broken.
constexpr std::string_view malformed = "unsupported, unbalanced or malformed element";

// Gate for select inputs, columns and "?" bindings; records and lists fail it.
bool scalar(const Type& type) { return type.is(Tag::Int) || type.is(Tag::Bool) || type.is(Tag::String); }

// Unsigned 32-bit decimal: one optional "+", then at least one digit.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value is at most UINT32_MAX before the next multiplication
        // and cannot overflow 64 bits. "4294967295" passes, "4294967296" fails on its last digit.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Kinds whose second cell introduces a new id. Inputs, columns and actions are left out because
// their second cell names a form or source that already exists.
bool declares_id(std::string_view kind) {
    return kind == "view" || kind == "form" || kind == "group" || kind == "table" || kind == "files" ||
           kind == "changes" || kind == "connector" || kind == "collection";
}

// Keep in step with Walk::input: a kind added here that input does not single out is treated there
// as a five-cell String input.
bool input_kind(std::string_view kind) {
    return kind == "input" || kind == "textarea" || kind == "number" || kind == "checkbox" || kind == "select" ||
           kind == "lookup";
}

using Cells = std::vector<std::string_view>;
// The open view's id, then the open groups' ids, outermost first.
using Container = std::vector<std::string_view>;

// A route as the screen sees it: its function and the parameters the
// browser supplies (the actor, filled in by the host, left out).
struct Target {
    // Both pointers and the span refer into the manifest and the application, so a Target must not
    // outlive them. Walk::target sets both pointers before returning one, so its callers do not
    // test them for null.
    const manifest::Route* route = nullptr;
    const Function* function = nullptr;
    std::span<const Param> params;
};

// The result points into the span; null means no parameter has that name.
const Param* find_param(std::span<const Param> params, std::string_view name) {
    for (const Param& param : params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

// What a form row leaves for later input rows: the parameters they may fill, the container they
// must sit in and the names already filled. A form whose route needs no parameters is complete
// without inputs.
struct Form {
    std::span<const Param> params;
    Container container;
    std::set<std::string_view> inputs;
};

// Shared by tables and collections, so column and action rows treat both alike. A stored item is
// never null, because source fails before storing one.
struct Source {
    const Fields* item = nullptr;
    Container container;
    std::set<std::string_view> columns;
};

// State machine for one screen: call row with index 0, 1, 2 and so on, stop at the first error,
// then call finish. A failed row may already have recorded its id or raised the view count, so a
// Walk cannot be resumed after an error.
class Walk {
public:
    Walk(const manifest::Manifest& manifest, const VerifiedApplication& application, bool uses_views)
        : manifest_(manifest), application_(application), uses_views_(uses_views) {}

    // Rules common to all kinds run first, then the branch of the row's kind. The order decides
    // which text a row that breaks several rules gets.
    Result row(std::size_t index, const Cells& cells) {
        const std::size_t arity = cells.size();
        // An empty row gets an empty kind, so that the first-row and view rules can answer before
        // the general malformed text does.
        const std::string_view kind = arity == 0 ? std::string_view() : cells[0];
        if (index == 0 && (arity == 0 || kind != "page")) return fail(Category::ProjectUi, "page must be first");
        // Once the screen has a view row anywhere, only page and view rows may stand outside a
        // view. A stray endview is caught here too; in a screen without views it reaches its own
        // branch instead.
        if (uses_views_ && !view_ && !(arity > 0 && (kind == "page" || kind == "view"))) {
            return fail(Category::ProjectUi, "content must be inside a view");
        }
        // Taken before this row can open or close anything, so it describes the place where the
        // row itself stands.
        const Container container = current();
        if (arity == 0) return fail(Category::ProjectUi, malformed);
        if (declares_id(kind)) {
            if (arity < 2) return fail(Category::ProjectUi, "id required");
            // One id space serves all declaring kinds: a table cannot reuse the id of a form or
            // group, even one already closed. form and source rely on this, since emplace would
            // silently keep an older entry.
            if (!manifest::identifier(cells[1]) || ids_.contains(cells[1])) {
                return fail(Category::ProjectUi, "invalid or duplicate element id");
            }
            ids_.insert(cells[1]);
        }

        if (kind == "page") {
            // A second page row fails here because its index is not 0.
            if (arity != 3 || index != 0 || cells[1].empty()) return fail(Category::ProjectUi, malformed);
            return {};
        }
        if (kind == "view") {
            // Views do not nest, and a group may not be open around one.
            if (arity != 4 || view_ || !groups_.empty() || cells[2].empty())
                return fail(Category::ProjectUi, malformed);
            // endview does not lower the count, so the limit covers the whole screen: the
            // seventeenth view fails even if all others are closed.
            if (++views_ > max_views) return fail(Category::ProjectUi, "view limit 16");
            view_ = cells[1];
            return {};
        }
        if (kind == "endview") {
            // Groups must be closed before their view, so no group reaches past a view's end.
            if (arity != 1 || !view_ || !groups_.empty()) return fail(Category::ProjectUi, malformed);
            view_.reset();
            return {};
        }
        if (kind == "group") {
            // The depth is tested before the push: with four groups open a fifth is refused, and
            // closing one makes room again.
            if (arity != 4 || (cells[3] != "stack" && cells[3] != "columns") || groups_.size() >= max_groups) {
                return fail(Category::ProjectUi, malformed);
            }
            groups_.push_back(cells[1]);
            return {};
        }
        if (kind == "endgroup") {
            if (arity != 1 || groups_.empty()) return fail(Category::ProjectUi, malformed);
            groups_.pop_back();
            return {};
        }
        if (kind == "text") {
            if (arity != 2) return fail(Category::ProjectUi, malformed);
            return {};
        }
        if (kind == "changes") {
            if (arity != 2 || !manifest_.extensions.changes) return fail(Category::ProjectUi, malformed);
            return {};
        }
        if (kind == "files") {
            if (arity != 3 || !manifest_.extensions.files) return fail(Category::ProjectUi, malformed);
            return {};
        }
        if (kind == "connector") {
            if (arity != 4) return fail(Category::ProjectUi, malformed);
            const auto& connectors = manifest_.extensions.connectors;
            // The last cell must be the id of a connector in the manifest; with an empty list
            // any_of is false and the row fails.
            if (!std::ranges::any_of(connectors, [&](const auto& c) { return c.id == cells[3]; })) {
                return fail(Category::ProjectUi, malformed);
            }
            return {};
        }
        if (kind == "form") {
            if (arity != 4) return fail(Category::ProjectUi, malformed);
            return form(cells, container);
        }
        // A select's arity is its own rule (pairs), checked after the input rules.
        if (input_kind(kind)) {
            // For select, five cells are only the lower bound that makes cells[4] readable; select
            // itself then demands at least seven.
            const bool fits = kind == "select" ? arity >= 5 : arity == (kind == "lookup" ? 7u : 5u);
            if (!fits) return fail(Category::ProjectUi, malformed);
            return input(kind, cells, container);
        }
        if (kind == "table" || kind == "collection") {
            if (arity != (kind == "table" ? 3u : 4u)) return fail(Category::ProjectUi, malformed);
            return source(kind == "table", cells, container);
        }
        if (kind == "column") {
            if (arity != 4) return fail(Category::ProjectUi, malformed);
            return column(cells, container);
        }
        if (kind == "action") {
            // Cells from index 4 on are bindings, so an action on a route without parameters has
            // exactly four cells.
            if (arity < 4) return fail(Category::ProjectUi, malformed);
            return action(cells, container);
        }
        return fail(Category::ProjectUi, malformed);
    }

    // Holds the rules no single row can decide: more inputs and columns may arrive until the last
    // row, so the totals are compared only here.
    Result finish() const {
        if (view_ || !groups_.empty()) return fail(Category::ProjectUi, "unclosed view or group");
        for (const auto& [id, form] : forms_) {
            // Comparing counts is enough, because input stores only names found among the
            // parameters, each once. With parameters title and done, one input gives 1 against 2
            // and fails.
            if (form.inputs.size() != form.params.size()) {
                return fail(Category::ProjectUi, "form must contain every parameter");
            }
        }
        // Covers collections as well as tables, despite the text.
        for (const auto& [id, source] : sources_) {
            if (source.columns.empty()) return fail(Category::ProjectUi, "table must contain a column");
        }
        return {};
    }

private:
    // The path of open ids, such as {main, left} for group left in view main. Ids are unique
    // within a screen, so equal paths mean the very same view and groups, not later ones that look
    // alike.
    Container current() const {
        Container container;
        container.reserve(groups_.size() + 1);
        if (view_) container.push_back(*view_);
        container.insert(container.end(), groups_.begin(), groups_.end());
        return container;
    }

    // Resolves a route id to the function behind it. form, lookup, source and action all go
    // through here, so they agree on which parameters the browser has to supply.
    std::expected<Target, Error> target(std::string_view id) const {
        auto found = route(manifest_.routes, id);
        VORLAN_PROPAGATE(found);
        // Loading refuses a route without its function; a caller that did not
        // still gets an answer instead of a dangling lookup.
        const auto function = application_.functions.find((*found)->entry);
        if (function == application_.functions.end()) return fail(Category::ProjectUi, "unknown route");
        Target result{*found, &function->second, function->second.params};
        // The actor is the function's first parameter: for (actor, title, done) the screen
        // supplies only title and done. The empty test is needed because subspan(1) of an empty
        // span is undefined.
        if (result.route->actor && !result.params.empty()) result.params = result.params.subspan(1);
        return result;
    }

    // Null stands both for a type that is no record and for a record name the application does not
    // have; callers give one text for either.
    const Fields* record(const Type& type) const {
        if (!type.is(Tag::Record)) return nullptr;
        const auto found = application_.records.find(type.name);
        return found == application_.records.end() ? nullptr : &found->second;
    }

    const Fields* record_list(const Type& type) const {
        if (!type.is(Tag::List) || !type.inner) return nullptr;
        return record(*type.inner);
    }

    // Null fields give null back, so a caller may look up a name without testing the record first.
    static const Type* field(const Fields* fields, std::string_view name) {
        if (fields == nullptr) return nullptr;
        const auto found = fields->find(std::string(name));
        return found == fields->end() ? nullptr : &found->second;
    }

    // The route may read or write. The container is copied into the Form because the walk moves on
    // before the inputs arrive.
    Result form(const Cells& cells, const Container& container) {
        auto found = target(cells[3]);
        VORLAN_PROPAGATE(found);
        forms_.emplace(cells[1], Form{found->params, container, {}});
        return {};
    }

    // cells[1] names the form and cells[2] the parameter; the parameter's declared type then
    // decides which kinds and defaults fit.
    Result input(std::string_view kind, const Cells& cells, const Container& container) {
        const auto found = forms_.find(cells[1]);
        if (found == forms_.end()) return fail(Category::ProjectUi, "form must precede input");
        Form& form = found->second;
        if (form.container != container) return fail(Category::ProjectUi, "input must stay in its form container");
        const Param* param = find_param(form.params, cells[2]);
        if (param == nullptr) return fail(Category::ProjectUi, "unknown input");
        if (form.inputs.contains(cells[2])) return fail(Category::ProjectUi, "duplicate input");
        const Type& type = param->ty;

        if (kind == "lookup") {
            VORLAN_PROPAGATE(lookup(cells, type));
        } else {
            // input and textarea share the last case and need String. A number input with default
            // "07" has a fitting type but still fails, because default_value wants canonical text.
            const bool fits = kind == "number"     ? type.is(Tag::Int)
                              : kind == "checkbox" ? type.is(Tag::Bool)
                              : kind == "select"   ? scalar(type)
                                                   : type.is(Tag::String);
            if (!fits || !default_value(type, cells[4]))
                return fail(Category::ProjectUi, "input type or default mismatch");
            if (kind == "select") {
                VORLAN_PROPAGATE(select(cells, type));
            }
        }
        // Recorded last, so only inputs that passed every check count towards the total finish
        // compares.
        form.inputs.insert(cells[2]);
        return {};
    }

    static Result select(const Cells& cells, const Type& type) {
        const std::size_t arity = cells.size();
        // Five fixed cells plus two per pair make the count odd: one pair gives 7 and 64 pairs
        // give 133.
        if (arity % 2 == 0 || arity < 7 || arity > 133) {
            return fail(Category::ProjectUi, "select requires value/label pairs (1-64)");
        }
        std::set<std::string_view> values;
        for (std::size_t i = 5; i < arity; i += 2) {
            // insert reports false for a value already seen, so this refuses misfits and repeats
            // alike. The label at i + 1 is not examined here.
            if (!default_value(type, cells[i]) || !values.insert(cells[i]).second) {
                return fail(Category::ProjectUi, "invalid or duplicate select value");
            }
        }
        // Runs after the loop because the default may match any option, including the last.
        if (!values.contains(cells[4])) return fail(Category::ProjectUi, "select default must be an option");
        return {};
    }

    // Here cells[4] is a route id rather than a default, and cells[5] and cells[6] name fields of
    // the records that route returns.
    Result lookup(const Cells& cells, const Type& type) const {
        auto found = target(cells[4]);
        VORLAN_PROPAGATE(found);
        const Fields* item = record_list(found->function->ret);
        if (item == nullptr) return fail(Category::ProjectUi, "lookup requires record list");
        const Type* key = field(item, cells[5]);
        const Type* label = field(item, cells[6]);
        // The key must have exactly the parameter's type, since the chosen key becomes its value:
        // an Int parameter needs an Int key. The null tests stand before the dereferences they
        // guard.
        const bool fits = !found->route->write && found->params.empty() &&
                          (type.is(Tag::Int) || type.is(Tag::String)) && key != nullptr && *key == type &&
                          label != nullptr && label->is(Tag::String);
        if (!fits) return fail(Category::ProjectUi, "lookup requires a read-only scalar key and String label");
        return {};
    }

    // Both kinds end with the record type of one row, which later column and action rows look
    // fields up in. Only the way to that record differs.
    Result source(bool table, const Cells& cells, const Container& container) {
        auto found = target(cells[2]);
        VORLAN_PROPAGATE(found);
        if (found->route->write) return fail(Category::ProjectUi, "data sources must be read-only");
        const Fields* item = nullptr;
        if (table) {
            // Judged after target has dropped the actor, so a function that takes only the actor
            // can still feed a table.
            if (!found->params.empty()) return fail(Category::ProjectUi, "table route must have no parameters");
            item = record_list(found->function->ret);
            if (item == nullptr) return fail(Category::ProjectUi, "table requires record list");
        } else {
            auto paged = page_item(cells[3], *found);
            VORLAN_PROPAGATE(paged);
            item = *paged;
        }
        sources_.emplace(cells[1], Source{item, container, {}});
        return {};
    }

    // The item record of a collection's page.
    std::expected<const Fields*, Error> page_item(std::string_view size_text, const Target& found) {
        const auto size = parse_u32(size_text);
        // Text that is no number stops here, while a number out of range gets the longer text
        // below: "ten" fails here, "0" and "101" fail there, and "+25" passes as 25.
        if (!size) return fail(Category::ProjectUi, "invalid collection page size");
        const auto& params = found.params;
        // Names, types and order must all match. The size is tested first, which keeps the three
        // index accesses in range.
        const bool shaped = params.size() == 3 && params[0].name == "query" && params[0].ty.is(Tag::String) &&
                            params[1].name == "offset" && params[1].ty.is(Tag::Int) && params[2].name == "limit" &&
                            params[2].ty.is(Tag::Int);
        if (*size < 1 || *size > 100 || !shaped) {
            return fail(Category::ProjectUi,
                        "collection requires query:String, offset:Int, limit:Int; page size 1-100");
        }
        const Fields* page = record(found.function->ret);
        if (page == nullptr) return fail(Category::ProjectUi, "collection requires a page record");
        const auto is_int = [&](std::string_view name) {
            const Type* type = field(page, name);
            return type != nullptr && type->is(Tag::Int);
        };
        // Four fields with three of them known leaves room for just one more, which the next step
        // requires to be items.
        if (page->size() != 4 || !is_int("total") || !is_int("offset") || !is_int("limit")) {
            return fail(Category::ProjectUi, "page requires items,total,offset,limit");
        }
        const Type* items = field(page, "items");
        if (items == nullptr) return fail(Category::ProjectUi, "page items required");
        const Fields* item = record_list(*items);
        if (item == nullptr) return fail(Category::ProjectUi, "page items must be a record list");
        return item;
    }

    Result column(const Cells& cells, const Container& container) {
        const auto found = sources_.find(cells[1]);
        if (found == sources_.end()) return fail(Category::ProjectUi, "table must precede column");
        Source& source = found->second;
        const Type* type = field(source.item, cells[2]);
        // The null test on type must stay before scalar(*type). A field may appear once per
        // source, so the same column in two tables is fine.
        if (source.container != container || source.columns.contains(cells[2]) || type == nullptr || !scalar(*type)) {
            return fail(Category::ProjectUi, "column must be unique, scalar, and in the same container");
        }
        source.columns.insert(cells[2]);
        return {};
    }

    // The route may write, unlike a source's route. Each binding gives one of its parameters a
    // value from the row or from the user.
    Result action(const Cells& cells, const Container& container) const {
        const auto found = sources_.find(cells[1]);
        if (found == sources_.end()) return fail(Category::ProjectUi, "table must precede action");
        const Source& source = found->second;
        if (source.container != container) return fail(Category::ProjectUi, "action must stay in its table container");
        auto called = target(cells[2]);
        VORLAN_PROPAGATE(called);
        std::set<std::string_view> bound;
        for (std::size_t i = 4; i < cells.size(); ++i) {
            const std::string_view binding = cells[i];
            const std::size_t equals = binding.find('=');
            if (equals == std::string_view::npos) return fail(Category::ProjectUi, "action binding required");
            // Split at the first "=": "done=!@closed" gives the name done and the value
            // "!@closed", which fits if both done and the field closed are Bool.
            const std::string_view name = binding.substr(0, equals);
            const std::string_view value = binding.substr(equals + 1);
            const Param* param = find_param(called->params, name);
            if (param == nullptr) return fail(Category::ProjectUi, "unknown action parameter");
            if (!bound.insert(name).second) return fail(Category::ProjectUi, "duplicate action binding");
            if (!binds(param->ty, value, source.item)) return fail(Category::ProjectUi, "action field type mismatch");
        }
        // Each bound name is a known parameter and counted once, so equal sizes mean that none is
        // missing.
        if (bound.size() != called->params.size()) return fail(Category::ProjectUi, "action must bind every parameter");
        return {};
    }

    // "?" asks the user, "@field" copies the row's field, "!@field" negates a Bool field.
    static bool binds(const Type& type, std::string_view value, const Fields* item) {
        // Only scalars can be asked for, whereas "@field" accepts any type as long as both sides
        // are equal.
        if (value == "?") return scalar(type);
        if (value.starts_with("!@")) {
            const Type* source = field(item, value.substr(2));
            return type.is(Tag::Bool) && source != nullptr && source->is(Tag::Bool);
        }
        if (value.starts_with("@")) {
            const Type* source = field(item, value.substr(1));
            return source != nullptr && *source == type;
        }
        // Literal values are refused: "limit=5" ends here.
        return false;
    }

    // Held by reference, so the manifest and the application must outlive the Walk; forms_ and
    // sources_ also point into them.
    const manifest::Manifest& manifest_;
    const VerifiedApplication& application_;
    const bool uses_views_;
    std::set<std::string_view> ids_;
    std::map<std::string_view, Form> forms_;
    std::map<std::string_view, Source> sources_;
    std::optional<std::string_view> view_;
    std::vector<std::string_view> groups_;
    int views_ = 0;
};

// Tests the shape itself because validate runs it over all rows before any row has been checked.
bool starts_view(const Json& row) {
    return row.is_array() && !row.empty() && row.front().is_string() &&
           row.front().get_ref<const Json::string_t&>() == "view";
}

}  // namespace

// The pointer refers into the caller's routes and is valid only while they stay in place. The
// first match wins.
std::expected<const manifest::Route*, Error> route(std::span<const manifest::Route> routes, std::string_view id) {
    for (const manifest::Route& candidate : routes) {
        if (candidate.id == id) return &candidate;
    }
    return fail(Category::ProjectUi, "unknown route");
}

bool default_value(const Type& type, std::string_view text) {
    switch (type.tag) {
        case Tag::String:
            return text.size() <= max_cell;
        case Tag::Bool:
            return text == "true" || text == "false";
        case Tag::Int: {
            // Canonical means printing the parsed value gives the text back.
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            const auto parsed = std::from_chars(text.data(), end, value);
            // from_chars may stop early without an error, so "12x" is caught only by the end test.
            // It takes no leading "+", and a number beyond 64 bits sets ec.
            if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return false;
            // The longest value, "-9223372036854775808", has 20 characters, so to_chars cannot run
            // out of room.
            char buffer[24];
            const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value);
            // Refuses spellings that parse but print differently: "007" comes back as "7" and "-0"
            // as "0".
            return std::string_view(buffer, static_cast<std::size_t>(printed.ptr - buffer)) == text;
        }
        default:
            return false;
    }
}

Result validate(const Json& screen, const manifest::Manifest& manifest, const VerifiedApplication& application) {
    if (!screen.is_array()) return fail(Category::ProjectUi, "screen must return List<List<String>>");
    if (screen.empty() || screen.size() > max_rows) return fail(Category::ProjectUi, "element limit 512");

    // Found before the walk because it governs earlier rows too: with page, text, view, the text
    // row must already be refused.
    const bool uses_views = std::ranges::any_of(screen, starts_view);
    Walk walk(manifest, application, uses_views);
    Cells cells;
    std::size_t index = 0;
    for (const Json& row : screen) {
        if (!row.is_array()) return fail(Category::ProjectUi, "row required");
        cells.clear();
        cells.reserve(row.size());
        for (const Json& cell : row) {
            if (!cell.is_string()) return fail(Category::ProjectUi, "String required");
            // A view of the JSON string, not a copy. Clearing cells for the next row therefore
            // leaves the ids and names kept by the Walk intact.
            cells.push_back(cell.get_ref<const Json::string_t&>());
        }
        for (const std::string_view cell : cells) {
            if (cell.size() > max_cell) return fail(Category::ProjectUi, "text limit 4096 bytes");
        }
        VORLAN_PROPAGATE(walk.row(index, cells));
        ++index;
    }
    return walk.finish();
}

}  // namespace vorlan_app::ui_contract
