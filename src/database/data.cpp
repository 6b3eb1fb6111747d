// The data directory, its lock and the opening of a project database.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "database/committer.hpp"
#include "database/crypto.hpp"
#include "database/database.hpp"
#include "database/internal.hpp"

namespace vorlan_app::database {

namespace {

// No account has this password; login verifies against its hash when the
// username is unknown, so both cases cost the same.
constexpr std::string_view placeholder_password = "placeholder-for-absent-accounts";
// The length must stay within the 12-256 bytes password_hash accepts; outside them Database::open
// would fail for every project.
static_assert(placeholder_password.size() == 31);

constexpr std::string_view host_schema = "vorlan.sqlite-host/0.2";
constexpr std::string_view wrong_project = "wrong project or storage format";

// Creates the directory and any missing parents, each new one with 0700.
std::expected<void, vorlan_app::Error> make_directories(const std::string& path) {
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (path[k] != '/' && (k + 1 == path.size() || path[k + 1] == '/')) ends.push_back(k + 1);
    }
    for (const std::size_t end : ends) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int code = errno;
        if (code == EEXIST) {
            struct stat st {};
            const bool found = ::stat(prefix.c_str(), &st) == 0;
            if (found && S_ISDIR(st.st_mode)) continue;
            // A parent that is no directory: answer as creating the directory itself would.
            if (path.find_first_not_of('/', end) != std::string::npos) return os_failure(found ? ENOTDIR : errno);
        }
        return os_failure(code);
    }
    return {};
}

}  // namespace

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count cast to unsigned would become a time in the far future.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<void, vorlan_app::Error> regular_if_exists(std::string_view path) {
    auto name = fs::c_path(path);
    VORLAN_PROPAGATE(name);
    struct stat st {};
    if (::lstat(name->c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return os_failure(errno);
    }
    if (!S_ISREG(st.st_mode)) return fail(Category::DatabasePath, "regular file required");
    return {};
}

std::expected<void, vorlan_app::Error> private_file(std::string_view path) {
    auto name = fs::c_path(path);
    VORLAN_PROPAGATE(name);
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return os_failure(errno);
    ::close(fd);
    return {};
}

std::expected<Guard, vorlan_app::Error> guard(std::string_view directory, bool exclusive) {
    auto checked_name = fs::c_path(directory);
    VORLAN_PROPAGATE(checked_name);
    const std::string name = *checked_name;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        VORLAN_PROPAGATE(make_directories(name));
    }
    const std::string own = fs::without_trailing_slashes(name);
    if (::lstat(own.c_str(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return fail(Category::DatabasePath, "regular directory required");

    char resolved[PATH_MAX];
    if (!::realpath(name.c_str(), resolved)) return os_failure(errno);
    Guard held;
    held.root = resolved;

    for (const char* file : {"app.sqlite3", "app.sqlite3-wal", "app.sqlite3-shm", "app.lock"}) {
        VORLAN_PROPAGATE(regular_if_exists(held.root + "/" + file));
    }
    const std::string lock_path = held.root + "/app.lock";
    // Private: whoever can open the lock file can hold it and block the server.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) return os_failure(errno);
    held.lock = fs::FileDescriptor(fd);
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        return fail(Category::DatabaseBusy, "stop the server before exclusive maintenance");
    }
    return held;
}

std::expected<std::uint32_t, vorlan_app::Error> validate_meta(Connection& connection,
                                                              const manifest::Manifest& manifest, bool allow_older) {
    constexpr std::string_view by_key = "SELECT value FROM meta WHERE key=?1";
    auto required = [&](std::string_view key) -> std::expected<std::string, vorlan_app::Error> {
        auto value = connection.text(by_key, key);
        if (!value) return db_fail(value.error());
        if (!*value) return db_fail(Connection::no_rows());
        return std::move(**value);
    };

    auto schema = required("schema");
    VORLAN_PROPAGATE(schema);
    if (*schema != host_schema) return fail(Category::DatabaseSchema, wrong_project);

    auto module = required("module");
    VORLAN_PROPAGATE(module);
    if (*module != manifest.module) return fail(Category::DatabaseSchema, wrong_project);

    auto scope = connection.text("SELECT value FROM meta WHERE key='storage_scope'");
    if (!scope) return db_fail(scope.error());
    if (scope_named(scope->value_or("personal")) != manifest.storage_scope) {
        return fail(Category::DatabaseScope, "personal/shared mode cannot be changed in place");
    }

    if (manifest.storage_scope == Scope::Shared) {
        auto present = connection.integer(
            "SELECT count(*)=1 FROM users WHERE id=?1 AND username='$vorlan:shared' AND password_hash='' AND "
            "role='user'",
            shared_owner);
        if (!present) return db_fail(present.error());
        if (*present == 0) return fail(Category::DatabaseScope, "locked shared principal missing");
    }

    auto version_text = required("storage_version");
    VORLAN_PROPAGATE(version_text);
    std::uint32_t stored = 0;
    const char* first = version_text->data();
    const char* last = first + version_text->size();
    const bool digits = !version_text->empty() && version_text->find_first_not_of("0123456789") == std::string::npos;
    const auto parsed = std::from_chars(first, last, stored);
    if (!digits || parsed.ec != std::errc{} || parsed.ptr != last) {
        return fail(Category::DatabaseSchema, "invalid version");
    }
    const std::uint32_t current = manifest.storage_version;
    if (stored >= 1 && stored <= current && (stored == current || allow_older)) return stored;
    return fail(Category::MigrationRequired, "storage version differs from project");
}

std::expected<void, vorlan_app::Error> validate_schema(Connection& connection) {
    auto fresh = Connection::open(":memory:");
    if (!fresh) return db_fail(fresh.error());
    if (auto made = fresh->execute(core_schema); !made) return db_fail(made.error());

    auto marker = connection.text("SELECT value FROM meta WHERE key='web_extensions'");
    if (!marker) return db_fail(marker.error());
    if (*marker) {
        if (**marker != "1") return fail(Category::DatabaseSchema, "unsupported extension version");
        if (auto made = fresh->execute(extension_schema); !made) return db_fail(made.error());
    }

    using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
    auto rows = [](Connection& db) -> std::expected<std::vector<Row>, vorlan_app::Error> {
        auto statement = db.prepare("SELECT type,name,sql FROM sqlite_master ORDER BY type,name");
        if (!statement) return db_fail(statement.error());
        std::vector<Row> out;
        while (true) {
            auto row = statement->step();
            if (!row) return db_fail(row.error());
            if (!*row) break;
            std::optional<std::string> sql;
            if (!statement->is_null(2)) sql = statement->text(2);
            out.emplace_back(statement->text(0), statement->text(1), std::move(sql));
        }
        return out;
    };
    auto stored = rows(connection);
    VORLAN_PROPAGATE(stored);
    auto expected = rows(*fresh);
    VORLAN_PROPAGATE(expected);
    if (*stored != *expected) {
        return fail(Category::DatabaseSchema, "missing or unexpected schema objects");
    }
    return {};
}

namespace {
// The innermost Keep of this thread; each links to the one it shadows.
thread_local Keep* kept = nullptr;
}  // namespace

// Keeps form a stack per thread: the constructor pushes and the destructor pops. They have to end
// on the thread that made them and in reverse order, as local variables do, or kept would point to
// a dead one.
Keep::Keep(const Database& database) : database_(&database), outer_(kept) { kept = this; }

Keep::~Keep() { kept = outer_; }  // the connection it holds closes with it

// The source is left with held_ false, so its destructor does not touch the connection that has
// moved on.
Lease::Lease(Lease&& other) noexcept
    : connection_(std::move(other.connection_)),
      home_(std::exchange(other.home_, nullptr)),
      held_(std::exchange(other.held_, false)) {}

Lease::~Lease() {
    // Only a connection as a fresh one would be (no transaction left open,
    // no failure of its file met) is handed on; the settings made at its
    // opening stay as they were.
    if (held_ && home_ && !home_->idle_ && connection_.reusable()) home_->idle_.emplace(std::move(connection_));
}

std::expected<Lease, vorlan_app::Error> Database::connection() const {
    Keep* home = kept;
    while (home && home->database_ != this) home = home->outer_;
    if (home && home->idle_) {
        Lease lease(std::move(*home->idle_), home);
        home->idle_.reset();
        return lease;
    }
    auto fresh = open_connection(root + "/app.sqlite3");
    VORLAN_PROPAGATE(fresh);
    return Lease(std::move(*fresh), home);
}

std::expected<Connection, vorlan_app::Error> open_connection(const std::string& path) {
    auto db = Connection::open(path);
    if (!db) return db_fail(db.error());
    if (auto set = db->busy_timeout(host_busy_ms); !set) return db_fail(set.error());
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"foreign_keys", "1"},
                               {"max_page_count", "16384"},
                               {"synchronous", "FULL"}}) {
        if (auto set = db->pragma(name, value); !set) return db_fail(set.error());
    }
    return std::move(*db);
}

namespace {

// A database without any schema object (a new file, or what a crash during
// the first creation left) has not been created yet. A file SQLite cannot
// read is left to validation, which refuses it untouched.
bool blank(Connection& db) {
    auto objects = db.integer("SELECT count(*) FROM sqlite_master");
    return objects && *objects == 0;
}

// Creates the core schema, meta rows and shared principal in a blank
// database. Blankness is judged again under the write lock, so of two first
// opens one creates and the other finds the finished schema.
std::expected<void, Error> create_if_blank(Connection& db, const manifest::Manifest& manifest) {
    if (!blank(db)) return {};
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    VORLAN_PROPAGATE(tx);
    if (!blank(db)) return {};
    VORLAN_PROPAGATE(db.execute(core_schema));
    const std::string version = std::to_string(manifest.storage_version);
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"schema", host_schema},
        {"module", manifest.module},
        {"storage_scope", name(manifest.storage_scope)},
        {"storage_version", version},
    };
    for (const auto& [key, value] : rows) {
        VORLAN_PROPAGATE(db.run("INSERT INTO meta(key,value) VALUES(?1,?2)", key, value));
    }
    if (manifest.storage_scope == Scope::Shared) {
        if (auto put = db.run("INSERT INTO users(id,username,password_hash,role,created) "
                              "VALUES(?1,'$vorlan:shared','','user',0)",
                              shared_owner);
            !put) {
            return put;
        }
    }
    return tx->commit();
}

// Leaving the rollback journal for WAL needs the file to itself, and SQLite
// answers "database is locked" at once instead of waiting while another
// connection reads it, as the second of two first opens does. Wait as long
// as any other lock would be waited for.
std::expected<void, Error> enter_wal(Connection& db) {
    constexpr auto pause = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_busy_ms);
    while (true) {
        auto set = db.pragma("journal_mode", "WAL");
        if (set || !is_busy(set.error()) || std::chrono::steady_clock::now() >= deadline) {
            return set;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

std::expected<Database, vorlan_app::Error> Database::open(const project::Project& project, std::string_view directory,
                                                          bool allow_older) {
    const manifest::Manifest& manifest = project.manifest;
    auto held = guard(directory, false);
    VORLAN_PROPAGATE(held);

    const std::string path = held->root + "/app.sqlite3";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (auto made = private_file(path); !made) {
            // Another first open made it between the look and the creation:
            // as good as a file found.
            const bool made_meanwhile = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (!made_meanwhile) return propagate(std::move(made).error());
        }
    }

    auto db = Connection::open(path);
    if (!db) return db_fail(db.error());
    if (auto set = db->busy_timeout(host_busy_ms); !set) return db_fail(set.error());
    if (auto set = db->pragma("foreign_keys", "1"); !set) return db_fail(set.error());
    if (auto created = create_if_blank(*db, manifest); !created) return db_fail(created.error());

    VORLAN_PROPAGATE(validate_meta(*db, manifest, allow_older));
    VORLAN_PROPAGATE(validate_schema(*db));
    VORLAN_PROPAGATE(extensions::initialize(*db, manifest));
    if (auto set = enter_wal(*db); !set) return db_fail(set.error());
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"synchronous", "FULL"},
                               {"max_page_count", "16384"}}) {
        if (auto set = db->pragma(name, value); !set) return db_fail(set.error());
    }

    auto dummy = password_hash(placeholder_password);
    VORLAN_PROPAGATE(dummy);
    Database opened{std::move(held->root), std::move(held->lock), std::move(*dummy), nullptr};
    opened.committer = std::make_shared<Committer>(path, std::move(*db));
    return opened;
}

Temporary::~Temporary() {
    // unlink on a missing companion fails and the result is ignored, so it does not matter which
    // of these files exist.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace vorlan_app::database
