#pragma once
// The live parts of a real topology: connection pools and server monitors (and the SRV poller of
// an SRV-seeded topology), all sharing one connection establisher made from the client's options.

#include "vantudb/sdam/monitor.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

// Fails as the establisher does (e.g. an unreadable TLS file).
error::Result<TopologyServices> topology_services(const ClientOptions& options,
                                                  MonitoringTimings timings = {});

}  // namespace vantudb::sdam
