/*
 * Runs one connection pool per server as a single worker coroutine that owns all pool state and is
 * reached through two unbounded queues: check-out requests from ConnectionPool handles (and from
 * its own fill task), and management requests such as check-ins, clears, ready marks and handshake
 * results from PoolManager. The worker answers each check-out with an available connection, with a
 * spawned establishment task the caller joins, or with a cleared-pool error, and a maintenance
 * tick sweeps stale and idle connections and tops the pool up to its minimum. PooledConnection
 * records whether a connection is in the pool, checked out or pinned, and its destructor sends it
 * back through the manager, so dropping it is the check-in. Clears bump a generation that the
 * worker publishes on a watch channel and compares against each connection's own generation. The
 * worker ends when every pool handle is gone or its select yields nothing, and then closes its
 * idle connections.
 */
#include "vantudb/cmap/pool.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "common/async/select.hpp"

namespace vantudb::cmap {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using event::cmap::CmapEvent;
using event::cmap::ConnectionClosedReason;
using Clock = std::chrono::steady_clock;

namespace {

// Period of the maintenance ticker: on each tick the front of the available queue is swept and the
// minimum size is restored.
constexpr std::chrono::milliseconds MAINTENANCE_FREQUENCY{500};
// Used when the options leave the maximum pool size unset.
constexpr std::uint32_t DEFAULT_MAX_POOL_SIZE = 10;
// Used when the options leave the limit on concurrent establishments unset.
constexpr std::uint32_t DEFAULT_MAX_CONNECTING = 2;

// Events are wrapped in a CmapEvent and sent only when a handler is configured.
template <class E>
void emit(const std::optional<CmapEventHandler>& handler, E event) {
    if (handler)
        handler->handle(CmapEvent{std::move(event)});
}

// Clamped so that a start at or after now gives zero rather than a negative duration.
std::chrono::nanoseconds since(Clock::time_point start) {
    const auto now = Clock::now();
    return now > start ? std::chrono::nanoseconds(now - start) : std::chrono::nanoseconds(0);
}

error::Error internal(std::string message) {
    return error::Error(error::ErrorKind::Internal{std::move(message)});
}

}  // namespace

// ---- options ----

ConnectionPoolOptions ConnectionPoolOptions::from_client_options(
    const client::options::ClientOptions& options) {
    // Copies only the pool-relevant fields; a missing load_balanced becomes false, while the size
    // and idle limits stay optional and get their defaults in the worker.
    ConnectionPoolOptions out;
    out.max_pool_size = options.max_pool_size;
    out.min_pool_size = options.min_pool_size;
    out.max_connecting = options.max_connecting;
    out.max_idle_time = options.max_idle_time;
    out.credential = options.credential;
    out.cmap_event_handler = options.cmap_event_handler;
    out.load_balanced = options.load_balanced.value_or(false);
    return out;
}

// ---- manager ----

bool PoolManager::send(PoolManagementRequest request) const {
    // True only when the worker's management queue accepted the request; false once its receiving
    // side is gone.
    return sender_.send(std::move(request)).ok();
}

// The request carries a unique_ptr, so the connection is boxed; on a failed send the queue hands
// the request back and the connection is unboxed for the caller, while none means the worker now
// owns it.
std::optional<PooledConnection> PoolManager::check_in(PooledConnection connection) const {
    auto boxed = std::make_unique<PooledConnection>(std::move(connection));
    auto sent =
        sender_.send(PoolManagementRequest{PoolManagementRequest::CheckIn{std::move(boxed)}});
    if (sent.ok())
        return std::nullopt;
    auto request = std::move(sent).error();
    auto& back = std::get<PoolManagementRequest::CheckIn>(request.value).connection;
    return std::optional<PooledConnection>(std::move(*back));
}

// Lets the worker undo the counts it added for a connection whose establishment failed.
bool PoolManager::handshake_failed() const {
    return send(PoolManagementRequest{PoolManagementRequest::HandshakeFailed{}});
}

// ---- pooled connections ----

PooledConnection::PooledConnection(conn::Connection connection,
                                   conn::ConnectionGeneration generation,
                                   std::optional<CmapEventHandler> event_handler)
    : connection_(std::move(connection)),
      generation_(std::move(generation)),
      event_handler_(std::move(event_handler)),
      state_(InPool{Clock::now()}) {}

// exchange leaves the source without a connection, so its destructor returns early and checks
// nothing in; generation and handler are copied.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : connection_(std::exchange(other.connection_, std::nullopt)),
      generation_(other.generation_),
      event_handler_(other.event_handler_),
      state_(std::move(other.state_)) {}

namespace {

// Sends a returned connection to its pool; a pool that has ended closes it.
void return_to_pool(const PoolManager& manager, PooledConnection connection) {
    // A refused connection is marked available first so its own destructor returns early instead
    // of trying the closed pool again, then reported closed before it is destroyed.
    auto refused = manager.check_in(std::move(connection));
    if (refused) {
        refused->mark_available();
        refused->emit_closed_event(ConnectionClosedReason::PoolClosed);
    }
}

}  // namespace

// Empty shells and connections already in the pool do nothing; otherwise a checked-out connection
// goes back to the pool and a pinned one goes to its pin queue so the handle can take it again.
PooledConnection::~PooledConnection() {
    if (!connection_ || std::holds_alternative<InPool>(state_))
        return;
    // The live connection moves into a new record; the shell left here closes nothing.
    PooledConnection returned(connection_->take(), generation_, event_handler_);
    // The optional is emptied so this shell holds nothing after its connection was moved into the
    // new record.
    connection_.reset();
    if (auto* checked_out = std::get_if<CheckedOut>(&state_)) {
        return_to_pool(checked_out->manager, std::move(returned));
        return;
    }
    // Reaching here means the state is Pinned.
    auto& pinned = std::get<Pinned>(state_);
    // Returned means the connection was given back to the pin queue and never taken again before
    // this last drop.
    if (pinned.pinned == PinnedState::Returned) {
        // Still in the pin queue when the last handle went: back to the pool.
        return_to_pool(pinned.manager, std::move(returned));
        return;
    }
    // The new record is marked Returned with the current time; mark_available later turns that
    // into the InPool return time.
    returned.state_ = Pinned{pinned.sender, pinned.manager, PinnedState::Returned, Clock::now()};
    auto boxed = std::make_unique<PooledConnection>(std::move(returned));
    // The queue made by pin() has one slot and the handle holds its receiver.
    auto queued = pinned.sender.try_send(std::move(boxed));
    if (!queued.ok()) {
        // Every handle is gone (or the queue is somehow full): the pool takes it, and keeps the
        // instant it was returned.
        auto back = std::move(std::move(queued).error().value);
        return_to_pool(pinned.manager, std::move(*back));
    }
}

// Only a checked-out connection can be pinned: the one-slot queue's sender stays in the Pinned
// state together with the same manager, and its receiver goes into the handle, so a drop either
// parks the connection for the handle or, failing that, returns it to the pool.
error::Result<PinnedConnectionHandle> PooledConnection::pin() {
    if (std::holds_alternative<InPool>(state_)) {
        return common::err(
            internal(fmt::format("cannot pin a checked-in connection (id = {})", connection_->id)));
    }
    if (std::holds_alternative<Pinned>(state_)) {
        return common::err(internal(
            fmt::format("cannot pin an already-pinned connection (id = {})", connection_->id)));
    }
    auto [sender, receiver] = common::async::bounded_queue<std::unique_ptr<PooledConnection>>(1);
    PoolManager manager = std::get<CheckedOut>(state_).manager;
    state_ = Pinned{std::move(sender), std::move(manager), PinnedState::InUse, Clock::now()};
    return PinnedConnectionHandle(
        connection_->id, std::make_shared<PinnedConnectionHandle::Queue>(std::move(receiver)));
}

// Only pinned connections change; marking InUse makes the next drop send the connection to the pin
// queue again instead of back to the pool.
void PooledConnection::mark_pinned_in_use() {
    if (auto* pinned = std::get_if<Pinned>(&state_))
        pinned->pinned = PinnedState::InUse;
}

// Takers are serialised by the queue's lock; a closed lock fails at once. An empty queue means
// another user still holds the connection, and any other receive error means the queue's sender is
// gone, which the message reports as unpinned.
asio::awaitable<error::Result<PooledConnection>> PinnedConnectionHandle::take_connection() const {
    auto guard = co_await queue_->lock.lock();
    if (!guard)
        co_return common::err(internal("pinned connection handle is closed"));
    auto taken = queue_->receiver.try_recv();
    if (taken) {
        auto connection = std::move(std::move(taken).value());
        connection->mark_pinned_in_use();
        co_return std::move(*connection);
    }
    if (taken.error() == common::async::TryRecvError::empty)
        co_return common::err(internal(fmt::format("cannot take in-use connection (id={})", id_)));
    co_return common::err(internal(fmt::format("cannot take connection after unpin (id={})", id_)));
}

// Only a checked-out connection passes its cancellation receiver, so an I/O-timeout clear can
// interrupt it; pinned or pooled connections send with none.
asio::awaitable<error::Result<conn::RawCommandResponse>> PooledConnection::send_message(
    conn::Message message) {
    auto* checked_out = std::get_if<CheckedOut>(&state_);
    conn::CancellationReceiver* receiver =
        checked_out != nullptr && checked_out->cancellation ? &*checked_out->cancellation : nullptr;
    co_return co_await connection_->send_message_with_cancellation(std::move(message), receiver);
}

// The reported duration runs from the check-out's start to now.
CmapEvent PooledConnection::checked_out_event(Clock::time_point start) const {
    return CmapEvent{
        CmapEvent::ConnectionCheckedOut{connection_->address, connection_->id, since(start)}};
}

void PooledConnection::emit_closed_event(ConnectionClosedReason reason) const {
    emit(event_handler_,
         CmapEvent::ConnectionClosed{connection_->address, connection_->id, reason});
}

// The receiver, when present, is a subscription to the worker's cancellation broadcast.
void PooledConnection::mark_checked_out(PoolManager manager,
                                        std::optional<conn::CancellationReceiver> receiver) {
    state_ = CheckedOut{std::move(manager), std::move(receiver)};
}

// A pinned connection given back keeps its recorded return time and other states take the current
// time, so idle time counts from the handle's return; a connection already in the pool keeps its
// time, so repeated calls do not reset the idle clock.
void PooledConnection::mark_available() {
    if (const auto* pinned = std::get_if<Pinned>(&state_);
        pinned != nullptr && pinned->pinned == PinnedState::Returned) {
        state_ = InPool{pinned->returned};
    } else if (!std::holds_alternative<InPool>(state_)) {
        state_ = InPool{Clock::now()};
    }
}

// False when no limit is set or the connection is out of the pool; with a 10 s limit and a return
// 12 s ago the result is true.
bool PooledConnection::is_idle(std::optional<std::chrono::nanoseconds> max_idle_time) const {
    const auto* in_pool = std::get_if<InPool>(&state_);
    return max_idle_time && in_pool != nullptr && since(in_pool->returned) >= *max_idle_time;
}

// ---- the worker ----

namespace {

// New and Paused pools reject check-outs; Paused is entered on a clear and Ready on MarkAsReady
// or, for load-balanced pools, at start.
enum class PoolState : std::uint8_t { New, Paused, Ready };

// Shared read-only through shared_ptr<const>, so spawned establishment tasks keep these alive
// however long they run.
struct Shared {
    establish::ConnectionEstablisher establisher;
    std::shared_ptr<TopologyUpdater> updater;
    std::optional<client::auth::Credential> credential;
    std::optional<CmapEventHandler> event_handler;
};

// Opens one pending connection; failures reach the topology, then the events and the pool.
asio::awaitable<error::Result<PooledConnection>> establish_pooled(
    std::shared_ptr<const Shared> shared, establish::PendingConnection pending, PoolManager manager,
    std::optional<conn::CancellationReceiver> cancellation) {
    // Copied before pending is moved into the establishment, since the failure and event paths
    // below still need them.
    const auto address = pending.address;
    const auto id = pending.id;
    const auto created = pending.time_created;
    auto established = co_await shared->establisher.establish_connection(
        std::move(pending), shared->credential ? &*shared->credential : nullptr,
        cancellation ? &*cancellation : nullptr);
    if (!established) {
        auto failure = std::move(established).error();
        // The topology hears of the failure, with its handshake phase, before the closed event and
        // the pool's count change.
        if (shared->updater) {
            (void)co_await shared->updater->handle_application_error(address, failure.cause,
                                                                     failure.handshake_phase);
        }
        emit(shared->event_handler,
             CmapEvent::ConnectionClosed{address, id, ConnectionClosedReason::Error});
        // Undoes the total and pending counts the worker added when it created this pending
        // connection.
        manager.handshake_failed();
        co_return common::err(std::move(failure.cause));
    }
    // Success changes no counts here; each caller reports HandshakeSucceeded itself.
    auto [connection, generation] = std::move(established).value();
    emit(shared->event_handler, CmapEvent::ConnectionReady{address, id, since(created)});
    co_return PooledConnection(std::move(connection), generation, shared->event_handler);
}

// Only load-balanced generations carry a service id; any other gives none.
std::optional<bson::ObjectId> service_of(const conn::ConnectionGeneration& generation) {
    if (const auto* lb = std::get_if<conn::ConnectionGeneration::LoadBalanced>(&generation.value))
        return lb->service_id;
    return std::nullopt;
}

// Holds all pool state and is changed only by execute's loop; spawned tasks reach it solely
// through the management and request queues.
class Worker {
  public:
    // Load-balanced pools start Ready with a per-service generation map and no cancellation
    // broadcaster; others start New with a single generation counter and a broadcaster.
    Worker(ServerAddress address, std::shared_ptr<const Shared> shared,
           const ConnectionPoolOptions& options, PoolManager manager,
           common::async::UnboundedReceiver<PoolManagementRequest> management,
           common::async::UnboundedReceiver<ConnectionRequest> requests,
           common::async::UnboundedSender<ConnectionRequest> own_requester,
           runtime::worker_handle::WorkerHandleListener listener,
           common::async::WatchSender<conn::PoolGeneration> publisher)
        : address_(std::move(address)),
          shared_(std::move(shared)),
          manager_(std::move(manager)),
          management_(std::move(management)),
          requests_(std::move(requests)),
          own_requester_(std::move(own_requester)),
          listener_(std::move(listener)),
          publisher_(std::move(publisher)),
          state_(options.load_balanced ? PoolState::Ready : PoolState::New),
          max_pool_size_(options.max_pool_size.value_or(DEFAULT_MAX_POOL_SIZE)),
          min_pool_size_(options.min_pool_size),
          max_connecting_(options.max_connecting.value_or(DEFAULT_MAX_CONNECTING)),
          load_balanced_(options.load_balanced) {
        if (options.load_balanced)
            generation_.value = std::map<bson::ObjectId, std::uint32_t>{};
        else
            cancellation_sender_.emplace(common::async::broadcast<std::monostate>(1).first);
        // A zero or negative idle time leaves the pool without an idle limit.
        if (options.max_idle_time && options.max_idle_time->to_chrono().count() > 0)
            max_idle_time_ = options.max_idle_time->to_chrono();
    }

    // select_biased prefers earlier branches, so management requests win over the handle-drop
    // check, which wins over check-outs and then maintenance; after each event a Ready pool tries
    // to serve one waiting request.
    asio::awaitable<void> execute() {
        executor_ = co_await asio::this_coro::executor;
        common::async::Interval maintenance(executor_, MAINTENANCE_FREQUENCY);
        for (;;) {
            // when() turns a branch off once its queue reported closed, so a closed queue is not
            // polled again.
            auto chosen = co_await common::async::select_biased(
                common::async::when(management_open_, management_.recv_branch()),
                listener_.all_handles_dropped_branch(),
                common::async::when(requests_open_, requests_.recv_branch()),
                maintenance.tick_branch());
            // Branch 1 fires when every pool handle is gone; no choice at all also ends the loop.
            if (!chosen || chosen->index() == 1)
                break;
            switch (chosen->index()) {
                case 0: {
                    auto& request = std::get<0>(*chosen);
                    if (request.ok())
                        handle_management(std::move(request).value());
                    else
                        management_open_ = false;
                    break;
                }
                case 2: {
                    auto& request = std::get<2>(*chosen);
                    if (request.ok())
                        handle_request(std::move(request).value());
                    else
                        requests_open_ = false;
                    break;
                }
                default:
                    perform_maintenance();
            }
            // Each turn serves at most one request; others wait for later turns.
            if (state_ == PoolState::Ready)
                serve_one();
        }
        // Idle connections are closed with PoolClosed before the pool's own closed event.
        while (!available_.empty()) {
            auto connection = std::move(available_.front());
            available_.pop_front();
            close_connection(std::move(connection), ConnectionClosedReason::PoolClosed);
        }
        emit(shared_->event_handler, CmapEvent::PoolClosed{address_});
    }

  private:
    // New and Paused answer at once; paused_error_ is set whenever clear_pool enters Paused and
    // reset only when leaving it, so the dereference has a value. Ready requests queue in arrival
    // order.
    void handle_request(ConnectionRequest request) {
        switch (state_) {
            case PoolState::New:
                (void)request.sender.send(
                    ConnectionRequestResult{ConnectionRequestResult::PoolCleared{
                        internal("check out attempted from new pool")}});
                return;
            case PoolState::Paused:
                (void)request.sender.send(
                    ConnectionRequestResult{ConnectionRequestResult::PoolCleared{*paused_error_}});
                return;
            case PoolState::Ready:
                wait_queue_.push_back(std::move(request));
        }
    }

    // The front request is taken only when a connection is available or a new one may start.
    // Example: max size 10, max connecting 2, total 5 with 2 pending and nothing available: the
    // request keeps waiting.
    void serve_one() {
        if (wait_queue_.empty())
            return;
        if (available_.empty() && (total_ >= max_pool_size_ || pending_ >= max_connecting_)) {
            return;
        }
        ConnectionRequest request = std::move(wait_queue_.front());
        wait_queue_.pop_front();
        // Warm requests come from fill_task: PoolWarmed, which stops the fill, once the minimum is
        // met or unset; otherwise a new connection starts, or at the maximum size the request goes
        // back to the front.
        if (request.warm_pool) {
            if (!min_pool_size_ || total_ >= *min_pool_size_) {
                (void)request.sender.send(
                    ConnectionRequestResult{ConnectionRequestResult::PoolWarmed{}});
            } else if (total_ >= max_pool_size_) {
                wait_queue_.push_front(std::move(request));
            } else {
                start_check_out(std::move(request));
            }
            return;
        }
        // The newest connection is taken from the back while maintenance sweeps the front, so
        // recently used connections are reused and old ones age out; each stale or idle one is
        // closed and the next tried.
        while (!available_.empty()) {
            auto connection = std::move(available_.back());
            available_.pop_back();
            if (connection->generation().is_stale(generation_)) {
                close_connection(std::move(connection), ConnectionClosedReason::Stale);
                continue;
            }
            if (connection->is_idle(max_idle_time_)) {
                close_connection(std::move(connection), ConnectionClosedReason::Idle);
                continue;
            }
            // Marked checked out before it leaves, so dropping it on the requester's side checks
            // it in.
            connection->mark_checked_out(manager_, cancellation_receiver());
            auto refused = request.sender.send(
                ConnectionRequestResult{ConnectionRequestResult::Pooled{std::move(connection)}});
            // A failed send hands the result back with the connection inside.
            if (!refused.ok()) {
                // The requester went away: the connection itself comes back now, marked
                // available, so that no checked-out record is left to check in a second time.
                auto result = std::move(refused).error();
                auto& back = std::get<ConnectionRequestResult::Pooled>(result.value).connection;
                back->mark_available();
                available_.push_back(std::move(back));
            }
            return;
        }
        // No usable connection remained: start one if there is room, otherwise requeue at the
        // front to keep arrival order.
        if (total_ < max_pool_size_)
            start_check_out(std::move(request));
        else
            wait_queue_.push_front(std::move(request));
    }

    // Counts are raised before establishment so both limits include in-flight connections; ids
    // start at 1 and rise by one per connection.
    establish::PendingConnection create_pending_connection() {
        ++total_;
        ++pending_;
        const std::uint32_t id = next_connection_id_++;
        emit(shared_->event_handler, CmapEvent::ConnectionCreated{address_, id});
        return establish::PendingConnection{id, address_, generation_, shared_->event_handler,
                                            Clock::now()};
    }

    // Load-balanced pools have no broadcaster and so give none.
    std::optional<conn::CancellationReceiver> cancellation_receiver() const {
        if (!cancellation_sender_)
            return std::nullopt;
        return cancellation_sender_->subscribe();
    }

    // Two separate subscriptions: one cancels the handshake, the other stays with the checked-out
    // connection; the requester joins the task, which runs on its own strand.
    void start_check_out(ConnectionRequest request) {
        auto pending = create_pending_connection();
        auto task =
            common::async::spawn(asio::make_strand(executor_),
                                 check_out_task(shared_, std::move(pending), manager_,
                                                cancellation_receiver(), cancellation_receiver()));
        (void)request.sender.send(
            ConnectionRequestResult{ConnectionRequestResult::Establishing{std::move(task)}});
    }

    // The connection goes to the requester, not the pool, so HandshakeSucceeded carries only its
    // service id and the worker adjusts counts without adding to available.
    static asio::awaitable<error::Result<PooledConnection>> check_out_task(
        std::shared_ptr<const Shared> shared, establish::PendingConnection pending,
        PoolManager manager, std::optional<conn::CancellationReceiver> handshake_cancellation,
        std::optional<conn::CancellationReceiver> own_cancellation) {
        auto connection = co_await establish_pooled(shared, std::move(pending), manager,
                                                    std::move(handshake_cancellation));
        if (connection) {
            connection->mark_checked_out(manager, std::move(own_cancellation));
            manager.send(PoolManagementRequest{PoolManagementRequest::HandshakeSucceeded{
                ConnectionSucceeded(service_of(connection->generation()))}});
        }
        co_return connection;
    }

    // The new connection goes into the pool, boxed inside HandshakeSucceeded.
    static asio::awaitable<void> min_pool_task(
        std::shared_ptr<const Shared> shared, establish::PendingConnection pending,
        PoolManager manager, std::optional<conn::CancellationReceiver> cancellation) {
        auto connection =
            co_await establish_pooled(shared, std::move(pending), manager, std::move(cancellation));
        if (connection) {
            manager.send(
                PoolManagementRequest{PoolManagementRequest::HandshakeSucceeded{ConnectionSucceeded(
                    std::make_unique<PooledConnection>(std::move(connection).value()))}});
        }
    }

    // Sends warm requests through the worker's own request queue until the reply is anything but
    // Establishing or the queue or reply fails, then joins every started task before
    // acknowledging.
    static asio::awaitable<void> fill_task(
        common::async::UnboundedSender<ConnectionRequest> requester, Acknowledgment ack) {
        std::vector<common::async::JoinHandle<error::Result<PooledConnection>>> started;
        for (;;) {
            auto channel = common::async::oneshot<ConnectionRequestResult>();
            if (!requester.send(ConnectionRequest{std::move(channel.first), true}).ok())
                break;
            auto reply = co_await channel.second.recv();
            if (!reply)
                break;
            auto* establishing = std::get_if<ConnectionRequestResult::Establishing>(&reply->value);
            if (establishing == nullptr)
                break;
            started.push_back(std::move(establishing->task));
        }
        // A connection made here is dropped and so checks itself in.
        for (auto& task : started)
            (void)co_await task.join();
        ack.acknowledge();
    }

    // Dispatches to the handle overload for the request's alternative.
    void handle_management(PoolManagementRequest request) {
        std::visit([this](auto& r) { handle(r); }, request.value);
    }

    void handle(PoolManagementRequest::Clear& clear) {
        clear_pool(clear);
        // The clearing caller only waits for the worker to have handled the request.
        clear.ack.acknowledge();
    }

    // Checked-out operations are interrupted only when the cause is an I/O timeout and a
    // broadcaster exists. Non-load-balanced pools ignore clears that name a service, and
    // load-balanced pools ignore clears that name none.
    void clear_pool(PoolManagementRequest::Clear& clear) {
        bool interrupt = false;
        const auto* io = clear.cause.kind().get_if<error::ErrorKind::Io>();
        if (io != nullptr && io->error && io->error->is_timeout() && cancellation_sender_) {
            (void)cancellation_sender_->send(std::monostate{});
            interrupt = true;
        }
        bool was_ready = false;
        if (!load_balanced_) {
            if (clear.service_id)
                return;
            // The single counter goes up, so every connection made before now reads as stale.
            std::get<std::uint32_t>(generation_.value) += 1;
            was_ready = state_ == PoolState::Ready;
            state_ = PoolState::Paused;
            paused_error_ = clear.cause;
        } else {
            if (!clear.service_id)
                return;
            // operator[] starts a missing service at zero, so its first clear sets that service's
            // generation to 1.
            std::get<1>(generation_.value)[*clear.service_id] += 1;
            was_ready = true;
        }
        // Published so ConnectionPool::generation() readers see the new value.
        publisher_.send_replace(generation_);
        // Load-balanced clears always count as ready; the event and failing the wait queue happen
        // only on a real transition.
        if (was_ready) {
            emit(shared_->event_handler,
                 CmapEvent::PoolCleared{address_, clear.service_id, interrupt});
            if (!load_balanced_) {
                // Each waiting request fails with the clear's cause; load-balanced pools keep
                // their waiters.
                while (!wait_queue_.empty()) {
                    (void)wait_queue_.front().sender.send(
                        ConnectionRequestResult{ConnectionRequestResult::PoolCleared{clear.cause}});
                    wait_queue_.pop_front();
                }
            }
        }
    }

    // Repeated marks change nothing and emit no second event, but each is acknowledged.
    void handle(PoolManagementRequest::MarkAsReady& ready) {
        if (state_ != PoolState::Ready) {
            state_ = PoolState::Ready;
            paused_error_.reset();
            emit(shared_->event_handler, CmapEvent::PoolReady{address_});
        }
        ready.ack.acknowledge();
    }

    // The checked-in event comes first; the connection is then closed if it had an error, belongs
    // to an older generation or still has a command executing, and otherwise joins the back of the
    // available queue.
    void handle(PoolManagementRequest::CheckIn& check_in) {
        auto connection = std::move(check_in.connection);
        emit(shared_->event_handler, CmapEvent::ConnectionCheckedIn{address_, connection->id()});
        connection->mark_available();
        if (connection->connection().error) {
            close_connection(std::move(connection), ConnectionClosedReason::Error);
        } else if (connection->generation().is_stale(generation_)) {
            close_connection(std::move(connection), ConnectionClosedReason::Stale);
        } else if (connection->connection().command_executing) {
            close_connection(std::move(connection), ConnectionClosedReason::Dropped);
        } else {
            available_.push_back(std::move(connection));
        }
    }

    // Reverses the counts raised in create_pending_connection.
    void handle(PoolManagementRequest::HandshakeFailed&) {
        --total_;
        --pending_;
    }

    // Alternative 1 is a service id from check_out_task, whose connection went to the requester;
    // alternative 0 is a connection from min_pool_task that joins the pool. Only pending drops
    // here, since the connection still counts in total.
    void handle(PoolManagementRequest::HandshakeSucceeded& succeeded) {
        --pending_;
        std::optional<bson::ObjectId> service;
        if (auto* used = std::get_if<1>(&succeeded.connection)) {
            service = *used;
        } else {
            service = service_of(std::get<0>(succeeded.connection)->generation());
        }
        if (service)
            service_connection_count_[*service] += 1;
        if (auto* for_pool = std::get_if<0>(&succeeded.connection)) {
            (*for_pool)->mark_available();
            available_.push_back(std::move(*for_pool));
        }
    }

    // Runs as its own task because it waits on replies that only this loop produces.
    void handle(PoolManagementRequest::Fill& fill) {
        common::async::spawn(asio::make_strand(executor_),
                             fill_task(own_requester_, std::move(fill.ack)));
    }

    // The sweep stops at the first usable front connection; those behind it are checked again by
    // serve_one before being handed out.
    void perform_maintenance() {
        while (!available_.empty()) {
            auto& front = available_.front();
            if (front->generation().is_stale(generation_)) {
                auto c = std::move(front);
                available_.pop_front();
                close_connection(std::move(c), ConnectionClosedReason::Stale);
            } else if (front->is_idle(max_idle_time_)) {
                auto c = std::move(front);
                available_.pop_front();
                close_connection(std::move(c), ConnectionClosedReason::Idle);
            } else {
                break;
            }
        }
        // Example: minimum 5, total 2, max connecting 2: two connections start this tick and the
        // rest on later ticks once handshakes finish.
        if (state_ == PoolState::Ready && min_pool_size_) {
            while (total_ < *min_pool_size_ && pending_ < max_connecting_) {
                auto pending = create_pending_connection();
                common::async::spawn(
                    asio::make_strand(executor_),
                    min_pool_task(shared_, std::move(pending), manager_, cancellation_receiver()));
            }
        }
    }

    // Every path takes the connection off the count, so the count always equals pending plus
    // available plus checked-out connections.
    void close_connection(std::unique_ptr<PooledConnection> connection,
                          ConnectionClosedReason reason) {
        --total_;
        const auto service = service_of(connection->generation());
        // In load-balanced pools the per-service count drops, and at zero both the count and that
        // service's generation entry are removed.
        if (load_balanced_ && service) {
            auto it = service_connection_count_.find(*service);
            if (it == service_connection_count_.end())
                return;
            if (--it->second == 0) {
                service_connection_count_.erase(it);
                std::get<1>(generation_.value).erase(*service);
            }
        }
        // The closed event is emitted only when the connection's generation kind matches the
        // pool's mode.
        if (load_balanced_ != service.has_value())
            return;
        connection->emit_closed_event(reason);
    }

    ServerAddress address_;
    std::shared_ptr<const Shared> shared_;
    PoolManager manager_;
    common::async::UnboundedReceiver<PoolManagementRequest> management_;
    common::async::UnboundedReceiver<ConnectionRequest> requests_;
    common::async::UnboundedSender<ConnectionRequest> own_requester_;
    runtime::worker_handle::WorkerHandleListener listener_;
    common::async::WatchSender<conn::PoolGeneration> publisher_;
    asio::any_io_executor executor_;

    // Read by handle_request and serve_one; only a Ready pool serves waiters.
    PoolState state_;
    std::optional<error::Error> paused_error_;
    conn::PoolGeneration generation_;
    // Check-ins and successful fills push to the back, so the front holds the longest-returned
    // connections.
    std::deque<std::unique_ptr<PooledConnection>> available_;
    std::deque<ConnectionRequest> wait_queue_;
    // Counts pending, available and checked-out connections alike.
    std::uint32_t total_ = 0;
    std::uint32_t pending_ = 0;
    std::uint32_t next_connection_id_ = 1;
    // Live connections per service, kept only for load-balanced pools.
    std::map<bson::ObjectId, std::uint32_t> service_connection_count_;
    std::uint32_t max_pool_size_;
    std::optional<std::uint32_t> min_pool_size_;
    std::uint32_t max_connecting_;
    std::optional<std::chrono::nanoseconds> max_idle_time_;
    // Present only for non-load-balanced pools; clear_pool sends on it for I/O timeouts.
    std::optional<common::async::BroadcastSender<std::monostate>> cancellation_sender_;
    bool load_balanced_;
    // Cleared once the matching queue reports closed; see the when() branches in execute.
    bool management_open_ = true;
    bool requests_open_ = true;
};

}  // namespace

// ---- the handle ----

asio::awaitable<ConnectionPool> ConnectionPool::create(ServerAddress address,
                                                       establish::ConnectionEstablisher establisher,
                                                       std::shared_ptr<TopologyUpdater> updater,
                                                       ConnectionPoolOptions options) {
    // Named pairs rather than structured bindings: these live across the suspension below.
    auto management_channel = common::async::unbounded_queue<PoolManagementRequest>();
    // Check-out requests: the handle keeps the sender and the worker gets the receiver plus a copy
    // for its fill task.
    auto request_channel = common::async::unbounded_queue<ConnectionRequest>();
    auto handle_channel = runtime::worker_handle::WorkerHandleListener::channel();
    conn::PoolGeneration initial;
    if (options.load_balanced)
        initial.value = std::map<bson::ObjectId, std::uint32_t>{};
    // The worker publishes generations here and pool handles read the latest one.
    auto generation_channel = common::async::watch(initial);
    auto shared =
        std::make_shared<const Shared>(Shared{std::move(establisher), std::move(updater),
                                              options.credential, options.cmap_event_handler});
    // The same manager goes to the worker, to spawned tasks and to the returned handle, all
    // feeding one management queue.
    PoolManager manager(management_channel.first);
    // The worker's own requester must not keep the worker alive: liveness is the WorkerHandle's,
    // which only pool handles hold.
    auto worker = std::make_shared<Worker>(
        address, shared, options, manager, std::move(management_channel.second),
        std::move(request_channel.second), request_channel.first, std::move(handle_channel.second),
        std::move(generation_channel.first));
    // The caller's executor; the worker runs on a strand of it.
    const auto executor = co_await asio::this_coro::executor;
    common::async::spawn(asio::make_strand(executor),
                         [](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
                             co_await w->execute();
                         }(std::move(worker)));
    // PoolCreated is emitted after the worker has been spawned.
    emit(options.cmap_event_handler,
         CmapEvent::PoolCreated{
             address, event::cmap::ConnectionPoolOptions{
                          options.max_pool_size, options.min_pool_size, options.max_idle_time}});
    // The handle keeps the WorkerHandle, whose last drop fires the worker's all-handles-dropped
    // branch.
    co_return ConnectionPool(std::move(address), std::move(manager),
                             std::move(request_channel.first), std::move(handle_channel.first),
                             std::move(generation_channel.second),
                             std::move(options.cmap_event_handler));
}

// Emits a started event, asks the worker for a connection and waits: a pooled connection is taken,
// an establishing task is joined and a cleared pool becomes a ConnectionPoolCleared error. Every
// failure emits CheckoutFailed with the ConnectionError reason and the elapsed time.
asio::awaitable<error::Result<PooledConnection>> ConnectionPool::check_out() const {
    const auto start = Clock::now();
    emit(event_handler_, CmapEvent::ConnectionCheckoutStarted{address_});
    auto result = co_await [this]() -> asio::awaitable<error::Result<PooledConnection>> {
        auto channel = common::async::oneshot<ConnectionRequestResult>();
        if (!requester_.send(ConnectionRequest{std::move(channel.first), false}).ok())
            co_return common::err(internal("connection pool worker is gone"));
        auto reply = co_await channel.second.recv();
        if (!reply)
            co_return common::err(internal("connection pool worker is gone"));
        auto& value = reply->value;
        if (auto* pooled = std::get_if<ConnectionRequestResult::Pooled>(&value))
            co_return std::move(*pooled->connection);
        if (auto* establishing = std::get_if<ConnectionRequestResult::Establishing>(&value)) {
            // A join error becomes an internal error; an establishment's own result passes through
            // unchanged.
            auto joined = co_await establishing->task.join();
            if (!joined) {
                co_return common::err(internal(fmt::format("connection establishment failed: {}",
                                                           joined.error().to_string())));
            }
            co_return std::move(joined).value();
        }
        if (auto* cleared = std::get_if<ConnectionRequestResult::PoolCleared>(&value)) {
            co_return common::err(error::Error(error::ErrorKind::ConnectionPoolCleared{fmt::format(
                "Connection pool for {} cleared because another operation failed with: {}",
                address_, cleared->error)}));
        }
        co_return common::err(internal("Invalid result from connection requester"));
    }();
    if (result) {
        // The checked-out event's duration also runs from start.
        if (event_handler_)
            event_handler_->handle(result->checked_out_event(start));
    } else {
        emit(event_handler_,
             CmapEvent::ConnectionCheckoutFailed{
                 address_, event::cmap::ConnectionCheckoutFailedReason::ConnectionError,
                 since(start)});
    }
    co_return result;
}

// Waits for the acknowledgment only when the worker accepted the request; if the management queue
// is closed it returns at once, and the acknowledgment's outcome is ignored.
asio::awaitable<void> ConnectionPool::acknowledged(
    std::function<PoolManagementRequest(Acknowledgment)> make) const {
    // Named locals: the request and the receiver must not be temporaries of the co_await.
    auto channel = common::async::oneshot<std::monostate>();
    runtime::acknowledged_message::AcknowledgmentReceiver<std::monostate> receiver(
        std::move(channel.second));
    PoolManagementRequest request = make(Acknowledgment(std::move(channel.first)));
    if (manager_.send(std::move(request)))
        (void)co_await receiver.wait_for_acknowledgment();
}

asio::awaitable<void> ConnectionPool::clear(error::Error cause,
                                            std::optional<bson::ObjectId> service_id) const {
    // make is called inside acknowledged before any suspension, so the captured cause is moved
    // while it is still alive.
    co_await acknowledged([&](Acknowledgment ack) {
        return PoolManagementRequest{
            PoolManagementRequest::Clear{std::move(cause), service_id, std::move(ack)}};
    });
}

asio::awaitable<void> ConnectionPool::mark_as_ready() const {
    co_await acknowledged([](Acknowledgment ack) {
        return PoolManagementRequest{PoolManagementRequest::MarkAsReady{std::move(ack)}};
    });
}

asio::awaitable<void> ConnectionPool::fill() const {
    co_await acknowledged([](Acknowledgment ack) {
        return PoolManagementRequest{PoolManagementRequest::Fill{std::move(ack)}};
    });
}

// The latest generation the worker published.
conn::PoolGeneration ConnectionPool::generation() const {
    return *generation_.borrow();
}

}  // namespace vantudb::cmap
