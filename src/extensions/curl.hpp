// libcurl, loaded on the first connector call. Linked at start-up it would
// pull some thirty shared libraries into every process, `--version` included,
// for a feature most runs never touch.
#pragma once

#include <curl/curl.h>

namespace vorlan_app::extensions::curl {

struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
};

// The loaded library with curl_global_init done, or null when libcurl
// cannot be loaded.
const Api* api();

}  // namespace vorlan_app::extensions::curl
