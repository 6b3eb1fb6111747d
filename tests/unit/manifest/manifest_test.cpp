/*
 * Runs JSON text through json::parse, read_manifest and write_manifest and compares the results as
 * exact strings. The reading tests pin down which documents are accepted, which defaults are
 * filled in and which of several faults is reported. The writing tests show that output depends on
 * the values read and not on the layout, member order or form of the input. Most inputs are
 * derived from one minimal manifest, so a row differs from an accepted document in the member it
 * names.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace {

using vorlan_app::Json;
using vorlan_app::manifest::Manifest;
using vorlan_app::manifest::read_manifest;
using vorlan_app::manifest::write_manifest;

// Leaves out extensions, storage_scope and migrations, the three members that have defaults. Every
// member present here is required, so a member added to the format without a default must be added
// here too, or the rows built on this text stop at a missing field.
const std::string minimal =
    R"({"schema":"vorlan.web-project/0.2","name":"Demo","module":"demo","sources":["main.vorlan"],)"
    R"("ui":"screen","routes":[{"id":"list","entry":"list","access":"user"}],"storage_version":1})";

// Reduces both stages to one comparable string. The "parse: " prefix keeps a typo in a test
// document apart from a refusal by read_manifest, and "ok" stands for acceptance.
std::string read_error(const std::string& text) {
    auto value = vorlan_app::json::parse(text);
    if (!value) return "parse: " + value.error().text();
    auto manifest = read_manifest(*value);
    return manifest ? std::string("ok") : manifest.error().text();
}

// The minimal manifest with the members of `extra` set or replaced.
std::string with(const std::string& extra) {
    auto value = *vorlan_app::json::parse(minimal);
    // The argument is the inside of an object without its braces, so "ui":"x" becomes {"ui":"x"}
    // before parsing. It must be well-formed, because the parse result is dereferenced without a
    // check.
    const auto members = *vorlan_app::json::parse("{" + extra + "}");
    // Replacement is shallow: a new "routes" member takes the place of the whole array, and
    // nothing of the original list route remains.
    for (const auto& [key, member] : members.items()) value[key] = member;
    return vorlan_app::json::write(value);
}
// Drops one top-level member, which is how the rows reach the missing field errors for an
// otherwise complete manifest.
std::string without(const std::string& key) {
    auto value = *vorlan_app::json::parse(minimal);
    value.erase(key);
    return vorlan_app::json::write(value);
}

// The tail shared by the unknown field errors. The names stand in the order used by the array form
// and by the writer, with extensions and storage_scope first, so reordering the members changes
// all three.
const std::string manifest_keys =
    "expected one of `extensions`, `storage_scope`, `schema`, `name`, `module`, `sources`, `ui`, `routes`, "
    "`storage_version`, `migrations`";

// The first fault found decides the text. Object members are visited in key order, so
// {"version":1,"name":5} reports the type of name although version is written first. Missing
// fields come after that: {"name":"x","version":1} reports version and not the absent schema.
TEST(ManifestRead, RefusesShapesAndTypesWithTheirTexts) {
    struct Case {
        std::string text;
        // The complete expected text, or "ok" when the manifest is read.
        std::string error;
    };
    // In array form, a missing position is reported by its index. For [] the first two positions
    // take defaults and the third has none, hence "invalid length 2"; eight elements stop at
    // storage_version with "invalid length 8", while nine pass because migrations has a default.
    // Range rules are not applied at this stage: storage_version 0 and empty sources are read, and
    // u32 is the only bound, so 4294967295 passes and 4294967296 does not.
    const Case cases[] = {
        {minimal, "ok"},
        {"5", "invalid type: integer `5`, expected struct Manifest"},
        {"null", "invalid type: null, expected struct Manifest"},
        {with(R"("description":"x")"), "unknown field `description`, " + manifest_keys},
        // "comment" sorts before "name", "version" after it.
        {R"({"comment":1,"name":5})", "unknown field `comment`, " + manifest_keys},
        {R"({"version":1,"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"x","version":1})", "unknown field `version`, " + manifest_keys},
        {R"({"name":"x"})", "missing field `schema`"},
        {without("routes"), "missing field `routes`"},
        {without("storage_version"), "missing field `storage_version`"},
        {with(R"("storage_scope":null)"), "invalid type: null, expected a string"},
        {with(R"("migrations":null)"), "invalid type: null, expected a sequence"},
        {with(R"("extensions":null)"), "invalid type: null, expected struct Extensions"},
        {with(R"("extensions":"all")"), "invalid type: string \"all\", expected struct Extensions"},
        {with(R"("extensions":{"files":1})"), "invalid type: integer `1`, expected a boolean"},
        {with(R"("extensions":{"files":null})"), "invalid type: null, expected a boolean"},
        {with(R"("extensions":{"file":true})"),
         "unknown field `file`, expected one of `files`, `changes`, `connectors`, `webhooks`"},
        {with(R"("extensions":[true,true,[],[],1])"), "invalid length 5, expected fewer elements in array"},
        {with(R"("extensions":{"connectors":[{"id":"a","url":"u"}]})"), "missing field `access`"},
        {with(R"("extensions":{"connectors":[["a","u"]]})"),
         "invalid length 2, expected struct Connector with 5 elements"},
        {with(R"("extensions":{"connectors":[{"id":"a","url":"u","access":"user","bearer_env":5}]})"),
         "invalid type: integer `5`, expected a string"},
        {with(R"("extensions":{"connectors":[{"id":"a","url":"u","access":"user","loopback_test":null}]})"),
         "invalid type: null, expected a boolean"},
        {with(R"("extensions":{"connectors":[{"id":"a","url":"u","access":"user","token":"t"}]})"),
         "unknown field `token`, expected one of `id`, `url`, `access`, `bearer_env`, `loopback_test`"},
        {with(R"("extensions":{"webhooks":[["a","b"]]})"), "invalid length 2, expected struct Webhook with 3 elements"},
        {with(R"("extensions":{"webhooks":[{"id":"a","route":"b","secret_env":"c","x":1}]})"),
         "unknown field `x`, expected one of `id`, `route`, `secret_env`"},
        {with(R"("storage_version":1.0)"), "invalid type: floating point `1.0`, expected u32"},
        {with(R"("storage_version":1e0)"), "invalid type: floating point `1.0`, expected u32"},
        {with(R"("storage_version":-1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("storage_version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("storage_version":"1")"), "invalid type: string \"1\", expected u32"},
        {with(R"("storage_version":4294967295)"), "ok"},
        {with(R"("storage_version":0)"), "ok"},
        {with(R"("sources":"main.vorlan")"), "invalid type: string \"main.vorlan\", expected a sequence"},
        {with(R"("sources":[1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("sources":[])"), "ok"},
        {with(R"("routes":[["list","list"]])"), "invalid length 2, expected struct Route with 5 elements"},
        {with(R"("routes":[["list","list","user",false,false,1]])"),
         "invalid length 6, expected fewer elements in array"},
        {with(R"("routes":[{"id":"a","entry":"b","access":"user","write":null}])"),
         "invalid type: null, expected a boolean"},
        {with(R"("routes":[{"id":"a","entry":"b"}])"), "missing field `access`"},
        {with(R"("routes":[{"id":"a","entry":"b","access":"user","method":"GET"}])"),
         "unknown field `method`, expected one of `id`, `entry`, `access`, `write`, `actor`"},
        {with(R"("routes":[5])"), "invalid type: integer `5`, expected struct Route"},
        {with(R"("migrations":[{"from":1,"to":2}])"), "missing field `entries`"},
        {with(R"("migrations":[[1,2]])"), "invalid length 2, expected struct Migration with 3 elements"},
        {with(R"("migrations":[{"from":1.5,"to":2,"entries":[]}])"),
         "invalid type: floating point `1.5`, expected u32"},
        {with(R"("migrations":[[1,2,[["k"]]]])"),
         "invalid length 1, expected struct MigrationEntry with 2 elements"},
        {with(R"("migrations":[[1,2,[{"key":"k","fn":"f"}]]])"),
         "unknown field `fn`, expected `key` or `function`"},
        {with(R"("migrations":[[1,2,[{"key":"k"}]]])"), "missing field `function`"},
        // Array form of the manifest: extensions and scope come first.
        {R"([{},"personal","s","n","m",[],"ui",[],1])", "ok"},
        {R"([{},"personal","s","n","m",[],"ui",[],1,[]])", "ok"},
        {R"([{},"personal","s","n","m",[],"ui",[]])", "invalid length 8, expected struct Manifest with 10 elements"},
        {R"([{}])", "invalid length 2, expected struct Manifest with 10 elements"},
        {R"([])", "invalid length 2, expected struct Manifest with 10 elements"},
        {R"([{},"personal","s","n","m",[],"ui",[],1,[],0])", "invalid length 11, expected fewer elements in array"},
        {R"(["s","n","m",[],"ui",[],1])", "invalid type: string \"s\", expected struct Extensions"},
    };
    // The document is printed on failure since the rows carry no names, and EXPECT lets the
    // remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// An absent member and its default must be indistinguishable to users of the struct, so every
// optional member is checked here on a text that mentions none of them.
TEST(ManifestRead, DefaultsOfAMinimalManifest) {
    const auto manifest = read_manifest(*vorlan_app::json::parse(minimal));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_FALSE(manifest->extensions.files);
    EXPECT_FALSE(manifest->extensions.changes);
    EXPECT_TRUE(manifest->extensions.connectors.empty());
    EXPECT_TRUE(manifest->extensions.webhooks.empty());
    EXPECT_EQ(manifest->storage_scope, vorlan_app::Scope::Personal);
    EXPECT_TRUE(manifest->migrations.empty());
    // Must be an ASSERT, because the next lines index the first route.
    ASSERT_EQ(manifest->routes.size(), 1u);
    EXPECT_FALSE(manifest->routes[0].write);
    EXPECT_FALSE(manifest->routes[0].actor);
}

TEST(ManifestRead, ArrayFormsReadLikeObjects) {
    const auto arrays = read_manifest(*vorlan_app::json::parse(
        R"([[true,false,[["c","https://x.test","user",null]],[["h","r","VORLAN_S"]]],"shared",)"
        R"("vorlan.web-project/0.2","Demo","demo",["main.vorlan"],"screen",[["list","list","user"]],2,)"
        R"([[1,2,[["k","f"]]]]])"));
    // The same values as objects with shuffled members. This connector omits bearer_env where the
    // array gives null, and spells out loopback_test where the array omits it, so equality covers
    // both ways of leaving a value out.
    const auto objects = read_manifest(*vorlan_app::json::parse(
        R"({"storage_version":2,"extensions":{"changes":false,"files":true,"webhooks":[{"id":"h","route":"r",)"
        R"("secret_env":"VORLAN_S"}],"connectors":[{"id":"c","url":"https://x.test","access":"user",)"
        R"("loopback_test":false}]},"storage_scope":"shared","schema":"vorlan.web-project/0.2","name":"Demo",)"
        R"("module":"demo","sources":["main.vorlan"],"ui":"screen","routes":[{"id":"list","entry":"list",)"
        R"("access":"user","write":false}],"migrations":[{"from":1,"to":2,"entries":[{"key":"k","function":"f"}]}]})"));
    ASSERT_TRUE(arrays) << arrays.error();
    ASSERT_TRUE(objects) << objects.error();
    EXPECT_EQ(*arrays, *objects);
    // Null is accepted for bearer_env and means no value, unlike storage_scope or migrations,
    // where null is a type error.
    EXPECT_FALSE(arrays->extensions.connectors[0].bearer_env.has_value());
    EXPECT_EQ(*write_manifest(*arrays), *write_manifest(*objects));
}

// The input begins with schema, but the output begins with extensions: the writer follows its own
// fixed order and adds the members the input left out.
TEST(ManifestWrite, MinimalManifestSpellsOutEveryDefault) {
    const auto manifest = read_manifest(*vorlan_app::json::parse(minimal));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*write_manifest(*manifest),
              R"({"extensions":{"files":false,"changes":false,"connectors":[],"webhooks":[]},)"
              R"("storage_scope":"personal","schema":"vorlan.web-project/0.2","name":"Demo","module":"demo",)"
              R"("sources":["main.vorlan"],"ui":"screen","routes":[{"id":"list","entry":"list","access":"user",)"
              R"("write":false,"actor":false}],"storage_version":1,"migrations":[]})");
}

TEST(ManifestWrite, FullManifestInDeclarationOrderWithMinimalEscapes) {
    // Members are given in scrambled order at every level, so an order carried over from the input
    // would show in the output.
    const auto manifest = read_manifest(*vorlan_app::json::parse(
        "{\n  \"migrations\": [{\"entries\": [{\"function\": \"up\", \"key\": \"tasks\"}], \"to\": 3, \"from\": 2}],\n"
        "  \"storage_version\": 3, \"ui\": \"screen\", \"storage_scope\": \"shared\",\n"
        "  \"routes\": [{\"actor\": true, \"write\": true, \"access\": \"admin\", \"entry\": \"hook\", \"id\": \"hook\"}],\n"
        "  \"sources\": [\"src/main.vorlan\", \"src/models.vorlan\"], \"module\": \"app.main\",\n"
        "  \"name\": \"T\\u00e4sks \\\"1\\\" \\\\ \\/ \\u0001\\u001f\\u007f\\b\\t\\n\\f\\r\",\n"
        "  \"schema\": \"vorlan.web-project/0.2\",\n"
        "  \"extensions\": {\"webhooks\": [{\"secret_env\": \"VORLAN_HOOK\", \"route\": \"hook\", \"id\": \"pay\"}],\n"
        "    \"connectors\": [{\"url\": \"https://api.example.com/v1?q=1\", \"id\": \"rates\", \"access\": \"user\",\n"
        "      \"bearer_env\": \"VORLAN_TOKEN\", \"loopback_test\": false},\n"
        "      {\"id\": \"local\", \"url\": \"http://127.0.0.1:9/x\", \"access\": \"admin\", \"bearer_env\": null,\n"
        "       \"loopback_test\": true}],\n"
        "    \"changes\": true, \"files\": true}\n}\n"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*write_manifest(*manifest),
              "{\"extensions\":{\"files\":true,\"changes\":true,\"connectors\":["
              "{\"id\":\"rates\",\"url\":\"https://api.example.com/v1?q=1\",\"access\":\"user\","
              "\"bearer_env\":\"VORLAN_TOKEN\",\"loopback_test\":false},"
              "{\"id\":\"local\",\"url\":\"http://127.0.0.1:9/x\",\"access\":\"admin\",\"bearer_env\":null,"
              "\"loopback_test\":true}],"
              "\"webhooks\":[{\"id\":\"pay\",\"route\":\"hook\",\"secret_env\":\"VORLAN_HOOK\"}]},"
              "\"storage_scope\":\"shared\",\"schema\":\"vorlan.web-project/0.2\","
              "\"name\":\"T\xC3\xA4sks \\\"1\\\" \\\\ / \\u0001\\u001f\x7f\\b\\t\\n\\f\\r\","
              "\"module\":\"app.main\",\"sources\":[\"src/main.vorlan\",\"src/models.vorlan\"],\"ui\":\"screen\","
              "\"routes\":[{\"id\":\"hook\",\"entry\":\"hook\",\"access\":\"admin\",\"write\":true,\"actor\":true}],"
              "\"storage_version\":3,"
              "\"migrations\":[{\"from\":2,\"to\":3,\"entries\":[{\"key\":\"tasks\",\"function\":\"up\"}]}]}");
}

TEST(ManifestWrite, LayoutAndSpelledOutDefaultsDoNotShow) {
    // Carries the same values as the minimal manifest, but with extra spaces, another member order
    // and every default written out.
    const std::string spelled =
        R"({ "routes" : [ {"access":"user","id":"list","entry":"list","write":false,"actor":false} ],)"
        R"( "ui":"screen","sources":["main.vorlan"],"module":"demo","name":"Demo","storage_version":1,)"
        R"( "schema":"vorlan.web-project/0.2","storage_scope":"personal","migrations":[],)"
        R"( "extensions":{"files":false,"changes":false,"connectors":[],"webhooks":[]} })";
    const auto a = read_manifest(*vorlan_app::json::parse(minimal));
    const auto b = read_manifest(*vorlan_app::json::parse(spelled));
    ASSERT_TRUE(a && b);
    // Compares bytes, not structs: two texts with equal values must give one identical output.
    EXPECT_EQ(*write_manifest(*a), *write_manifest(*b));
}

}  // namespace
