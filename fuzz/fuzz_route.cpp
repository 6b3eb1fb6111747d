// The templates' routes called through Database::invoke on temporary
// databases. The input is up to eight calls, each three bytes (template,
// route, caller) then a request id and a JSON argument text, each ended by
// a NUL. Callers: nobody, alice, bob (1023 live receipts), carol (127
// stored keys), an administrator and, where the template has one, a
// webhook principal. Every input starts from the same databases (a
// snapshot taken after set-up, copied back with SQLite's backup).
//
// Checked: errors carry a category prefix and never a DATABASE one; a
// failed call changes nothing; a successful call repeated at once gives
// the same reply; after the input every database passes integrity_check
// and the foreign-key check, and no owner holds more than 128 keys,
// 4 MiB of value text or 1024 receipts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "common.hpp"
#include "database/database.hpp"
#include "json/json.hpp"

using namespace vorlan_fuzz;
namespace database = vorlan_app::database;
namespace manifest = vorlan_app::manifest;
namespace project = vorlan_app::project;

namespace {

// Sets up one database per template at start, then plays the calls decoded from each input against
// them. Calls go through the handle in db, while seeding, restoring and checking use separate
// connections to the same file. A database is restored when an input first touches it, so later
// calls of that input build on what earlier ones left. Around each call a fingerprint of the rows
// is compared if the call fails, and the call is repeated if it succeeds. The limits and integrity
// checks run over the touched databases at the end.
struct Served {
    std::string name;
    project::Project project;
    std::string data;  // the data directory
    database::Database db;
    std::vector<std::optional<database::User>> callers;
};

// Filled once by LLVMFuzzerInitialize and kept across inputs, so state left by one input stays in
// a database until reset is called on it.
std::vector<Served>* served = nullptr;

// A second connection beside the one in s.db, so the checks read what was committed to the file
// and not the handle's own view.
database::Connection raw(const Served& s) {
    auto c = database::Connection::open(s.data + "/app.sqlite3");
    require(c.has_value(), "cannot open a fuzz database", c ? "" : c.error().message);
    return std::move(*c);
}

// A failing query trips require; a query that yields no text gives an empty string.
std::string text_of(database::Connection& c, std::string_view sql) {
    auto row = c.text(sql);
    require(row.has_value(), "a check query failed", row ? "" : row.error().message);
    return row->value_or("");
}

// Rows a failed call must leave as they were.
std::string fingerprint(const Served& s) {
    auto c = raw(s);
    // The inner ORDER BY keeps the joined text comparable between calls. Without coalesce an empty
    // kv would make group_concat NULL and, through ||, the whole text NULL. A single row a, k, v
    // gives "1/1.0/a|k|v", as total returns a float.
    std::string out = text_of(c, "SELECT count(*)||'/'||total(length(value))||'/'||"
                                 "coalesce(group_concat(owner||'|'||key||'|'||value,'~'),'') FROM "
                                 "(SELECT * FROM kv ORDER BY owner,key)");
    // The highest rowid and the summed lengths can show a receipt swapped for another while the
    // count stays the same.
    out += "#" + text_of(c, "SELECT count(*)||'/'||coalesce(max(rowid),0)||'/'||total(length(response)) FROM requests");
    // Queried directly and not through text_of, because failure is tolerated here: a database
    // without web_revisions adds nothing to the fingerprint.
    auto revisions = c.text("SELECT group_concat(owner||'='||revision) FROM web_revisions");
    if (revisions && *revisions) out += "#" + **revisions;
    return out;
}

void check_database(const Served& s) {
    auto c = raw(s);
    require(text_of(c, "PRAGMA integrity_check") == "ok", "integrity_check failed", s.name);
    auto foreign = c.text("PRAGMA foreign_key_check");
    require(foreign && !*foreign, "foreign_key_check found rows", s.name);
    // The inner query keeps only owners above a limit, so exactly 128 keys or exactly 4194304 (4 *
    // 1024 * 1024) still counts as 0 offenders.
    require(text_of(c, "SELECT count(*) FROM (SELECT owner FROM kv GROUP BY owner HAVING count(*)>128 OR "
                       "sum(length(value))>4194304)") == "0",
            "an owner holds more than 128 keys or 4 MiB", s.name);
    require(text_of(c, "SELECT count(*) FROM (SELECT owner FROM requests GROUP BY owner HAVING count(*)>1024)") == "0",
            "an owner holds more than 1024 receipts", s.name);
}

// Back to the snapshot through SQLite's backup, so the connection the handle
// keeps open and the WAL beside the file stay consistent.
void reset(const Served& s) {
    // Opened read-only, since every later input starts from this same file.
    auto source = database::Connection::open(s.data + "/../pristine.sqlite3", database::OpenMode::ReadOnly);
    require(source.has_value(), "cannot open the snapshot", s.name);
    auto target = raw(s);
    const auto copied = database::copy_database(*source, target);
    require(copied.has_value(), "cannot restore the snapshot", copied ? "" : copied.error().message);
}

// "CATEGORY: ..." or a run's "CODE at byte N: ...".
bool categorised(const std::string& e) {
    std::size_t i = 0;
    while (i < e.size() && ((e[i] >= 'A' && e[i] <= 'Z') || (e[i] >= '0' && e[i] <= '9') || e[i] == '_' || e[i] == '-'))
        ++i;
    if (i == 0) return false;
    // i is at most e.size(), where compare sees an empty tail instead of throwing.
    if (e.compare(i, 2, ": ") == 0) return true;
    if (e.compare(i, 9, " at byte ") != 0) return false;
    i += 9;
    const std::size_t digits = i;
    while (i < e.size() && e[i] >= '0' && e[i] <= '9') ++i;
    // At least one digit is needed. For "STEP at byte 12: x", i is 4 after the code, 13 after " at
    // byte " and 15 after the digits, where ": " must follow.
    return i > digits && e.compare(i, 2, ": ") == 0;
}

// Order matters: users are registered through the handle, as their ids own the rows added next;
// the rows are committed, and only then is the snapshot taken, so a reset brings back users and
// rows together.
void set_up(Served& s) {
    constexpr std::string_view password = "correct horse battery";
    std::vector<database::User> users;
    for (const auto& [name, role] : {std::pair{"alice", "user"}, {"bob", "user"}, {"carol", "user"}, {"root", "admin"}}) {
        auto u = s.db.register_user(name, password, role);
        require(u.has_value(), "cannot register a fuzz user", error_of(u));
        users.push_back(*u);
    }
    // With shared storage the receipts are filed under the one shared owner, so they count against
    // the limit that owner has.
    const std::string owner_of_bob = s.project.manifest.storage_scope == vorlan_app::Scope::Shared
                                         ? std::string(database::shared_owner)
                                         : users[1].id;
    const std::string owner_of_carol = users[2].id;
    {
        auto c = raw(s);
        auto tx = database::Transaction::begin(c, database::Transaction::Mode::Immediate);
        require(tx.has_value(), "cannot begin the set-up");
        // One below the 1024 that check_database allows, so inputs start right at the edge: one
        // more receipt fits.
        for (int i = 0; i < 1023; ++i) {
            auto put = c.run("INSERT INTO requests(owner,request_id,request_hash,response,expires) VALUES(?1,?2,?3,?4,?5)",
                             owner_of_bob, "old-" + std::to_string(i), std::string(64, '0'), std::string("{}"),
                             std::int64_t{4102444800});
            require(put.has_value(), "cannot add a receipt", put ? "" : put.error().message);
        }
        // Likewise one key short of 128. Skipped for shared storage, where carol has no rows of
        // her own.
        if (s.project.manifest.storage_scope != vorlan_app::Scope::Shared)
            for (int i = 0; i < 127; ++i) {
                auto put = c.run("INSERT INTO kv(owner,key,value) VALUES(?1,?2,?3)", owner_of_carol,
                                 "fill" + std::to_string(1000 + i), std::string("{\"type\":\"Int\",\"value\":\"1\"}"));
                require(put.has_value(), "cannot add a stored key", put ? "" : put.error().message);
            }
        require(tx->commit().has_value(), "cannot commit the set-up");
        auto snapshot = database::Connection::open(s.data + "/../pristine.sqlite3");
        require(snapshot.has_value(), "cannot create the snapshot", s.name);
        const auto copied = database::copy_database(c, *snapshot);
        require(copied.has_value(), "cannot write the snapshot", copied ? "" : copied.error().message);
    }
    s.callers = {std::nullopt, users[0], users[1], users[2], users[3]};
    if (!s.project.manifest.extensions.webhooks.empty()) {
        const std::string id = s.project.manifest.extensions.webhooks.front().id;
        // For a first webhook with id "pay" the caller is "vorlan:hook:pay", named "$hook:pay",
        // with the admin role.
        s.callers.push_back(database::User{"vorlan:hook:" + id, "$hook:" + id, vorlan_app::Role::Admin});
    }
    // The seeded rows must themselves pass, or later failures would be blamed on route calls.
    check_database(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    served = new std::vector<Served>();
    for (const auto& name : template_names()) {
        const std::string dir = scratch_directory("route");
        write_template(name, dir + "/project");
        auto p = load_template(name, dir + "/project");
        auto db = database::Database::open(p, dir + "/data", false);
        require(db.has_value(), "cannot open a fuzz database", error_of(db));
        // p is moved only after Database::open has used it, and set_up works on the element in its
        // final place in the vector.
        served->push_back(Served{name, std::move(p), dir + "/data", std::move(*db), {}});
        set_up(served->back());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = as_text(data, size);
    std::set<std::size_t> touched;
    for (int call = 0; call < 8 && rest.size() >= 3; ++call) {
        // The cast makes byte 200 pick 200 modulo the count whether or not plain char is signed.
        const auto t = static_cast<unsigned char>(rest[0]) % served->size();
        const Served& s = (*served)[t];
        const auto& routes = s.project.manifest.routes;
        if (routes.empty()) break;
        const manifest::Route& route = routes[static_cast<unsigned char>(rest[1]) % routes.size()];
        const auto& caller = s.callers[static_cast<unsigned char>(rest[2]) % s.callers.size()];
        rest.remove_prefix(3);
        // The third piece, if present, holds the calls still to come. parts[0] is read unchecked,
        // so split must return at least one piece even for empty text.
        const auto parts = split(rest, '\0', 3);
        const std::string request_id(parts[0]);
        const std::string_view args_text = parts.size() > 1 ? parts[1] : "";
        rest = parts.size() > 2 ? parts[2] : "";
        const auto args = vorlan_app::json::parse(args_text);
        // rest has already moved on, so refused arguments cost this call only and the next one
        // still runs.
        if (!args) continue;

        // insert reports true only the first time a template appears in this input; resetting on
        // each call would lose the state that calls build up together.
        if (touched.insert(t).second) reset(s);
        const std::string before = fingerprint(s);
        const auto reply = s.db.invoke(s.project, route, *args, caller, request_id);
        if (!reply) {
            const std::string e = reply.error().text();
            require(categorised(e), "route error without a category", e);
            require(!e.starts_with("DATABASE: "), "route call hit a database error", e);
            require(fingerprint(s) == before, "a failed route call changed the database", e);
            continue;
        }
        const auto value = vorlan_app::json::parse(reply->text);
        require(value.has_value(), "a route reply the strict reader refuses", reply->text);
        require(value->is_object() && value->contains("ok") && value->contains("result") && value->contains("steps"),
                "a route reply without ok, result and steps", reply->text);
        // Same caller, arguments and request id as before. The whole text is compared, so the step
        // count must match as well.
        const auto again = s.db.invoke(s.project, route, *args, caller, request_id);
        require(again.has_value(), "a successful call fails when repeated", error_of(again));
        require(again->text == reply->text, "a repeated call replies differently",
                reply->text + " then " + again->text);
    }
    for (const auto t : touched) check_database((*served)[t]);
    return 0;
}
