// The parts of a client session that need its client: the release, which hands the
// end-of-life work to the session's task, and the abort of its transaction.

#include "vantudb/client/client.hpp"
#include "vantudb/operation/abort_transaction.hpp"
#include "vantudb/session/client_session.hpp"

namespace vantudb::client::session {

namespace {

// What the abort of a dropped session's transaction needs of it.
struct DroppedSession {
    ServerSession server_session;
    std::optional<cluster_time::ClusterTime> cluster_time;
    std::optional<bson::Timestamp> operation_time;
    std::optional<bson::Timestamp> snapshot_time;
    std::optional<SessionOptions> options;
    bool is_implicit = true;
    Transaction transaction;
};

boost::asio::awaitable<void> check_in_work(Client client, ServerSession server_session) {
    co_await client.check_in_server_session(std::move(server_session));
}

// Aborts on a session of its own (with a task of its own), whose release afterwards returns the
// server session to the pool.
boost::asio::awaitable<void> abort_work(Client client, DroppedSession dropped) {
    ClientSession session(client.inner(), std::move(dropped.server_session),
                          std::move(dropped.options), dropped.is_implicit,
                          client.register_async_drop());
    if (dropped.cluster_time) {
        session.advance_cluster_time(*dropped.cluster_time);
    }
    if (dropped.operation_time) {
        session.advance_operation_time(*dropped.operation_time);
    }
    if (dropped.snapshot_time) {
        session.set_snapshot_time(*dropped.snapshot_time);
    }
    session.transaction() = std::move(dropped.transaction);
    auto ignored = co_await session.abort_transaction();
    (void)ignored;
}

}  // namespace

ClientSession::~ClientSession() {
    if (!client_) {
        return;  // moved from, or a session of no client
    }
    // This share of the client goes last, after the work holds its own.
    const Client client(std::move(client_));
    AsyncDropToken token = std::move(drop_token_);
    if (transaction_.state == TransactionState::InProgress) {
        token.spawn(
            abort_work(client, DroppedSession{std::move(server_session_), cluster_time_,
                                              operation_time_, snapshot_time_, std::move(options_),
                                              is_implicit_, std::move(transaction_)}));
    } else {
        token.spawn(check_in_work(client, std::move(server_session_)));
    }
}

boost::asio::awaitable<error::Result<void>> ClientSession::abort_transaction() {
    auto plan = begin_abort(transaction_);
    if (!plan) {
        co_return common::err(std::move(plan).error());
    }
    if (!plan.value() || !client_) {
        co_return common::Result<void, error::Error>();
    }
    const Client client(client_);
    const operation::abort_transaction::AbortTransaction op(
        std::move(plan.value()->pinned), std::move(plan.value()->write_concern),
        client.database("admin").write_concern());
    // Whatever the command gives, the transaction is aborted.
    auto ignored = co_await client.execute_operation(op, this);
    (void)ignored;
    co_return common::Result<void, error::Error>();
}

}  // namespace vantudb::client::session
