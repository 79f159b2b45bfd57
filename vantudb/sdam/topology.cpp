/*
 * Implements the sending and reading ends of the topology worker's channels. TopologyUpdater wraps
 * each report in an acknowledged queue item and waits for the worker's boolean answer.
 * TopologyWatcher reads published TopologyState snapshots from a watch receiver and holds at most
 * one unit of a shared check-request counter. monitor_channels builds the paired watch channels
 * between the worker's MonitorManager and one monitor's MonitorRequestReceiver. spawn_tracked
 * starts tracked tasks on the current runtime, or on the fallback runtime outside one.
 */
#include "vantudb/sdam/topology.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "vantudb/runtime/fallback.hpp"
#include "vantudb/sdam/worker.hpp"

namespace vantudb::sdam {

using Mode = ReadPreference::Mode;

// If the send fails, this returns false without waiting. Otherwise it suspends until the worker
// answers the paired acknowledgment.
boost::asio::awaitable<bool> TopologyUpdater::send_message(UpdateMessage message) const {
    auto [item, acknowledgment] = UpdateQueueItem::package(std::move(message));
    if (!sender_.send(std::move(item)).ok())
        co_return false;
    // The optional is empty when the item is dropped without an answer, so an unanswered report
    // reads as "no change".
    const std::optional<bool> answer = co_await acknowledgment.wait_for_acknowledgment();
    co_return answer.value_or(false);
}

boost::asio::awaitable<bool> TopologyUpdater::update(ServerDescription description) const {
    return send_message(UpdateMessage{UpdateMessage::ServerUpdate{
        std::make_unique<const ServerDescription>(std::move(description))}});
}

boost::asio::awaitable<bool> TopologyUpdater::sync_hosts(AddressSet hosts) const {
    return send_message(UpdateMessage{UpdateMessage::SyncHosts{std::move(hosts)}});
}

boost::asio::awaitable<bool> TopologyUpdater::handle_monitor_error(ServerAddress address,
                                                                   Error error) const {
    return send_message(
        UpdateMessage{UpdateMessage::MonitorError{std::move(address), std::move(error)}});
}

boost::asio::awaitable<bool> TopologyUpdater::handle_application_error(ServerAddress address,
                                                                       Error error,
                                                                       HandshakePhase phase) const {
    return send_message(UpdateMessage{
        UpdateMessage::ApplicationError{std::move(address), std::move(error), std::move(phase)}});
}

boost::asio::awaitable<bool> TopologyUpdater::advance_cluster_time(ClusterTime cluster_time) const {
    return send_message(UpdateMessage{UpdateMessage::AdvanceClusterTime{std::move(cluster_time)}});
}

TopologyState::TopologyState()
    : description_(std::make_shared<const TopologyDescription>()),
      servers_(std::make_shared<const WeakServerMap>()) {}

// Each weak reference is locked separately, so servers destroyed after the snapshot was published
// are left out, and the result can hold fewer entries than the snapshot's map.
ServerMap TopologyState::servers() const {
    ServerMap out;
    out.reserve(servers_->size());
    for (const auto& [address, weak] : *servers_) {
        if (auto server = weak.lock())
            out.emplace(address, std::move(server));
    }
    return out;
}

TopologyState TopologyWatcher::observe_latest() {
    // This marks the current version as seen, so a following wait_for_update only returns true for
    // a newer snapshot.
    return *receiver_.borrow_and_update();
}

boost::asio::awaitable<bool> TopologyWatcher::wait_for_update(std::chrono::nanoseconds timeout) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // A huge time-out means no deadline rather than one wrapped into the past.
    const auto deadline = common::async::saturating_deadline(timeout);
    // Branch 0 is the receiver's change and branch 1 the deadline.
    auto chosen = co_await common::async::select_biased(
        receiver_.changed_branch(), common::async::Deadline(executor, deadline));
    // Returns false when there is no branch result, when the deadline won, or when the change
    // branch reported an error.
    if (!chosen || chosen->index() != 0 || !std::get<0>(*chosen).ok())
        co_return false;
    // A new snapshot was seen, so this watcher gives back its unit of the check-request counter.
    retract_immediate_check_request();
    co_return true;
}

void TopologyWatcher::request_immediate_check() {
    // The flag limits each watcher to one unit of the counter: repeated requests are no-ops until
    // the request is retracted.
    if (requested_check_)
        return;
    requested_check_ = true;
    check_request_sender_->send_modify([](std::uint32_t& count) { ++count; });
}

void TopologyWatcher::retract_immediate_check_request() {
    // Only a watcher that added a unit subtracts one. A moved-from watcher has its flag cleared,
    // so its destructor returns here before touching its moved-out counter pointer.
    if (!requested_check_)
        return;
    requested_check_ = false;
    check_request_sender_->send_modify([](std::uint32_t& count) { --count; });
}

void TopologyWatcher::update_command_with_read_pref(const ServerAddress& address,
                                                    cmap::conn::command::Command& command,
                                                    const SelectionCriteria& criteria) const {
    TopologyType topology;
    std::optional<ServerType> server;
    {
        auto state = receiver_.borrow();
        topology = state->description().topology_type;
        if (const ServerDescription* d = state->description().server(address))
            server = d->server_type();
    }
    enum class Rule { None, Router, SingleServer, General };
    Rule rule = Rule::General;
    // The rule depends on the topology type and this server's type. Single with Standalone leaves
    // the command alone, Single with Vantus acts as a router, and Single with any other or absent
    // server uses the single-server rule. Sharded is Router only for a Vantus server and General
    // otherwise. LoadBalanced is always Router, and every other topology type is General.
    switch (topology) {
        case TopologyType::Single:
            rule = server == ServerType::Standalone ? Rule::None
                   : server == ServerType::Vantus   ? Rule::Router
                                                    : Rule::SingleServer;
            break;
        case TopologyType::Sharded:
            rule = server == ServerType::Vantus ? Rule::Router : Rule::General;
            break;
        case TopologyType::LoadBalanced:
            rule = Rule::Router;
            break;
        default:
            break;
    }
    const ReadPreference* rp = criteria.read_preference();
    switch (rule) {
        case Rule::None:
            return;
        case Rule::SingleServer:
            // A missing or primary preference is sent as primary-preferred, and any other
            // preference is copied.
            command.read_preference =
                rp == nullptr || rp->is_primary() ? ReadPreference::primary_preferred() : *rp;
            return;
        case Rule::General:
            // With no preference the command gets primary-preferred. A primary preference leaves
            // the command's current value untouched.
            if (rp == nullptr)
                command.read_preference = ReadPreference::primary_preferred();
            else if (!rp->is_primary())
                command.read_preference = *rp;
            return;
        case Rule::Router:
            // Only a non-primary preference is written. A missing or primary one leaves the
            // command unchanged.
            if (rp != nullptr && !rp->is_primary())
                command.read_preference = *rp;
            return;
    }
}

std::optional<ClusterTime> TopologyWatcher::cluster_time() const {
    return receiver_.borrow()->description().cluster_time;
}

TopologyType TopologyWatcher::topology_type() const {
    return receiver_.borrow()->description().topology_type;
}

ServerType TopologyWatcher::server_type(const ServerAddress& address) const {
    auto state = receiver_.borrow();
    const ServerDescription* d = state->description().server(address);
    return d != nullptr ? d->server_type() : ServerType::Unknown;
}

bool TopologyWatcher::is_alive() const {
    // A probe that has seen everything reports "closed" exactly when the publisher is gone.
    common::async::WatchReceiver<TopologyState> probe = receiver_;
    probe.mark_unchanged();
    return probe.has_changed().ok();
}

AcknowledgmentReceiver<> SdamEventEmitter::emit(SdamEvent event) const {
    auto [item, acknowledgment] = SdamEventQueueItem::package(std::move(event));
    (void)sender_.send(std::move(item));  // a closed queue drops the event and its sender
    return std::move(acknowledgment);
}

void MonitorManager::cancel_check(Error error) const {
    // Replacing the watched value with the error signals the monitor to cancel its check in
    // flight.
    cancellation_sender->send_replace(CancellationReason{std::move(error)});
}

void MonitorManager::request_immediate_check() const {
    // The monostate carries nothing, and the send itself is the signal.
    check_requester->send_replace(std::monostate{});
}

boost::asio::awaitable<void> MonitorManager::close_monitor() {
    { WorkerHandle dropped = std::move(handle); }
    cancellation_sender->send_replace(CancellationReason{CancellationReason::TopologyClosed{}});
    co_await cancellation_sender->closed();
}

std::pair<MonitorManager, MonitorRequestReceiver> monitor_channels(const TopologyWatcher& watcher) {
    auto [handle, listener] = WorkerHandleListener::channel();
    auto [cancel_sender, cancel_receiver] =
        common::async::watch(CancellationReason{CancellationReason::TopologyClosed{}});
    auto [check_sender, check_receiver] = common::async::watch(std::monostate{});
    // The senders are shared pointers, so copies of the manager drive the same channels.
    MonitorManager manager{
        std::move(handle),
        std::make_shared<common::async::WatchSender<CancellationReason>>(std::move(cancel_sender)),
        std::make_shared<common::async::WatchSender<std::monostate>>(std::move(check_sender))};
    MonitorRequestReceiver receiver{std::move(listener), std::move(cancel_receiver),
                                    std::move(check_receiver),
                                    watcher.subscribe_to_topology_check_requests()};
    return {std::move(manager), std::move(receiver)};
}

void spawn_tracked(const common::async::TaskTracker& tracker, boost::asio::awaitable<void> work) {
    // Inside a runtime the task runs on that runtime's task executor. Otherwise it runs on the
    // driver's fallback runtime. The tracker records the task in both cases.
    if (auto current = common::async::RuntimeHandle::try_current()) {
        tracker.spawn(current->task_executor(), std::move(work));
        return;
    }
    tracker.spawn(sync::FALLBACK_RUNTIME.handle().task_executor(), std::move(work));
}

}  // namespace vantudb::sdam
