#pragma once
// The DNS lookups of GSSAPI host-name canonicalisation (CNAME, addresses, PTR), over c-ares like
// the resolver of SRV seeding, from the same configuration and with the same failure kinds.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vantudb/error/error.hpp"
#include "vantudb/options/resolver_config.hpp"
#include "vantudb/srv/resolver.hpp"

namespace vantudb::runtime::resolver {

class HostResolver {
  public:
    // From the configuration (its name servers and search domains), or the system's settings
    // when none is given. Performs no network traffic.
    static error::Result<HostResolver> create(const std::optional<ResolverConfig>& config);

    // The CNAME records' targets of the name.
    boost::asio::awaitable<Lookup<std::string>> lookup_cname(std::string name) const;
    // The name's addresses as text, after the hosts file and the search domains; an address
    // given as the name is its own answer.
    boost::asio::awaitable<Lookup<std::string>> ip_lookup(std::string name) const;
    // The PTR names of the address's reverse name.
    boost::asio::awaitable<Lookup<std::string>> reverse_lookup(std::string address) const;

  private:
    struct Settings {
        std::optional<ResolverConfig> config;
    };
    explicit HostResolver(Settings settings) : settings_(std::move(settings)) {}

    Settings settings_;
};

// The reverse-mapping name of an IPv4 or IPv6 address ("4.3.2.1.in-addr.arpa", "...ip6.arpa");
// nothing for a text that is no address.
std::optional<std::string> reverse_name(const std::string& address);

// The names held by the answer's records of `type` (CNAME or PTR), in answer order.
Lookup<std::string> parse_name_answer(const std::uint8_t* answer, std::size_t length, int type);

}  // namespace vantudb::runtime::resolver
