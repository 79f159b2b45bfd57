#pragma once
// VANTUDB-OIDC: a callback obtains an access token and the driver hands it to the server. The
// credential's holder keeps the callback and its token cache, shared by every connection of the
// client; its lock serialises all OIDC work of one credential (callbacks never run twice at
// once). Built-in machine callbacks serve the "azure", "gcp" and "k8s" environments; a human
// callback (with refresh tokens and the server's identity-provider information) can be installed
// by an embedding application.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bson/document.hpp"
#include "vantudb/auth/sasl.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth::oidc {

using cmap::conn::Connection;
using cmap::conn::command::Command;
using options::ServerApi;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds MACHINE_CALLBACK_TIMEOUT{60};
inline constexpr std::chrono::seconds HUMAN_CALLBACK_TIMEOUT{300};
inline constexpr std::chrono::milliseconds MACHINE_RETRY_PAUSE{100};
inline constexpr std::uint32_t CALLBACK_API_VERSION = 1;

struct IdpServerInfo {
    std::string issuer;
    std::optional<std::string> client_id;
    std::optional<std::vector<std::string>> request_scopes;

    // From the BSON payload of a saslStart reply; none when it does not read.
    static std::optional<IdpServerInfo> from_payload(std::span<const std::uint8_t> payload);
    bool operator==(const IdpServerInfo&) const = default;
};

struct CallbackContext {
    std::optional<Clock::time_point> timeout;
    std::uint32_t version = CALLBACK_API_VERSION;
    std::optional<std::string> refresh_token;
    std::optional<IdpServerInfo> idp_info;
};

struct IdpServerResponse {
    std::string access_token;
    std::optional<Clock::time_point> expires;
    std::optional<std::string> refresh_token;
};

using Function =
    std::function<boost::asio::awaitable<error::Result<IdpServerResponse>>(CallbackContext)>;

enum class CallbackKind : std::uint8_t { Human, Machine };

// What the flows learn; read and changed only under the holder's lock.
struct Cache {
    std::optional<IdpServerInfo> idp_server_info;
    std::optional<std::string> refresh_token;
    std::optional<std::string> access_token;
    std::uint32_t token_gen_id = 0;

    void update(const IdpServerResponse& response, std::optional<IdpServerInfo> info);
    // Drops the access token when forced, or when the connection has seen the current one.
    void invalidate(Connection& connection, bool force);
    void propagate_token_gen_id(Connection& connection) const;
};

}  // namespace vantudb::client::auth::oidc

namespace vantudb::client::auth::oidc {

// The holder's content (declared with the credential).
struct CallbackState {
    Function function;
    CallbackKind kind = CallbackKind::Machine;
    Cache cache;
};
using CallbackInner = CallbackState;

// Where the built-in environment callbacks ask for tokens; tests point them at loopback.
struct Endpoints {
    std::string azure = "http://169.254.169.254";
    std::string gcp = "http://metadata.google.internal";
    std::string k8s_token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
};

// The built-in callback for the credential's "ENVIRONMENT".
error::Result<CallbackInner> get_automatic_provider_callback(const Credential& credential,
                                                             const Endpoints& endpoints);

// Fills an empty holder with an application's callback; a filled holder is left as it is.
boost::asio::awaitable<bool> install_callback(const Credential& credential, Function function,
                                              CallbackKind kind);

// Whether the human flow may talk to this server.
error::Result<void> validate_address_with_allowed_hosts(const bson::Document* properties,
                                                        const options::ServerAddress& address);

boost::asio::awaitable<error::Result<void>> authenticate_stream(
    Connection& connection, const Credential& credential, std::optional<ServerApi> server_api,
    std::optional<bson::Document> server_first, const Endpoints& endpoints = {});

// On the server's demand (code 391): the cached token is dropped first, whatever it is.
boost::asio::awaitable<error::Result<void>> reauthenticate_stream(
    Connection& connection, const Credential& credential, std::optional<ServerApi> server_api,
    const Endpoints& endpoints = {});

// The hello's speculative saslStart, only when a token is cached.
boost::asio::awaitable<std::optional<Command>> build_speculative_client_first(
    const Credential& credential, std::optional<ServerApi> server_api);

Command make_spec_auth_command(std::string source, std::vector<std::uint8_t> payload,
                               std::optional<ServerApi> server_api);

error::Error invalid_auth_response();

}  // namespace vantudb::client::auth::oidc
