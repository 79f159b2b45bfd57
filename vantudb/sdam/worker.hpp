/*
 * Declares the worker that holds the one mutable description and each server's state. Parts
 * carries all of its channels, options and services, and is passed once by value to the
 * constructor. start takes ownership of the worker for the life of the task.
 */
#pragma once
// The topology worker: the one task that changes the topology. Internal to the topology.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <unordered_map>

#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

// Pairs a server, shared with operations, with the manager of its monitor. Dropping the worker's
// entry stops the monitor.
struct MonitoredServer {
    std::shared_ptr<Server> server;
    MonitorManager monitor_manager;
};

class TopologyWorker {
  public:
    // Everything the worker needs: its channel ends, options, services and shutdown state.
    struct Parts {
        bson::ObjectId topology_id;
        TopologyUpdateReceiver update_receiver;
        TopologyUpdater topology_updater;
        TopologyPublisher publisher;
        TopologyWatcher topology_watcher;
        WorkerHandleListener handle_listener;
        ClientOptions options;
        std::optional<SdamEventEmitter> sdam_event_emitter;
        TopologyServices services;
        TopologyShutdown shutdown;
    };

    explicit TopologyWorker(Parts parts);

    // The task body: opening, seeding, the message loop, then the shutdown sequence.
    static boost::asio::awaitable<void> start(std::unique_ptr<TopologyWorker> worker);

    // Returns true when the server set or topology type changed. Returns false when nothing
    // changed, or when a report or error was ignored.
    boost::asio::awaitable<bool> update_topology(TopologyDescription new_description);
    boost::asio::awaitable<bool> update_server(ServerDescription description);
    boost::asio::awaitable<bool> sync_hosts(const AddressSet& hosts);
    boost::asio::awaitable<bool> handle_monitor_error(const ServerAddress& address, Error error);
    boost::asio::awaitable<bool> handle_application_error(const ServerAddress& address, Error error,
                                                          const HandshakePhase& phase);
    boost::asio::awaitable<bool> mark_server_as_unknown(const ServerAddress& address, Error error);
    // Returns a copy, or nullopt for an address that is not held.
    std::optional<MonitoredServer> server(const ServerAddress& address) const;
    void publish_state();

  private:
    boost::asio::awaitable<void> initialize();
    boost::asio::awaitable<bool> handle(UpdateMessage message);
    boost::asio::awaitable<void> shut_down();
    void emit(SdamEvent event) const;
    boost::asio::awaitable<void> emit_and_wait(SdamEvent event) const;

    Parts parts_;
    // Watchers only ever see immutable copies of this, made by publish_state.
    TopologyDescription topology_description_;
    // One entry per address that has been added, holding the server and its monitor manager.
    std::unordered_map<ServerAddress, MonitoredServer> servers_;
    // What the last snapshot held of servers_; rebuilt after servers_ changes.
    std::shared_ptr<const TopologyState::WeakServerMap> published_servers_;
};

}  // namespace vantudb::sdam
