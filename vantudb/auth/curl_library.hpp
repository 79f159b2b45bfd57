#pragma once
// libcurl, opened on first use. Only credential sources and token endpoints need it, and loading
// it with the process (it pulls in some twenty libraries of its own) would cost every run, most
// of which never make an HTTP request.

#include <curl/curl.h>

#include <string>

#include "common/result.hpp"

namespace vantudb::client::auth::curl {

struct Functions {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// The library's functions, once it is open and initialised; or why it cannot be opened.
const common::Result<Functions, std::string>& library();

}  // namespace vantudb::client::auth::curl
