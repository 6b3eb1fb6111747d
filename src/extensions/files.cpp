// Per-user files and the change cursor, kept in the project database.
#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"
#include "database/committer.hpp"
#include "database/crypto.hpp"

namespace vorlan_app::extensions {
namespace {

using database::Connection;
using database::User;

// Keeps small files per owner in web_files and derives the cursor that tells a client whether
// something has changed. Listing and reading use a connection of their own, while uploads and
// deletes are handed to the committer as work. A write that altered rows also calls
// database::extensions::changed in the same transaction when the changes setting is on, so both
// take effect or neither does. Apart from the total storage quota, the queries on web_files are
// bound to the user's id, which keeps owners apart.
constexpr std::string_view bad_metadata = "invalid file metadata or size (256 KiB maximum)";

// Carries a database error over into this module's Error with its message. Call it only on a
// result that holds no value, since error() is undefined otherwise.
template <class T>
std::unexpected<Error> failed(const std::expected<T, database::Error>& result) {
    return fail(Category::Database, result.error().message);
}

// The owner's revision; no row counts as 0.
std::expected<std::int64_t, Error> revision(Connection& connection, std::string_view owner) {
    auto statement = connection.prepare("SELECT revision FROM web_revisions WHERE owner=?1");
    if (!statement) return failed(statement);
    if (auto bound = statement->bind(1, owner); !bound) return failed(bound);
    // The answer has two levels, here and in the other queries: an empty expected is a database
    // failure, while a contained false means there is no row.
    auto row = statement->step();
    if (!row) return failed(row);
    return *row ? statement->integer(0) : 0;
}

// Sorting by id after created keeps the order stable when files share a timestamp. The limit of
// 128 equals max_files_per_owner, so a full owner still sees every file; the two numbers have to
// move together. Only length(data) is selected, so no contents are returned.
std::expected<Json, Error> list(Connection& connection, const User& user, const Json& body) {
    VORLAN_PROPAGATE(obj(body, {}));
    auto statement = connection.prepare(
        "SELECT id,name,mime,length(data),sha256,created FROM web_files WHERE owner=?1 ORDER BY created,id LIMIT 128");
    if (!statement) return failed(statement);
    if (auto bound = statement->bind(1, user.id); !bound) return failed(bound);
    Json entries = Json::array();
    while (true) {
        auto row = statement->step();
        if (!row) return failed(row);
        if (!*row) break;
        entries.push_back(Json{{"id", statement->text(0)},
                               {"name", statement->text(1)},
                               {"mime", statement->text(2)},
                               {"bytes", statement->integer(3)},
                               {"sha256", statement->text(4)},
                               {"created", statement->integer(5)}});
    }
    return Json{{"files", std::move(entries)}, {"ok", true}};
}

std::expected<Json, Error> get(Connection& connection, const User& user, const Json& body) {
    VORLAN_PROPAGATE(obj(body, {"id"}));
    auto id = text(body, "id");
    VORLAN_PROPAGATE(id);
    // With the owner in the condition, another user's file id gives the same not-found answer as
    // an id that does not exist.
    auto statement = connection.prepare("SELECT name,mime,data,sha256 FROM web_files WHERE owner=?1 AND id=?2");
    if (!statement) return failed(statement);
    if (auto bound = statement->bind_all(user.id, *id); !bound) return failed(bound);
    auto row = statement->step();
    if (!row) return failed(row);
    if (!*row) return fail(Category::NotFound, "file not found");
    Json file{{"name", statement->text(0)},
              {"mime", statement->text(1)},
              {"base64", base64_encode(statement->blob(2))},
              {"sha256", statement->text(3)}};
    return Json{{"file", std::move(file)}, {"ok", true}};
}

std::expected<Json, Error> remove(Connection& connection, const project::Project& project, const User& user,
                                  const Json& body) {
    VORLAN_PROPAGATE(obj(body, {"id"}));
    auto id = text(body, "id");
    VORLAN_PROPAGATE(id);
    if (auto done = connection.run("DELETE FROM web_files WHERE owner=?1 AND id=?2", user.id, *id); !done)
        return failed(done);
    // changes() counts the rows of the connection's latest finished write, so it has to be read
    // before anything else writes.
    auto deleted = connection.integer("SELECT changes()");
    if (!deleted) return failed(deleted);
    // A delete that removed nothing changed nothing the user can see.
    if (*deleted > 0 && project.manifest.extensions.changes) {
        VORLAN_PROPAGATE(database::extensions::changed(connection, user.id));
    }
    // An unknown id is not an error: the reply is ok with deleted set to false, so a repeated
    // delete is harmless.
    return Json{{"deleted", *deleted > 0}, {"ok", true}};
}

// Cheap field checks come first, then decoding, then replays and id conflicts, then quotas, and
// the insert last. A stored file is never overwritten: to replace one under the same id, the
// client has to delete it first.
std::expected<Json, Error> put(Connection& connection, const project::Project& project, const User& user,
                               const Json& body) {
    VORLAN_PROPAGATE(obj(body, {"id", "name", "mime", "base64"}));
    auto id = text(body, "id");
    VORLAN_PROPAGATE(id);
    auto name = text(body, "name");
    VORLAN_PROPAGATE(name);
    auto mime = text(body, "mime");
    VORLAN_PROPAGATE(mime);
    auto encoded = text(body, "base64");
    VORLAN_PROPAGATE(encoded);
    // Limiting the encoded length first spares decoding an oversized body. The bound fits the file
    // limit: 262144 bytes make 87382 groups of up to three bytes, and 87382 * 4 = 349528
    // characters.
    if (!manifest::identifier(*id) || !valid_file_name(*name) || !accepted_mime(*mime) ||
        encoded->size() > max_base64_chars)
        return fail(Category::Input, bad_metadata);
    auto data = base64_decode(*encoded);
    if (!data) return fail(Category::Input, "invalid base64");
    // Still needed after the character limit: 349528 characters with two padding signs decode to
    // 262144 bytes, but with one or none to 262145 or 262146.
    if (data->size() > max_file_bytes) return fail(Category::Input, "file exceeds 256 KiB");
    std::string digest = database::hash(*data);
    auto length = static_cast<std::int64_t>(data->size());
    // Shared by the fresh and the replayed answer, so the two differ in the replayed flag alone.
    auto reply = [&](bool replayed) {
        return Json{{"bytes", length}, {"id", std::string(*id)}, {"ok", true}, {"replayed", replayed},
                    {"sha256", digest}};
    };

    auto existing = connection.prepare("SELECT name,mime,sha256 FROM web_files WHERE owner=?1 AND id=?2");
    if (!existing) return failed(existing);
    if (auto bound = existing->bind_all(user.id, *id); !bound) return failed(bound);
    auto row = existing->step();
    if (!row) return failed(row);
    if (*row) {
        // Comparing digests avoids loading the stored contents. The columns have to be read before
        // reset() gives up the row.
        bool same = existing->text(0) == *name && existing->text(1) == *mime && existing->text(2) == digest;
        existing->reset();
        // The same upload again is answered without writing, even at a quota.
        if (same) return reply(true);
        return fail(Category::Conflict, "file id already used");
    }

    // sum() over no rows is NULL in SQL, which coalesce turns into 0 for an owner's first file.
    auto usage = connection.prepare("SELECT count(*),coalesce(sum(length(data)),0) FROM web_files WHERE owner=?1");
    if (!usage) return failed(usage);
    if (auto bound = usage->bind(1, user.id); !bound) return failed(bound);
    auto usage_row = usage->step();
    if (!usage_row) return failed(usage_row);
    std::int64_t count = *usage_row ? usage->integer(0) : 0;
    std::int64_t owner_bytes = *usage_row ? usage->integer(1) : 0;
    usage->reset();
    auto total = connection.integer("SELECT coalesce(sum(length(data)),0) FROM web_files");
    if (!total) return failed(total);
    // The length is taken off the limit instead of added to the sum, which rules out overflow; it
    // is at most 262144 here, so the difference stays positive. Equality passes: an owner may hold
    // up to 8388608 - 262144 = 8126464 bytes and still add a full-size file. With 128 files
    // stored, the next one is refused whatever its size.
    if (count >= max_files_per_owner || owner_bytes > max_bytes_per_owner - length ||
        *total > max_bytes_total - length)
        return fail(Category::RateLimit, "file count or storage quota reached");

    auto insert = connection.prepare(
        "INSERT INTO web_files(owner,id,name,mime,data,sha256,created) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!insert) return failed(insert);
    if (auto bound = insert->bind_all(user.id, *id, *name, *mime); !bound) return failed(bound);
    // Bound as a blob so that length(data) counts bytes; for a text value SQLite counts characters
    // up to the first NUL, and the quota sums would be wrong.
    if (auto bound = insert->bind_blob(5, *data); !bound) return failed(bound);
    if (auto bound = insert->bind(6, digest); !bound) return failed(bound);
    if (auto bound = insert->bind(7, static_cast<std::int64_t>(database::now())); !bound) return failed(bound);
    if (auto done = insert->run(); !done) return failed(done);
    if (project.manifest.extensions.changes) {
        // An error here is returned from the committer's work, so the insert is undone with it.
        VORLAN_PROPAGATE(database::extensions::changed(connection, user.id));
    }
    return reply(false);
}

}  // namespace

std::expected<Json, Error> changes_operation(const database::Database& database, const project::Project& project,
                                             const User& user, const Json& body) {
    VORLAN_PROPAGATE(obj(body, {}));
    auto connection = database.connection();
    VORLAN_PROPAGATE(connection);
    auto own = revision(*connection, user.id);
    VORLAN_PROPAGATE(own);
    // Remains 0 outside the shared scope, so there the cursor depends on the user's own revision
    // only.
    std::int64_t shared = 0;
    if (project.manifest.storage_scope == Scope::Shared) {
        auto read = revision(*connection, database::shared_owner);
        VORLAN_PROPAGATE(read);
        shared = *read;
    }
    // The project hash makes the cursor change with the project even when no revision moved, and
    // the user id keeps users with equal revisions apart. The colons keep the numbers apart:
    // revisions 1 and 12 give "1:12", 11 and 2 give "11:2", where plain joining would give "112"
    // for both.
    std::string cursor = database::hash(project.project_sha256 + ":" + user.id + ":" + std::to_string(*own) + ":" +
                                        std::to_string(shared));
    return Json{{"cursor", cursor}, {"ok", true}};
}

std::expected<Json, Error> files_operation(const database::Database& database, const project::Project& project,
                                           const User& user, std::string_view path, const Json& body) {
    // These two only read, so they do not have to go through the committer.
    if (path == "/ext/files/list" || path == "/ext/files/get") {
        auto connection = database.connection();
        VORLAN_PROPAGATE(connection);
        if (path == "/ext/files/list") return list(*connection, user, body);
        return get(*connection, user, body);
    }
    // Everything else runs in the committer's write transaction, whose
    // reply leaves once its COMMIT has returned; a refused write ends with
    // its savepoint's rollback.
    std::optional<Json> reply;
    // Captures locals by reference, so it must not be kept beyond this call.
    const database::Committer::Work work = [&](Connection& connection,
                                               std::int64_t&) -> std::expected<bool, vorlan_app::Error> {
        // An unknown path matches neither test below and leaves this error in place, so the work
        // ends as refused.
        std::expected<Json, Error> done = fail(Category::NotFound, "unknown file operation");
        if (path == "/ext/files/delete") done = remove(connection, project, user, body);
        if (path == "/ext/files/put") done = put(connection, project, user, body);
        VORLAN_PROPAGATE(done);
        reply = std::move(*done);
        return true;
    };
    if (!database.committer) return fail(Category::Database, "database handle closed");
    VORLAN_PROPAGATE(database.committer->run(work));
    // Filled whenever the work succeeded, and a failed run has already returned above, so the
    // dereference is valid.
    return std::move(*reply);
}

}  // namespace vorlan_app::extensions
