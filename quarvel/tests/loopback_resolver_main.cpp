// The tool for tests of --resolver: every public resolver is replaced by the loopback DNS server
// whose port QUARVEL_TEST_DNS_PORT names, so that no query leaves the machine.

#include <cstdlib>
#include <string>
#include <vector>

#include "quarvel/cluster/cluster.hpp"
#include "quarvel/run.hpp"

namespace {

using vantudb::client::options::resolver_config::NameServer;
using vantudb::client::options::resolver_config::Protocol;
using vantusql_transition_tool::Cluster;
using vantusql_transition_tool::ClusterClient;
using vantusql_transition_tool::ResolverConfig;

// Wraps the driver's cluster and changes only name resolution: clients are still created by the
// driver, but every resolver choice is answered with the loopback server.
class LoopbackResolverCluster final : public Cluster {
  public:
    explicit LoopbackResolverCluster(std::uint16_t port)
        : driver_(vantusql_transition_tool::driver_cluster()), port_(port) {}

    ResolverConfig resolver_config(vantusql_transition_tool::cli::Resolver) const override {
        ResolverConfig config;
        for (Protocol protocol : {Protocol::Udp, Protocol::Tcp})
            config.name_servers.push_back(NameServer{"127.0.0.1", port_, protocol});
        return config;
    }
    vantudb::error::Result<std::unique_ptr<ClusterClient>> create_client(
        vantusql_transition_tool::ClientOptions options) override {
        // Forwarded unchanged, so connections behave exactly as with the driver's own cluster.
        return driver_->create_client(std::move(options));
    }

  private:
    std::unique_ptr<Cluster> driver_;
    std::uint16_t port_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* port = std::getenv("QUARVEL_TEST_DNS_PORT");
    // Without the port variable, the tool exits with 99 before running.
    if (port == nullptr)
        return 99;
    LoopbackResolverCluster cluster(static_cast<std::uint16_t>(std::stoi(port)));
    // The full argument list, program name included, is passed on with the loopback cluster.
    return vantusql_transition_tool::main(std::vector<std::string>(argv, argv + argc), cluster);
}
