/*
 * Loads small web projects from disk and compares the JSON that describe() builds from them with
 * the exact expected text. Two tests write their sources and manifest into a Directory of their
 * own before calling load; the third reads the taskboard template from the source tree. The
 * written form is compared as a string, so key order, spacing and filled-in defaults are checked
 * along with the values. Each test asserts that loading succeeded before it uses the project, and
 * prints the load error otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace {

using project_test::Directory;
using project_test::Json;

// The functions cover the cases the description has to tell apart: `add` takes the actor record
// before its own arguments, while `echo` has a plain String that merely happens to be named actor.
// Record fields are declared out of alphabetical order on purpose of the comparison below.
const std::string shop_main = R"j(module shop.main;

use shop.models as models;

record Actor { role: String, id: String, username: String, }

fn items(actor: Actor) -> List<models.Item> effects [storage] {
    let none: List<models.Item> = [];
    return store_read("items", none);
}
fn add(actor: Actor, name: String, count: Int) -> Result<Int> effects [storage] {
    store_write("last", name);
    return ok(count);
}
fn echo(actor: String) -> String effects [pure] { return actor; }
fn whoami(actor: Actor) -> String effects [pure] { return actor.username; }
fn screen() -> List<List<String>> effects [pure] { return [["page", "Shop", ""]]; }
)j";

// Imported by the main module under the alias `models`, yet the description must name the record
// by its full module, as shop.models::Item.
const std::string shop_models = R"j(module shop.models;

record Item { name: String, count: Int, tags: List<String>, }
)j";

TEST(ProjectDescribe, ExactBytesOfASmallProject) {
    Directory dir;
    dir.write("src/main.vorlan", shop_main);
    dir.write("src/models.vorlan", shop_models);
    // The echo route omits "write" and "actor", and the extensions omit "connectors" and "files",
    // so the expected text also shows their defaults. The spaces around the name must survive
    // loading.
    dir.write("vorlan.app.json", R"j({
  "schema": "vorlan.web-project/0.2", "name": " Shop ", "module": "shop.main",
  "sources": ["src/main.vorlan", "src/models.vorlan"], "ui": "screen", "storage_version": 7,
  "storage_scope": "shared",
  "routes": [
    {"id": "items", "entry": "items", "access": "user", "actor": true},
    {"id": "add", "entry": "add", "access": "admin", "write": true, "actor": true},
    {"id": "echo", "entry": "echo", "access": "public"},
    {"id": "me", "entry": "whoami", "access": "user", "actor": true}
  ],
  "extensions": {"changes": true, "webhooks": [{"id": "restock", "route": "add", "secret_env": "VORLAN_HOOK"}]}
})j");
    const auto project = vorlan_app::project::load(dir.path());
    ASSERT_TRUE(project) << project.error();
    // Keys come out sorted, so Actor's role, id, username appear as id, role, username. The actor
    // argument is left out of "parameters": `add` lists name and count, but `echo` keeps its
    // String named actor. A webhook is reduced to its id, without its route or the name of its
    // secret variable. The hash is taken from the loaded project, so its value is not pinned here.
    EXPECT_EQ(vorlan_app::json::write(project->describe()),
              R"j({"extensions":{"changes":true,"connectors":[],"files":false,"webhooks":["restock"]},)j"
              R"j("module":"shop.main","name":" Shop ","ok":true,"project_sha256":")j" +
                  project->project_sha256 +
                  R"j(","records":{"Actor":{"id":"String","role":"String","username":"String"},)j"
                  R"j("shop.models::Item":{"count":"Int","name":"String","tags":"List(String)"}},)j"
                  R"j("routes":[)j"
                  R"j({"access":"user","actor":true,"entry":"items","id":"items","parameters":[],)j"
                  R"j("result":"List(Record(\"shop.models::Item\"))","write":false},)j"
                  R"j({"access":"admin","actor":true,"entry":"add","id":"add","parameters":[)j"
                  R"j({"name":"name","type":"String"},{"name":"count","type":"Int"}],"result":"Result(Int)",)j"
                  R"j("write":true},)j"
                  R"j({"access":"public","actor":false,"entry":"echo","id":"echo","parameters":[)j"
                  R"j({"name":"actor","type":"String"}],"result":"String","write":false},)j"
                  R"j({"access":"user","actor":true,"entry":"whoami","id":"me","parameters":[],"result":"String",)j"
                  R"j("write":false}],)j"
                  R"j("schema":"vorlan.web-api/0.2","storage_scope":"shared","storage_version":7})j");
}

TEST(ProjectDescribe, TaskboardTemplate) {
    // The template is reached relative to the test data directory, so this test depends on the
    // layout of the source tree.
    const std::string root = std::string(VORLAN_TEST_DATA) + "/../../../assets/templates/taskboard";
    const auto project = vorlan_app::project::load(root);
    ASSERT_TRUE(project) << project.error();
    const auto& description = project->describe();
    EXPECT_EQ(vorlan_app::json::write(description["records"]),
              R"j({"taskboard.models::Task":{"done":"Bool","id":"Int","title":"String"}})j");
    // Has to be an ASSERT, because the next check indexes the first route.
    ASSERT_EQ(description["routes"].size(), 5u);
    EXPECT_EQ(vorlan_app::json::write(description["routes"][0]),
              R"j({"access":"user","actor":false,"entry":"list","id":"list","parameters":[],)j"
              R"j("result":"List(Record(\"taskboard.models::Task\"))","write":false})j");
    // Joins the ids with a space after each, which checks their order as well as their names;
    // hence the trailing space in the expected text.
    std::string ids;
    for (const auto& route : description["routes"]) ids += route["id"].get<std::string>() + " ";
    EXPECT_EQ(ids, "list create complete rename remove ");
    EXPECT_EQ(description["storage_version"], Json(1));
    EXPECT_EQ(vorlan_app::json::write(description["extensions"]),
              R"j({"changes":false,"connectors":[],"files":false,"webhooks":[]})j");
}

// A project without record declarations must still describe "records" as an empty object. The
// manifest gives its route as the array ["list","list","user"], in the order id, entry, access,
// with write and actor left out.
TEST(ProjectDescribe, ApplicationWithoutRecords) {
    Directory dir;
    dir.write("main.vorlan",
              "module one;\nfn list() -> Int effects [pure] { return 1; }\n"
              "fn screen() -> List<List<String>> effects [pure] { return [[\"page\", \"One\", \"\"]]; }\n");
    dir.write("vorlan.app.json",
              R"j({"schema":"vorlan.web-project/0.2","name":"One","module":"one","sources":["main.vorlan"],)j"
              R"j("ui":"screen","routes":[["list","list","user"]],"storage_version":1})j");
    const auto project = vorlan_app::project::load(dir.path());
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(vorlan_app::json::write(project->describe()["records"]), "{}");
    EXPECT_EQ(vorlan_app::json::write(project->describe()["storage_version"]), "1");
}

}  // namespace
