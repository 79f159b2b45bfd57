/*
 * Sends one HTTP request through the curl function table that curl::library() supplies, and
 * returns the status and body. perform builds an easy handle and a header list, each owned by a
 * unique_ptr whose deleter calls into the same table. It sets fixed transport limits and runs the
 * transfer synchronously. fetch runs perform on the blocking pool of the current runtime, or on
 * the fallback runtime, and form_encode escapes single query values.
 */
#include "vantudb/auth/http.hpp"

#include <memory>

#include "common/async/runtime.hpp"
#include "vantudb/auth/curl_library.hpp"
#include "vantudb/runtime/fallback.hpp"

namespace vantudb::client::auth::http {

namespace {

// The deleters hold the function table, because curl is reached only through it.
struct EasyFree {
    const curl::Functions* f;
    void operator()(CURL* easy) const { f->easy_cleanup(easy); }
};
struct ListFree {
    const curl::Functions* f;
    void operator()(curl_slist* list) const { f->slist_free_all(list); }
};

// Appends each chunk to the body string. Returning the full size lets the transfer go on, because
// a shorter count makes curl abort it.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

common::Result<Response, std::string> perform(const Request& request) {
    const auto& library = curl::library();
    if (!library)
        return common::err(library.error());
    const curl::Functions& f = *library;
    std::unique_ptr<CURL, EasyFree> easy(f.easy_init(), EasyFree{&f});
    if (!easy)
        return common::err(std::string("the HTTP client cannot be created"));
    std::unique_ptr<curl_slist, ListFree> headers(nullptr, ListFree{&f});
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = f.slist_append(headers.get(), line.c_str());
        // On failure the old list is still owned by headers and freed on return.
        if (grown == nullptr)
            return common::err(std::string("out of memory"));
        // The grown list contains the old nodes, so the old pointer is released instead of freed
        // before the new head is owned.
        headers.release();
        headers.reset(grown);
    }
    Response response;
    // Must stay alive until easy_perform returns, since curl writes its error text into it.
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    f.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    f.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Only PUT and POST send the body; other methods ignore it.
    if (request.method == "PUT" || request.method == "POST") {
        f.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        f.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    f.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    f.easy_setopt(c, CURLOPT_NOPROXY, "*");
    f.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    f.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A timeout of zero or less is raised to 1 ms, since curl treats 0 as no limit; 0 ms becomes 1
    // ms.
    f.easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeout.count())));
    // Keeps curl from using signals, which matters on the pool's threads.
    f.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    f.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    f.easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    f.easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    // Token and credential replies are small; a larger one is not one of them.
    f.easy_setopt(c, CURLOPT_MAXFILESIZE, 1L << 20);
    const CURLcode rc = f.easy_perform(c);
    if (rc != CURLE_OK)
        return common::err(std::string(message[0] != '\0' ? message : f.easy_strerror(rc)));
    // Any HTTP status counts as a completed transfer, including 404; callers decide with
    // success().
    f.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

boost::asio::awaitable<common::Result<Response, std::string>> fetch(Request request) {
    auto current = common::async::RuntimeHandle::try_current();
    const common::async::RuntimeHandle runtime =
        current ? *current : sync::FALLBACK_RUNTIME.handle();
    // The request is moved into the job, so it lives on the pool thread for as long as perform
    // needs it.
    auto task = runtime.spawn_blocking([request = std::move(request)] { return perform(request); });
    auto joined = co_await task.join();
    if (!joined)
        co_return common::err(std::string("background task failed"));
    co_return std::move(joined).value();
}

// Letters, digits and - _ . * pass unchanged, a space becomes +, and every other byte becomes %XX
// in upper-case hex: "a b/c" gives "a+b%2Fc", and the UTF-8 "é" gives "%C3%A9".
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
