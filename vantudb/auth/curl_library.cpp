/*
 * Loads libcurl at run time, resolves each entry point the HTTP code uses into a Functions table,
 * then runs the library's global initialisation. library() caches that outcome in a function-local
 * static, so the load happens at most once per process and every caller sees the same table or the
 * same error.
 */
#include "vantudb/auth/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace vantudb::client::auth::curl {
namespace {

// The name the runtime package gives the library (its ABI version).
constexpr const char* LIBRARY = "libcurl.so.4";

common::Result<Functions, std::string> open() {
    void* handle = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return common::err(std::string("the HTTP client library cannot be loaded: ") +
                           (why != nullptr ? why : LIBRARY));
    }
    // The library stays open until the process ends.
    Functions f{};
    bool complete = true;
    // Each lookup casts the symbol to the member's own pointer type. A missing symbol leaves a
    // null pointer and clears complete, and every name is still tried before the single check
    // below.
    const auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        complete = complete && function != nullptr;
    };
    resolve(f.global_init, "curl_global_init");
    resolve(f.easy_init, "curl_easy_init");
    resolve(f.easy_cleanup, "curl_easy_cleanup");
    resolve(f.easy_setopt, "curl_easy_setopt");
    resolve(f.easy_perform, "curl_easy_perform");
    resolve(f.easy_getinfo, "curl_easy_getinfo");
    resolve(f.easy_strerror, "curl_easy_strerror");
    resolve(f.slist_append, "curl_slist_append");
    resolve(f.slist_free_all, "curl_slist_free_all");
    resolve(f.url, "curl_url");
    resolve(f.url_cleanup, "curl_url_cleanup");
    resolve(f.url_set, "curl_url_set");
    resolve(f.url_get, "curl_url_get");
    resolve(f.free, "curl_free");
    if (!complete)
        return common::err(std::string("the HTTP client library is too old: ") + LIBRARY);
    // Not thread-safe in every version: done once, before any other call.
    if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return common::err(std::string("the HTTP client library cannot be initialised"));
    return f;
}

}  // namespace

const common::Result<Functions, std::string>& library() {
    // Static initialisation runs open() once even under concurrent first calls, and a failed
    // result is cached as well, so a load that failed is never retried.
    static const common::Result<Functions, std::string> opened = open();
    return opened;
}

}  // namespace vantudb::client::auth::curl
