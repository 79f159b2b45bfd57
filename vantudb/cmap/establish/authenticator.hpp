#pragma once
// The seam through which connections are authenticated. The authentication component provides
// the implementation; the handshake only asks it for the speculative first message of a
// credential and hands it the connection to finish on.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/resolver_config.hpp"

namespace vantudb::cmap::establish {

// A speculative first authentication message: the command body sent as
// "speculativeAuthenticate", and the mechanism's own state for continuing the conversation.
struct ClientFirst {
    bson::RawDocumentBuf command_body;
    std::any state;
};

// The first message paired with the server's "speculativeAuthenticate" reply.
struct FirstRound {
    ClientFirst client_first;
    bson::Document server_first;
};

class Authenticator {
  public:
    virtual ~Authenticator() = default;

    // The speculative first message for the credential's mechanism (unset counts as
    // SCRAM-SHA-256), or none when the mechanism has none.
    virtual boost::asio::awaitable<error::Result<std::optional<ClientFirst>>> speculative_first(
        const client::auth::Credential& credential) = 0;

    // Authenticates a handshaken connection, continuing from the first round when there is one.
    virtual boost::asio::awaitable<error::Result<void>> authenticate_stream(
        conn::Connection& connection, const client::auth::Credential& credential,
        std::optional<FirstRound> first_round,
        const std::optional<client::options::resolver_config::ResolverConfig>& resolver_config) = 0;
};

}  // namespace vantudb::cmap::establish
