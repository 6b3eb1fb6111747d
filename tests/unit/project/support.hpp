// A throwaway project directory for loading tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.hpp"
#include "project/project.hpp"

namespace project_test {

namespace stdfs = std::filesystem;
using vorlan_app::Json;

// Every function the loading checks need, in one entry module.
inline const std::string main_source = R"(module demo;

use demo.models as models;

record Actor { id: String, username: String, role: String, }
record Wide { id: String, username: String, role: String, email: String, }

fn list() -> Int effects [pure] { return 1; }
fn count() -> Int effects [storage] { return store_read("count", 0); }
fn bump() -> Int effects [storage] { let n: Int = count(); store_write("count", n + 1); return n + 1; }
fn bump_twice() -> Int effects [storage] { let n: Int = bump(); return n; }
fn whoami(actor: Actor) -> String effects [pure] { return actor.username; }
fn mine(actor: Actor, title: String) -> Int effects [storage] { return store_read(title, 0); }
fn as_user(user: Actor) -> String effects [pure] { return user.username; }
fn as_wide(actor: Wide) -> String effects [pure] { return actor.username; }
fn named(actor: String) -> String effects [pure] { return actor; }
fn nothing() -> Int effects [pure] { return 0; }
fn ping(n: Int) -> Int effects [storage] { if (n > 0) { return pong(n - 1); } return store_read("count", 0); }
fn pong(n: Int) -> Int effects [storage] { return ping(n); }
fn upgrade(value: Int) -> Int effects [pure] { return value + 1; }
fn pair(a: Int, b: Int) -> Int effects [pure] { return a + b; }
fn tasks() -> List<models.Task> effects [pure] { let none: List<models.Task> = []; return none; }
fn screen() -> List<List<String>> effects [pure] { return [["page", "Demo", "A demo"]]; }
fn screen_with(n: Int) -> List<List<String>> effects [pure] { return [["page", "Demo", ""]]; }
fn screen_stored() -> List<List<String>> effects [storage] { return store_read("rows", [["page", "Demo", ""]]); }
fn screen_loop() -> List<List<String>> effects [pure] {
    let mut i: Int = 0;
    while (i >= 0) { i = i + 1; }
    return [];
}
fn screen_bad() -> List<List<String>> effects [pure] { return [["text", "no page"]]; }
)";

// The entry module imports this one as models, and its tasks() returns a List<models.Task>, so
// renaming the module or the record here also means changing main_source.
inline const std::string models_source = R"(module demo.models;

record Task { id: Int, title: String, done: Bool, }

fn helper() -> Int effects [pure] { return 2; }
)";

// Returned by value, so a test can alter one field and leave the rest valid. The names must agree
// with the other fixtures: the two source paths are the ones project() writes, while "screen" and
// the route entry "list" are functions in main_source.
inline Json base_manifest() {
    return Json{{"schema", "vorlan.web-project/0.2"},
                {"name", "Demo"},
                {"module", "demo"},
                {"sources", {"src/main.vorlan", "src/models.vorlan"}},
                {"ui", "screen"},
                {"routes", Json::array({Json{{"id", "list"}, {"entry", "list"}, {"access", "user"}}})},
                {"storage_version", 1}};
}

// Owns one directory on disk from construction to destruction. Copying is deleted because two
// objects holding the same root would each remove it, the first one while the other was still in
// use.
class Directory {
public:
    Directory() {
        std::string pattern = (stdfs::temp_directory_path() / "project-test-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // mutable string and is only stored in root_ afterwards. If it fails, the throw leaves no
        // object behind, so the destructor never runs on an empty root.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
    }
    ~Directory() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing filesystem_error out of a destructor.
        stdfs::remove_all(root_, ignored);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const stdfs::path& root() const { return root_; }
    std::string path() const { return root_.string(); }

    // Takes a path below the root; an absolute one would replace root_ in the join. Missing parent
    // directories are created and an existing file is overwritten.
    void write(const std::string& relative, const std::string& bytes) const {
        const auto target = root_ / relative;
        stdfs::create_directories(target.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a following load sees the whole file. Binary mode keeps the bytes exactly as given.
        std::ofstream(target, std::ios::binary) << bytes;
    }
    void manifest(const Json& value) const { write("vorlan.app.json", vorlan_app::json::write(value)); }
    // The demo project: both sources and the given manifest.
    void project(const Json& manifest_value) const {
        // Rewrites all three files, so a test that wants a changed source must call write() after
        // this, not before.
        write("src/main.vorlan", main_source);
        write("src/models.vorlan", models_source);
        manifest(manifest_value);
    }

    // Reads the directory afresh on each call, so a test can change a file and ask again. Success
    // becomes "ok", which lets one string comparison cover both results.
    std::string load_error() const {
        auto loaded = vorlan_app::project::load(path());
        return loaded ? std::string("ok") : loaded.error().text();
    }

private:
    stdfs::path root_;
};

}  // namespace project_test
