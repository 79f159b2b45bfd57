#include "vantudb/auth/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/async/runtime.hpp"
#include "vantudb/runtime/fallback.hpp"

namespace vantudb::client::auth::http {

namespace {

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

common::Result<Response, std::string> perform(const Request& request) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl)
        return common::err(std::string("the HTTP client cannot be created"));
    std::unique_ptr<curl_slist, ListFree> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr)
            return common::err(std::string("out of memory"));
        headers.release();
        headers.reset(grown);
    }
    Response response;
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "PUT" || request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeout.count())));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    // Token and credential replies are small; a larger one is not one of them.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, 1L << 20);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return common::err(std::string(message[0] != '\0' ? message : curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

boost::asio::awaitable<common::Result<Response, std::string>> fetch(Request request) {
    auto current = common::async::RuntimeHandle::try_current();
    const common::async::RuntimeHandle runtime =
        current ? *current : sync::FALLBACK_RUNTIME.handle();
    auto task = runtime.spawn_blocking([request = std::move(request)] { return perform(request); });
    auto joined = co_await task.join();
    if (!joined)
        co_return common::err(std::string("background task failed"));
    co_return std::move(joined).value();
}

std::string form_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace vantudb::client::auth::http
