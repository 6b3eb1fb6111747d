// Per-user files and the change cursor, kept in the project database.
#include "extensions/extensions.hpp"
#include "extensions/internal.hpp"
#include "database/committer.hpp"
#include "database/crypto.hpp"

namespace vorlan_app::extensions {
namespace {

using database::Connection;
using database::User;

constexpr std::string_view bad_metadata = "INPUT: invalid file metadata or size (256 KiB maximum)";

template <class T>
std::unexpected<std::string> failed(const std::expected<T, database::Error>& result) {
    return std::unexpected(sql(result.error().message));
}

// The owner's revision; no row counts as 0.
std::expected<std::int64_t, std::string> revision(Connection& connection, std::string_view owner) {
    auto statement = connection.prepare("SELECT revision FROM web_revisions WHERE owner=?1");
    if (!statement) return failed(statement);
    if (auto bound = statement->bind(1, owner); !bound) return failed(bound);
    auto row = statement->step();
    if (!row) return failed(row);
    return *row ? statement->integer(0) : 0;
}

std::expected<Json, std::string> list(Connection& connection, const User& user, const Json& body) {
    if (auto checked = obj(body, {}); !checked) return std::unexpected(checked.error());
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

std::expected<Json, std::string> get(Connection& connection, const User& user, const Json& body) {
    if (auto checked = obj(body, {"id"}); !checked) return std::unexpected(checked.error());
    auto id = text(body, "id");
    if (!id) return std::unexpected(id.error());
    auto statement = connection.prepare("SELECT name,mime,data,sha256 FROM web_files WHERE owner=?1 AND id=?2");
    if (!statement) return failed(statement);
    if (auto bound = statement->bind_all(user.id, *id); !bound) return failed(bound);
    auto row = statement->step();
    if (!row) return failed(row);
    if (!*row) return std::unexpected("NOT_FOUND: file not found");
    Json file{{"name", statement->text(0)},
              {"mime", statement->text(1)},
              {"base64", base64_encode(statement->blob(2))},
              {"sha256", statement->text(3)}};
    return Json{{"file", std::move(file)}, {"ok", true}};
}

std::expected<Json, std::string> remove(Connection& connection, const project::Project& project, const User& user,
                                        const Json& body) {
    if (auto checked = obj(body, {"id"}); !checked) return std::unexpected(checked.error());
    auto id = text(body, "id");
    if (!id) return std::unexpected(id.error());
    if (auto done = connection.run("DELETE FROM web_files WHERE owner=?1 AND id=?2", user.id, *id); !done)
        return failed(done);
    auto deleted = connection.integer("SELECT changes()");
    if (!deleted) return failed(deleted);
    // A delete that removed nothing changed nothing the user can see.
    if (*deleted > 0 && project.manifest.extensions.changes)
        if (auto bumped = database::extensions::changed(connection, user.id); !bumped)
            return std::unexpected(bumped.error());
    return Json{{"deleted", *deleted > 0}, {"ok", true}};
}

std::expected<Json, std::string> put(Connection& connection, const project::Project& project, const User& user,
                                     const Json& body) {
    if (auto checked = obj(body, {"id", "name", "mime", "base64"}); !checked) return std::unexpected(checked.error());
    auto id = text(body, "id");
    if (!id) return std::unexpected(id.error());
    auto name = text(body, "name");
    if (!name) return std::unexpected(name.error());
    auto mime = text(body, "mime");
    if (!mime) return std::unexpected(mime.error());
    auto encoded = text(body, "base64");
    if (!encoded) return std::unexpected(encoded.error());
    if (!manifest::identifier(*id) || !valid_file_name(*name) || !accepted_mime(*mime) ||
        encoded->size() > max_base64_chars)
        return std::unexpected(std::string(bad_metadata));
    auto data = base64_decode(*encoded);
    if (!data) return std::unexpected("INPUT: invalid base64");
    if (data->size() > max_file_bytes) return std::unexpected("INPUT: file exceeds 256 KiB");
    std::string digest = database::hash(*data);
    auto length = static_cast<std::int64_t>(data->size());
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
        bool same = existing->text(0) == *name && existing->text(1) == *mime && existing->text(2) == digest;
        existing->reset();
        // The same upload again is answered without writing, even at a quota.
        if (same) return reply(true);
        return std::unexpected("CONFLICT: file id already used");
    }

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
    if (count >= max_files_per_owner || owner_bytes > max_bytes_per_owner - length ||
        *total > max_bytes_total - length)
        return std::unexpected("RATE_LIMIT: file count or storage quota reached");

    auto insert = connection.prepare(
        "INSERT INTO web_files(owner,id,name,mime,data,sha256,created) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!insert) return failed(insert);
    if (auto bound = insert->bind_all(user.id, *id, *name, *mime); !bound) return failed(bound);
    if (auto bound = insert->bind_blob(5, *data); !bound) return failed(bound);
    if (auto bound = insert->bind(6, digest); !bound) return failed(bound);
    if (auto bound = insert->bind(7, static_cast<std::int64_t>(database::now())); !bound) return failed(bound);
    if (auto done = insert->run(); !done) return failed(done);
    if (project.manifest.extensions.changes)
        if (auto bumped = database::extensions::changed(connection, user.id); !bumped)
            return std::unexpected(bumped.error());
    return reply(false);
}

}  // namespace

std::expected<Json, std::string> changes_operation(const database::Database& database,
                                                   const project::Project& project, const User& user,
                                                   const Json& body) {
    if (auto checked = obj(body, {}); !checked) return std::unexpected(checked.error());
    auto connection = database.connection();
    if (!connection) return std::unexpected(connection.error());
    auto own = revision(*connection, user.id);
    if (!own) return std::unexpected(own.error());
    std::int64_t shared = 0;
    if (project.manifest.storage_scope == "shared") {
        auto read = revision(*connection, database::shared_owner);
        if (!read) return std::unexpected(read.error());
        shared = *read;
    }
    std::string cursor = database::hash(project.project_sha256 + ":" + user.id + ":" + std::to_string(*own) + ":" +
                                        std::to_string(shared));
    return Json{{"cursor", cursor}, {"ok", true}};
}

std::expected<Json, std::string> files_operation(const database::Database& database,
                                                 const project::Project& project, const User& user,
                                                 std::string_view path, const Json& body) {
    if (path == "/ext/files/list" || path == "/ext/files/get") {
        auto connection = database.connection();
        if (!connection) return std::unexpected(connection.error());
        if (path == "/ext/files/list") return list(*connection, user, body);
        return get(*connection, user, body);
    }
    // Everything else runs in the committer's write transaction, whose
    // reply leaves once its COMMIT has returned; a refused write ends with
    // its savepoint's rollback.
    std::optional<Json> reply;
    const database::Committer::Work work = [&](Connection& connection,
                                               std::int64_t&) -> std::expected<bool, std::string> {
        std::expected<Json, std::string> done = std::unexpected("NOT_FOUND: unknown file operation");
        if (path == "/ext/files/delete") done = remove(connection, project, user, body);
        if (path == "/ext/files/put") done = put(connection, project, user, body);
        if (!done) return std::unexpected(std::move(done.error()));
        reply = std::move(*done);
        return true;
    };
    if (!database.committer) return std::unexpected("DATABASE: database handle closed");
    if (auto done = database.committer->run(work); !done) return std::unexpected(std::move(done.error()));
    return std::move(*reply);
}

}  // namespace vorlan_app::extensions
