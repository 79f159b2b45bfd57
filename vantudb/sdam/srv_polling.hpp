#pragma once
// Keeps following the DNS SRV record that seeded a topology: while the topology is sharded or
// still unknown, re-resolves it from time to time and hands the host set to the worker.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vantudb/sdam/topology.hpp"
#include "vantudb/srv/srv.hpp"

namespace vantudb::sdam {

class SrvPollingMonitor {
  public:
    // `min_rescan_interval`: the least time between two lookups, whatever the records' TTL.
    SrvPollingMonitor(SrvPollerStart start, std::chrono::nanoseconds min_rescan_interval);

    // Builds the poller and spawns its task on the topology's tracker.
    static void start(SrvPollerStart start, std::chrono::nanoseconds min_rescan_interval);
    // Runs until the worker no longer publishes.
    static boost::asio::awaitable<void> execute(std::unique_ptr<SrvPollingMonitor> self);

  private:
    boost::asio::awaitable<error::Result<srv::LookupHosts>> lookup_hosts();
    error::Result<const srv::SrvResolver*> get_or_create_srv_resolver();
    boost::asio::awaitable<void> update_hosts(error::Result<srv::LookupHosts> lookup);
    bool polls_now() const;

    std::string srv_host_name_;
    Duration poll_interval_;
    std::optional<srv::SrvResolver> resolver_;
    TopologyUpdater updater_;
    TopologyWatcher watcher_;
    ClientOptions options_;
    std::chrono::nanoseconds min_rescan_interval_;
};

}  // namespace vantudb::sdam
