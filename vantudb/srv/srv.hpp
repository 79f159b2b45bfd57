#pragma once
// The seed list of a "vantudb+srv" connection string: SRV records of the host, checked against
// its domain, and the options a TXT record may add.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantudb/options/client_options.hpp"
#include "vantudb/srv/resolver.hpp"

namespace vantudb::srv {

using client::options::ServerAddress;

enum class DomainMismatch : std::uint8_t { Error, Skip };

struct LookupHosts {
    std::vector<ServerAddress> hosts;
    Duration min_ttl;
};

struct ResolvedConfig {
    std::vector<ServerAddress> hosts;
    Duration min_ttl;
    std::optional<std::string> auth_source;
    std::optional<std::string> replica_set;
    std::optional<bool> load_balanced;
};

class SrvResolver {
  public:
    static error::Result<SrvResolver> create(
        const std::optional<client::options::ResolverConfig>& config,
        std::optional<std::string> srv_service_name);

    boost::asio::awaitable<error::Result<LookupHosts>> get_srv_hosts(std::string host,
                                                                     DomainMismatch policy) const;
    // Fills the TXT fields of `config`.
    boost::asio::awaitable<error::Result<void>> get_txt_options(std::string host,
                                                                ResolvedConfig& config) const;
    boost::asio::awaitable<error::Result<ResolvedConfig>> resolve_client_options(
        std::string host) const;

  private:
    SrvResolver(runtime::resolver::AsyncResolver resolver, std::optional<std::string> service)
        : resolver_(std::move(resolver)), service_(std::move(service)) {}

    runtime::resolver::AsyncResolver resolver_;
    std::optional<std::string> service_;
};

// Applies a seeding result to the options: SRV information, TLS on unless set, the TXT options
// where the string left them unset, and srvMaxHosts.
error::Result<void> apply_resolved_config(client::options::ClientOptions& options,
                                          const std::string& host, ResolvedConfig config,
                                          bool string_gave_auth_source);

// Seeds the options of an SRV string: lookups, then apply_resolved_config.
boost::asio::awaitable<error::Result<void>> seed_from_srv(client::options::ClientOptions& options,
                                                          std::string host,
                                                          bool string_gave_auth_source);

// Up to n distinct addresses of the list, drawn at random in random order.
std::vector<ServerAddress> choose_n(const std::vector<ServerAddress>& list, std::size_t n);

}  // namespace vantudb::srv
