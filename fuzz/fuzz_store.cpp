// store.json of arbitrary bytes opened as a JSON file store. A store that
// opens, committed again and reopened, holds the same entries.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.hpp"
#include "store/store.hpp"

using namespace vorlan_fuzz;
namespace store = vorlan_app::store;

namespace {

// Writes the input as store.json in a directory private to the process, opens it, commits the
// entries unchanged and opens it again to compare. A first open may fail, but only with one of
// three error prefixes; once it succeeds, the commit and the second open must succeed too. The
// directory path is set once at start and shared by all inputs.
std::string* directory = nullptr;

// Truncation matters: a shorter document must not keep the tail of the one before it.
void put(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "cannot write the store document", path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs when there is one: commits flush to disk.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps fuzzers running side by side out of each other's store.
    directory = new std::string((base / ("vorlan-fuzz-store-" + std::to_string(::getpid()))).string());
    std::filesystem::create_directories(*directory);
    // The string is never deleted, so the path is still valid when this handler runs.
    std::atexit([] { std::filesystem::remove_all(*directory); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string document = *directory + "/store.json";
    put(document, as_text(data, size));
    StorageMap entries;
    {
        // The inner scope destroys this store before the directory is opened again, so entries is
        // copied out to outlive it.
        auto opened = store::Store::open(*directory, "m");
        if (!opened) {
            const std::string e = opened.error().text();
            require(e.starts_with("JSON: ") || e.starts_with("STORAGE_CORRUPT: ") || e.starts_with("STORAGE_SCHEMA: "),
                    "unexpected failure opening a store", e);
            return 0;
        }
        require(opened->entries().size() <= 128, "a store opened with more than 128 keys");
        entries = opened->entries();
        auto committed = opened->commit(entries);
        require(committed.has_value(), "committing the entries just read fails",
                committed ? std::string() : committed.error().text());
    }
    auto reopened = store::Store::open(*directory, "m");
    require(reopened.has_value(), "a committed store does not open again",
            reopened ? std::string() : reopened.error().text());
    // Must come before the walk below, which advances j without checking it against its own end.
    require(reopened->entries().size() == entries.size(), "entries lost through commit and reopen");
    auto j = reopened->entries().begin();
    for (auto i = entries.cbegin(); i != entries.cend(); ++i, ++j)
        require(i->first == j->first && same_json(i->second.json(), j->second.json()), "an entry changed through commit and reopen",
                i->first);
    return 0;
}
