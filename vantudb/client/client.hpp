#pragma once
// The client: a cheap handle on one shared state (options, topology, server-session pool, retry
// token bucket, the tracker of deferred-drop tasks). Every copy refers to the same state; the
// release of the last handle hands the ending of the pooled server sessions to the client's
// cleanup task and never waits itself.
//
// Operations run through execute_operation (vantudb/client/execute.hpp, included below): select
// a server, take a connection, attach the session and cluster time, send, read the reply, and
// retry as the retry rules allow.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.hpp"
#include "vantudb/client/async_drop.hpp"
#include "vantudb/cmap/pool.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/executor/retry.hpp"
#include "vantudb/executor/selection.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/sdam/topology.hpp"
#include "vantudb/session/client_session.hpp"
#include "vantudb/session/server_session.hpp"

namespace vantudb::db {
class Database;
}

namespace vantudb::client {

// What tests replace: the topology's pools and monitors, the back-off's random draw, the session
// pool's clock and the identifiers' entropy.
struct ClientServices {
    // Without make_pool the servers get real connection pools made from the options.
    std::optional<sdam::TopologyServices> topology;
    executor::retry::RandomSource random = executor::retry::thread_random;
    std::function<session::Instant()> clock = session::Clock::now;
    session::EntropySource entropy = session::system_entropy;
};

struct ClientInner {
    ClientInner(options::ClientOptions options, sdam::Topology topology, ClientServices services,
                AsyncDropToken end_sessions_token);

    options::ClientOptions options;
    sdam::Topology topology;
    session::pool::ServerSessionPool session_pool;
    // Only with the adaptive_retries option.
    std::unique_ptr<executor::retry::TokenBucket> retry_token_bucket;
    struct Shutdown {
        common::async::TaskTracker tracker;  // the live deferred-drop tasks
        std::atomic<bool> executed{false};   // refuses operations once set
    } shutdown;
    std::mutex end_sessions_mutex;
    AsyncDropToken end_sessions_token;
    std::atomic<bool> dropped{false};
    executor::retry::RandomSource random;
};

class Client;

namespace executor {

// The session of one execution: none, the caller's (lent), or an implicit one that the
// executor started and the slot owns; the caller may take the latter out afterwards (a cursor
// keeps it for its getMores).
class ExecutionSession {
  public:
    ExecutionSession() = default;
    static ExecutionSession callers(session::ClientSession& session) {
        ExecutionSession slot;
        slot.callers_ = &session;
        return slot;
    }

    session::ClientSession* get() noexcept {
        return callers_ != nullptr ? callers_ : (implicit_ ? &*implicit_ : nullptr);
    }
    bool is_callers() const noexcept { return callers_ != nullptr; }
    bool empty() const noexcept { return callers_ == nullptr && !implicit_; }

    // Stores a started implicit session; one stored before is released first.
    void set_implicit(session::ClientSession session) {
        implicit_.reset();
        implicit_.emplace(std::move(session));
    }
    std::optional<session::ClientSession> take_implicit() {
        std::optional<session::ClientSession> taken;
        if (implicit_) {
            taken.emplace(std::move(*implicit_));
            implicit_.reset();
        }
        return taken;
    }

  private:
    session::ClientSession* callers_ = nullptr;
    std::optional<session::ClientSession> implicit_;
};

// The output of an execution with the connection of its successful attempt, still checked out:
// the caller decides whether to pin it and then releases it.
template <class Output>
struct ExecutionDetails {
    Output output;
    cmap::PooledConnection connection;
};

}  // namespace executor

class Client {
  public:
    // Validates the options, starts the cleanup task and the topology.
    static error::Result<Client> with_options(options::ClientOptions options);
    static error::Result<Client> with_services(options::ClientOptions options,
                                               ClientServices services);

    explicit Client(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}
    Client(const Client&) = default;
    Client(Client&&) noexcept = default;
    Client& operator=(const Client& other);
    Client& operator=(Client&& other) noexcept;
    ~Client();

    // A handle of the database `name`, with the client's settings.
    db::Database database(std::string name) const;

    // The names of the deployment's databases as the primary lists them, in its order
    // (vantudb/cursor/actions.cpp).
    boost::asio::awaitable<error::Result<std::vector<std::string>>> list_database_names() const;

    // Registers a waiting task for an object that may owe the server work when it is released.
    AsyncDropToken register_async_drop() const;

    // Runs the operation with the caller's session (or none); the connection goes back and an
    // implicit session ends before the result is given.
    template <operation::Operation Op>
    boost::asio::awaitable<error::Result<typename Op::Output>> execute_operation(
        const Op& op, session::ClientSession* session) const;

    // As execute_operation, but gives the successful attempt's connection, still checked out;
    // an implicit session the executor started stays in the slot.
    template <operation::Operation Op>
    boost::asio::awaitable<error::Result<executor::ExecutionDetails<typename Op::Output>>>
    execute_operation_with_details(const Op& op, executor::ExecutionSession& slot) const;

    // An implicit or explicit session on a server session from the client's pool.
    boost::asio::awaitable<error::Result<session::ClientSession>> start_session(
        std::optional<session::SessionOptions> options, bool is_implicit) const;

    // Puts a server session back into the pool under the topology's current session timeout.
    boost::asio::awaitable<void> check_in_server_session(
        session::ServerSession server_session) const;

    // Gives the reply's cluster time to the topology, then to the session; sets the session's
    // snapshot time from the operation's at-cluster-time.
    boost::asio::awaitable<void> update_cluster_time(
        std::optional<session::cluster_time::ClusterTime> cluster_time,
        std::optional<bson::Timestamp> at_cluster_time, session::ClientSession* session) const;

    // Server selection with the client's time-out.
    boost::asio::awaitable<error::Result<executor::Selection>> select_server(
        std::optional<selection_criteria::SelectionCriteria> criteria,
        const sdam::AddressSet* deprioritized, executor::CriteriaOverride override_criteria) const;

    // OIDC re-authentication on the server's demand; refused for every other credential.
    boost::asio::awaitable<error::Result<void>> reauthenticate_connection(
        cmap::PooledConnection& connection) const;

    const options::ClientOptions& options() const noexcept { return inner_->options; }
    sdam::Topology& topology() const noexcept { return inner_->topology; }
    session::pool::ServerSessionPool& session_pool() const noexcept { return inner_->session_pool; }
    executor::retry::TokenBucket* token_bucket() const noexcept {
        return inner_->retry_token_bucket.get();
    }
    const common::async::TaskTracker& tracker() const noexcept { return inner_->shutdown.tracker; }
    const std::shared_ptr<ClientInner>& inner() const noexcept { return inner_; }

    // Whether two handles share one client state.
    bool same_client(const std::shared_ptr<ClientInner>& other) const noexcept {
        return inner_ == other;
    }

  private:
    void release() noexcept;

    std::shared_ptr<ClientInner> inner_;
};

// The end-of-life work of a client: "endSessions" on "admin" for the pooled sessions, in
// batches of at most 10000, while a server is selectable.
boost::asio::awaitable<void> end_all_sessions(Client client);

inline constexpr std::size_t END_SESSIONS_BATCH = 10000;

}  // namespace vantudb::client

#include "vantudb/client/database.hpp"
#include "vantudb/client/execute.hpp"
