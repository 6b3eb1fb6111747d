// File safety: owned descriptors, bounded reads of regular files, work
// relative to a held directory descriptor and atomic replacement.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorlan_app::fs {

inline constexpr std::string_view not_regular = "a regular file is required (no symlink)";

// "{description} (os error {code})" for an errno value.
std::string os_error(int code);

// "IO: {error}"
Error io(std::string_view error);

// An owned file descriptor, closed when dropped.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The path as a C string; a NUL byte would silently cut it short.
std::expected<std::string, Error> c_path(std::string_view path);

// The path must name a regular file, judged without following a link.
std::expected<void, Error> regular(std::string_view path);

// A missing path passes; an existing one must pass `regular`.
std::expected<void, Error> existing_regular(std::string_view path);

// The bytes of a regular file (never through a symbolic link) of at most
// `limit` bytes; "file size limit exceeded" beyond.
std::expected<std::string, Error> read_bounded(std::string_view path, std::size_t limit);

// The same, relative to the directory descriptor `dir` (AT_FDCWD for the
// working directory).
std::expected<void, Error> regular_at(int dir, const std::string& path);
std::expected<void, Error> existing_regular_at(int dir, const std::string& path);
std::expected<std::string, Error> read_bounded_at(int dir, const std::string& path, std::size_t limit);

// Opens without following a final link and without blocking on a FIFO, then
// judges what was actually opened.
std::expected<FileDescriptor, Error> open_regular_at(int dir, const std::string& path, int flags, mode_t mode);

// Creates `path` and every missing parent with `mode` (before the umask);
// an existing directory anywhere on the way is fine.
std::expected<void, Error> create_directories(const std::string& path, mode_t mode = 0777);

// "dir/" would make the kernel follow a final link; judge the name itself.
std::string without_trailing_slashes(std::string path);

// Writes every byte; false with `code` set on failure.
bool write_all(int fd, std::string_view bytes, int& code);

// Best effort; standard error may be closed.
void write_stderr(std::string_view text);

// Replaces `name` inside `dir` with `bytes`: a private temporary (mode 0600)
// named "{prefix}{pid}-{n}.tmp", flushed, renamed over `name`, then the
// directory flushed. An existing `name` must be a regular file. On success
// the value tells whether the directory flush worked (the data is in place
// either way); on failure the temporary is gone.
std::expected<bool, Error> replace_atomically(int dir, const std::string& name, std::string_view bytes,
                                              std::string_view prefix);

// The number the next temporary name will carry (for tests of stale leftovers).
std::uint64_t next_temporary_number();

// Whether `name` is a temporary name of `replace_atomically` with `prefix`:
// "{prefix}{pid}-{n}.tmp", both numbers canonical decimals.
bool temporary_name(std::string_view name, std::string_view prefix);

// Removes every regular file directly inside `dir` that `leftover` accepts
// (given its name and own metadata). Links and other objects are never
// followed nor removed; failures are ignored, as this only tidies up after
// a process that died.
void remove_leftovers_at(int dir, const std::function<bool(std::string_view, const struct stat&)>& leftover);

}  // namespace vorlan_app::fs
