#pragma once
// The round-trip average of one server, and the task that measures it while the server's monitor
// streams (a streamed check waits on the server and says nothing about latency).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/watch.hpp"
#include "vantudb/cmap/establish/handshake.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

// Ids of monitoring connections, shared by the monitors and the round-trip monitors.
inline std::atomic<std::uint32_t> NEXT_MONITORING_CONNECTION_ID{0};

inline constexpr Duration DEFAULT_CONNECT_TIMEOUT = Duration::from_secs(10);

// The options' heartbeat frequency, 10 s when unset.
Duration heartbeat_frequency(const ClientOptions& options);
// The options' connect timeout, 10 s when unset; nothing for 0 (no limit).
std::optional<Duration> connect_time_limit(const ClientOptions& options);

struct RttInfo {
    std::optional<Duration> average;
};

// Folds a sample into the average: the first counts fully, each later one with weight 1/5.
Duration fold_rtt_sample(std::optional<Duration> average, Duration sample);

using RttSender = std::shared_ptr<common::async::WatchSender<RttInfo>>;

// The monitor's access to the average.
class RttMonitorHandle {
  public:
    RttMonitorHandle(common::async::WatchReceiver<RttInfo> receiver, RttSender sender)
        : receiver_(std::move(receiver)), sender_(std::move(sender)) {}

    std::optional<Duration> average_rtt() const { return receiver_.borrow()->average; }
    void add_sample(Duration sample) const;
    void reset_average_rtt() const;

  private:
    common::async::WatchReceiver<RttInfo> receiver_;
    RttSender sender_;
};

// Samples a plain hello once per heartbeat on a monitoring connection of its own.
class RttMonitor {
  public:
    RttMonitor(ServerAddress address, cmap::establish::ConnectionEstablisher establisher,
               ClientOptions options, TopologyWatcher watcher, RttSender sender,
               TopologyShutdown shutdown)
        : address_(std::move(address)),
          establisher_(std::move(establisher)),
          options_(std::move(options)),
          watcher_(std::move(watcher)),
          sender_(std::move(sender)),
          shutdown_(std::move(shutdown)) {}

    // Runs until the topology's worker ends or the monitor's handle is gone.
    static boost::asio::awaitable<void> execute(std::unique_ptr<RttMonitor> self);

  private:
    boost::asio::awaitable<error::Result<void>> sample_once();

    ServerAddress address_;
    cmap::establish::ConnectionEstablisher establisher_;
    ClientOptions options_;
    TopologyWatcher watcher_;
    RttSender sender_;
    TopologyShutdown shutdown_;
    std::optional<cmap::conn::Connection> connection_;
};

// The shared average: the monitor's handle and the unstarted round-trip task.
std::pair<RttMonitorHandle, std::unique_ptr<RttMonitor>> rtt_monitor_pair(
    const ServerAddress& address, const cmap::establish::ConnectionEstablisher& establisher,
    const ClientOptions& options, const TopologyWatcher& watcher, const TopologyShutdown& shutdown);

// Sleeps until the limit has passed from now; forever without one.
boost::asio::awaitable<void> sleep_for_limit(std::optional<Duration> limit);

}  // namespace vantudb::sdam
