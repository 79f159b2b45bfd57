#pragma once
// The monitor of one server: checks it with hello over a connection of its own, polling once per
// heartbeat or, when the server offers a topology version, streaming the replies the server
// pushes; reports each outcome to the topology worker.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "vantudb/cmap/establish/handshake.hpp"
#include "vantudb/sdam/rtt_monitor.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

inline constexpr std::chrono::milliseconds MIN_HEARTBEAT_FREQUENCY{500};
inline constexpr std::chrono::seconds MIN_SRV_RESCAN_INTERVAL{60};

// The fixed intervals of monitoring; tests shorten them.
struct MonitoringTimings {
    // The least time between a check and the next one that waiting selections ask for.
    std::chrono::nanoseconds min_heartbeat_frequency = MIN_HEARTBEAT_FREQUENCY;
    // The least time between two SRV lookups.
    std::chrono::nanoseconds min_srv_rescan_interval = MIN_SRV_RESCAN_INTERVAL;
};

// Whether the options let monitors stream: "stream" yes, "poll" no, "auto" or unset unless the
// process runs in a function-as-a-service environment.
bool streaming_allowed(const ClientOptions& options);

class Monitor {
  public:
    // The outcome of one check.
    struct Cancelled {
        Error error;
    };
    using HelloResult = std::variant<HelloReply, Error, Cancelled>;

    // Builds the monitor and spawns its task on the topology's tracker.
    static void start(MonitorStart start, cmap::establish::ConnectionEstablisher establisher,
                      MonitoringTimings timings);

    Monitor(MonitorStart start, cmap::establish::ConnectionEstablisher establisher,
            MonitoringTimings timings);

  private:
    static boost::asio::awaitable<void> execute(std::unique_ptr<Monitor> self);
    boost::asio::awaitable<bool> check_server();
    boost::asio::awaitable<HelloResult> perform_hello();
    boost::asio::awaitable<error::Result<HelloReply>> attempt_hello(std::uint32_t connection_id);
    boost::asio::awaitable<bool> handle_error(Error error);
    boost::asio::awaitable<void> wait_for_check_request(std::chrono::nanoseconds delay,
                                                        std::chrono::nanoseconds timeout);
    boost::asio::awaitable<Error> wait_for_cancellation();
    void emit(SdamEvent event) const;

    ServerAddress address_;
    std::optional<cmap::conn::Connection> connection_;
    cmap::establish::ConnectionEstablisher establisher_;
    TopologyUpdater updater_;
    TopologyWatcher watcher_;
    std::optional<SdamEventEmitter> emitter_;
    ClientOptions options_;
    std::optional<TopologyVersion> topology_version_;
    // Made together with rtt_, which is initialised after it.
    std::unique_ptr<RttMonitor> pending_rtt_monitor_;
    RttMonitorHandle rtt_;
    MonitorRequestReceiver requests_;
    bool allow_streaming_;
    TopologyShutdown shutdown_;
    MonitoringTimings timings_;
    Duration heartbeat_frequency_;
};

}  // namespace vantudb::sdam
