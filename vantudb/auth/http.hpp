#pragma once
// The HTTP requests of credential sources and token endpoints (AWS, Azure, GCP). Every request
// goes straight to its host (no proxy), follows no redirect and ends by its time limit; the
// request runs on the runtime's blocking pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vantudb::client::auth::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with POST and PUT
    std::chrono::milliseconds timeout{10'000};
};

struct Response {
    long status = 0;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

// The response of any status, or the transport's error text.
common::Result<Response, std::string> perform(const Request& request);

// perform() on the blocking pool.
boost::asio::awaitable<common::Result<Response, std::string>> fetch(Request request);

// application/x-www-form-urlencoded form of one query value.
std::string form_encode(std::string_view value);

}  // namespace vantudb::client::auth::http
