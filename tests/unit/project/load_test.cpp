/*
 * Writes small projects to disk, loads them and compares the resulting error text, or "ok", with
 * the expected one. Most tests are tables whose rows change one part of a base manifest that
 * loads, each in a new directory. Some rows contain two faults at once and fix which one is
 * reported, so the order of the checks in load is part of what is tested. The last test covers the
 * project hash, which must follow the values and sources and ignore how the manifest is laid out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support.hpp"

namespace {

using project_test::base_manifest;
using project_test::Directory;
using project_test::Json;
using vorlan_app::project::load;

// Must equal what load_error gives for a project that loads, so that accepted and refused rows fit
// in one table.
constexpr std::string_view ok = "ok";
// Several rules share this text, as with the source, route and chain texts below. A row therefore
// shows that a value is refused, not which rule refused it, and should break one rule at a time.
constexpr std::string_view bad_manifest = "PROJECT_MANIFEST: invalid schema, name or limits";
constexpr std::string_view bad_source = "PROJECT_SOURCE: duplicate or invalid source path";
constexpr std::string_view not_normal = "PROJECT_PATH: a normal project-relative path is required";
constexpr std::string_view symlink_text = "PROJECT_PATH: symlinks are not supported";
constexpr std::string_view bad_route = "PROJECT_ROUTE: duplicate route, invalid access, or public storage function";
constexpr std::string_view unknown_function = "PROJECT_ROUTE: unknown function";
constexpr std::string_view actor_first = "PROJECT_ACTOR: first parameter must be actor record";
constexpr std::string_view actor_fields = "PROJECT_ACTOR: actor requires exactly id, username, role String fields";
constexpr std::string_view shared_actor = "PROJECT_ACTOR: shared storage routes must receive the authenticated actor";
constexpr std::string_view needs_write = "PROJECT_ROUTE: a writing function requires write:true";
constexpr std::string_view bad_chain = "PROJECT_MIGRATION: invalid version chain";
constexpr std::string_view bad_entry = "PROJECT_MIGRATION: unique keys and a pure one-argument function required";
constexpr std::string_view missing_migration = "PROJECT_MIGRATION: missing function";

// Runs one row: the change edits a fresh base manifest in place before it is written, so nothing
// carries over between rows.
std::string outcome(const std::function<void(Json&)>& change) {
    Directory dir;
    auto manifest = base_manifest();
    change(manifest);
    dir.project(manifest);
    return dir.load_error();
}

// Writes out all five members and checks none of them, so that rows can hold bad ids and unknown
// access values.
Json route(std::string id, std::string entry, std::string access, bool write = false, bool actor = false) {
    return Json{{"id", id}, {"entry", entry}, {"access", access}, {"write", write}, {"actor", actor}};
}

// Going through a vector makes the result an array for any number of routes, including one.
Json routes(std::initializer_list<Json> items) { return Json(std::vector<Json>(items)); }

// Takes unsigned versions so that a row can reach 4294967295, the largest u32.
Json migration(unsigned from, unsigned to, Json entries) {
    return Json{{"from", from}, {"to", to}, {"entries", std::move(entries)}};
}

Json entry(std::string key, std::string function) { return Json{{"key", key}, {"function", function}}; }

TEST(ProjectLoad, DemoProjectLoads) {
    Directory dir;
    dir.project(base_manifest());
    const auto project = load(dir.path());
    ASSERT_TRUE(project) << project.error();
    // A SHA-256 digest has 32 bytes, which gives 64 hex digits.
    EXPECT_EQ(project->project_sha256.size(), 64u);
    // The project holds the value the screen function returned, not its name: the function has
    // already been run by load.
    EXPECT_EQ(vorlan_app::json::write(project->screen), R"([["page","Demo","A demo"]])");
    EXPECT_EQ(project->manifest.storage_scope, vorlan_app::Scope::Personal);
}

// Covers the steps before any manifest value is judged: opening the file, its kind, its size, its
// JSON and its member names.
TEST(ProjectLoad, ManifestFile) {
    {
        Directory dir;
        // An empty directory. The system's own message comes through without a PROJECT_ prefix.
        EXPECT_EQ(dir.load_error(), "No such file or directory (os error 2)");
    }
    {
        Directory dir;
        dir.project(base_manifest());
        // The link target is a valid manifest inside the same project, so the link itself is the
        // only reason left for a refusal.
        dir.write("real.json", vorlan_app::json::write(base_manifest()));
        std::filesystem::remove(dir.root() / "vorlan.app.json");
        std::filesystem::create_symlink("real.json", dir.root() / "vorlan.app.json");
        EXPECT_EQ(dir.load_error(), symlink_text);
    }
    {
        Directory dir;
        // One byte over 256 KiB (262144 + 1). Spaces alone are not JSON, so the size error also
        // shows that the limit is applied before parsing.
        dir.write("vorlan.app.json", std::string(262145, ' '));
        EXPECT_EQ(dir.load_error(), "file size limit exceeded");
    }
    {
        Directory dir;
        // A directory under the manifest's name exists and can be opened, so the kind of file has
        // to be checked separately.
        std::filesystem::create_directory(dir.root() / "vorlan.app.json");
        EXPECT_EQ(dir.load_error(), "a regular file is required (no symlink)");
    }
    {
        Directory dir;
        dir.write("vorlan.app.json", "{\"name\": ");
        // Only the prefix is compared, which leaves the wording after it to the JSON parser.
        EXPECT_TRUE(dir.load_error().starts_with("JSON: ")) << dir.load_error();
    }
    {
        Directory dir;
        auto manifest = base_manifest();
        // The manifest reader's message is passed on in full behind the PROJECT_MANIFEST prefix.
        manifest["description"] = "x";
        dir.project(manifest);
        EXPECT_EQ(dir.load_error(),
                  "PROJECT_MANIFEST: unknown field `description`, expected one of `extensions`, `storage_scope`, "
                  "`schema`, `name`, `module`, `sources`, `ui`, `routes`, `storage_version`, `migrations`");
    }
    {
        // A manifest of exactly 256 KiB is read (and then judged as JSON).
        Directory dir;
        auto text = vorlan_app::json::write(base_manifest());
        // JSON allows trailing whitespace, so the padding changes the size and not the value.
        text += std::string(262144 - text.size(), ' ');
        dir.project(base_manifest());
        // Has to follow the project call, which writes a manifest under the same name and would
        // replace the padded one.
        dir.write("vorlan.app.json", text);
        EXPECT_EQ(dir.load_error(), ok);
    }
}

TEST(ProjectLoad, ManifestValues) {
    std::vector<Json> many_routes;
    // The ids are distinct and the function exists, so the count of 65 is the only thing wrong.
    for (int i = 0; i < 65; ++i) many_routes.push_back(route("r" + std::to_string(i), "list", "user"));
    std::vector<std::string> many_sources;
    // None of these 33 files exists. Getting the manifest error and not a missing file error shows
    // that the count is judged before a source is opened.
    for (int i = 0; i < 33; ++i) many_sources.push_back("src/s" + std::to_string(i) + ".vorlan");
    struct Case {
        // A std::function and not a plain function pointer, because two rows capture the long
        // lists built above.
        std::function<void(Json&)> change;
        std::string_view error;
    };
    // Blank names include Unicode spaces: the bytes E3 80 80 are U+3000 and C2 A0 is U+00A0. The
    // length is taken before trimming: one space, 159 letters and one space make 161 and are
    // refused, although the trimmed name would fit into 160. The storage version runs from 1 to
    // 1000, and the scope is case-sensitive.
    const Case cases[] = {
        {[](Json&) {}, ok},
        {[](Json& m) { m["schema"] = "vorlan.web-project/0.1"; }, bad_manifest},
        {[](Json& m) { m["name"] = "   "; }, bad_manifest},
        {[](Json& m) { m["name"] = "\xE3\x80\x80\t\xC2\xA0"; }, bad_manifest},
        {[](Json& m) { m["name"] = ""; }, bad_manifest},
        {[](Json& m) { m["name"] = std::string(160, 'n'); }, ok},
        {[](Json& m) { m["name"] = " " + std::string(159, 'n') + " "; }, bad_manifest},
        {[](Json& m) { m["storage_scope"] = "Shared"; }, bad_manifest},
        {[](Json& m) { m["storage_version"] = 0; }, bad_manifest},
        {[](Json& m) { m["storage_version"] = 1001; }, bad_manifest},
        {[](Json& m) { m["storage_version"] = 1000; }, ok},
        {[](Json& m) { m["storage_version"] = 4294967295u; }, bad_manifest},
        {[](Json& m) { m["sources"] = Json::array(); }, bad_manifest},
        {[&](Json& m) { m["sources"] = many_sources; }, bad_manifest},
        {[](Json& m) { m["routes"] = Json::array(); }, bad_manifest},
        {[&](Json& m) { m["routes"] = many_routes; }, bad_manifest},
        // Manifest values are judged before the extension settings.
        {[](Json& m) {
             m["name"] = "";
             m["extensions"] = Json{{"connectors", Json::array({Json{{"id", "c"}, {"url", "a b"}, {"access", "user"}}})}};
         },
         bad_manifest},
        {[](Json& m) {
             // The same connector with a valid name, which proves that the URL in the row before
             // was faulty too and was merely reported later.
             m["extensions"] = Json{{"connectors", Json::array({Json{{"id", "c"}, {"url", "a b"}, {"access", "user"}}})}};
         },
         "EXTENSION: invalid connector URL"},
    };
    // Reports the row's index, since a lambda cannot be printed.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcome(cases[i].change), cases[i].error) << i;
}

// Two errors divide the work: PROJECT_PATH for paths that are not plain relative ones,
// PROJECT_SOURCE for a wrong ending or a repeated file.
TEST(ProjectLoad, SourcePaths) {
    struct Case {
        Json sources;
        std::string_view error;
    };
    // A doubled slash and a dot inside the path are tolerated, while a leading "./", any "..", an
    // absolute path and a backslash are refused. ".vorlan" passes the ending check and fails only
    // when opened; "vorlan" lacks the dot and fails the check. The long row has 250 + 9 = 259
    // bytes. Paths are judged and read one after another, so an early missing file hides a later
    // fault.
    const Case cases[] = {
        {{"src/main.vorlan", "src//models.vorlan"}, ok},
        {{"src/./main.vorlan", "src/models.vorlan"}, ok},
        {{"src/main.vorlan", "src/models.vorlan/"}, bad_source},
        {{"src/main.vorlan", "src/models.vorlan", "src/main.vorlan"}, bad_source},
        {{"src/main.txt"}, bad_source},
        {{".vorlan"}, "No such file or directory (os error 2)"},
        {{"vorlan"}, bad_source},
        {{"src/../src/main.vorlan"}, not_normal},
        {{"./src/main.vorlan"}, not_normal},
        {{"/abs/main.vorlan"}, not_normal},
        {{"src\\main.vorlan"}, not_normal},
        {{std::string(250, 'a') + "/x.vorlan"}, not_normal},
        {{"src/missing.vorlan"}, "No such file or directory (os error 2)"},
        {{"src/main.vorlan/x.vorlan"}, "Not a directory (os error 20)"},
        // A missing first file wins over a later duplicate.
        {{"src/missing.vorlan", "src/missing.vorlan"}, "No such file or directory (os error 2)"},
        {{"src/main.vorlan", "src/big.vorlan"}, "file size limit exceeded"},
    };
    for (const auto& c : cases) {
        Directory dir;
        auto manifest = base_manifest();
        manifest["sources"] = c.sources;
        dir.project(manifest);
        // Present in every row's directory but named by the last row alone. The accepted rows show
        // that files not listed in sources are ignored.
        dir.write("src/big.vorlan", std::string(262145, ' '));
        const auto error = dir.load_error();
        // Accepted paths go on to compilation of the two demo modules.
        EXPECT_EQ(error, c.error) << c.sources.dump();
    }
}

// A link is refused wherever it stands below the project directory, even when its target lies
// inside the project.
TEST(ProjectLoad, SymbolicLinksOnAnyPrefix) {
    {
        Directory dir;
        dir.project(base_manifest());
        std::filesystem::rename(dir.root() / "src", dir.root() / "real");
        // Here a directory in the middle of the path is the link, and the source files behind it
        // are regular. Checking just the last component would miss this.
        std::filesystem::create_directory_symlink("real", dir.root() / "src");
        EXPECT_EQ(dir.load_error(), symlink_text);
    }
    {
        Directory dir;
        dir.project(base_manifest());
        std::filesystem::rename(dir.root() / "src/models.vorlan", dir.root() / "models.vorlan");
        // The target is relative to src, where the link stands, so the link resolves to a real
        // file and is refused for being a link.
        std::filesystem::create_symlink("../models.vorlan", dir.root() / "src/models.vorlan");
        EXPECT_EQ(dir.load_error(), symlink_text);
    }
    {
        // The project directory itself may be reached through a link.
        Directory dir;
        dir.write("p/placeholder", "");
        Directory inner;
        inner.project(base_manifest());
        // Joins two directories: the link lies in the outer one and points to the root of a
        // complete project.
        std::filesystem::create_directory_symlink(inner.root(), dir.root() / "link");
        EXPECT_TRUE(load((dir.root() / "link").string()).has_value());
    }
}

TEST(ProjectLoad, SourceFileReader) {
    Directory dir;
    dir.write("tests.json", "[]");
    dir.write("a/b/c.txt", "abc");
    using vorlan_app::project::source_file;
    EXPECT_EQ(*source_file(dir.path(), "tests.json"), "[]");
    EXPECT_EQ(*source_file(dir.path(), "a//b/./c.txt"), "abc");
    // Refused although it leads back to an existing file: ".." is rejected by its spelling,
    // without resolving the path.
    EXPECT_EQ(source_file(dir.path(), "a/b/../b/c.txt").error(), not_normal);
    EXPECT_EQ(source_file(dir.path(), "./tests.json").error(), not_normal);
    EXPECT_EQ(source_file(dir.path(), "a").error(), "a regular file is required (no symlink)");
    // A NUL would cut the path the C library sees short of the path judged.
    EXPECT_EQ(source_file(dir.path(), std::string("tests.json\0x", 12)).error(), not_normal);
    // The explicit length keeps the NUL and what follows it; built from the literal alone, the
    // string would end after "a/".
    EXPECT_EQ(source_file(dir.path(), std::string("a/\0/c.txt", 8)).error(), not_normal);
    const std::string long_name = std::string(251, 'a') + "/c.txt";  // 257 bytes
    EXPECT_EQ(source_file(dir.path(), long_name).error(), not_normal);
}

TEST(ProjectLoad, CompilationDiagnosticWithoutPrefix) {
    Directory dir;
    dir.project(base_manifest());
    // Replaces the demo module with one whose helper declares Int and returns a Bool, which is a
    // type error in otherwise valid source.
    dir.write("src/models.vorlan",
              "module demo.models;\nrecord Task { id: Int, title: String, done: Bool, }\n"
              "fn helper() -> Int effects [pure] { return true; }\n");
    const auto error = dir.load_error();
    // Compiler errors begin with their own code, not with a PROJECT_ prefix. The byte offset is
    // left open so that edits to the source text do not break the test.
    EXPECT_TRUE(error.starts_with("VOR-E-APP-TYPE at byte ")) << error;
}

// Rows with two faults fix the order of the checks: the function is looked up before the id is
// judged, and a public route to a storage function is refused before its actor setting is looked
// at.
TEST(ProjectLoad, Routes) {
    struct Case {
        Json routes;
        // Set for each row, because shared storage adds a rule: count may be routed without an
        // actor in personal scope but not in shared scope.
        std::string scope;
        std::string_view error;
    };
    // Ids must be unique but functions need not be, so two routes may both serve list. The write
    // flag is a permission and not a description: count is accepted with and without it, bump and
    // bump_twice are refused without it. With actor set, the function needs a first parameter of
    // the actor record type with exactly the three String fields; named passes as soon as actor is
    // off.
    const Case cases[] = {
        {routes({route("missing", "missing", "user")}), "personal", unknown_function},
        {routes({route("helper", "demo.models::helper", "user")}), "personal", bad_route},
        {routes({route("bad id", "list", "user")}), "personal", bad_route},
        {routes({route("list", "list", "user"), route("list", "count", "user")}), "personal", bad_route},
        // Unknown functions are reported before bad ids.
        {routes({route("bad id", "missing", "user")}), "personal", unknown_function},
        {routes({route("list", "list", "guest")}), "personal", bad_route},
        {routes({route("list", "list", "User")}), "personal", bad_route},
        {routes({route("count", "count", "public")}), "personal", bad_route},
        {routes({route("mine", "mine", "public", false, true)}), "personal", bad_route},
        {routes({route("who", "whoami", "public", false, true)}), "personal",
         "PROJECT_ACTOR: authenticated route required"},
        {routes({route("list", "list", "public")}), "personal", ok},
        {routes({route("who", "whoami", "user", false, true)}), "personal", ok},
        {routes({route("who", "whoami", "admin", false, true)}), "personal", ok},
        {routes({route("none", "nothing", "user", false, true)}), "personal", actor_first},
        {routes({route("named", "named", "user", false, true)}), "personal", actor_first},
        {routes({route("as_user", "as_user", "user", false, true)}), "personal", actor_fields},
        {routes({route("as_wide", "as_wide", "user", false, true)}), "personal", actor_fields},
        {routes({route("named", "named", "user")}), "personal", ok},
        {routes({route("count", "count", "user")}), "shared", shared_actor},
        {routes({route("mine", "mine", "user", false, true)}), "shared", ok},
        {routes({route("list", "list", "user")}), "shared", ok},
        {routes({route("bump", "bump", "user")}), "personal", needs_write},
        {routes({route("twice", "bump_twice", "user")}), "personal", needs_write},
        {routes({route("twice", "bump_twice", "user", true)}), "personal", ok},
        {routes({route("count", "count", "user")}), "personal", ok},
        {routes({route("count", "count", "user", true)}), "personal", ok},
        {routes({route("ping", "ping", "user")}), "personal", ok},
        {routes({route("a", "list", "user"), route("b", "list", "admin")}), "personal", ok},
    };
    for (const auto& c : cases) {
        // Both members are replaced together, so a row depends on nothing from the base manifest's
        // routes or scope.
        EXPECT_EQ(outcome([&](Json& m) {
                      m["routes"] = c.routes;
                      m["storage_scope"] = c.scope;
                  }),
                  c.error)
            << c.routes.dump();
    }
}

TEST(ProjectLoad, Screen) {
    struct Case {
        std::string ui;
        std::string_view error;
    };
    // A screen with parameters and one that is not pure get the same text. screen_loop satisfies
    // both rules and fails when it is run, stopped by the step budget; without that budget,
    // loading it would not end.
    const Case cases[] = {
        {"screen", ok},
        {"missing", "PROJECT_UI: missing screen function"},
        {"screen_with", "PROJECT_UI: screen must be pure with no parameters"},
        {"screen_stored", "PROJECT_UI: screen must be pure with no parameters"},
        {"screen_loop", "VOR-E-APP-RUNTIME at byte 0: STEP_LIMIT: execution budget exhausted"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&](Json& m) { m["ui"] = c.ui; }), c.error) << c.ui;
    // The contract's own text comes back unchanged.
    const auto contract = outcome([](Json& m) { m["ui"] = "screen_bad"; });
    EXPECT_TRUE(contract.starts_with("PROJECT_UI: ")) << contract;
}

TEST(ProjectLoad, Migrations) {
    std::vector<Json> many;
    // An unbroken chain from 1 to 34 with no entries, so it breaks the limit of 32 by one and is
    // faulty in its length first.
    for (unsigned i = 1; i <= 33; ++i) many.push_back(migration(i, i + 1, Json::array()));
    Json wide = Json::array();
    // 129 distinct keys, one more than the accepted 128 below, so neither a repeated key nor a bad
    // function can cause the refusal.
    for (int i = 0; i < 129; ++i) wide.push_back(entry("k" + std::to_string(i), "upgrade"));
    Json full = Json::array();
    for (int i = 0; i < 128; ++i) full.push_back(entry("k" + std::to_string(i), "upgrade"));
    struct Case {
        Json migrations;
        std::string_view error;
    };
    // A step must go up by one, start at 1 or later and end no higher than the storage version 3.
    // The row from 4294967295 to 0 guards against wraparound: in 32 bits, adding one gives 0 and
    // would look like a valid step. Steps may be listed in any order, and the chain need not reach
    // the current version. Keys are unique within one migration, not across them, and a missing
    // function is reported before a bad key.
    const Case cases[] = {
        {Json(many), "PROJECT_MIGRATION: limit 32"},
        {Json::array({migration(0, 1, Json::array())}), bad_chain},
        {Json::array({migration(2, 4, Json::array())}), bad_chain},
        {Json::array({migration(3, 4, Json::array())}), bad_chain},
        {Json::array({migration(4294967295u, 0, Json::array())}), bad_chain},
        {Json::array({migration(1, 2, Json::array()), migration(1, 2, Json::array())}), bad_chain},
        {Json::array({migration(1, 2, wide)}), bad_chain},
        {Json::array({migration(1, 2, full)}), ok},
        {Json::array({migration(2, 3, Json::array()), migration(1, 2, Json::array())}), ok},
        {Json::array({migration(1, 2, Json::array({entry("bad key", "missing")}))}), missing_migration},
        {Json::array({migration(1, 2, Json::array({entry("bad key", "upgrade")}))}), bad_entry},
        {Json::array({migration(1, 2, Json::array({entry("k", "upgrade"), entry("k", "upgrade")}))}), bad_entry},
        {Json::array({migration(1, 2, Json::array({entry("k", "ping")}))}), bad_entry},
        {Json::array({migration(1, 2, Json::array({entry("k", "pair")}))}), bad_entry},
        {Json::array({migration(1, 2, Json::array({entry("k", "nothing")}))}), bad_entry},
        {Json::array({migration(1, 2, Json::array({entry("k", "upgrade")})),
                      migration(2, 3, Json::array({entry("k", "upgrade")}))}),
         ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&](Json& m) {
                      // Version 3 leaves room for exactly the steps 1 to 2 and 2 to 3, and makes 3
                      // to 4 a step too far.
                      m["storage_version"] = 3;
                      m["migrations"] = c.migrations;
                  }),
                  c.error)
            << c.migrations.dump();
    }
    // Migrations are judged only after the screen passed.
    EXPECT_EQ(outcome([&](Json& m) {
                  m["ui"] = "missing";
                  // Would give the limit error by itself, so the screen error shows which of the
                  // two checks runs first.
                  m["migrations"] = many;
              }),
              "PROJECT_UI: missing screen function");
}

TEST(ProjectLoad, HashFollowsValuesAndSourcesNotLayout) {
    // Returns the error text when loading fails. Two equal failures would then compare as equal
    // hashes, which is why the base value is checked for its length before it is used.
    auto hash = [](const std::string& manifest_text, const std::string& main) {
        Directory dir;
        dir.project(base_manifest());
        // Overwrites files that the project call has just written, so these two writes must come
        // after it.
        dir.write("vorlan.app.json", manifest_text);
        dir.write("src/main.vorlan", main);
        auto project = load(dir.path());
        return project ? project->project_sha256 : project.error().text();
    };
    const auto compact = vorlan_app::json::write(base_manifest());
    // The base manifest in array form, with line breaks and most defaults written out. Equal
    // hashes mean that neither the form nor the spacing enters the hash.
    const std::string spelled =
        "[{\"files\":false},\n \"personal\", \"vorlan.web-project/0.2\", \"Demo\", \"demo\",\n"
        " [\"src/main.vorlan\", \"src/models.vorlan\"], \"screen\",\n"
        " [[\"list\", \"list\", \"user\", false, false]], 1, []]";
    const auto base = hash(compact, project_test::main_source);
    ASSERT_EQ(base.size(), 64u) << base;
    EXPECT_EQ(hash(spelled, project_test::main_source), base);
    EXPECT_EQ(hash(base_manifest().dump(4), project_test::main_source), base);
    auto renamed = base_manifest();
    // One added character in a value must change the hash, while the sources stay the same.
    renamed["name"] = "Demo!";
    EXPECT_NE(hash(vorlan_app::json::write(renamed), project_test::main_source), base);
    auto source = project_test::main_source;
    // Relies on the demo source containing "return 1;", which is 9 characters long. If that text
    // is edited away, find gives npos and replace throws.
    source.replace(source.find("return 1;"), 9, "return 2;");
    // The opposite case to the renamed manifest: identical manifest text, one digit changed in a
    // source.
    EXPECT_NE(hash(compact, source), base);
}

}  // namespace
