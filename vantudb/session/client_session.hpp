#pragma once
// The driver side of a session: its server session, the cluster and operation times it has
// seen, its options and its transaction. One execution uses it at a time; it needs no lock.
//
// It holds a share of its client's state and the token of its end-of-life task: releasing the
// session hands that task the return of its server session to the pool (or, with a transaction
// in progress, the abort and then the return). The release and abort are the client's code
// (vantudb/client/session.cpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "bson/types.hpp"
#include "vantudb/client/async_drop.hpp"
#include "vantudb/session/cluster_time.hpp"
#include "vantudb/session/server_session.hpp"
#include "vantudb/session/transaction.hpp"

namespace vantudb::client {
struct ClientInner;
}

namespace vantudb::client::session {

struct SessionOptions {
    std::optional<options::TransactionOptions> default_transaction_options;
    std::optional<bool> causal_consistency;
    std::optional<bool> snapshot;
    std::optional<bson::Timestamp> snapshot_time;
};

class ClientSession {
  public:
    // A session of no client: nothing happens at its release.
    ClientSession(ServerSession server_session, std::optional<SessionOptions> options,
                  bool is_implicit)
        : server_session_(std::move(server_session)),
          snapshot_time_(options ? options->snapshot_time : std::nullopt),
          options_(std::move(options)),
          is_implicit_(is_implicit) {}
    ClientSession(std::shared_ptr<ClientInner> client, ServerSession server_session,
                  std::optional<SessionOptions> options, bool is_implicit,
                  AsyncDropToken drop_token)
        : ClientSession(std::move(server_session), std::move(options), is_implicit) {
        client_ = std::move(client);
        drop_token_ = std::move(drop_token);
    }
    ClientSession(ClientSession&&) noexcept = default;
    ClientSession& operator=(ClientSession&&) = delete;
    ClientSession(const ClientSession&) = delete;
    ~ClientSession();

    // The client's state; null for a session of no client.
    const std::shared_ptr<ClientInner>& client() const noexcept { return client_; }

    // Ends the transaction: Transaction errors for None, Committed and Aborted; Starting ends
    // without a command; InProgress sends "abortTransaction", whose outcome is swallowed.
    boost::asio::awaitable<error::Result<void>> abort_transaction();

    ServerSession& server_session() noexcept { return server_session_; }
    const ServerSession& server_session() const noexcept { return server_session_; }
    const bson::Document& id() const noexcept { return server_session_.id(); }

    const std::optional<cluster_time::ClusterTime>& cluster_time() const noexcept {
        return cluster_time_;
    }
    void advance_cluster_time(const cluster_time::ClusterTime& to) {
        cluster_time::advance(cluster_time_, to);
    }

    const std::optional<bson::Timestamp>& operation_time() const noexcept {
        return operation_time_;
    }
    void advance_operation_time(bson::Timestamp to) {
        if (!operation_time_ || *operation_time_ < to) {
            operation_time_ = to;
        }
    }

    const std::optional<bson::Timestamp>& snapshot_time() const noexcept { return snapshot_time_; }
    void set_snapshot_time(bson::Timestamp time) { snapshot_time_ = time; }

    const std::optional<SessionOptions>& options() const noexcept { return options_; }
    bool is_implicit() const noexcept { return is_implicit_; }

    // The option when set; otherwise an explicit session is causally consistent and an
    // implicit one is not.
    bool causal_consistency() const noexcept {
        const auto set = options_ ? options_->causal_consistency : std::nullopt;
        return set.value_or(!is_implicit_);
    }
    bool snapshot() const noexcept {
        return (options_ ? options_->snapshot : std::nullopt).value_or(false);
    }

    Transaction& transaction() noexcept { return transaction_; }
    const Transaction& transaction() const noexcept { return transaction_; }
    bool in_transaction() const noexcept { return transaction_.in_transaction(); }

    // What error labelling needs of a session.
    error::TransactionPhase transaction_phase() const noexcept { return transaction_.phase(); }
    void clear_transaction_pin() { transaction_.pinned.reset(); }

    // Pins the transaction to the router at `address`, or to a connection; the old pin goes.
    void pin_vantus(const options::ServerAddress& address) {
        transaction_.pinned = TransactionPin{
            TransactionPin::Vantus{selection_criteria::SelectionCriteria::from_address(address)}};
    }
    void pin_connection(std::shared_ptr<cmap::PinnedConnectionHandle> handle) {
        transaction_.pinned = TransactionPin{TransactionPin::Connection{std::move(handle)}};
    }

  private:
    std::shared_ptr<ClientInner> client_;
    ServerSession server_session_;
    std::optional<cluster_time::ClusterTime> cluster_time_;
    std::optional<bson::Timestamp> operation_time_;
    std::optional<bson::Timestamp> snapshot_time_;
    std::optional<SessionOptions> options_;
    bool is_implicit_;
    Transaction transaction_;
    AsyncDropToken drop_token_;
};

static_assert(error::LabellingSession<ClientSession>);

}  // namespace vantudb::client::session
