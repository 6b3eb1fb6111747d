// Screens checked against a small compiled project: one table of screens and
// the message each must give, plus the default-text rule and route lookup.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "ui_contract/ui_contract.hpp"
#include "vorlan_compiler/compiler.hpp"

namespace {

using vorlan_app::Json;
using vorlan_app::manifest::Manifest;
using vorlan_app::manifest::Route;
using vorlan_ast::application02::Type;
using vorlan_verifier::application02::VerifiedApplication;
namespace ui = vorlan_app::ui_contract;

// Validates made-up screens against one small project and compares the message with the one
// expected. `application` compiles the two sources once, `manifest` lists their functions as
// routes, and `check` reduces the validator's answer to a string that is empty when the screen
// passes. `with_page` puts a page row in front of the rows under test, and some tests alter a
// fresh manifest first. `Page` below is the well-formed page record; the other page records each
// break one part of the page rule. Default texts and route lookup are tested directly at the end.
constexpr std::string_view models_source = R"(module shop.models;

record Task {
    id: Int,
    title: String,
    done: Bool,
    tags: List<String>,
}

record Page {
    items: List<Task>,
    total: Int,
    offset: Int,
    limit: Int,
}

record PageFive {
    items: List<Task>,
    total: Int,
    offset: Int,
    limit: Int,
    extra: Int,
}

record PageThree {
    items: List<Task>,
    total: Int,
    offset: Int,
}

record PageNoItems {
    rows: List<Task>,
    total: Int,
    offset: Int,
    limit: Int,
}

record PageScalarItems {
    items: List<Int>,
    total: Int,
    offset: Int,
    limit: Int,
}

record PageStringTotal {
    items: List<Task>,
    total: String,
    offset: Int,
    limit: Int,
}
)";

// Functions whose signatures meet or miss the rules for data sources and forms. `page_two` lacks
// the limit, `page_order` has the right parameters in the wrong order, and `page_list` returns a
// bare list instead of a page record. `note` and `mine` take an actor first. `mine` has the
// storage effect but still passes as a table source, because its route is not marked as writing:
// the route's flag decides, not the function's effects.
constexpr std::string_view main_source = R"(module shop.main;

use shop.models as models;

record Actor {
    id: String,
    username: String,
    role: String,
}

fn tasks() -> List<models.Task> effects [pure] {
    let none: List<models.Task> = [];
    return none;
}

fn stored() -> List<models.Task> effects [storage] {
    let none: List<models.Task> = [];
    store_write("items", none);
    return none;
}

fn first() -> models.Task effects [pure] {
    return models.Task { id: 1, title: "t", done: false, tags: [] };
}

fn count() -> Int effects [pure] {
    return 0;
}

fn numbers() -> List<Int> effects [pure] {
    return [1];
}

fn search(query: String) -> List<models.Task> effects [pure] {
    return tasks();
}

fn page(query: String, offset: Int, limit: Int) -> models.Page effects [pure] {
    return models.Page { items: tasks(), total: 0, offset: offset, limit: limit };
}

fn page_two(query: String, offset: Int) -> models.Page effects [pure] {
    return page(query, offset, 10);
}

fn page_order(offset: Int, query: String, limit: Int) -> models.Page effects [pure] {
    return page(query, offset, limit);
}

fn page_list(query: String, offset: Int, limit: Int) -> List<models.Task> effects [pure] {
    return tasks();
}

fn page_five(query: String, offset: Int, limit: Int) -> models.PageFive effects [pure] {
    return models.PageFive { items: tasks(), total: 0, offset: offset, limit: limit, extra: 0 };
}

fn page_three(query: String, offset: Int, limit: Int) -> models.PageThree effects [pure] {
    return models.PageThree { items: tasks(), total: 0, offset: offset };
}

fn page_no_items(query: String, offset: Int, limit: Int) -> models.PageNoItems effects [pure] {
    return models.PageNoItems { rows: tasks(), total: 0, offset: offset, limit: limit };
}

fn page_scalar(query: String, offset: Int, limit: Int) -> models.PageScalarItems effects [pure] {
    return models.PageScalarItems { items: [1], total: 0, offset: offset, limit: limit };
}

fn page_string_total(query: String, offset: Int, limit: Int) -> models.PageStringTotal effects [pure] {
    return models.PageStringTotal { items: tasks(), total: "0", offset: offset, limit: limit };
}

fn create(title: String, done: Bool, count: Int) -> Result<Int> effects [storage] {
    store_write("title", title);
    return ok(count);
}

fn toggle(id: Int, done: Bool) -> Result<Bool> effects [storage] {
    store_write("done", done);
    return ok(done);
}

fn rename(id: Int, title: String) -> Result<Bool> effects [storage] {
    store_write("title", title);
    return ok(true);
}

fn clear() -> Result<Bool> effects [storage] {
    store_write("items", tasks());
    return ok(true);
}

fn note(actor: Actor, text: String) -> Result<Bool> effects [storage] {
    store_write(actor.id, text);
    return ok(true);
}

fn mine(actor: Actor) -> List<models.Task> effects [storage] {
    return store_read(actor.id, tasks());
}

fn screen() -> List<List<String>> effects [pure] {
    return [["page", "Shop", ""]];
}
)";

// Gives the one compiled project that `check` and the tests share. The tests vary the manifest and
// the screen, while the program stays the same throughout.
const VerifiedApplication& application() {
    // A static local is initialized on the first call only, so the hundreds of checks and the
    // random rounds do not compile again.
    static const auto compiled = [] {
        const vorlan_syntax::lexer::SourceInput sources[] = {
            {"src/main.vorlan", main_source},
            {"src/models.vorlan", models_source},
        };
        // The entry module is the one named in `manifest()`; `shop.models` is reached through the
        // `use` line in the main source.
        return vorlan_compiler::application02::compile_project(sources, "shop.main");
    }();
    if (!compiled) ADD_FAILURE() << compiled.error().text();
    return *compiled;
}

// Makes a route whose id and entry are the same name. A test that needs them to differ changes
// `entry` afterwards, as the "all" route does in RouteFlagsComeFromTheManifest.
Route route(std::string id, bool write = false, bool actor = false) {
    Route r;
    // Copied before the next line moves `id` away; in the other order `entry` would be copied from
    // a moved-from string.
    r.entry = id;
    r.id = std::move(id);
    r.access = vorlan_app::Access::User;
    r.write = write;
    r.actor = actor;
    return r;
}

// Builds a new manifest on each call, so a test can switch flags or add routes on its own copy
// without affecting other tests. The route ids are the names of functions in `main_source`.
Manifest manifest() {
    Manifest m;
    m.schema = "vorlan.web-project/0.2";
    m.name = "Shop";
    m.module = "shop.main";
    m.sources = {"src/main.vorlan", "src/models.vorlan"};
    m.ui = "screen";
    m.storage_version = 1;
    // These take the default flags, neither writing nor actor. That includes the page functions
    // with a wrong shape, so a collection on them is refused for its shape and not for its route.
    for (const char* id : {"tasks", "first", "count", "numbers", "search", "page", "page_two", "page_order", "page_list",
                           "page_five", "page_three", "page_no_items", "page_scalar", "page_string_total"}) {
        m.routes.push_back(route(id));
    }
    // `stored` returns the same record list as `tasks`, but its route is marked as writing. That
    // flag gets it refused as a source for tables, collections and lookups.
    for (const char* id : {"stored", "create", "toggle", "rename", "clear"}) m.routes.push_back(route(id, true));
    // With the actor flag on, the first parameter is left out of what a form or action must
    // supply: `note` then needs `text` only.
    m.routes.push_back(route("note", true, true));
    // Reads for an actor without writing, so it can feed a table or a lookup although its function
    // has a parameter.
    m.routes.push_back(route("mine", false, true));
    // Both flags are on so that the rows in the large table can pass; ExtensionRowsNeedTheirFlags
    // turns them off one after the other.
    m.extensions.changes = true;
    m.extensions.files = true;
    // The first field is the id that a connector row must name: "weather" passes and "rain" is
    // refused.
    m.extensions.connectors.push_back(
        {"weather", "https://example.com/w", vorlan_app::Access::User, std::nullopt, false});
    return m;
}

// Turns the answer into text, with an empty string for a screen that passes, so a case can hold
// its expectation as one string. The default argument is evaluated anew at each call that omits
// it.
std::string check(const Json& screen, const Manifest& m = manifest()) {
    const auto result = ui::validate(screen, m, application());
    return result ? std::string() : result.error().text();
}

// The rows after a page row, as JSON array text.
Json with_page(std::string_view rows) {
    // Rows are joined as text, so one argument can hold several rows with commas between them:
    // `["text","a"],["text","b"]` gives a screen of three rows, the page included.
    std::string text = R"([["page","Shop","A shop"])";
    // An empty argument adds no comma, so with_page("") is a valid screen with the page row alone.
    if (!rows.empty()) text += "," + std::string(rows);
    text += "]";
    auto parsed = vorlan_app::json::parse(text);
    // A case with broken JSON is reported with its full text. The null value returned afterwards
    // lets the remaining cases run, and the validator refuses it as a screen.
    if (!parsed) ADD_FAILURE() << parsed.error() << " in " << text;
    return parsed ? *parsed : Json();
}

// A smallest passing table: one source and one column. RouteFlagsComeFromTheManifest uses the same
// rows again to show them refused once the route is marked as writing.
constexpr std::string_view table_rows = R"(["table","t","tasks"],["column","t","id","Id"])";

// Rows to place after the page row, with the whole message they must give. The full text is
// compared, so a change of wording in the validator has to be made here too.
struct Case {
    std::string_view rows;
    std::string_view expected;  // empty: the screen passes
};

// Names the empty expectation, so passing cases stand out in the tables.
constexpr std::string_view ok = "";

// Each case gives one message, so a screen that breaks two rules also shows which is checked
// first. `["form"]` has neither an id nor enough cells and answers "id required", so the id comes
// before the cell count. An unclosed group after an incomplete form answers "unclosed view or
// group", so open containers come before missing parameters.
TEST(Validate, RowsGiveTheirMessages) {
    // Page sizes are read first and ranged second. "+10" and "010" both pass as ten. "4294967296"
    // does not fit in 32 bits and is an invalid size, while "4294967295" and "0" are read as
    // numbers and then fail the 1-100 rule with its own message. Action bindings split at the
    // first "=": `title=a=b` names `title` and fails on the value `a=b`, where a split at the last
    // "=" would have reported an unknown parameter.
    const Case cases[] = {
        // Cells and kinds.
        {R"("row")", "PROJECT_UI: row required"},
        {R"(["text",7])", "PROJECT_UI: String required"},
        {R"(["text",["nested"]])", "PROJECT_UI: String required"},
        {R"(["text",null])", "PROJECT_UI: String required"},
        {R"([])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["bogus"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["text"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["text","a","b"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["text","hello"])", ok},
        {R"(["page","Again","x"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Element ids: id before arity.
        {R"(["form"])", "PROJECT_UI: id required"},
        {R"(["group"])", "PROJECT_UI: id required"},
        {R"(["view"])", "PROJECT_UI: id required"},
        {R"(["view","v","V"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["changes","bad id"])", "PROJECT_UI: invalid or duplicate element id"},
        {R"(["changes",""])", "PROJECT_UI: invalid or duplicate element id"},
        {R"(["changes","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",
         "PROJECT_UI: invalid or duplicate element id"},
        {R"(["changes","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])", ok},
        {R"(["changes","x"],["files","x","Files"])", "PROJECT_UI: invalid or duplicate element id"},
        {R"(["form","x","F","clear"],["table","x","tasks"])", "PROJECT_UI: invalid or duplicate element id"},
        // A malformed id-declaring row still claims its id first.
        {R"(["changes","c","extra"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Extensions and connectors.
        {R"(["changes","c"],["files","f","Files"],["connector","w","Weather","weather"])", ok},
        {R"(["connector","w","Weather","rain"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Groups.
        {R"(["group","g","G","grid"],["endgroup"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["group","g","G","stack"],["endgroup"],["group","h","H","columns"],["endgroup"])", ok},
        {R"(["group","a","A","stack"],["group","b","B","stack"],["group","c","C","stack"],["group","d","D","stack"],)"
         R"(["endgroup"],["endgroup"],["endgroup"],["endgroup"])",
         ok},
        {R"(["group","a","A","stack"],["group","b","B","stack"],["group","c","C","stack"],["group","d","D","stack"],)"
         R"(["group","e","E","stack"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["endgroup"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["endview"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["group","g","G","stack"])", "PROJECT_UI: unclosed view or group"},
        {R"(["group","g","G","stack"],["endgroup","x"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Forms and inputs.
        {R"(["form","f","F","nope"])", "PROJECT_UI: unknown route"},
        {R"(["form","f","F","clear"])", ok},
        {R"(["form","f","F","create"],["input","f","title","T",""])", "PROJECT_UI: form must contain every parameter"},
        {R"(["form","f","F","create"],["input","f","title","T","x"],["checkbox","f","done","D","false"],)"
         R"(["number","f","count","C","-12"])",
         ok},
        {R"(["input","f","title","T",""])", "PROJECT_UI: form must precede input"},
        {R"(["table","f","tasks"],["input","f","title","T",""])", "PROJECT_UI: form must precede input"},
        {R"(["input","f","title","T",""],["form","f","F","create"])", "PROJECT_UI: form must precede input"},
        {R"(["form","f","F","create"],["group","g","G","stack"],["input","f","title","T",""])",
         "PROJECT_UI: input must stay in its form container"},
        {R"(["group","g","G","stack"],["form","f","F","clear"],["endgroup"],["input","f","title","T",""])",
         "PROJECT_UI: input must stay in its form container"},
        {R"(["form","f","F","create"],["input","f","name","T",""])", "PROJECT_UI: unknown input"},
        {R"(["form","f","F","create"],["input","f","title","T",""],["textarea","f","title","T",""])",
         "PROJECT_UI: duplicate input"},
        {R"(["form","f","F","create"],["input","f","title","T","x","y"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["form","f","F","create"],["input","f","title","T"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["form","f","F","create"],["input","f","count","C",""])", "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["number","f","title","T","1"])", "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["checkbox","f","count","C","true"])",
         "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["checkbox","f","done","D","yes"])",
         "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["checkbox","f","done","D","True"])",
         "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["number","f","count","C",""])", "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["number","f","count","C","+1"])", "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["number","f","count","C","01"])", "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","create"],["number","f","count","C","-0"])", "PROJECT_UI: input type or default mismatch"},
        // The actor is the host's: it needs no input and takes none.
        {R"(["form","f","F","note"],["textarea","f","text","T",""])", ok},
        {R"(["form","f","F","note"],["input","f","actor","A",""])", "PROJECT_UI: unknown input"},

        // Selects.
        {R"(["form","f","F","toggle"],["select","f","id","I","1","1","One"])",
         "PROJECT_UI: form must contain every parameter"},
        {R"(["form","f","F","rename"],["select","f","id","I","1","1","One","2","Two"],)"
         R"(["select","f","title","T","b","a","A","b","B"])",
         ok},
        {R"(["form","f","F","toggle"],["select","f","done","D","true","false","No","true","Yes"],)"
         R"(["number","f","id","I","0"])",
         ok},
        {R"(["form","f","F","toggle"],["select","f","id","I","1","1"])",
         "PROJECT_UI: select requires value/label pairs (1-64)"},
        {R"(["form","f","F","toggle"],["select","f","id","I","1"])",
         "PROJECT_UI: select requires value/label pairs (1-64)"},
        {R"(["form","f","F","toggle"],["select","f","id","I","1","1","One","2"])",
         "PROJECT_UI: select requires value/label pairs (1-64)"},
        {R"(["form","f","F","toggle"],["select","f","id","I"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["form","f","F","toggle"],["select","f","id","I","x","1","One"])",
         "PROJECT_UI: input type or default mismatch"},
        {R"(["form","f","F","toggle"],["select","f","id","I","1","1","One","01","Two"])",
         "PROJECT_UI: invalid or duplicate select value"},
        {R"(["form","f","F","toggle"],["select","f","id","I","1","1","One","1","Again"])",
         "PROJECT_UI: invalid or duplicate select value"},
        {R"(["form","f","F","toggle"],["select","f","done","D","true","true","Yes","maybe","?"])",
         "PROJECT_UI: invalid or duplicate select value"},
        {R"(["form","f","F","toggle"],["select","f","id","I","3","1","One","2","Two"])",
         "PROJECT_UI: select default must be an option"},

        // Lookups.
        {R"(["form","f","F","create"],["lookup","f","count","C","tasks","id","title"],)"
         R"(["lookup","f","title","T","tasks","title","title"],["checkbox","f","done","D","true"])",
         ok},
        {R"(["form","f","F","create"],["lookup","f","count","C","nope","id","title"])", "PROJECT_UI: unknown route"},
        {R"(["form","f","F","create"],["lookup","f","count","C","count","id","title"])",
         "PROJECT_UI: lookup requires record list"},
        {R"(["form","f","F","create"],["lookup","f","count","C","numbers","id","title"])",
         "PROJECT_UI: lookup requires record list"},
        {R"(["form","f","F","create"],["lookup","f","count","C","stored","id","title"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","count","C","search","id","title"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","done","D","tasks","done","title"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","count","C","tasks","title","title"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","count","C","tasks","missing","title"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","count","C","tasks","id","done"])",
         "PROJECT_UI: lookup requires a read-only scalar key and String label"},
        {R"(["form","f","F","create"],["lookup","f","count","C","tasks","id"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        // An actor route's actor is not a parameter of the lookup.
        {R"(["form","f","F","create"],["lookup","f","count","C","mine","id","title"],)"
         R"(["input","f","title","T",""],["checkbox","f","done","D","true"])",
         ok},

        // Tables.
        {table_rows, ok},
        {R"(["table","t","nope"])", "PROJECT_UI: unknown route"},
        {R"(["table","t","stored"])", "PROJECT_UI: data sources must be read-only"},
        {R"(["table","t","search"])", "PROJECT_UI: table route must have no parameters"},
        {R"(["table","t","count"])", "PROJECT_UI: table requires record list"},
        {R"(["table","t","numbers"])", "PROJECT_UI: table requires record list"},
        {R"(["table","t","first"])", "PROJECT_UI: table requires record list"},
        {R"(["table","t","tasks"])", "PROJECT_UI: table must contain a column"},
        {R"(["table","t","mine"],["column","t","title","T"])", ok},
        {R"(["table","t","tasks","x"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Collections.
        {R"(["collection","c","page","+10"],["column","c","title","T"])", ok},
        {R"(["collection","c","page","100"],["column","c","title","T"])", ok},
        {R"(["collection","c","page","010"],["column","c","title","T"])", ok},
        {R"(["collection","c","page","20"])", "PROJECT_UI: table must contain a column"},
        {R"(["collection","c","nope","20"])", "PROJECT_UI: unknown route"},
        {R"(["collection","c","stored","20"])", "PROJECT_UI: data sources must be read-only"},
        {R"(["collection","c","page","abc"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","99999999999"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","4294967296"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page",""])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","+"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","++1"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","-1"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page"," 1"])", "PROJECT_UI: invalid collection page size"},
        {R"(["collection","c","page","0"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","page","101"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","page","4294967295"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","page_two","10"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","page_order","10"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","tasks","10"])",
         "PROJECT_UI: collection requires query:String, offset:Int, limit:Int; page size 1-100"},
        {R"(["collection","c","page_list","10"])", "PROJECT_UI: collection requires a page record"},
        {R"(["collection","c","page_five","10"])", "PROJECT_UI: page requires items,total,offset,limit"},
        {R"(["collection","c","page_three","10"])", "PROJECT_UI: page requires items,total,offset,limit"},
        {R"(["collection","c","page_string_total","10"])", "PROJECT_UI: page requires items,total,offset,limit"},
        {R"(["collection","c","page_no_items","10"])", "PROJECT_UI: page items required"},
        {R"(["collection","c","page_scalar","10"])", "PROJECT_UI: page items must be a record list"},

        // Columns.
        {R"(["column","t","id","Id"])", "PROJECT_UI: table must precede column"},
        {R"(["form","t","F","clear"],["column","t","id","Id"])", "PROJECT_UI: table must precede column"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["column","t","id","Again"])",
         "PROJECT_UI: column must be unique, scalar, and in the same container"},
        {R"(["table","t","tasks"],["column","t","missing","M"])",
         "PROJECT_UI: column must be unique, scalar, and in the same container"},
        {R"(["table","t","tasks"],["column","t","tags","Tags"])",
         "PROJECT_UI: column must be unique, scalar, and in the same container"},
        {R"(["table","t","tasks"],["group","g","G","stack"],["column","t","id","Id"],["endgroup"])",
         "PROJECT_UI: column must be unique, scalar, and in the same container"},
        {R"(["group","g","G","stack"],["table","t","tasks"],["column","t","id","Id"],["endgroup"])", ok},
        {R"(["table","t","tasks"],["column","t","id","Id","x"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},

        // Actions.
        {R"(["table","t","tasks"],["column","t","id","Id"],)"
         R"(["action","t","toggle","Done","id=@id","done=!@done"],["action","t","rename","Rename","id=@id","title=?"],)"
         R"(["action","t","clear","Clear"],["action","t","note","Note","text=@title"])",
         ok},
        {R"(["action","t","clear","Clear"])", "PROJECT_UI: table must precede action"},
        {R"(["form","t","F","clear"],["action","t","clear","Clear"])", "PROJECT_UI: table must precede action"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["group","g","G","stack"],["action","t","clear","C"],)"
         R"(["endgroup"])",
         "PROJECT_UI: action must stay in its table container"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","nope","N"])", "PROJECT_UI: unknown route"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id"])",
         "PROJECT_UI: action binding required"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","size=?"])",
         "PROJECT_UI: unknown action parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","=?"])",
         "PROJECT_UI: unknown action parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","note","N","actor=?","text=?"])",
         "PROJECT_UI: unknown action parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id=@id","id=?"])",
         "PROJECT_UI: duplicate action binding"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=@id","title="])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=@"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=@title"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=@missing"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=7"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id=!@id"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id=@id","done=!@title"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id=@id","done=@done"])", ok},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","id=@id","title=@tags"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","rename","R","title=a=b"])",
         "PROJECT_UI: action field type mismatch"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T","id=@id"])",
         "PROJECT_UI: action must bind every parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","toggle","T"])",
         "PROJECT_UI: action must bind every parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","note","N"])",
         "PROJECT_UI: action must bind every parameter"},
        {R"(["table","t","tasks"],["column","t","id","Id"],["action","t","clear"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        // Columns and actions work on collections as on tables.
        {R"(["collection","c","page","10"],["column","c","done","D"],["action","c","toggle","T","id=@id","done=!@done"])",
         ok},

        // Closing checks: open containers first, then forms, then data sources.
        {R"(["table","t","tasks"],["form","f","F","toggle"])", "PROJECT_UI: form must contain every parameter"},
        {R"(["table","t","tasks"],["form","f","F","toggle"],["group","g","G","stack"])",
         "PROJECT_UI: unclosed view or group"},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on after a mismatch, and the rows printed with it identify the
        // case.
        EXPECT_EQ(check(with_page(c.rows)), c.expected) << c.rows;
    }
}

// One view anywhere in the screen changes the rule for all rows after the page: each must lie
// inside a view, including rows that stand before the first one. The validator thus has to know
// about a later view when it meets an earlier row. An empty row shows the order: before the view
// it is reported as outside a view, inside the view as malformed.
TEST(Validate, ViewsHoldAllContentOnceOneExists) {
    // Views do not nest, and neither `endview` nor a new view may come while a group is open. The
    // container of a form or table is its view together with its group: a column placed after
    // `endgroup` is refused although it is still in the same view as its table.
    const Case cases[] = {
        {R"(["view","v","V","d"],["text","x"],["endview"])", ok},
        {R"(["text","x"],["view","v","V","d"],["endview"])", "PROJECT_UI: content must be inside a view"},
        {R"(["view","v","V","d"],["endview"],["text","x"])", "PROJECT_UI: content must be inside a view"},
        {R"([],["view","v","V","d"],["endview"])", "PROJECT_UI: content must be inside a view"},
        {R"(["endview"],["view","v","V","d"],["endview"])", "PROJECT_UI: content must be inside a view"},
        {R"(["view","v","V","d"],[],["endview"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","","d"],["endview"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","V","d"],["view","w","W","d"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","V","d"],["group","g","G","stack"],["endview"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","V","d"],["group","g","G","stack"],["view","w","W","d"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","V","d"],["endview","x"])", "PROJECT_UI: unsupported, unbalanced or malformed element"},
        {R"(["view","v","V","d"])", "PROJECT_UI: unclosed view or group"},
        {R"(["view","v","V","d"],["page","P","x"],["endview"])",
         "PROJECT_UI: unsupported, unbalanced or malformed element"},
        // A form's inputs stay in its view; a second view is another container.
        {R"(["view","v","V","d"],["form","f","F","rename"],["endview"],)"
         R"(["view","w","W","d"],["number","f","id","I","0"],["endview"])",
         "PROJECT_UI: input must stay in its form container"},
        {R"(["view","v","V","d"],["group","g","G","columns"],["table","t","tasks"],["endgroup"],)"
         R"(["column","t","id","Id"],["endview"])",
         "PROJECT_UI: column must be unique, scalar, and in the same container"},
        {R"(["view","v","V","d"],["group","g","G","columns"],["form","f","F","rename"],)"
         R"(["number","f","id","I","0"],["input","f","title","T",""],["endgroup"],)"
         R"(["collection","c","page","25"],["column","c","title","T"],)"
         R"(["action","c","rename","R","id=@id","title=?"],["endview"],)"
         R"(["view","w","W","d"],["changes","ch"],["endview"])",
         ok},
    };
    for (const Case& c : cases) {
        // Uses the same manifest as the large table, so a different answer for the same kind of
        // row comes from the view alone.
        EXPECT_EQ(check(with_page(c.rows)), c.expected) << c.rows;
    }
}

// Covers the checks on the screen as a whole, on its first row and on the size of a cell. Several
// of these screens cannot be built with `with_page`, since they lack a correct page row or are no
// array at all.
TEST(Validate, ScreenShapeAndLimits) {
    EXPECT_EQ(check(Json::object()), "PROJECT_UI: screen must return List<List<String>>");
    EXPECT_EQ(check(Json("page")), "PROJECT_UI: screen must return List<List<String>>");
    // Json() is null, which is refused like any other value that is not an array.
    EXPECT_EQ(check(Json()), "PROJECT_UI: screen must return List<List<String>>");
    // An empty array is already the right type, so it fails on the count instead: a screen has
    // between 1 and 512 rows.
    EXPECT_EQ(check(Json::array()), "PROJECT_UI: element limit 512");

    // The page row counts towards the limit, so the loop below adds 511 text rows to reach 512.
    Json rows = with_page("");
    while (rows.size() < 512) rows.push_back({"text", "t"});
    EXPECT_EQ(check(rows), "");
    // The 513th row is valid in itself; only the count is wrong.
    rows.push_back({"text", "t"});
    EXPECT_EQ(check(rows), "PROJECT_UI: element limit 512");
    while (rows.size() < 10000) rows.push_back(Json::object());
    // The rows added above are objects, and one of them alone would give "row required". The limit
    // message shows that the count is checked before any row is looked at.
    EXPECT_EQ(check(rows), "PROJECT_UI: element limit 512");

    // Row 0 is checked like any other row first, then must be the page.
    EXPECT_EQ(check(Json::parse(R"(["page"])")), "PROJECT_UI: row required");
    // The cell type is checked before the position: this row is not a page either, but the number
    // is reported.
    EXPECT_EQ(check(Json::parse(R"([[1]])")), "PROJECT_UI: String required");
    // After a page row an empty row is malformed, but as the first row it is reported as a missing
    // page. The test for the page comes before the test of the row's shape.
    EXPECT_EQ(check(Json::parse(R"([[]])")), "PROJECT_UI: page must be first");
    EXPECT_EQ(check(Json::parse(R"([["text","x"]])")), "PROJECT_UI: page must be first");
    // A view does not stand in for the page, even when it is properly closed.
    EXPECT_EQ(check(Json::parse(R"([["view","v","V","d"],["endview"]])")), "PROJECT_UI: page must be first");
    // Once the first row is a page it must also have three cells and a title that is not empty.
    EXPECT_EQ(check(Json::parse(R"([["page","","x"]])")), "PROJECT_UI: unsupported, unbalanced or malformed element");
    EXPECT_EQ(check(Json::parse(R"([["page","P"]])")), "PROJECT_UI: unsupported, unbalanced or malformed element");
    // Only the title must have text; the description may be empty.
    EXPECT_EQ(check(Json::parse(R"([["page","P",""]])")), "");

    // Exactly at the limit, so this text passes, and one more letter makes 4097 bytes and fails.
    const std::string longest(4096, 'a');
    Json cell = with_page("");
    cell.push_back({"text", longest});
    EXPECT_EQ(check(cell), "");
    // Replaces the text in the last row, so the same two-row screen is used for each length.
    cell.back()[1] = longest + "a";
    EXPECT_EQ(check(cell), "PROJECT_UI: text limit 4096 bytes");
    // Bytes, not characters: 2049 two-byte letters are 4098 bytes.
    std::string wide;
    for (int i = 0; i < 2049; ++i) wide += "\xC3\xA9";
    // Counted in characters this text would be well under the limit, so the case fails if the
    // validator stops counting bytes.
    cell.back()[1] = wide;
    EXPECT_EQ(check(cell), "PROJECT_UI: text limit 4096 bytes");

    // A row of ten thousand cells is simply malformed.
    Json many = with_page("");
    Json wide_row = Json::array();
    for (int i = 0; i < 10000; ++i) wide_row.push_back("text");
    // Appends the whole array as a single row; the screen has two rows and stays far from the row
    // limit.
    many.push_back(wide_row);
    // Every cell is a short string and passes the cell checks, so the refusal comes from the
    // number of cells: a text row takes one text.
    EXPECT_EQ(check(many), "PROJECT_UI: unsupported, unbalanced or malformed element");
}

// The sixteen views pass together and the seventeenth is refused with a message of its own. With
// the page row and the closing rows the screen has 33 to 35 rows, so the row limit plays no part.
TEST(Validate, SixteenViewsAtMost) {
    std::string rows;
    for (int i = 0; i < 16; ++i) {
        // The first round gives `["view","v0","V","d"],["endview"]`, and later rounds put a comma
        // in front. Ids must be distinct, or the duplicate rule would answer first; the titles may
        // repeat.
        rows += (i ? "," : "") + std::string(R"(["view","v)") + std::to_string(i) + R"(","V","d"],["endview"])";
    }
    EXPECT_EQ(check(with_page(rows)), "");
    // "v16" is a new id, so this row breaks nothing but the limit.
    EXPECT_EQ(check(with_page(rows + R"(,["view","v16","V","d"],["endview"])")), "PROJECT_UI: view limit 16");
}

// Takes the extensions away one at a time from the same manifest, so each step also keeps what the
// earlier steps removed. The rows themselves are ones that pass with the full manifest.
TEST(Validate, ExtensionRowsNeedTheirFlags) {
    Manifest off = manifest();
    // With the flag off, the row is refused like an unknown kind of element; there is no separate
    // message for a disabled extension.
    off.extensions.changes = false;
    EXPECT_EQ(check(with_page(R"(["changes","c"])"), off), "PROJECT_UI: unsupported, unbalanced or malformed element");
    // The file row still passes after `changes` is off, which shows that the two flags are read
    // separately.
    EXPECT_EQ(check(with_page(R"(["files","f","Files"])"), off), "");
    off.extensions.files = false;
    EXPECT_EQ(check(with_page(R"(["files","f","Files"])"), off),
              "PROJECT_UI: unsupported, unbalanced or malformed element");
    // Connectors have no flag: the row needs an entry with its id, so emptying the list is enough
    // to refuse it.
    off.extensions.connectors.clear();
    EXPECT_EQ(check(with_page(R"(["connector","w","Weather","weather"])"), off),
              "PROJECT_UI: unsupported, unbalanced or malformed element");
}

TEST(Validate, RouteFlagsComeFromTheManifest) {
    // The same function behind a writing route is no data source, and a
    // route whose actor flag is off exposes its first parameter.
    Manifest m = manifest();
    // Changes only the manifest. Both routes still point at the same compiled functions as in the
    // tests above, so any new answer comes from the flags.
    for (Route& r : m.routes) {
        // The function `tasks` is declared pure, yet its route is refused as a source from here
        // on.
        if (r.id == "tasks") r.write = true;
        if (r.id == "note") r.actor = false;
    }
    EXPECT_EQ(check(with_page(table_rows), m), "PROJECT_UI: data sources must be read-only");
    // These rows pass while the actor flag is on. With it off, `actor` counts as an ordinary
    // parameter, and the form has no input for it.
    EXPECT_EQ(check(with_page(R"(["form","f","F","note"],["textarea","f","text","T",""])"), m),
              "PROJECT_UI: form must contain every parameter");
    // A route id differing from its entry is found by id.
    m.routes.push_back(route("all"));
    m.routes.back().entry = "tasks";
    // States the flag openly: the route named `tasks` still writes, while this one leads to the
    // same function and does not.
    m.routes.back().write = false;
    // Passes although the `tasks` route is refused above, so the flags are taken from the route
    // the row names and not from another route with the same function.
    EXPECT_EQ(check(with_page(R"(["table","t","all"],["column","t","id","Id"])"), m), "");
    // A route whose function is missing is refused, not followed.
    m.routes.push_back(route("ghost"));
    EXPECT_EQ(check(with_page(R"(["table","t","ghost"],["column","t","id","Id"])"), m), "PROJECT_UI: unknown route");
}

// Screens assembled at random from the vocabulary: every one gets an answer
// (under the sanitizers, without reading past a row's cells).
TEST(Validate, RandomScreensAlwaysAnswer) {
    // A mix of element kinds, ids, routes, parameters, bindings and the empty string. With so few
    // words, random rows often refer to real routes and to each other's ids, which takes some of
    // them beyond the first checks.
    const char* words[] = {"page", "view", "endview", "group", "endgroup", "text", "changes", "files",
                           "connector", "form", "input", "textarea", "number", "checkbox", "select",
                           "lookup", "table", "collection", "column", "action", "f", "t", "c", "v", "g",
                           "tasks", "page", "create", "toggle", "note", "mine", "title", "id", "done",
                           "count", "stack", "0", "1", "true", "10", "id=@id", "done=!@done", "title=?",
                           "weather", ""};
    // A fixed seed makes a failure repeatable with the same standard library. Distributions may be
    // implemented differently, so another library can produce other screens from the same seed.
    std::mt19937 random(20261226);
    // Gives a number from 0 to n - 1, both included. `n` must be at least 1, since with 0 the
    // subtraction would wrap to the largest value.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 3000; ++round) {
        Json screen = Json::array();
        // Three screens in four start with a valid page; without it the check would nearly always
        // end at the first row. A round with no page and no rows gives an empty screen, which is a
        // case of its own.
        if (pick(4) != 0) screen.push_back({"page", "P", "d"});
        const std::size_t rows = pick(12);
        for (std::size_t r = 0; r < rows; ++r) {
            Json row = Json::array();
            // Between 0 and 8 cells, so rows are often too short or too long for their kind. That
            // is what exercises the validator's bounds when it reads cells by position.
            const std::size_t cells = pick(9);
            for (std::size_t c = 0; c < cells; ++c) {
                // About one cell in forty is not a string: half of these are numbers, half empty
                // arrays. More of them would end most screens at the cell check.
                if (pick(40) == 0) {
                    row.push_back(pick(2) ? Json(7) : Json::array());
                } else {
                    row.push_back(words[pick(std::size(words))]);
                }
            }
            // About one row in fifty is replaced by a number, to cover rows that are no arrays.
            screen.push_back(pick(50) == 0 ? Json(5) : row);
        }
        const std::string message = check(screen);
        // The right answer for a random screen is not known here, so the test accepts a pass or a
        // message with the validator's prefix.
        if (!message.empty()) {
            // Stops at the first odd message and prints the whole screen, which can then be copied
            // into one of the tables above.
            ASSERT_TRUE(message.starts_with("PROJECT_UI: ")) << message << " for " << screen.dump();
        }
    }
}

// Calls the rule for default texts directly, without a form around it. In screens the same kinds
// of text lead to "input type or default mismatch" or to an invalid select value.
TEST(DefaultValue, TextsByType) {
    struct Row {
        Type type;
        std::string_view text;
        bool valid;
    };
    // An Int text must be in its plain form: both ends of the 64-bit range pass, one above the
    // upper end fails, and "+1", "01" and "-0" fail although they name valid numbers. A Bool must
    // be exactly "true" or "false". A String may be empty or contain a zero byte; its length of 9
    // is given because reading it as a C string would stop at 8. The remaining types accept no
    // text, not even "1" for a list of Int.
    const Row rows[] = {
        {Type::int_(), "0", true},
        {Type::int_(), "7", true},
        {Type::int_(), "-12", true},
        {Type::int_(), "9223372036854775807", true},
        {Type::int_(), "-9223372036854775808", true},
        {Type::int_(), "9223372036854775808", false},
        {Type::int_(), "", false},
        {Type::int_(), "-", false},
        {Type::int_(), "+1", false},
        {Type::int_(), "01", false},
        {Type::int_(), "-0", false},
        {Type::int_(), "1 ", false},
        {Type::int_(), "1.0", false},
        {Type::bool_(), "true", true},
        {Type::bool_(), "false", true},
        {Type::bool_(), "TRUE", false},
        {Type::bool_(), "", false},
        {Type::string(), "", true},
        {Type::string(), std::string_view("anything\0", 9), true},
        {Type::unit(), "", false},
        {Type::list(Type::int_()), "1", false},
        {Type::result(Type::string()), "x", false},
        {Type::record("Task"), "x", false},
    };
    for (const Row& row : rows) {
        // The type is printed beside the text because the same text can be valid for one type and
        // not for another: the empty text passes for String only.
        EXPECT_EQ(ui::default_value(row.type, row.text), row.valid) << row.type.text() << " " << row.text;
    }
    // The longest text allowed, the same 4096 bytes as for a cell of a screen; one more byte is
    // refused.
    const std::string limit(4096, 'x');
    EXPECT_TRUE(ui::default_value(Type::string(), limit));
    EXPECT_FALSE(ui::default_value(Type::string(), limit + "x"));
}

TEST(RouteLookup, FindsByIdOrFails) {
    // The lookup's result is used through a pointer to a route, so the manifest is held in a local
    // that outlives it.
    const Manifest m = manifest();
    const auto found = ui::route(m.routes, "toggle");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->entry, "toggle");
    // The flag set by `manifest()` comes back, so the route found is the listed one and not a
    // fresh one with the same name.
    EXPECT_TRUE((*found)->write);
    // Ids are compared with case, so a capital letter is enough to miss.
    const auto missing = ui::route(m.routes, "Toggle");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "PROJECT_UI: unknown route");
    // An empty list is a plain failure and needs no check by the caller beforehand.
    EXPECT_FALSE(ui::route({}, "toggle"));
}

}  // namespace
