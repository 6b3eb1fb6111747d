// Migration, backup and restore of a project database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "database/crypto.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"
#include "core/limits.hpp"
#include "json/json.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::database {

namespace {

namespace runtime = vorlan_runtime::application02;
using vorlan_ast::application02::Type;

// 64 MiB (64 * 1024 * 1024), compared with the source's size in bytes: a file of exactly this size
// is accepted, one byte more is refused.
constexpr std::int64_t restore_limit = 67108864;

// restore() builds its temporary's name from these two parts and restore_temporary() recognises
// leftovers by them, so a change here also stops files left under the old name from being tidied.
constexpr std::string_view temporary_prefix = "restore-";
constexpr std::string_view temporary_suffix = ".sqlite3";

// "restore-{token}.sqlite3" or one of the files SQLite keeps beside it.
bool restore_temporary(std::string_view name) {
    if (!name.starts_with(temporary_prefix)) return false;
    name.remove_prefix(temporary_prefix.size());
    // The token is taken as the 64 characters after the prefix. With 64 or fewer left in the name,
    // nothing remains for the suffix and the name is rejected.
    const std::size_t token_length = std::min<std::size_t>(name.size(), 64);
    if (!token_text(name.substr(0, token_length))) return false;
    name.remove_prefix(token_length);
    if (!name.starts_with(temporary_suffix)) return false;
    name.remove_prefix(temporary_suffix.size());
    return name.empty() || name == "-wal" || name == "-shm" || name == "-journal";
}

// Only under the exclusive lock: no other restore can own a temporary then,
// so each one present was left by a restore that was killed. The source
// is spared even when it carries such a name.
// Tidying only: a failure leaves the leftovers for the next restore.
void remove_restore_leftovers(const std::string& root, const struct stat& source) {
    // O_NOFOLLOW makes the open fail when the root itself is a link, and the tidying is then
    // skipped.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    fs::FileDescriptor directory(fd);
    // Device and inode identify the file whatever name it is reached by, so a hard link to the
    // source is spared too.
    const auto is_source = [&](const struct stat& st) {
        return st.st_dev == source.st_dev && st.st_ino == source.st_ino;
    };
    fs::remove_leftovers_at(fd, [&](std::string_view name, const struct stat& found) {
        if (is_source(found) || !restore_temporary(name)) return false;
        // SQLite's files beside the source belong to it as well.
        const std::string stem(name.substr(0, name.find('-', temporary_prefix.size())));
        // The search for '-' starts past the prefix, whose own hyphen would otherwise match:
        // "restore-T.sqlite3-wal" gives the stem "restore-T.sqlite3", while a main file has no
        // further hyphen and is its own stem.
        struct stat owner {};
        // A main file goes; a side file goes when its main file is missing or is not the source.
        return stem == name || ::fstatat(fd, stem.c_str(), &owner, AT_SYMLINK_NOFOLLOW) != 0 || !is_source(owner);
    });
}

// Flushes a file to stable storage.
std::expected<void, vorlan_app::Error> flush_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return os_failure(errno);
    fs::FileDescriptor file(fd);
    // The error is built from errno before the descriptor's destructor runs, so closing the file
    // cannot overwrite it.
    if (::fsync(fd) != 0) return os_failure(errno);
    return {};
}

// Flushes a directory's entries, so a new file's name survives a power cut.
std::expected<void, vorlan_app::Error> flush_directory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return os_failure(errno);
    fs::FileDescriptor directory(fd);
    if (::fsync(fd) != 0) return os_failure(errno);
    return {};
}

// Online backup of `source` into the file `destination` through a
// connection with the default settings.
std::expected<void, vorlan_app::Error> copy_into(Connection& source, const std::string& destination) {
    // The destination connection closes on return, so a caller can flush the file straight
    // afterwards.
    auto to = Connection::open(destination);
    if (!to) return db_fail(to.error());
    if (auto copied = copy_database(source, *to); !copied) return db_fail(copied.error());
    return {};
}

// One migration entry's rewrite of every owner's value.
std::expected<void, vorlan_app::Error> rewrite(Connection& db, const project::Project& project,
                                               const manifest::MigrationEntry& entry) {
    // All rows are read before the first UPDATE, so the SELECT is not walking the table while its
    // rows change. The inner scope ends the statement, which resets it and hands it back to the
    // connection's cache.
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto statement = db.prepare("SELECT owner,value FROM kv WHERE key=?1");
        if (!statement) return db_fail(statement.error());
        if (auto bound = statement->bind(1, std::string_view(entry.key)); !bound) return db_fail(bound.error());
        while (true) {
            auto row = statement->step();
            if (!row) return db_fail(row.error());
            if (!*row) break;
            rows.emplace_back(statement->text(0), statement->text(1));
        }
    }
    // Looked up even when no row has the key, so an entry naming an unknown function fails on an
    // empty table as well.
    const auto found = project.application.functions.find(entry.function);
    if (found == project.application.functions.end()) return fail(Category::Migration, "missing migration step");
    const Type& returned = found->second.ret;
    // A function returning a Result of T has its values stored unwrapped, under T's type text;
    // other functions store their return type as it is.
    const bool result = returned.is(Type::Tag::Result) && returned.inner;
    const std::string stored_type = result ? returned.inner->text() : returned.text();

    // A failure partway leaves the earlier rows already updated; undoing them is left to the
    // transaction that migrate() holds around this call.
    for (const auto& [owner, text] : rows) {
        auto parsed = json::parse(text);
        VORLAN_PROPAGATE(parsed);
        if (!parsed->is_object() || !parsed->contains("value"))
            return fail(Category::Migration, "invalid stored entry");
        auto run = runtime::execute(project.application, entry.function, Json::array({(*parsed)["value"]}),
                                    std::nullopt, standard_limits);
        if (!run) return fail(Category::Text, run.error().text());
        Json value;
        // {"ok":true,"value":5} stores 5 and {"ok":true} stores null; a non-object, or an "ok"
        // that is missing or not true, stops the migration.
        if (result) {
            const Json& out = run->value;
            const auto ok = out.is_object() ? out.find("ok") : out.end();
            if (!out.is_object() || ok == out.end() || *ok != true)
                return fail(Category::Migration, "transform returned an error");
            const auto inner = out.find("value");
            value = inner == out.end() ? Json(nullptr) : *inner;
        } else {
            value = std::move(run->value);
        }
        const std::string rewritten = json::write(Json{{"type", stored_type}, {"value", std::move(value)}});
        // The limit covers the whole serialised entry, its "type" member and JSON punctuation
        // included, not just the value.
        if (rewritten.size() > value_limit) return fail(Category::Migration, "transformed value too large");
        if (auto put = db.run("UPDATE kv SET value=?1 WHERE owner=?2 AND key=?3", rewritten, owner, entry.key); !put) {
            return db_fail(put.error());
        }
    }
    return {};
}

}  // namespace

std::expected<std::uint32_t, vorlan_app::Error> Database::migrate(const project::Project& project) const {
    const manifest::Manifest& manifest = project.manifest;
    auto db = connection();
    VORLAN_PROPAGATE(db);
    // One immediate transaction spans the version check, every step and the final bookkeeping. An
    // early return destroys tx before the lease, so the rollback happens while the connection is
    // still held, and no partial migration stays behind.
    auto tx = Transaction::begin(*db, Transaction::Mode::Immediate);
    if (!tx) return db_fail(tx.error());
    auto stored = validate_meta(*db, manifest, true);
    VORLAN_PROPAGATE(stored);

    std::uint32_t current = *stored;
    const std::uint32_t target = manifest.storage_version;
    // Steps are chained by their "from" version: stored 1 with target 3 can run 1 to 2, then 2 to
    // 3. If several start at the same version, the first listed is taken. When nothing needs
    // migrating, the size check and the writes below still run.
    while (current < target) {
        const manifest::Migration* step = nullptr;
        for (const auto& migration : manifest.migrations) {
            if (migration.from == current) {
                step = &migration;
                break;
            }
        }
        // A step that does not move forward would never end.
        if (!step || step->to <= current) return fail(Category::Migration, "missing migration step");
        // Entries run in order and each reads its key afresh, so a later entry for the same key
        // receives the earlier one's output.
        for (const auto& entry : step->entries) {
            VORLAN_PROPAGATE(rewrite(*db, project, entry));
        }
        current = step->to;
    }

    // Counts the owners above 4 MiB of values or 128 rows; exactly 128 rows pass. The cast to BLOB
    // makes length() count bytes, not characters: "é" counts as 2. As it runs after the last step,
    // an intermediate step may exceed the limits.
    auto oversized = db->integer(
        "SELECT count(*) FROM (SELECT owner FROM kv GROUP BY owner HAVING sum(length(CAST(value AS BLOB)))>4194304 "
        "OR count(*)>128)");
    if (!oversized) return db_fail(oversized.error());
    if (*oversized >= 1) return fail(Category::Migration, "transformed user storage exceeds limit");
    if (auto put = db->run("UPDATE meta SET value=?1 WHERE key='storage_version'", std::to_string(current)); !put) {
        return db_fail(put.error());
    }
    if (auto cleared = db->run("DELETE FROM requests"); !cleared) return db_fail(cleared.error());
    if (auto done = tx->commit(); !done) return db_fail(done.error());
    return current;
}

std::expected<void, vorlan_app::Error> Database::backup(std::string_view destination) const {
    auto name = fs::c_path(destination);
    VORLAN_PROPAGATE(name);
    struct stat st {};
    if (::stat(name->c_str(), &st) == 0) return fail(Category::Backup, "destination already exists");
    VORLAN_PROPAGATE(private_file(*name));
    // SQLite follows no link, so the new file is named through the real
    // path of its directory (which the user may reach through a link).
    const std::filesystem::path given(*name);
    // A bare "copy.db" has no parent path and is taken relative to the current directory.
    const std::string parent = given.has_parent_path() ? given.parent_path().string() : ".";
    char real_parent[PATH_MAX];
    if (!::realpath(parent.c_str(), real_parent)) return os_failure(errno);
    // Just the directory is resolved: with "link" pointing to /data/b, "link/copy.db" becomes
    // "/data/b/copy.db". A link in the last component stays visible, and Connection::open refuses
    // it.
    const std::string real_name = (std::filesystem::path(real_parent) / given.filename()).string();
    {
        auto db = connection();
        VORLAN_PROPAGATE(db);
        auto to = Connection::open(real_name);
        if (!to) return db_fail(to.error());
        if (auto copied = copy_database(*db, *to); !copied) return db_fail(copied.error());
        // The copy carries the live file's WAL marker; a WAL file cannot be
        // read where its log and index cannot be made (a read-only place),
        // so the backup is left a single self-contained file.
        if (auto single = to->pragma("journal_mode", "DELETE"); !single) return db_fail(single.error());
    }
    // Runs after the block above has closed the destination connection, so the journal mode change
    // is on file too. The contents are flushed before the directory entry that names them.
    VORLAN_PROPAGATE(flush_file(real_name));
    return flush_directory(real_parent);
}

// The source is copied to a temporary, which is checked and cleared of its session data, and then
// copied over the live file. The live database is therefore not written until all checks have
// passed.
std::expected<void, vorlan_app::Error> Database::restore(const project::Project& project, std::string_view directory,
                                                         std::string_view source) {
    auto source_name = fs::c_path(source);
    VORLAN_PROPAGATE(source_name);
    VORLAN_PROPAGATE(regular_if_exists(*source_name));
    struct stat st {};
    if (::stat(source_name->c_str(), &st) != 0) return os_failure(errno);
    if (st.st_size < 1 || st.st_size > restore_limit) return fail(Category::Restore, "invalid backup size");

    // Held until the function returns, so the exclusive lock also covers the final flushes.
    auto held = guard(directory, true);
    VORLAN_PROPAGATE(held);
    const std::string target = held->root + "/app.sqlite3";
    char resolved[PATH_MAX];
    if (!::realpath(source_name->c_str(), resolved)) return os_failure(errno);
    if (std::filesystem::path(resolved) == std::filesystem::path(target)) {
        return fail(Category::Restore, "source and destination must differ");
    }

    // Must come before the new temporary exists, which would otherwise match as a leftover, and
    // before st, still describing the source here, is reused for the target.
    remove_restore_leftovers(held->root, st);

    auto token = random_token();
    VORLAN_PROPAGATE(token);
    {
        Temporary temporary(held->root + "/" + std::string(temporary_prefix) + *token + std::string(temporary_suffix));
        VORLAN_PROPAGATE(private_file(temporary.path));
        {
            auto from = Connection::open(resolved, OpenMode::ReadOnly);
            if (!from) return db_fail(from.error());
            VORLAN_PROPAGATE(copy_into(*from, temporary.path));
        }
        // The checks run on the private copy, so what is checked is what gets installed, even if
        // the source changes meanwhile.
        auto copy = Connection::open(temporary.path);
        if (!copy) return db_fail(copy.error());
        VORLAN_PROPAGATE(validate_meta(*copy, project.manifest, false));
        VORLAN_PROPAGATE(validate_schema(*copy));

        auto integrity = copy->text("PRAGMA integrity_check");
        if (!integrity) return db_fail(integrity.error());
        auto foreign = copy->text("PRAGMA foreign_key_check");
        if (!foreign) return db_fail(foreign.error());
        if (!*integrity || **integrity != "ok" || *foreign) {
            return fail(Category::Restore, "integrity or foreign-key check failed");
        }
        if (auto cleared = copy->execute(
                "BEGIN IMMEDIATE; DELETE FROM sessions; DELETE FROM requests; DELETE FROM login_attempts; COMMIT;");
            !cleared) {
            // A batch stops at its first failing statement, which can leave the BEGIN open. The
            // error already holds its own message text, so the ROLLBACK does not disturb it.
            if (!copy->autocommit()) (void)copy->execute("ROLLBACK");
            return db_fail(cleared.error());
        }

        // An existing target is overwritten in place through SQLite, not replaced by a rename, so
        // it remains the same file.
        if (::stat(target.c_str(), &st) != 0) {
            VORLAN_PROPAGATE(private_file(target));
        }
        VORLAN_PROPAGATE(copy_into(*copy, target));
        // The connection closes before the guard removes the temporary.
    }
    VORLAN_PROPAGATE(flush_file(target));
    return flush_directory(held->root);
}

}  // namespace vorlan_app::database
