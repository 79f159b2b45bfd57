/*
 * Runs the single coroutine that owns and changes a topology description. Topology::create builds
 * the update queue, the watch channels and an optional event task, then spawns
 * TopologyWorker::start. start emits an opening event, seeds the description from the client
 * options, and then receives update messages until the handle listener or the shutdown token ends
 * the loop. handle sends each message to a cluster-time advance, update_server, sync_hosts or one
 * of the error handlers, and every change to the server set goes through update_topology.
 * update_topology diffs the old and new descriptions, readies or creates pools and monitors, emits
 * events and publishes a snapshot. shut_down closes the channels, closes every monitor
 * concurrently and emits the closing events, waiting for each to be acknowledged.
 */
#include "vantudb/sdam/worker.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "vantudb/runtime/join_handle.hpp"

namespace vantudb::sdam {

namespace {

namespace events = event::sdam;

// Server codes after which the server's state must be checked again.
constexpr std::int32_t STATE_CHANGE_CODES[] = {91, 189, 11600, 11602, 13436, 10058, 10107, 13435};
// These codes are a subset of the state-change codes. After one of them the pool is cleared
// whatever the handshake phase or wire version.
constexpr std::int32_t SHUTDOWN_CODES[] = {91, 11600};

template <std::size_t N>
bool is_in(const std::int32_t (&codes)[N], std::optional<std::int32_t> code) {
    // Gives false when the error carries no code, so an error without a code never matches any
    // list.
    return code && std::find(std::begin(codes), std::end(codes), *code) != std::end(codes);
}

// Pools of these server types are made ready when the server changes into one.
bool makes_pool_ready(ServerType type, TopologyType topology) {
    // In a Single topology any type other than Unknown qualifies, even one that is_data_bearing
    // rejects. Unknown never readies a pool.
    return is_data_bearing(type) ||
           (topology == TopologyType::Single && type != ServerType::Unknown);
}

// The returned pointer points into error and is valid only while error lives. Only command errors
// can carry a topology version; every other kind gives nullptr.
const TopologyVersion* error_topology_version(const Error& error) {
    if (const auto* command = error.kind().get_if<error::ErrorKind::Command>()) {
        const auto& version = command->error.topology_version;
        return version ? &*version : nullptr;
    }
    return nullptr;
}

// Used to put both set names in double quotes in the replica-set mismatch message.
std::string quoted_name(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Delivers queued events to the user's handler one at a time, in queue order. Each event is
// acknowledged only after the handler returns, so a caller of emit_and_wait resumes once its event
// has been handled. The task ends when recv returns a non-ok result.
boost::asio::awaitable<void> run_event_task(
    common::async::UnboundedReceiver<SdamEventQueueItem> queue,
    event::EventHandler<SdamEvent> handler) {
    for (;;) {
        auto item = co_await queue.recv();
        if (!item.ok())
            co_return;
        auto [event, acknowledger] = std::move(item).value().into_parts();
        handler.handle(std::move(event));
        acknowledger.acknowledge();
    }
}

}  // namespace

TopologyWorker::TopologyWorker(Parts parts) : parts_(std::move(parts)) {}

// The event is taken by value and the acknowledgment named: g++ 12 destroys temporaries of a
// full expression that holds a co_await wrongly.
boost::asio::awaitable<void> TopologyWorker::emit_and_wait(SdamEvent event) const {
    // Unlike emit, this dereferences the emitter without checking it, so callers must test
    // sdam_event_emitter first, as shut_down does.
    AcknowledgmentReceiver<> delivered = parts_.sdam_event_emitter->emit(std::move(event));
    co_await delivered.wait_for_acknowledgment();
}

// Fire-and-forget: the acknowledgment receiver is discarded. Nothing is sent when no handler was
// configured.
void TopologyWorker::emit(SdamEvent event) const {
    if (parts_.sdam_event_emitter)
        (void)parts_.sdam_event_emitter->emit(std::move(event));
}

// Returns a copy of the entry, so the caller keeps its server and monitor manager even if
// update_topology erases the map entry during a later co_await, as can happen in
// handle_monitor_error.
std::optional<MonitoredServer> TopologyWorker::server(const ServerAddress& address) const {
    const auto it = servers_.find(address);
    if (it == servers_.end())
        return std::nullopt;
    return it->second;
}

// Pairs a fresh immutable copy of the description with the shared server map. The snapshot is sent
// only while some watcher is subscribed; otherwise it is built and dropped.
void TopologyWorker::publish_state() {
    // The server map changes far less often than the description (every cluster-time advance
    // publishes), so snapshots share one map until a server joins or leaves.
    if (!published_servers_) {
        // Rebuilt only when published_servers_ has been reset by a server being added or removed.
        auto servers = std::make_shared<TopologyState::WeakServerMap>();
        servers->reserve(servers_.size());
        for (const auto& [address, monitored] : servers_)
            servers->emplace(address, monitored.server);
        published_servers_ = std::move(servers);
    }
    TopologyState state(std::make_shared<const TopologyDescription>(topology_description_),
                        published_servers_);
    if (parts_.publisher.receiver_count() > 0) {
        // The previous snapshot goes here, outside the channel's lock.
        TopologyState previous = parts_.publisher.send_replace(std::move(state));
    }
}

// Installs new_description, and returns false with only a republish when same_servers_and_type
// finds no difference. Otherwise it diffs the two descriptions, acts on the differences,
// publishes, and returns true.
boost::asio::awaitable<bool> TopologyWorker::update_topology(TopologyDescription new_description) {
    // previous keeps the old description for the diff and for the TopologyDescriptionChanged
    // event.
    TopologyDescription previous = std::exchange(topology_description_, std::move(new_description));
    const TopologyDescription& current = topology_description_;
    if (previous.same_servers_and_type(current)) {
        publish_state();
        co_return false;
    }

    std::vector<ServerAddress> removed;
    std::vector<ServerAddress> added;
    std::vector<std::pair<std::shared_ptr<const ServerDescription>,
                          std::shared_ptr<const ServerDescription>>>
        changed;
    for (const auto& [address, before] : previous.servers()) {
        const auto it = current.servers().find(address);
        if (it == current.servers().end())
            removed.push_back(address);
        else if (it->second != before && !(*it->second == *before))
            changed.emplace_back(before, it->second);
    }
    for (const auto& [address, after] : current.servers()) {
        if (!previous.servers().contains(address))
            added.push_back(address);
    }

    // Order matters. Changed servers are handled first, each pool being readied before its change
    // event. ServerClosed events follow, then the topology event, and ServerOpening events come
    // last.
    for (auto& [before, after] : changed) {
        if (makes_pool_ready(after->server_type(), current.topology_type)) {
            const auto it = servers_.find(after->address());
            // The pool can be null when services.make_pool was unset when the server was created.
            if (it != servers_.end() && it->second.server->pool)
                co_await it->second.server->pool->mark_as_ready();
        }
        if (parts_.sdam_event_emitter) {
            emit(SdamEvent{SdamEvent::ServerDescriptionChanged{
                std::make_shared<const events::ServerDescriptionChangedEvent>(
                    events::ServerDescriptionChangedEvent{after->address(), parts_.topology_id,
                                                          before, after})}});
        }
    }

    for (const ServerAddress& address : removed) {
        auto node = servers_.extract(address);
        // Any change to servers_ invalidates the shared snapshot map, so the next publish_state
        // rebuilds it.
        published_servers_.reset();
        emit(SdamEvent{SdamEvent::ServerClosed{address, parts_.topology_id}});
        // Dropping the entry stops the monitor; the server and its pool live on while
        // operations hold them.
    }

    if (parts_.sdam_event_emitter) {
        // Without a handler no event is built.
        emit(SdamEvent{SdamEvent::TopologyDescriptionChanged{
            std::make_shared<const events::TopologyDescriptionChangedEvent>(
                events::TopologyDescriptionChangedEvent{
                    parts_.topology_id, std::make_shared<const TopologyDescription>(previous),
                    std::make_shared<const TopologyDescription>(current)})}});
    }

    // In load-balanced mode servers still get pools but no monitor is started.
    const bool load_balanced = parts_.options.load_balanced.value_or(false);
    for (const ServerAddress& address : added) {
        // Keeps an address that servers_ still holds from getting a second server.
        if (servers_.contains(address))
            continue;
        // The manager half is stored in servers_. The receiver half goes to the monitor when one
        // is started, and is otherwise dropped at the end of the iteration.
        auto [manager, receiver] = monitor_channels(parts_.topology_watcher);
        std::shared_ptr<ServerPool> pool;
        if (parts_.services.make_pool)
            pool = co_await parts_.services.make_pool(address, parts_.topology_updater,
                                                      parts_.shutdown);
        auto server = std::make_shared<Server>(address, std::move(pool));
        servers_.emplace(address, MonitoredServer{std::move(server), std::move(manager)});
        published_servers_.reset();
        if (!load_balanced && parts_.services.start_monitor) {
            parts_.services.start_monitor(MonitorStart{
                address, parts_.topology_updater, parts_.topology_watcher,
                parts_.sdam_event_emitter, &parts_.options, parts_.shutdown, std::move(receiver)});
        }
        emit(SdamEvent{SdamEvent::ServerOpening{address, parts_.topology_id}});
    }

    publish_state();
    co_return true;
}

// Applies one server's report to a copy of the description, then hands the copy to
// update_topology. A report for an address the description lacks, or one with an older topology
// version than the stored one, leaves the copy unchanged.
boost::asio::awaitable<bool> TopologyWorker::update_server(ServerDescription description) {
    TopologyDescription copy = topology_description_;
    const ServerDescription* existing = copy.server(description.address());
    if (existing != nullptr && !is_older_topology_version(description, *existing)) {
        // Applies when a replica-set name is configured and the topology is Single. If the server
        // is known but its hello reports a different set name or none, the report becomes an error
        // description. For example, "rs0" configured with "rs1" reported gives a message naming
        // both in quotes.
        if (copy.set_name && copy.topology_type == TopologyType::Single &&
            description.server_type() != ServerType::Unknown) {
            const HelloCommandResponse* r = description.response();
            const std::optional<std::string> actual =
                r != nullptr ? r->set_name : std::optional<std::string>();
            if (actual != copy.set_name) {
                std::string message = fmt::format(
                    "Connection string replicaSet name {} does not match actual name {}",
                    quoted_name(*copy.set_name),
                    actual ? quoted_name(*actual) : std::string("<none>"));
                description = ServerDescription::new_from_error(
                    description.address(), Error::invalid_argument(std::move(message)));
            }
        }
        // A rule's error leaves the partly updated copy, which still applies.
        (void)copy.update(std::make_shared<const ServerDescription>(std::move(description)));
    }
    co_return co_await update_topology(std::move(copy));
}

// Makes the description's server set match hosts. Addresses absent from hosts are removed, and
// existing ones keep their state. New addresses get fresh descriptions, capped by srv_max_hosts,
// where 0 or unset means no cap.
boost::asio::awaitable<bool> TopologyWorker::sync_hosts(const AddressSet& hosts) {
    TopologyDescription copy = topology_description_;
    std::vector<ServerAddress> gone;
    for (const auto& [address, d] : copy.servers()) {
        if (!hosts.contains(address))
            gone.push_back(address);
    }
    for (const ServerAddress& address : gone)
        copy.remove_server(address);

    std::vector<ServerAddress> fresh;
    for (const ServerAddress& address : hosts) {
        if (!copy.servers().contains(address))
            fresh.push_back(address);
    }
    // kept points into fresh, so fresh must outlive the emplace loop below.
    std::vector<const ServerAddress*> kept;
    const std::size_t left = copy.servers().size();
    const std::uint32_t max = copy.srv_max_hosts.value_or(0);
    // Example: max 3, two servers left and four fresh addresses give room 1, so choose_n is asked
    // for one. If left already reaches max, room is 0 and no address is added.
    if (max != 0 && fresh.size() + left > max) {
        const std::size_t room = left < max ? max - left : 0;
        kept = choose_n<ServerAddress>(fresh, room);
    } else {
        for (const ServerAddress& address : fresh)
            kept.push_back(&address);
    }
    for (const ServerAddress* address : kept) {
        copy.servers_mut().emplace(*address, std::make_shared<const ServerDescription>(*address));
    }
    co_return co_await update_topology(std::move(copy));
}

boost::asio::awaitable<bool> TopologyWorker::mark_server_as_unknown(const ServerAddress& address,
                                                                    Error error) {
    // Turns error into a server description and applies it like any other report. The result is
    // whether update_topology saw a change.
    return update_server(ServerDescription::new_from_error(address, std::move(error)));
}

boost::asio::awaitable<bool> TopologyWorker::handle_monitor_error(const ServerAddress& address,
                                                                  Error error) {
    // Errors for servers no longer in servers_ are ignored.
    std::optional<MonitoredServer> monitored = server(address);
    if (!monitored)
        co_return false;
    // error is copied into this call so it can still be moved into clear. The pool is cleared only
    // when the topology actually changed.
    const bool changed = co_await mark_server_as_unknown(address, error);
    if (changed && monitored->server->pool)
        co_await monitored->server->pool->clear(std::move(error), std::nullopt);
    co_return changed;
}

boost::asio::awaitable<bool> TopologyWorker::handle_application_error(const ServerAddress& address,
                                                                      Error error,
                                                                      const HandshakePhase& phase) {
    // IncompatibleServer errors never change server state.
    if (error.kind().is<error::ErrorKind::IncompatibleServer>())
        co_return false;
    const ServerDescription* stored = topology_description_.server(address);
    if (stored == nullptr)
        co_return false;
    // Ignores an error that reports the stored process_id with a counter no newer than the stored
    // one. For example, a stored counter of 5 and a reported 4 or 5 is ignored, while a different
    // process_id always proceeds.
    if (const TopologyVersion* reported = error_topology_version(error)) {
        const TopologyVersion* current = stored->topology_version();
        if (current != nullptr && current->process_id == reported->process_id &&
            reported->counter <= current->counter) {
            co_return false;
        }
    }
    std::optional<MonitoredServer> monitored = server(address);
    if (!monitored)
        co_return false;
    ServerPool* pool = monitored->server->pool.get();
    const PoolGeneration current_generation =
        pool != nullptr ? pool->generation() : PoolGeneration{};
    // Errors from connections older than the pool's current generation are ignored. Before hello,
    // the error is dropped if either generation is not a plain number or the start generation is
    // smaller, e.g. 2 against a pool at 3. After hello, is_stale decides.
    if (const auto* pre = std::get_if<HandshakePhase::PreHello>(&phase.value)) {
        const auto* started = std::get_if<std::uint32_t>(&pre->generation.value);
        const auto* now = std::get_if<std::uint32_t>(&current_generation.value);
        if (started == nullptr || now == nullptr || *started < *now)
            co_return false;
    } else {
        const ConnectionGeneration& generation =
            std::holds_alternative<HandshakePhase::PostHello>(phase.value)
                ? std::get<HandshakePhase::PostHello>(phase.value).generation
                : std::get<HandshakePhase::AfterCompletion>(phase.value).generation;
        if (generation.is_stale(current_generation))
            co_return false;
    }

    const bool load_balanced = topology_description_.topology_type == TopologyType::LoadBalanced;
    const auto* after = std::get_if<HandshakePhase::AfterCompletion>(&phase.value);
    const std::optional<std::int32_t> code = error.sdam_code();
    // For state-change codes the server is marked Unknown, which load-balanced mode skips and
    // counts as updated. The pool is cleared for shutdown codes, for errors before completion, and
    // for servers below MIN_WIRE_VERSION. A prompt recheck is requested whether or not anything
    // changed.
    if (is_in(STATE_CHANGE_CODES, code)) {
        const bool updated = load_balanced || co_await mark_server_as_unknown(address, error);
        if (updated && (is_in(SHUTDOWN_CODES, code) || after == nullptr ||
                        after->max_wire_version < MIN_WIRE_VERSION)) {
            if (pool != nullptr)
                co_await pool->clear(error, phase.service_id());
        }
        monitored->monitor_manager.request_immediate_check();
        co_return updated;
    }
    // Past this point an error can mark the server only if it is a non-timeout network error or
    // the handshake had not completed. Errors labelled as overload never do.
    if (!error.is_non_timeout_network_error() && after != nullptr)
        co_return false;
    if (error.contains_label(error::SYSTEM_OVERLOADED_ERROR))
        co_return false;
    // In load-balanced mode only an error tied to a service id counts, and the clear is scoped to
    // that service id.
    const bool updated = load_balanced ? phase.service_id().has_value()
                                       : co_await mark_server_as_unknown(address, error);
    if (updated) {
        if (pool != nullptr)
            co_await pool->clear(error, phase.service_id());
        // Authentication failures clear the pool but do not cancel the monitor's check.
        if (!error.kind().is<error::ErrorKind::Authentication>())
            monitored->monitor_manager.cancel_check(std::move(error));
    }
    co_return updated;
}

// The bool returned becomes the acknowledgment sent back to the sender. Cluster-time advances
// republish and always answer true.
boost::asio::awaitable<bool> TopologyWorker::handle(UpdateMessage message) {
    if (auto* m = std::get_if<UpdateMessage::AdvanceClusterTime>(&message.value)) {
        topology_description_.advance_cluster_time(m->cluster_time);
        publish_state();
        co_return true;
    }
    if (auto* m = std::get_if<UpdateMessage::ServerUpdate>(&message.value))
        co_return co_await update_server(*m->description);
    if (auto* m = std::get_if<UpdateMessage::SyncHosts>(&message.value))
        co_return co_await sync_hosts(m->hosts);
    if (auto* m = std::get_if<UpdateMessage::MonitorError>(&message.value))
        co_return co_await handle_monitor_error(m->address, std::move(m->error));
    // Any alternative not matched above has to be ApplicationError; otherwise std::get throws
    // std::bad_variant_access.
    auto& m = std::get<UpdateMessage::ApplicationError>(message.value);
    co_return co_await handle_application_error(m.address, std::move(m.error), m.phase);
}

boost::asio::awaitable<void> TopologyWorker::initialize() {
    TopologyDescription seeded = topology_description_;
    const ClientOptions& options = parts_.options;
    // Precedence: directConnection beats replicaSet, which beats loadBalanced. For example,
    // replicaSet together with loadBalanced yields ReplicaSetNoPrimary.
    if (options.direct_connection.value_or(false))
        seeded.topology_type = TopologyType::Single;
    else if (options.replica_set)
        seeded.topology_type = TopologyType::ReplicaSetNoPrimary;
    else if (options.load_balanced.value_or(false))
        seeded.topology_type = TopologyType::LoadBalanced;
    else
        seeded.topology_type = TopologyType::Unknown;
    // Only load-balanced topologies start with transaction support already known.
    seeded.transaction_support_status = seeded.topology_type == TopologyType::LoadBalanced
                                            ? TransactionSupportStatus::Supported
                                            : TransactionSupportStatus::Undetermined;
    seeded.set_name = options.replica_set;
    seeded.heartbeat_freq = options.heartbeat_freq;
    seeded.local_threshold = options.local_threshold;
    seeded.srv_max_hosts = options.srv_max_hosts;
    for (const ServerAddress& seed : options.hosts)
        seeded.set_server(std::make_shared<const ServerDescription>(seed));
    seeded.single_seed = seeded.servers().size() == 1;
    // The seeds pass through update_topology, so their pools, monitors and ServerOpening events
    // come from the same path as any later addition.
    co_await update_topology(std::move(seeded));
}

// The worker is owned by this coroutine frame, so self stays valid until start returns.
boost::asio::awaitable<void> TopologyWorker::start(std::unique_ptr<TopologyWorker> worker) {
    TopologyWorker& self = *worker;
    self.emit(SdamEvent{SdamEvent::TopologyOpening{self.parts_.topology_id}});
    co_await self.initialize();
    // With load balancing no monitor runs to discover the server, so the first seed is recorded as
    // a LoadBalancer here.
    if (self.parts_.options.load_balanced.value_or(false) && !self.parts_.options.hosts.empty()) {
        co_await self.update_server(ServerDescription(self.parts_.options.hosts.front())
                                        .with_type(ServerType::LoadBalancer));
    }
    const ClientOptions& options = self.parts_.options;
    // SRV polling starts only without load balancing, and only when both SRV info and a starter
    // are present.
    if (!options.load_balanced.value_or(false) && options.srv_info &&
        self.parts_.services.start_srv_poller) {
        self.parts_.services.start_srv_poller(
            SrvPollerStart{*options.srv_info, self.parts_.topology_updater,
                           self.parts_.topology_watcher, &options, self.parts_.shutdown});
    }

    bool queue_open = true;
    for (;;) {
        // A fresh random start index from 0 to 2 is passed to every select.
        SelectionRng rng;
        auto chosen = co_await common::async::select_from(
            static_cast<std::size_t>(rng() % 3),
            common::async::when(queue_open, self.parts_.update_receiver.recv_branch()),
            self.parts_.handle_listener.all_handles_dropped_branch(),
            self.parts_.shutdown.token.cancelled_branch());
        // Any branch other than the update queue, or no result at all, ends the loop and leads to
        // shut_down.
        if (!chosen || chosen->index() != 0)
            break;
        auto received = std::get<0>(std::move(*chosen));
        // A closed update queue stops receiving but does not stop the worker.
        if (!received.ok()) {
            queue_open = false;
            continue;
        }
        auto [message, acknowledger] = std::move(received).value().into_parts();
        const bool answer = co_await self.handle(std::move(message));
        // The sender learns whether its message changed the topology.
        acknowledger.acknowledge(answer);
    }
    co_await self.shut_down();
}

boost::asio::awaitable<void> TopologyWorker::shut_down() {
    {
        // Watchers see the channel closed; queued reports go unanswered.
        TopologyPublisher closed = std::move(parts_.publisher);
        TopologyUpdateReceiver dropped = std::move(parts_.update_receiver);
    }
    // Managers are moved out while servers_ is walked for ServerClosed events. Each event is
    // awaited in turn before any monitor starts closing.
    std::vector<MonitorManager> managers;
    managers.reserve(servers_.size());
    for (auto& [address, monitored] : servers_) {
        if (parts_.sdam_event_emitter) {
            SdamEvent closed{SdamEvent::ServerClosed{address, parts_.topology_id}};
            co_await emit_and_wait(std::move(closed));
        }
        managers.push_back(std::move(monitored.monitor_manager));
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<common::async::JoinHandle<void>> closing;
    closing.reserve(managers.size());
    // Monitors close concurrently on the worker's executor. join_all waits for all of them before
    // the final events are sent.
    for (MonitorManager& manager : managers) {
        closing.push_back(
            common::async::spawn(executor, [](MonitorManager m) -> boost::asio::awaitable<void> {
                co_await m.close_monitor();
            }(std::move(manager))));
    }
    co_await common::async::join_all(std::move(closing));

    if (parts_.sdam_event_emitter) {
        // The last TopologyDescriptionChanged shows the topology going to Unknown with no servers,
        // and it is sent only if the topology had any servers.
        if (!topology_description_.servers().empty()) {
            TopologyDescription empty = topology_description_;
            empty.servers_mut().clear();
            empty.topology_type = TopologyType::Unknown;
            SdamEvent changed{SdamEvent::TopologyDescriptionChanged{
                std::make_shared<const events::TopologyDescriptionChangedEvent>(
                    events::TopologyDescriptionChangedEvent{
                        parts_.topology_id,
                        std::make_shared<const TopologyDescription>(topology_description_),
                        std::make_shared<const TopologyDescription>(std::move(empty))})}};
            co_await emit_and_wait(std::move(changed));
        }
        SdamEvent closed{SdamEvent::TopologyClosed{parts_.topology_id}};
        co_await emit_and_wait(std::move(closed));
    }
}

// The updater feeds the worker's queue, and the watcher reads published snapshots and shares a
// check-request counter. The worker task is spawned under shutdown.tracker, and the returned
// Topology holds the shutdown, the handle, the updater and the watcher.
error::Result<Topology> Topology::create(ClientOptions options, TopologyServices services) {
    const bson::ObjectId topology_id = bson::ObjectId::generate();
    std::optional<SdamEventEmitter> emitter;
    // The event task and the emitter exist only when a handler is configured; otherwise emit does
    // nothing.
    if (options.sdam_event_handler) {
        auto [sender, receiver] = common::async::unbounded_queue<SdamEventQueueItem>();
        runtime::join_handle::AsyncJoinHandle<void>::spawn(
            run_event_task(std::move(receiver), *options.sdam_event_handler));
        emitter.emplace(std::move(sender));
    }
    auto [update_sender, update_receiver] = common::async::unbounded_queue<UpdateQueueItem>();
    TopologyUpdater updater(std::move(update_sender));
    auto [handle, listener] = WorkerHandleListener::channel();
    auto [publisher, state_receiver] = common::async::watch(TopologyState());
    auto [counter, counter_receiver] = common::async::watch(std::uint32_t{0});
    {
        auto dropped = std::move(counter_receiver);  // nobody listens until a monitor subscribes
    }
    TopologyWatcher watcher(std::move(state_receiver),
                            std::make_shared<CheckRequestCounter>(std::move(counter)));
    TopologyShutdown shutdown;

    auto worker = std::make_unique<TopologyWorker>(TopologyWorker::Parts{
        topology_id, std::move(update_receiver), updater, std::move(publisher), watcher,
        std::move(listener), std::move(options), std::move(emitter), std::move(services),
        shutdown});
    spawn_tracked(shutdown.tracker, TopologyWorker::start(std::move(worker)));
    return Topology(std::move(shutdown), std::move(handle), std::move(updater), std::move(watcher));
}

}  // namespace vantudb::sdam
