#pragma once
// Authentication of new connections: the choice of mechanism, the speculative first message
// that travels in the hello, and the dispatch to each mechanism's conversation.
//
// The handshake reaches this through the Authenticator that make_authenticator builds from the
// client's options.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "vantudb/auth/oidc.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/cmap/establish/authenticator.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/resolver_config.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth {

using cmap::establish::ClientFirst;
using cmap::establish::FirstRound;

// SCRAM-SHA-256 when the server lists it, else SCRAM-SHA-1.
AuthMechanism from_stream_description(const cmap::conn::StreamDescription& description);

// The "VANTUDB-CR is deprecated ..." refusal.
error::Error vantudb_cr_refusal();

// The hello's speculative first message for the credential's mechanism (SCRAM-SHA-256 when it
// names none), or none for mechanisms that have none.
boost::asio::awaitable<error::Result<std::optional<ClientFirst>>> build_speculative_client_first(
    const Credential& credential);

struct AuthenticateOptions {
    std::optional<options::ServerApi> server_api;
    std::optional<options::resolver_config::ResolverConfig> resolver_config;
    // Whether connections run over TLS (PLAIN warns when a password crosses a network in the
    // clear).
    bool tls = false;
    // Where the built-in OIDC environment callbacks ask for tokens.
    oidc::Endpoints oidc_endpoints;
};

// Authenticates a connection right after its hello, resuming the speculative round when the
// server answered it. Arbiters are never authenticated.
boost::asio::awaitable<error::Result<void>> authenticate_stream(
    const Credential& credential, cmap::conn::Connection& connection,
    const AuthenticateOptions& options, std::optional<FirstRound> first_round);

// Re-authentication on the server's demand (an OIDC credential whose token the server no
// longer accepts).
boost::asio::awaitable<error::Result<void>> reauthenticate_stream(
    const Credential& credential, cmap::conn::Connection& connection,
    const AuthenticateOptions& options);

// The handshake's authenticator for a client with these options.
std::shared_ptr<cmap::establish::Authenticator> make_authenticator(AuthenticateOptions options);

}  // namespace vantudb::client::auth
