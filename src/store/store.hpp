// The JSON file store of a single-source application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "fs/fs.hpp"
#include "vorlan_runtime/runtime.hpp"

namespace vorlan_app::store {

using StorageMap = vorlan_runtime::application02::StorageMap;

inline constexpr std::string_view schema = "vorlan.application-store/0.2";
inline constexpr std::size_t document_limit = 4194304;  // store.json, read and written
inline constexpr std::size_t key_limit = 128;           // storage keys when read

// An open store: holds the exclusive lock on `store.lock` for as long as it
// lives. Every file operation goes through the held directory descriptor, so
// the directory cannot be swapped underneath it.
class Store {
public:
    static std::expected<Store, Error> open(std::string_view data_dir, std::string_view module);

    // Replaces store.json atomically with the document of `entries`; the
    // store keeps its lock and its `entries` as read at opening.
    std::expected<void, Error> commit(const StorageMap& entries) const;

    const std::string& dir() const { return dir_; }
    const std::string& module() const { return module_; }
    const StorageMap& entries() const { return entries_; }

private:
    Store() = default;

    std::string dir_;  // canonical path of the data directory
    fs::FileDescriptor lock_;
    std::string module_;
    StorageMap entries_;
    fs::FileDescriptor directory_;
};

// The compact store document: schema, module, entries, in this order.
std::string document_text(std::string_view module, const StorageMap& entries);

}  // namespace vorlan_app::store
