#pragma once
// GSSAPI: Kerberos V5 through the system's GSS-API (RFC 2743/2744), with the final SASL message
// of RFC 4752. The connection counts as authenticated only when the security context is
// complete and the returned flags confirm mutual authentication.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/resolver_config.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth::gssapi {

using Bytes = std::vector<std::uint8_t>;

enum class HostCanonicalizationMode : std::uint8_t { None, Forward, ForwardAndReverse };

inline constexpr std::uint32_t MAX_CONTEXT_STEPS = 10;

struct GssapiProperties {
    std::string service_name = "vantudb";
    HostCanonicalizationMode canonicalize_host_name = HostCanonicalizationMode::None;
    std::optional<std::string> service_realm;
    std::optional<std::string> service_host;

    static error::Result<GssapiProperties> from_credential(const Credential& credential);
};

// service/host, then "@" and the service realm, or the user's realm, or nothing.
std::string service_principal_name(const GssapiProperties& properties, std::string_view host,
                                   std::string_view user_principal);

// The host as DNS names it: forward, the host lower-cased once a CNAME query answers; forward and
// reverse, the lower-cased PTR name of the host's first address (the host lower-cased when the
// reverse lookup gives nothing). Trailing dots are removed. Lookups go to the configured name
// servers, or the system's.
boost::asio::awaitable<error::Result<std::string>> canonicalize_hostname(
    std::string host, HostCanonicalizationMode mode,
    std::optional<options::resolver_config::ResolverConfig> resolver_config);

// RFC 4752's answer to the security-layer offer: no layer, no size, then the user principal.
Bytes security_layer_message(std::string_view user_principal);

// The client side of one security context; every GSS-API object dies with it.
class GssapiAuthenticator {
  public:
    enum class CtxState : std::uint8_t { Negotiating, Established, Empty };

    ~GssapiAuthenticator();
    GssapiAuthenticator(const GssapiAuthenticator&) = delete;
    GssapiAuthenticator& operator=(const GssapiAuthenticator&) = delete;

    // The authenticator and the first context token.
    static error::Result<std::pair<std::unique_ptr<GssapiAuthenticator>, Bytes>> init(
        std::optional<std::string> user_principal, const std::string& spn);

    error::Result<Bytes> step(const Bytes& challenge);
    error::Result<Bytes> do_unwrap_wrap(const Bytes& payload);

    CtxState state() const noexcept { return state_; }

  private:
    struct Handles;
    GssapiAuthenticator();

    std::string user_principal_;
    CtxState state_ = CtxState::Empty;
    std::unique_ptr<Handles> handles_;
};

boost::asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api,
    const std::optional<options::resolver_config::ResolverConfig>& resolver_config);

}  // namespace vantudb::client::auth::gssapi
