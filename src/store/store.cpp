/*
 * Keeps a map of values in store.json, inside a data directory guarded by a lock file. Opening
 * checks the directory, takes the lock and then reads and validates the document; a missing
 * document means an empty store. Committing serialises a whole map, checks its size, clears old
 * temporaries and swaps the file in. Once the directory is open, files are reached through its
 * descriptor, not through the path.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "fs/fs.hpp"
#include "json/record.hpp"

namespace vorlan_app::store {

namespace {

using fs::FileDescriptor;
using fs::io;
using fs::os_error;

constexpr std::string_view not_directory = "storage requires a regular directory";
// Shared by the replacement and the sweep in commit; if the two used different prefixes, leftovers
// would no longer be recognised.
constexpr std::string_view temporary_prefix = ".store-";
constexpr std::string_view schema_mismatch = "wrong module, schema or key count";

std::unexpected<Error> fail_os(int code) { return std::unexpected(io(os_error(code))); }

struct Document {
    std::string schema;
    std::string module;
    StorageMap entries;
};

std::unexpected<Error> corrupt(std::string_view detail) { return fail(Category::StorageCorrupt, detail); }

// Moves the values out, so the parsed JSON must not be read for them afterwards.
void take_entries(Json& object, StorageMap& entries) {
    for (auto& [key, value] : object.get_ref<Json::object_t&>()) entries.emplace(key, std::move(value));
}

// Reads the parsed document as its fixed record: keys in sorted order,
// unknown keys and wrong types refused, then missing keys in declaration
// order; or the positional array form.
std::expected<Document, Error> read_document(Json& value) {
    Document document;
    if (value.is_object()) {
        bool has_schema = false;
        bool has_module = false;
        bool has_entries = false;
        // Iteration order decides which error is reported: {"entries":[],"zzz":1} fails on the
        // type of entries before the unknown key is reached.
        for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
            if (key == "entries") {
                if (!member.is_object()) return corrupt(json::invalid_type(member, "a map"));
                take_entries(member, document.entries);
                has_entries = true;
            } else if (key == "module") {
                if (!member.is_string()) return corrupt(json::invalid_type(member, "a string"));
                document.module = std::move(member.get_ref<std::string&>());
                has_module = true;
            } else if (key == "schema") {
                if (!member.is_string()) return corrupt(json::invalid_type(member, "a string"));
                document.schema = std::move(member.get_ref<std::string&>());
                has_schema = true;
            } else {
                return corrupt(json::unknown_field(key, {"schema", "module", "entries"}));
            }
        }
        // Presence is tracked by flags because an empty string or an empty map is a valid member
        // value. For {} the schema is reported first.
        if (!has_schema) return corrupt(json::missing_field("schema"));
        if (!has_module) return corrupt(json::missing_field("module"));
        if (!has_entries) return corrupt(json::missing_field("entries"));
        return document;
    }
    if (value.is_array()) {
        auto& items = value.get_ref<Json::array_t&>();
        constexpr std::string_view expected = "struct Document with 3 elements";
        // Each position is tested for presence before its type, so a one-element array with a
        // string reports length 1. Surplus elements are refused last: with four elements and a
        // number in third place, the type error wins.
        if (items.empty()) return corrupt(json::invalid_length(0, expected));
        if (!items[0].is_string()) return corrupt(json::invalid_type(items[0], "a string"));
        document.schema = std::move(items[0].get_ref<std::string&>());
        if (items.size() < 2) return corrupt(json::invalid_length(1, expected));
        if (!items[1].is_string()) return corrupt(json::invalid_type(items[1], "a string"));
        document.module = std::move(items[1].get_ref<std::string&>());
        if (items.size() < 3) return corrupt(json::invalid_length(2, expected));
        if (!items[2].is_object()) return corrupt(json::invalid_type(items[2], "a map"));
        if (items.size() > 3) return corrupt(json::invalid_length(items.size(), "fewer elements in array"));
        take_entries(items[2], document.entries);
        return document;
    }
    return corrupt(json::invalid_type(value, "struct Document"));
}

}  // namespace

// Assembled by hand to keep the field order, since a Json object would sort the keys. An empty map
// ends in "entries":{}.
std::string document_text(std::string_view module, const StorageMap& entries) {
    std::string text = "{\"schema\":";
    text += json::write(Json(schema));
    text += ",\"module\":";
    text += json::write(Json(module));
    text += ",\"entries\":{";
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) text += ',';
        first = false;
        text += json::write(Json(key));
        text += ':';
        text += value.compact([](const Json& j) { return json::write(j); });
    }
    text += "}}";
    return text;
}

std::expected<Store, Error> Store::open(std::string_view data_dir, std::string_view module) {
    auto given = fs::c_path(data_dir);
    VORLAN_PROPAGATE(given);

    {
        struct stat st {};
        if (::stat(given->c_str(), &st) != 0) {
            auto made = fs::create_directories(*given);
            VORLAN_PROPAGATE(made);
        }
    }

    // With a trailing slash lstat would follow a symbolic link and describe its target, so a
    // linked data directory would pass the check below.
    const std::string own = fs::without_trailing_slashes(*given);
    {
        struct stat st {};
        if (::lstat(own.c_str(), &st) != 0) return fail_os(errno);
        if (!S_ISDIR(st.st_mode)) return fail(Category::Text, not_directory);
    }

    Store store;
    {
        // O_NOFOLLOW and O_DIRECTORY repeat the check at the moment of opening, in case the path
        // changed after lstat. Both errno values for that case map to the same message.
        const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return fail(Category::Text, not_directory);
            return fail_os(errno);
        }
        store.directory_ = FileDescriptor(fd);
    }
    {
        char* resolved = ::realpath(given->c_str(), nullptr);
        if (resolved == nullptr) return fail_os(errno);
        store.dir_ = resolved;
        // realpath allocates the buffer when given a null pointer, so it has to be freed here.
        std::free(resolved);
    }

    const int dir = store.directory_.get();
    const std::string lock_name = "store.lock";
    auto lock_checked = fs::existing_regular_at(dir, lock_name);
    VORLAN_PROPAGATE(lock_checked);
    auto lock = fs::open_regular_at(dir, lock_name, O_RDWR | O_CREAT, 0666);
    VORLAN_PROPAGATE(lock);
    // The store owns the lock descriptor before flock is tried, so a later failure return closes
    // it and drops the lock.
    store.lock_ = std::move(*lock);
    for (;;) {
        // LOCK_NB makes a second opener fail at once with StorageBusy instead of waiting; only an
        // interrupted call is retried.
        if (::flock(store.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        return fail(Category::StorageBusy, "cannot acquire storage lock: " + os_error(errno));
    }
    // Set before the early return for a missing document, because the first commit of a new store
    // writes this name.
    store.module_ = std::string(module);

    const std::string document_name = "store.json";
    {
        struct stat st {};
        // Runs under the lock, so no other lock holder can replace the document between this check
        // and the read. Links are not followed, so a dangling link counts as present and is not
        // taken for an empty store.
        if (::fstatat(dir, document_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return store;
            return fail_os(errno);
        }
    }
    auto bytes = fs::read_bounded_at(dir, document_name, document_limit);
    VORLAN_PROPAGATE(bytes);
    auto parsed = json::parse(*bytes);
    VORLAN_PROPAGATE(parsed);
    auto document = read_document(*parsed);
    VORLAN_PROPAGATE(document);
    // A well-formed document of another module or schema is a StorageSchema error, while a
    // malformed record is StorageCorrupt. 128 keys pass and 129 are refused.
    if (document->schema != schema || document->module != module || document->entries.size() > key_limit) {
        return fail(Category::StorageSchema, schema_mismatch);
    }
    store.entries_ = std::move(document->entries);
    return store;
}

std::expected<void, Error> Store::commit(const StorageMap& entries) const {
    const std::string text = document_text(module_, entries);
    // Checked before the directory is touched, so an oversized map leaves the old document intact.
    // A text of exactly 4194304 bytes still passes.
    if (text.size() > document_limit) {
        return fail(Category::StorageLimit, "transaction exceeds 4 MiB; no changes committed");
    }
    // The held lock means no other commit is under way here: every temporary
    // present was left by a process that died between creation and rename.
    fs::remove_leftovers_at(directory_.get(), [](std::string_view name, const struct stat&) {
        return fs::temporary_name(name, temporary_prefix);
    });
    auto replaced = fs::replace_atomically(directory_.get(), "store.json", text, temporary_prefix);
    VORLAN_PROPAGATE(replaced);
    // A false value means the new document is in place but the directory sync failed. That is
    // reported on stderr and the commit still succeeds, because an error would suggest the old
    // content remained.
    if (!*replaced) fs::write_stderr("storage committed; directory sync failed: " + os_error(errno) + "\n");
    return {};
}

}  // namespace vorlan_app::store
