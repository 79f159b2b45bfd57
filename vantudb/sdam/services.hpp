#pragma once
// The live parts of a real topology: connection pools and server monitors (and the SRV poller of
// an SRV-seeded topology), all sharing one connection establisher made from the client's options.

#include "vantudb/sdam/monitor.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

// With an authenticator the pools' connections log in with the client's credential; monitoring
// connections never do, so one establisher serves both. Fails as the establisher does (e.g. an
// unreadable TLS file).
error::Result<TopologyServices> topology_services(
    const ClientOptions& options, MonitoringTimings timings = {},
    std::shared_ptr<cmap::establish::Authenticator> authenticator = nullptr);

}  // namespace vantudb::sdam
