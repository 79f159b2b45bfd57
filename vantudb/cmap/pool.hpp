#pragma once
// The connection pool of one server: a handle that operations check connections out of, and a
// worker task that alone owns the pool's state and is reached only through messages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common/async/broadcast.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/queue.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/cmap/conn/generation.hpp"
#include "vantudb/cmap/establish/handshake.hpp"
#include "vantudb/event/cmap.hpp"
#include "vantudb/event/event_handler.hpp"
#include "vantudb/runtime/acknowledged_message.hpp"
#include "vantudb/runtime/worker_handle.hpp"

namespace vantudb::cmap {

using client::options::ServerAddress;
using CmapEventHandler = event::EventHandler<event::cmap::CmapEvent>;
using Acknowledgment = runtime::acknowledged_message::AcknowledgmentSender<std::monostate>;

// The seam to the topology: how a failed establishment reaches it. The topology component
// provides the implementation.
class TopologyUpdater {
  public:
    virtual ~TopologyUpdater() = default;
    // Sends the application error to the topology worker and waits until it has taken it;
    // yields whether the topology changed.
    virtual boost::asio::awaitable<bool> handle_application_error(ServerAddress address,
                                                                  error::Error error,
                                                                  conn::HandshakePhase phase) = 0;
};

struct ConnectionPoolOptions {
    std::optional<std::uint32_t> max_pool_size;
    std::optional<std::uint32_t> min_pool_size;
    std::optional<std::uint32_t> max_connecting;
    std::optional<Duration> max_idle_time;
    std::optional<client::auth::Credential> credential;
    std::optional<CmapEventHandler> cmap_event_handler;
    bool load_balanced = false;

    static ConnectionPoolOptions from_client_options(const client::options::ClientOptions& options);
};

class PooledConnection;
struct PoolManagementRequest;

// The sending side of a pool's management queue.
class PoolManager {
  public:
    explicit PoolManager(common::async::UnboundedSender<PoolManagementRequest> sender)
        : sender_(std::move(sender)) {}
    // Hands a connection back; gives it back when the worker is gone.
    std::optional<PooledConnection> check_in(PooledConnection connection) const;
    bool handshake_failed() const;
    bool send(PoolManagementRequest request) const;

  private:
    common::async::UnboundedSender<PoolManagementRequest> sender_;
};

enum class PinnedState : std::uint8_t { InUse, Returned };

// A connection on its way out of or back into the pool. Dropping it returns it.
class PooledConnection {
  public:
    struct InPool {
        std::chrono::steady_clock::time_point returned;
    };
    struct CheckedOut {
        PoolManager manager;
        std::optional<conn::CancellationReceiver> cancellation;
    };
    using State = std::variant<InPool, CheckedOut>;

    PooledConnection(conn::Connection connection, conn::ConnectionGeneration generation,
                     std::optional<CmapEventHandler> event_handler);
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    conn::Connection& connection() { return *connection_; }
    const conn::Connection& connection() const { return *connection_; }
    const conn::ConnectionGeneration& generation() const { return generation_; }
    const State& state() const { return state_; }
    std::uint32_t id() const { return connection_->id; }

    // Sends one message, abandoned when the pool interrupts connections in use.
    boost::asio::awaitable<error::Result<conn::RawCommandResponse>> send_message(
        conn::Message message);

    event::cmap::CmapEvent checked_out_event(std::chrono::steady_clock::time_point start) const;
    void emit_closed_event(event::cmap::ConnectionClosedReason reason) const;

    // State changes the worker makes.
    void mark_checked_out(PoolManager manager, std::optional<conn::CancellationReceiver> receiver);
    void mark_available();
    bool is_idle(std::optional<std::chrono::nanoseconds> max_idle_time) const;

  private:
    std::optional<conn::Connection> connection_;  // none once moved out
    conn::ConnectionGeneration generation_;
    std::optional<CmapEventHandler> event_handler_;
    State state_;
};

using ConnectionSucceeded =
    std::variant<std::unique_ptr<PooledConnection> /* for the pool */,
                 std::optional<bson::ObjectId> /* handed to a caller: its service id */>;

struct PoolManagementRequest {
    struct Clear {
        error::Error cause;
        std::optional<bson::ObjectId> service_id;
        Acknowledgment ack;
    };
    struct MarkAsReady {
        Acknowledgment ack;
    };
    struct CheckIn {
        std::unique_ptr<PooledConnection> connection;
    };
    struct HandshakeFailed {};
    struct HandshakeSucceeded {
        ConnectionSucceeded connection;
    };
    struct Fill {
        Acknowledgment ack;
    };
    std::variant<Clear, MarkAsReady, CheckIn, HandshakeFailed, HandshakeSucceeded, Fill> value;
};

struct ConnectionRequestResult {
    struct Pooled {
        std::unique_ptr<PooledConnection> connection;
    };
    struct Establishing {
        common::async::JoinHandle<error::Result<PooledConnection>> task;
    };
    struct PoolCleared {
        error::Error error;
    };
    struct PoolWarmed {};
    std::variant<Pooled, Establishing, PoolCleared, PoolWarmed> value;
};

struct ConnectionRequest {
    common::async::OneshotSender<ConnectionRequestResult> sender;
    bool warm_pool = false;
};

class ConnectionPool {
  public:
    // Creates the pool and spawns its worker on the calling task's executor.
    static boost::asio::awaitable<ConnectionPool> create(
        ServerAddress address, establish::ConnectionEstablisher establisher,
        std::shared_ptr<TopologyUpdater> updater, ConnectionPoolOptions options);

    // A connection, waiting without a time-out; a new or paused pool fails at once.
    boost::asio::awaitable<error::Result<PooledConnection>> check_out() const;
    boost::asio::awaitable<void> clear(error::Error cause,
                                       std::optional<bson::ObjectId> service_id) const;
    boost::asio::awaitable<void> mark_as_ready() const;
    // Asks the pool to open connections up to its minimum size; completes when it has.
    boost::asio::awaitable<void> fill() const;
    conn::PoolGeneration generation() const;
    const ServerAddress& address() const { return address_; }

  private:
    ConnectionPool(ServerAddress address, PoolManager manager,
                   common::async::UnboundedSender<ConnectionRequest> requester,
                   runtime::worker_handle::WorkerHandle handle,
                   common::async::WatchReceiver<conn::PoolGeneration> generation,
                   std::optional<CmapEventHandler> event_handler)
        : address_(std::move(address)),
          manager_(std::move(manager)),
          requester_(std::move(requester)),
          handle_(std::move(handle)),
          generation_(std::move(generation)),
          event_handler_(std::move(event_handler)) {}

    // Sends the request made around a fresh acknowledgment and waits until the worker has
    // handled it (or is gone).
    boost::asio::awaitable<void> acknowledged(
        std::function<PoolManagementRequest(Acknowledgment)> make) const;

    ServerAddress address_;
    PoolManager manager_;
    common::async::UnboundedSender<ConnectionRequest> requester_;
    runtime::worker_handle::WorkerHandle handle_;
    common::async::WatchReceiver<conn::PoolGeneration> generation_;
    std::optional<CmapEventHandler> event_handler_;
};

}  // namespace vantudb::cmap
