// The JSON file store of a single-source application and the file-safety
// helpers that the rest of the program reads files with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::store {

using Json = nlohmann::json;
using StorageMap = vorlan_runtime::application02::StorageMap;

inline constexpr std::string_view schema = "vorlan.application-store/0.2";
inline constexpr std::size_t document_limit = 4194304;  // store.json, read and written
inline constexpr std::size_t key_limit = 128;           // storage keys when read

// Numbers the temporary files of commits, process-wide.
extern std::atomic<std::uint64_t> SEQUENCE;

// "{description} (os error {code})" for an errno value.
std::string os_error(int code);

// "IO: {error}"
std::string io(std::string_view error);

// The path must name a regular file, judged without following a link.
std::expected<void, std::string> regular(std::string_view path);

// A missing path passes; an existing one must pass `regular`.
std::expected<void, std::string> existing_regular(std::string_view path);

// The bytes of a regular file (never through a symbolic link) of at most
// `limit` bytes; "file size limit exceeded" beyond.
std::expected<std::string, std::string> read_bounded(std::string_view path, std::size_t limit);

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

// An open store: holds the exclusive lock on `store.lock` for as long as it
// lives. Every file operation goes through the held directory descriptor, so
// the directory cannot be swapped underneath it.
class Store {
public:
    static std::expected<Store, std::string> open(std::string_view data_dir, std::string_view module);

    // Replaces store.json atomically with the document of `entries`; the
    // store keeps its lock and its `entries` as read at opening.
    std::expected<void, std::string> commit(const StorageMap& entries) const;

    const std::string& dir() const { return dir_; }
    const std::string& module() const { return module_; }
    const StorageMap& entries() const { return entries_; }

private:
    Store() = default;

    std::string dir_;  // canonical path of the data directory
    FileDescriptor lock_;
    std::string module_;
    StorageMap entries_;
    FileDescriptor directory_;
};

// The compact store document: schema, module, entries, in this order.
std::string document_text(std::string_view module, const StorageMap& entries);

}  // namespace vorlan_app::store
