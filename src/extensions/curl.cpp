/*
 * Opens libcurl with dlopen and fills one table of function pointers, which callers reach through
 * a single accessor. The first call does the loading and the global initialisation; later calls
 * get the same pointer back, a null result included, so a failed load is not tried again while the
 * process runs.
 */
#include "extensions/curl.hpp"

#include <dlfcn.h>

namespace vorlan_app::extensions::curl {

namespace {

template <typename F>
bool bind(void* library, const char* name, F& slot) {
    void* symbol = ::dlsym(library, name);
    // The slot's type drives the cast, so the table's decltype fields keep each pointer in line
    // with the libcurl header.
    slot = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

const Api* load() {
    // RTLD_LOCAL keeps libcurl's own libssl/libcrypto apart from the
    // statically linked libcrypto of the program.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Api table{};
    const bool bound = bind(library, "curl_global_init", table.global_init) &&
                       bind(library, "curl_easy_init", table.easy_init) &&
                       bind(library, "curl_easy_cleanup", table.easy_cleanup) &&
                       bind(library, "curl_easy_setopt", table.easy_setopt) &&
                       bind(library, "curl_easy_perform", table.easy_perform) &&
                       bind(library, "curl_easy_getinfo", table.easy_getinfo) &&
                       bind(library, "curl_free", table.free) &&
                       bind(library, "curl_slist_append", table.slist_append) &&
                       bind(library, "curl_slist_free_all", table.slist_free_all) &&
                       bind(library, "curl_url", table.url) &&
                       bind(library, "curl_url_cleanup", table.url_cleanup) &&
                       bind(library, "curl_url_get", table.url_get) &&
                       bind(library, "curl_url_set", table.url_set);
    // The chain stops at the first missing symbol, so global_init is called only once the table is
    // complete.
    if (!bound || table.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &table;
}

}  // namespace

// The static local is initialised once even when several threads arrive together; the others wait
// for the load.
const Api* api() {
    static const Api* const loaded = load();
    return loaded;
}

}  // namespace vorlan_app::extensions::curl
