#include "store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace vorlan_app::store {

std::atomic<std::uint64_t> SEQUENCE{0};

namespace {

constexpr std::string_view not_regular = "a regular file is required (no symlink)";
constexpr std::string_view not_directory = "storage requires a regular directory";
constexpr std::string_view schema_mismatch = "STORAGE_SCHEMA: wrong module, schema or key count";
constexpr std::string_view nul_in_name = "file name contained an unexpected NUL byte";
// Bounds the search for a free temporary name past stale leftovers.
constexpr int temporary_attempts = 1000;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_os(int code) { return std::unexpected(io(os_error(code))); }

// Paths come from the command line and from projects; a NUL byte would
// silently cut them short.
std::expected<std::string, std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(io(nul_in_name));
    return std::string(path);
}

// Own metadata of `path` relative to `dir` (AT_FDCWD for the working directory).
std::expected<void, std::string> regular_at(int dir, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail(not_regular);
    return {};
}

std::expected<void, std::string> existing_regular_at(int dir, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail_os(errno);
    }
    if (!S_ISREG(st.st_mode)) return fail(not_regular);
    return {};
}

// Opens without following a final link and without blocking on a FIFO, then
// judges what was actually opened, so no swap between check and open helps.
std::expected<FileDescriptor, std::string> open_regular_at(int dir, const std::string& path, int flags,
                                                           mode_t mode) {
    const int fd = ::openat(dir, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR) return fail(not_regular);
        return fail_os(errno);
    }
    FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail(not_regular);
    return file;
}

std::expected<std::string, std::string> read_bounded_at(int dir, const std::string& path, std::size_t limit) {
    auto checked = regular_at(dir, path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto file = open_regular_at(dir, path, O_RDONLY, 0);
    if (!file) return std::unexpected(std::move(file.error()));

    std::string bytes;
    struct stat st {};
    if (::fstat(file->get(), &st) == 0 && st.st_size > 0) {
        bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
    }
    // Reading one byte past the limit tells "exactly the limit" from "more".
    const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    char buffer[65536];
    while (bytes.size() < want) {
        const std::size_t chunk = std::min(sizeof buffer, want - bytes.size());
        const ssize_t n = ::read(file->get(), buffer, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > limit) return fail("file size limit exceeded");
    return bytes;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and every missing parent (mode 0777 before the umask); an
// existing directory anywhere on the way is fine.
std::expected<void, std::string> create_directories(const std::string& path) {
    // Ends of every prefix that names a component, shortest first.
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (path[k] != '/' && (k + 1 == path.size() || path[k + 1] == '/')) ends.push_back(k + 1);
    }
    if (ends.empty()) return {};
    // Walk up until a prefix exists or can be made, then down again.
    std::size_t top = ends.size();
    while (top > 0) {
        const std::string prefix = path.substr(0, ends[top - 1]);
        if (::mkdir(prefix.c_str(), 0777) == 0) break;
        const int code = errno;
        if (code == ENOENT && top > 1) {
            --top;
            continue;
        }
        if (is_directory(prefix)) break;
        return fail_os(code);
    }
    for (std::size_t k = top; k < ends.size(); ++k) {
        const std::string prefix = path.substr(0, ends[k]);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int code = errno;
        if (is_directory(prefix)) continue;
        return fail_os(code);
    }
    return {};
}

// "dir/" would make the kernel follow a final link; judge the name itself.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes, int& code) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            code = errno;
            return false;
        }
        if (n == 0) {
            code = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Document {
    std::string schema;
    std::string module;
    StorageMap entries;
};

std::unexpected<std::string> corrupt(std::string detail) {
    return std::unexpected("STORAGE_CORRUPT: " + detail);
}

void take_entries(Json& object, StorageMap& entries) {
    for (auto& [key, value] : object.get_ref<Json::object_t&>()) entries.emplace(key, std::move(value));
}

// Reads the parsed document as its fixed record: keys in sorted order,
// unknown keys and wrong types refused, then missing keys in declaration
// order; or the positional array form.
std::expected<Document, std::string> read_document(Json& value) {
    Document document;
    if (value.is_object()) {
        bool has_schema = false;
        bool has_module = false;
        bool has_entries = false;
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
        if (!has_schema) return corrupt(json::missing_field("schema"));
        if (!has_module) return corrupt(json::missing_field("module"));
        if (!has_entries) return corrupt(json::missing_field("entries"));
        return document;
    }
    if (value.is_array()) {
        auto& items = value.get_ref<Json::array_t&>();
        constexpr std::string_view expected = "struct Document with 3 elements";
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

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error(int code) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    std::string out = text ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

std::string io(std::string_view error) {
    std::string text = "IO: ";
    text += error;
    return text;
}

std::expected<void, std::string> regular(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    return regular_at(AT_FDCWD, *p);
}

std::expected<void, std::string> existing_regular(std::string_view path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    return existing_regular_at(AT_FDCWD, *p);
}

std::expected<std::string, std::string> read_bounded(std::string_view path, std::size_t limit) {
    auto p = c_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    return read_bounded_at(AT_FDCWD, *p, limit);
}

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
        text += json::write(value);
    }
    text += "}}";
    return text;
}

std::expected<Store, std::string> Store::open(std::string_view data_dir, std::string_view module) {
    auto given = c_path(data_dir);
    if (!given) return std::unexpected(std::move(given.error()));

    {
        struct stat st {};
        if (::stat(given->c_str(), &st) != 0) {
            auto made = create_directories(*given);
            if (!made) return std::unexpected(std::move(made.error()));
        }
    }

    const std::string own = without_trailing_slashes(*given);
    {
        struct stat st {};
        if (::lstat(own.c_str(), &st) != 0) return fail_os(errno);
        if (!S_ISDIR(st.st_mode)) return fail(not_directory);
    }

    Store store;
    {
        const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return fail(not_directory);
            return fail_os(errno);
        }
        store.directory_ = FileDescriptor(fd);
    }
    {
        char* resolved = ::realpath(given->c_str(), nullptr);
        if (resolved == nullptr) return fail_os(errno);
        store.dir_ = resolved;
        std::free(resolved);
    }

    const int dir = store.directory_.get();
    const std::string lock_name = "store.lock";
    auto lock_checked = existing_regular_at(dir, lock_name);
    if (!lock_checked) return std::unexpected(std::move(lock_checked.error()));
    auto lock = open_regular_at(dir, lock_name, O_RDWR | O_CREAT, 0666);
    if (!lock) return std::unexpected(std::move(lock.error()));
    store.lock_ = std::move(*lock);
    for (;;) {
        if (::flock(store.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected("STORAGE_BUSY: cannot acquire storage lock: " + os_error(errno));
    }
    store.module_ = std::string(module);

    const std::string document_name = "store.json";
    {
        struct stat st {};
        if (::fstatat(dir, document_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return store;
            return fail_os(errno);
        }
    }
    auto bytes = read_bounded_at(dir, document_name, document_limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto document = read_document(*parsed);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->schema != schema || document->module != module || document->entries.size() > key_limit) {
        return fail(schema_mismatch);
    }
    store.entries_ = std::move(document->entries);
    return store;
}

std::expected<void, std::string> Store::commit(const StorageMap& entries) const {
    const std::string text = document_text(module_, entries);
    if (text.size() > document_limit) {
        return fail("STORAGE_LIMIT: transaction exceeds 4 MiB; no changes committed");
    }

    const int dir = directory_.get();
    const std::string prefix = ".store-" + std::to_string(::getpid()) + "-";
    std::string name;
    FileDescriptor temporary;
    for (int attempt = 1;; ++attempt) {
        name = prefix + std::to_string(SEQUENCE.fetch_add(1)) + ".tmp";
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporary = FileDescriptor(fd);
            break;
        }
        // A leftover of a process that died mid-commit (same process id,
        // same number) must not block every later commit: take the next name.
        if (errno == EEXIST && attempt < temporary_attempts) continue;
        return fail_os(errno);
    }
    auto discard = [&](std::string error) -> std::unexpected<std::string> {
        ::unlinkat(dir, name.c_str(), 0);
        return std::unexpected(std::move(error));
    };

    int code = 0;
    if (!write_all(temporary.get(), text, code)) return discard(io(os_error(code)));
    if (::fsync(temporary.get()) != 0) return discard(io(os_error(errno)));
    if (::close(temporary.release()) != 0) return discard(io(os_error(errno)));

    auto target = existing_regular_at(dir, "store.json");
    if (!target) return discard(std::move(target.error()));
    if (::renameat(dir, name.c_str(), dir, "store.json") != 0) return discard(io(os_error(errno)));

    if (::fsync(dir) != 0) {
        write_stderr("storage committed; directory sync failed: " + os_error(errno) + "\n");
    }
    return {};
}

}  // namespace vorlan_app::store
