#pragma once
// The two mechanisms of one exchange: VANTUDB-X509 (the TLS client certificate proves the
// identity; one authenticate command names it) and PLAIN (RFC 4616).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bson/document.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth {

namespace x509 {

// {"authenticate": 1, "mechanism": "VANTUDB-X509"[, "username"]} on "$external".
cmap::conn::command::Command build_client_first(const Credential& credential,
                                                std::optional<options::ServerApi> server_api);

boost::asio::awaitable<error::Result<cmap::conn::command::RawCommandResponse>> send_client_first(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api);

// With the hello's speculative answer the login is already done.
boost::asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api, std::optional<bson::Document> server_first);

}  // namespace x509

namespace plain {

// NUL, user name, NUL, password; nothing prepared or added.
std::vector<std::uint8_t> payload_bytes(std::string_view username, std::string_view password);

// Whether the password would cross a network in the clear: no TLS, and a host that is not this
// machine's loopback.
bool sends_password_in_clear(const options::ServerAddress& address, bool tls);

boost::asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api, bool tls);

}  // namespace plain

}  // namespace vantudb::client::auth
