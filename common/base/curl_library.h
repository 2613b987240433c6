// libcurl, loaded at its first use with the entry points the HTTPS client and the network thread
// call. Internal to common/base: only its sources see libcurl's headers.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zelmor::https {

struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_timeout) multi_timeout;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
};

struct LoadedCurl {
    Curl curl{};
    bool ready = false;
    std::string error;  // why the library is unusable, when it is
    // The library's default roots are a bundle file and a folder. A verified store is kept for
    // every transfer only when it comes from the file alone, so the folder is then left out.
    bool drop_default_ca_folder = false;
};

// Loaded and initialised once per process, by whichever thread asks first.
const LoadedCurl& loaded_curl();
// Only called once the library has been found ready.
inline const Curl& curl() { return loaded_curl().curl; }

}  // namespace zelmor::https
