// libcurl and the TLS stack behind it are loaded on first use: most runs of the programs never
// talk to the server and should not pay for loading them.
#include "common/base/curl_library.h"

#include <mutex>

#include "common/base/shared_library.h"

namespace zelmor::https {

namespace {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Asks a fresh handle where the library finds its trusted roots by default.
bool default_roots_are_file_and_folder(const Curl& c) {
    // A throwaway easy handle is made only to read the defaults it starts with. No transfer runs
    // on it, and it is cleaned up before returning.
    CURL* probe = c.easy_init();
    if (!probe) return false;
    char* file = nullptr;
    char* folder = nullptr;
    // True only when both questions succeed and both answers are non-empty strings; a missing or
    // empty file or folder gives false, so the folder is kept. The strings are looked at only
    // before the handle is cleaned up.
    const bool both = c.easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK &&
                      c.easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && file && *file && folder &&
                      *folder;
    c.easy_cleanup(probe);
    return both;
}

// Steps run in order: open the library, bind every entry point, initialise it, then ask for its
// default roots. The first failure fills `error` and leaves `ready` false, so callers check
// `ready` before touching curl().
LoadedCurl load_curl() {
    LoadedCurl loaded;
    auto library = SharedLibrary::open(kCurlLibrary, "the HTTPS client library");
    if (!library) {
        loaded.error = std::move(library.error());
        return loaded;
    }
    Curl& c = loaded.curl;
    // `bound` starts as success. The lambda binds only while nothing has failed, so after the
    // first missing symbol the later calls do nothing and `bound` keeps that first error.
    Status bound;
    auto need = [&](const char* name, auto& target) {
        if (bound) bound = library->bind(name, target);
    };
    need("curl_global_init", c.global_init);
    need("curl_easy_init", c.easy_init);
    need("curl_easy_cleanup", c.easy_cleanup);
    need("curl_easy_setopt", c.easy_setopt);
    need("curl_easy_getinfo", c.easy_getinfo);
    need("curl_easy_strerror", c.easy_strerror);
    need("curl_slist_append", c.slist_append);
    need("curl_slist_free_all", c.slist_free_all);
    need("curl_url", c.url);
    need("curl_url_cleanup", c.url_cleanup);
    need("curl_url_set", c.url_set);
    need("curl_url_strerror", c.url_strerror);
    need("curl_multi_init", c.multi_init);
    need("curl_multi_cleanup", c.multi_cleanup);
    need("curl_multi_setopt", c.multi_setopt);
    need("curl_multi_add_handle", c.multi_add_handle);
    need("curl_multi_remove_handle", c.multi_remove_handle);
    need("curl_multi_perform", c.multi_perform);
    need("curl_multi_poll", c.multi_poll);
    need("curl_multi_wakeup", c.multi_wakeup);
    need("curl_multi_timeout", c.multi_timeout);
    need("curl_multi_info_read", c.multi_info_read);
    need("curl_multi_strerror", c.multi_strerror);
    if (!bound) {
        loaded.error = bound.error();
        return loaded;
    }
    // Runs only after every symbol is bound, since its failure message needs easy_strerror.
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        loaded.error = std::string("the HTTPS client library could not be initialised: ") + c.easy_strerror(rc);
        return loaded;
    }
    loaded.drop_default_ca_folder = default_roots_are_file_and_folder(c);
    loaded.ready = true;
    return loaded;
}

}  // namespace

// call_once runs load_curl a single time even when threads ask together. Every caller then sees
// the same result, and a failed load is returned as it is, never retried.
const LoadedCurl& loaded_curl() {
    static std::once_flag once;
    static LoadedCurl loaded;
    std::call_once(once, [] { loaded = load_curl(); });
    return loaded;
}

}  // namespace zelmor::https
