#pragma once
// VANTUDB-AWS: the client proves an AWS identity by signing (AWS Signature Version 4) an STS
// GetCallerIdentity request that binds the server's nonce; the server may present it to STS.
// The request is never sent by the driver.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth::aws {

using ByteView = std::span<const std::uint8_t>;

// The STS service's global endpoint: its signing region is us-east-1.
inline constexpr std::string_view STS_GLOBAL_HOST = "sts.amazonaws.com";

// Never printed: the secret key and the session token stay out of every text.
struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::chrono::system_clock::time_point> expiry;
    std::string provider_name;
};

// What Signature Version 4 signs of a request. The query is given in canonical form.
struct SignableRequest {
    std::string method;
    std::string path = "/";
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The "authorization" header value for the request, signed at the "x-amz-date" instant
// (YYYYMMDDTHHMMSSZ).
std::string sign_v4(const SignableRequest& request, const AwsCredentials& credentials,
                    std::string_view region, std::string_view service, std::string_view amz_date);

// The signing region of an STS host.
std::string sts_region(std::string_view host);

// The client's final payload: {"a": authorization, "d": date[, "t": session token]}.
error::Result<bson::Document> compute_aws_sigv4_payload(const AwsCredentials& credentials,
                                                        std::chrono::system_clock::time_point now,
                                                        ByteView server_nonce,
                                                        std::string_view sts_host);

struct ServerFirst {
    bson::Value conversation_id;
    bool done = false;
    std::vector<std::uint8_t> server_nonce;
    std::string sts_host;

    static error::Result<ServerFirst> parse(bson::Document reply);
    error::Result<void> validate(ByteView client_nonce) const;
};

// The URL as the HTTP client reads it, when a secret (a token, an authorization) may be sent
// to it: HTTPS to any host, or plain HTTP only to this machine (a numeric loopback address or
// localhost) or to one of `clear_hosts`; never with user information, behind which another host
// could hide. None when the URL is refused.
std::optional<std::string> secret_safe_url(std::string_view url,
                                           std::span<const std::string_view> clear_hosts = {});

// The connection string's key pair, else the first of: the environment, the shared credentials
// and config files, the web identity token exchanged at STS, the container endpoint, the instance
// metadata endpoint. The endpoints are the standard AWS settings (AWS_ENDPOINT_URL_STS,
// AWS_CONTAINER_CREDENTIALS_FULL_URI, AWS_EC2_METADATA_SERVICE_ENDPOINT), so tests point them at
// loopback.
boost::asio::awaitable<error::Result<AwsCredentials>> get_aws_credentials(
    const Credential& credential);

boost::asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api);

}  // namespace vantudb::client::auth::aws
