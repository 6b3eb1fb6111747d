/*
 * Wraps POSIX file calls so that failures come back as Error values and only regular files are
 * read or replaced. The calls that take a string_view go through c_path and then on to their
 * directory-relative twin with AT_FDCWD. Reading checks the name, opens it, checks the opened
 * descriptor again and then reads up to a limit. Replacing writes a temporary file in the target's
 * directory and renames it over the target. The one piece of shared state is the atomic counter
 * behind temporary names; temporary_name recognises such names again, so that remove_leftovers_at
 * can be told which files to delete.
 */
#include "fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vorlan_app::fs {

namespace {

// Numbers the temporary files of atomic replacements, process-wide.
std::atomic<std::uint64_t> sequence{0};

// Bounds the search for a free temporary name past stale leftovers.
constexpr int temporary_attempts = 1000;
constexpr std::string_view nul_in_name = "file name contained an unexpected NUL byte";

// Takes the code as an argument, so callers pass errno on before any later call can change it.
std::unexpected<Error> fail_os(int code) { return std::unexpected(io(os_error(code))); }

// Uses stat, which follows links, so a symbolic link to a directory counts as one;
// create_directories relies on this to accept linked parents.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Returns a copy because a string_view need not end in a NUL, which the system calls require.
std::expected<std::string, Error> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(io(nul_in_name));
    return std::string(path);
}

// Own metadata of `path` relative to `dir` (AT_FDCWD for the working directory).
std::expected<void, Error> regular_at(int dir, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail(Category::Text, not_regular);
    return {};
}

std::expected<void, Error> existing_regular_at(int dir, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name passes here; any other failure, such as a denied search permission,
        // is still an error.
        if (errno == ENOENT) return {};
        return fail_os(errno);
    }
    if (!S_ISREG(st.st_mode)) return fail(Category::Text, not_regular);
    return {};
}

// Opens without following a final link and without blocking on a FIFO, then
// judges what was actually opened, so no swap between check and open helps.
std::expected<FileDescriptor, Error> open_regular_at(int dir, const std::string& path, int flags, mode_t mode) {
    const int fd = ::openat(dir, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        // With O_NOFOLLOW a final symbolic link fails with ELOOP, and opening a directory for
        // writing fails with EISDIR. Both get the same text as the S_ISREG check below. A
        // directory opened read-only does open and is refused by that check.
        if (errno == ELOOP || errno == EISDIR) return fail(Category::Text, not_regular);
        return fail_os(errno);
    }
    // Ownership is taken before the first check, so each early return below closes the descriptor.
    FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail(Category::Text, not_regular);
    return file;
}

std::expected<std::string, Error> read_bounded_at(int dir, const std::string& path, std::size_t limit) {
    // Refuses a FIFO, device or link by its name before anything is opened. The name may change
    // afterwards, so open_regular_at repeats the test on the descriptor itself.
    auto checked = regular_at(dir, path);
    VORLAN_PROPAGATE(checked);
    auto file = open_regular_at(dir, path, O_RDONLY, 0);
    VORLAN_PROPAGATE(file);

    std::string bytes;
    struct stat st {};
    // The size is only a hint for reserving memory: the file may grow or shrink while it is read,
    // so the loop below decides the length, and a failed fstat is ignored.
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
    if (bytes.size() > limit) return fail(Category::Text, "file size limit exceeded");
    return bytes;
}

std::expected<void, Error> create_directories(const std::string& path, mode_t mode) {
    // Ends of every prefix that names a component, shortest first.
    std::vector<std::size_t> ends;
    // For "a//b/" the ends are 1 and 4, giving the prefixes "a" and "a//b"; repeated and trailing
    // slashes add none. An empty path or "/" names no component and succeeds without a system
    // call.
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (path[k] != '/' && (k + 1 == path.size() || path[k + 1] == '/')) ends.push_back(k + 1);
    }
    if (ends.empty()) return {};
    // Walk up until a prefix exists or can be made, then down again.
    std::size_t top = ends.size();
    // For "a/b/c" where only "a" exists, mkdir of "a/b/c" fails with ENOENT and top drops from 3
    // to 2; mkdir of "a/b" then works, and the second loop starts at index 2 with "a/b/c".
    while (top > 0) {
        const std::string prefix = path.substr(0, ends[top - 1]);
        if (::mkdir(prefix.c_str(), mode) == 0) break;
        // Saved first, since the stat in is_directory may overwrite errno.
        const int code = errno;
        if (code == ENOENT && top > 1) {
            --top;
            continue;
        }
        // Any mkdir failure is forgiven if the directory is there, which also covers another
        // process having just created it.
        if (is_directory(prefix)) break;
        return fail_os(code);
    }
    for (std::size_t k = top; k < ends.size(); ++k) {
        const std::string prefix = path.substr(0, ends[k]);
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        const int code = errno;
        if (is_directory(prefix)) continue;
        return fail_os(code);
    }
    return {};
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently, as there is nowhere left to report a failure to write to standard
        // error.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A write may take only part of the bytes, so the view shrinks by what was written until it is
// empty. `code` is left untouched on success, and empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes, int& code) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            code = errno;
            return false;
        }
        // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
        if (n == 0) {
            code = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// On Linux os_error(2) gives "No such file or directory (os error 2)".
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

Error io(std::string_view error) { return Error{Category::Io, std::string(error)}; }

std::expected<void, Error> regular(std::string_view path) {
    auto p = c_path(path);
    VORLAN_PROPAGATE(p);
    return regular_at(AT_FDCWD, *p);
}

std::expected<void, Error> existing_regular(std::string_view path) {
    auto p = c_path(path);
    VORLAN_PROPAGATE(p);
    return existing_regular_at(AT_FDCWD, *p);
}

std::expected<std::string, Error> read_bounded(std::string_view path, std::size_t limit) {
    auto p = c_path(path);
    VORLAN_PROPAGATE(p);
    return read_bounded_at(AT_FDCWD, *p, limit);
}

// Reads the counter without reserving the number, so a concurrent replacement may take it first.
std::uint64_t next_temporary_number() { return sequence.load(); }

namespace {

// A run of decimal digits as std::to_string writes an unsigned 64-bit number.
bool canonical_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 20) return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool temporary_name(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // Prefix and suffix may overlap in a short name: "a.tmp" starts with "a.t" and ends with
    // ".tmp". The length subtraction below would then wrap around.
    if (name.size() < prefix.size() + suffix.size()) return false;
    const std::string_view numbers = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Splits at the first dash; a second one lands in the right half, where canonical_number
    // refuses it as a non-digit.
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos) return false;
    return canonical_number(numbers.substr(0, dash)) && canonical_number(numbers.substr(dash + 1));
}

void remove_leftovers_at(int dir, const std::function<bool(std::string_view, const struct stat&)>& leftover) {
    // A descriptor of its own: closedir closes it, and the caller's keeps its position.
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        ::close(own);
        return;
    }
    // Names are collected first and removed after the listing is closed, so the directory does not
    // change under readdir.
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        // Also skips "." and "..", which are directories, and entries that vanished since they
        // were listed.
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (leftover(entry->d_name, st)) doomed.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    // unlinkat removes the name itself, whatever it names by now.
    for (const std::string& name : doomed) ::unlinkat(dir, name.c_str(), 0);
}

// The order matters: the data is flushed before the rename, so that a crash should not leave
// `name` pointing at unwritten contents. `dir` must be a real directory descriptor, as the final
// fsync works on it.
std::expected<bool, Error> replace_atomically(int dir, const std::string& name, std::string_view bytes,
                                              std::string_view prefix) {
    const std::string stem = std::string(prefix) + std::to_string(::getpid()) + "-";
    std::string temporary_name;
    FileDescriptor temporary;
    // O_EXCL makes creation fail if the name exists, so no other file is ever overwritten. Each
    // attempt takes a fresh number, and the last allowed one returns the EEXIST error.
    for (int attempt = 1;; ++attempt) {
        temporary_name = stem + std::to_string(sequence.fetch_add(1)) + ".tmp";
        const int fd =
            ::openat(dir, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporary = FileDescriptor(fd);
            break;
        }
        // A leftover of a process that died mid-commit (same process id,
        // same number) must not block every later commit: take the next name.
        if (errno == EEXIST && attempt < temporary_attempts) continue;
        return fail_os(errno);
    }
    // The error is built from errno before this runs, so the unlink cannot disturb it.
    auto discard = [&](Error error) -> std::unexpected<Error> {
        ::unlinkat(dir, temporary_name.c_str(), 0);
        return std::unexpected(std::move(error));
    };

    int code = 0;
    if (!write_all(temporary.get(), bytes, code)) return discard(io(os_error(code)));
    if (::fsync(temporary.get()) != 0) return discard(io(os_error(errno)));
    // release comes first, so the destructor does not close the same number a second time, when it
    // might already belong to another file.
    if (::close(temporary.release()) != 0) return discard(io(os_error(errno)));

    auto target = existing_regular_at(dir, name);
    if (!target) return discard(std::move(target.error()));
    if (::renameat(dir, temporary_name.c_str(), dir, name.c_str()) != 0) return discard(io(os_error(errno)));
    // A failed directory flush is a value of false and not an error, because the rename has
    // already happened.
    return ::fsync(dir) == 0;
}

}  // namespace vorlan_app::fs
