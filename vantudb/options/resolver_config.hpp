#pragma once
// Which DNS servers to ask for SRV and TXT records, when not the system's.

#include <cstdint>
#include <string>
#include <vector>

namespace vantudb::client::options::resolver_config {

enum class Protocol : std::uint8_t { Udp, Tcp };

struct NameServer {
    std::string address;  // an IP address
    std::uint16_t port = 53;
    Protocol protocol = Protocol::Udp;

    bool operator==(const NameServer&) const = default;
};

struct ResolverConfig {
    std::vector<NameServer> name_servers;
    std::vector<std::string> search_domains;

    bool operator==(const ResolverConfig&) const = default;
};

}  // namespace vantudb::client::options::resolver_config
