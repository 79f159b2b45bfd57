/*
 * Assembles the real topology services from client options. One connection establisher serves both
 * the pool factory and the monitor starter, and Topology::create uses these services by default.
 */
#include "vantudb/sdam/services.hpp"

#include "vantudb/sdam/pool_adapter.hpp"

namespace vantudb::sdam {

error::Result<TopologyServices> topology_services(const ClientOptions& options,
                                                  MonitoringTimings timings) {
    auto establisher = cmap::establish::ConnectionEstablisher::create(options);
    if (!establisher)
        return common::err(std::move(establisher).error());
    TopologyServices services;
    services.make_pool = connection_pool_factory(options, establisher.value());
    services.start_monitor = [establisher = std::move(establisher).value(),
                              timings](MonitorStart start) {
        Monitor::start(std::move(start), establisher, timings);
    };
    return services;
}

// Fails as topology_services does when the establisher cannot be created from the options.
error::Result<Topology> Topology::create(ClientOptions options) {
    auto services = topology_services(options);
    if (!services)
        return common::err(std::move(services).error());
    return create(std::move(options), std::move(services).value());
}

}  // namespace vantudb::sdam
