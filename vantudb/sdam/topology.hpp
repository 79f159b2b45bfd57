#pragma once
// The topology: one worker task owns the description of every server and the servers' pools and
// monitors; everybody else reads the immutable snapshots it publishes (TopologyWatcher) and
// reports to it through a queue (TopologyUpdater), each report answered with whether the
// topology changed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "bson/oid.hpp"
#include "common/async/cancellation.hpp"
#include "common/async/queue.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/generation.hpp"
#include "vantudb/event/sdam.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/runtime/acknowledged_message.hpp"
#include "vantudb/runtime/worker_handle.hpp"
#include "vantudb/sdam/selection.hpp"

namespace vantudb::sdam {

using client::options::ClientOptions;
using cmap::conn::ConnectionGeneration;
using cmap::conn::PoolGeneration;
using event::sdam::SdamEvent;
using runtime::acknowledged_message::AcknowledgedMessage;
using runtime::acknowledged_message::AcknowledgmentReceiver;
using runtime::worker_handle::WorkerHandle;
using runtime::worker_handle::WorkerHandleListener;

// The topology's cancellation token and the tracker of every task it starts.
struct TopologyShutdown {
    common::async::CancellationToken token;
    common::async::TaskTracker tracker;
};

using cmap::conn::HandshakePhase;

struct UpdateMessage {
    struct AdvanceClusterTime {
        ClusterTime cluster_time;
    };
    struct ServerUpdate {
        // Boxed: descriptions are large and the queue's slots stay small.
        std::unique_ptr<const ServerDescription> description;
    };
    struct SyncHosts {
        AddressSet hosts;
    };
    struct MonitorError {
        ServerAddress address;
        Error error;
    };
    struct ApplicationError {
        ServerAddress address;
        Error error;
        HandshakePhase phase;
    };
    std::variant<AdvanceClusterTime, ServerUpdate, SyncHosts, MonitorError, ApplicationError> value;
};

using UpdateQueueItem = AcknowledgedMessage<UpdateMessage, bool>;

// The sending side of the worker's queue. Reports never fail: false when the worker is gone or
// dropped the report unanswered.
class TopologyUpdater {
  public:
    explicit TopologyUpdater(common::async::UnboundedSender<UpdateQueueItem> sender)
        : sender_(std::move(sender)) {}

    boost::asio::awaitable<bool> send_message(UpdateMessage message) const;
    boost::asio::awaitable<bool> update(ServerDescription description) const;
    boost::asio::awaitable<bool> sync_hosts(AddressSet hosts) const;
    boost::asio::awaitable<bool> handle_monitor_error(ServerAddress address, Error error) const;
    boost::asio::awaitable<bool> handle_application_error(ServerAddress address, Error error,
                                                          HandshakePhase phase) const;
    boost::asio::awaitable<bool> advance_cluster_time(ClusterTime cluster_time) const;

  private:
    common::async::UnboundedSender<UpdateQueueItem> sender_;
};

using TopologyUpdateReceiver = common::async::UnboundedReceiver<UpdateQueueItem>;

// One published snapshot: the description and weak references to the live servers.
class TopologyState {
  public:
    using WeakServerMap = std::unordered_map<ServerAddress, std::weak_ptr<Server>>;

    TopologyState();
    TopologyState(std::shared_ptr<const TopologyDescription> description,
                  std::shared_ptr<const WeakServerMap> servers)
        : description_(std::move(description)), servers_(std::move(servers)) {}

    const TopologyDescription& description() const noexcept { return *description_; }
    const std::shared_ptr<const TopologyDescription>& shared_description() const noexcept {
        return description_;
    }
    // The snapshot's servers that still exist.
    ServerMap servers() const;

  private:
    std::shared_ptr<const TopologyDescription> description_;
    std::shared_ptr<const WeakServerMap> servers_;
};

using TopologyPublisher = common::async::WatchSender<TopologyState>;
// The number of server selections waiting for a suitable server.
using CheckRequestCounter = common::async::WatchSender<std::uint32_t>;
using TopologyCheckRequestReceiver = common::async::WatchReceiver<std::uint32_t>;

// The reader side of the snapshots. Holds at most one unit of the check-request counter, which
// it gives back when it sees an update or is dropped.
class TopologyWatcher {
  public:
    TopologyWatcher(common::async::WatchReceiver<TopologyState> receiver,
                    std::shared_ptr<CheckRequestCounter> check_requests)
        : receiver_(std::move(receiver)), check_request_sender_(std::move(check_requests)) {}
    TopologyWatcher(const TopologyWatcher& other)
        : receiver_(other.receiver_), check_request_sender_(other.check_request_sender_) {}
    TopologyWatcher& operator=(const TopologyWatcher&) = delete;
    TopologyWatcher(TopologyWatcher&& other) noexcept
        : receiver_(std::move(other.receiver_)),
          check_request_sender_(std::move(other.check_request_sender_)),
          requested_check_(std::exchange(other.requested_check_, false)) {}
    ~TopologyWatcher() { retract_immediate_check_request(); }

    // A copy of the latest snapshot, now counted as seen.
    TopologyState observe_latest();
    // Waits at most `timeout` for a snapshot newer than the seen one; false on time-out or when
    // the worker has ended.
    boost::asio::awaitable<bool> wait_for_update(std::chrono::nanoseconds timeout);
    void request_immediate_check();
    void retract_immediate_check_request();

    // Sets or leaves the read preference that `command` carries to the server at `address`.
    void update_command_with_read_pref(const ServerAddress& address,
                                       cmap::conn::command::Command& command,
                                       const SelectionCriteria& criteria) const;
    std::optional<ClusterTime> cluster_time() const;
    TopologyType topology_type() const;
    // The type of the server at `address` in the latest snapshot (Unknown when absent).
    ServerType server_type(const ServerAddress& address) const;
    // Whether the worker still publishes.
    bool is_alive() const;

    TopologyCheckRequestReceiver subscribe_to_topology_check_requests() const {
        return check_request_sender_->subscribe();
    }
    common::async::WatchReceiver<TopologyState>& receiver() { return receiver_; }

  private:
    common::async::WatchReceiver<TopologyState> receiver_;
    std::shared_ptr<CheckRequestCounter> check_request_sender_;
    bool requested_check_ = false;
};

using SdamEventQueueItem = AcknowledgedMessage<SdamEvent>;

// The producer side of the SDAM event task's queue; exists only with an event handler.
class SdamEventEmitter {
  public:
    explicit SdamEventEmitter(common::async::UnboundedSender<SdamEventQueueItem> sender)
        : sender_(std::move(sender)) {}

    // Queues the event now; waiting on the result tells when the handler has it. A closed queue
    // drops the event and the result completes at once.
    AcknowledgmentReceiver<> emit(SdamEvent event) const;

  private:
    common::async::UnboundedSender<SdamEventQueueItem> sender_;
};

// What the topology needs of a server's connection pool.
class ServerPool {
  public:
    virtual ~ServerPool() = default;
    virtual boost::asio::awaitable<void> mark_as_ready() = 0;
    virtual boost::asio::awaitable<void> clear(Error cause,
                                               std::optional<bson::ObjectId> service_id) = 0;
    virtual PoolGeneration generation() const = 0;
};

// Why the worker cancels a monitor's check in flight.
struct CancellationReason {
    struct TopologyClosed {};
    std::variant<TopologyClosed, Error> value;
};

// The worker's ends of the channels to one server monitor. Dropping every copy ends the monitor.
class MonitorManager {
  public:
    WorkerHandle handle;
    std::shared_ptr<common::async::WatchSender<CancellationReason>> cancellation_sender;
    std::shared_ptr<common::async::WatchSender<std::monostate>> check_requester;

    void cancel_check(Error error) const;
    void request_immediate_check() const;
    // Ends the monitor and waits until its task has let go of its channels.
    boost::asio::awaitable<void> close_monitor();
};

// The monitor's ends of the same channels.
struct MonitorRequestReceiver {
    WorkerHandleListener handle_listener;
    common::async::WatchReceiver<CancellationReason> cancellation_receiver;
    common::async::WatchReceiver<std::monostate> individual_check_request_receiver;
    TopologyCheckRequestReceiver topology_check_request_receiver;
};

std::pair<MonitorManager, MonitorRequestReceiver> monitor_channels(const TopologyWatcher& watcher);

// What a new monitor is given.
struct MonitorStart {
    ServerAddress address;
    TopologyUpdater updater;
    TopologyWatcher watcher;
    std::optional<SdamEventEmitter> emitter;
    const ClientOptions* options;
    TopologyShutdown shutdown;
    MonitorRequestReceiver receiver;
};

// How the topology makes the live parts of a server; tests substitute their own.
struct TopologyServices {
    // Awaited by the worker as a server joins: a real pool spawns its own worker first.
    using MakePool = std::function<boost::asio::awaitable<std::shared_ptr<ServerPool>>(
        const ServerAddress&, const TopologyUpdater&, const TopologyShutdown&)>;
    MakePool make_pool;
    std::function<void(MonitorStart)> start_monitor;
};

class Topology {
  public:
    // Starts the worker (and the event task when the options carry an SDAM event handler).
    static error::Result<Topology> create(ClientOptions options, TopologyServices services);
    // With the real services: connection pools and monitors sharing one establisher.
    static error::Result<Topology> create(ClientOptions options);

    TopologyWatcher& watcher() noexcept { return watcher_; }
    const TopologyUpdater& updater() const noexcept { return updater_; }
    const TopologyShutdown& shutdown() const noexcept { return shutdown_; }

  private:
    Topology(TopologyShutdown shutdown, WorkerHandle handle, TopologyUpdater updater,
             TopologyWatcher watcher)
        : shutdown_(std::move(shutdown)),
          worker_handle_(std::move(handle)),
          updater_(std::move(updater)),
          watcher_(std::move(watcher)) {}

    TopologyShutdown shutdown_;
    WorkerHandle worker_handle_;
    TopologyUpdater updater_;
    TopologyWatcher watcher_;
};

// Spawns on the caller's runtime (the driver's fallback runtime outside any), tracked.
void spawn_tracked(const common::async::TaskTracker& tracker, boost::asio::awaitable<void> work);

}  // namespace vantudb::sdam
