#pragma once
// The executor: the entry checks, the retry loop and the attempt on a connection. The loop and
// the attempt are templates over the operation; everything that does not depend on it lives in
// execute.cpp.
//
// Clean-ups are tied to objects, not to reaching the end of the code: the selected server, the
// checked-out connection and the selection's check request are given back by destructors, so a
// coroutine destroyed or cancelled midway releases them too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "vantudb/client/client.hpp"
#include "vantudb/executor/entry.hpp"
#include "vantudb/executor/reauthentication.hpp"
#include "vantudb/executor/retry.hpp"
#include "vantudb/operation/operation.hpp"

namespace vantudb::client::executor {

// What one attempt is given; all lent for the attempt.
struct AttemptInput {
    const Client& client;
    cmap::PooledConnection& connection;
    session::ClientSession* session = nullptr;
    std::optional<std::int64_t> txn_number;
    operation::Retryability retryability = operation::Retryability::None;
    const selection_criteria::SelectionCriteria& criteria;
};

using AtClusterTime =
    std::function<error::Result<std::optional<bson::Timestamp>>(bson::RawDocument)>;

// The fields an attempt adds to the command `build` made: session and transaction fields (and
// the transaction's pin), read preference, cluster time and server API.
error::Result<void> prepare_command(cmap::conn::command::Command& command,
                                    const AttemptInput& input,
                                    const cmap::conn::stream_description::StreamDescription& d,
                                    bool supports_sessions, bool supports_read_concern);

// Sends the command with its events and reads the reply: cluster and operation time, recovery
// token, and the error of a reply whose "ok" is not 1. A failure is labelled (and marks the
// server session dirty after a network error).
boost::asio::awaitable<error::Result<cmap::conn::command::RawCommandResponse>> send_command(
    cmap::conn::command::Command command, const AttemptInput& input,
    const AtClusterTime& at_cluster_time);

// The labels of a failed attempt, by its retry class and the session's transaction.
void label_failure(error::Error& error, const AttemptInput& input);

// The connection for an attempt: the session transaction's pinned one, else the operation's,
// else one checked out of the server's pool.
boost::asio::awaitable<error::Result<cmap::PooledConnection>> take_connection(
    session::ClientSession* session, std::shared_ptr<cmap::PinnedConnectionHandle> pinned,
    const sdam::Server& server);

// Reports an attempt's error to the topology and waits for the worker to take it.
boost::asio::awaitable<void> report_failure(const Client& client,
                                            const options::ServerAddress& address,
                                            const error::Error& error,
                                            const cmap::PooledConnection& connection);

// Entry steps 1 to 4: shut-down client, concerns, the caller's session.
error::Result<void> check_execution(const Client& client, const EntryView& view,
                                    ExecutionSession& slot);

// The criteria of the session transaction's router pin, if any.
std::optional<selection_criteria::SelectionCriteria> pinned_router(
    const session::ClientSession* session);

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

// Whether the client's latest topology is Sharded (the retry decision's question).
bool is_sharded_topology(const Client& client);

template <operation::Operation Op>
boost::asio::awaitable<error::Result<typename Op::Output>> attempt_once(const Op& op,
                                                                        const AttemptInput& input) {
    auto description = input.connection.connection().stream_description();
    if (!description) {
        co_return common::err(std::move(description).error());
    }
    const auto& d = *description.value();
    auto command = op.build(d);
    if (!command) {
        co_return common::err(std::move(command).error());
    }
    auto prepared = prepare_command(command.value(), input, d, op.supports_sessions(),
                                    op.supports_read_concern(d));
    if (!prepared) {
        co_return common::err(std::move(prepared).error());
    }
    const AtClusterTime at_cluster_time = [&op](bson::RawDocument reply) {
        return op.extract_at_cluster_time(reply);
    };
    auto reply = co_await send_command(std::move(command).value(), input, at_cluster_time);
    if (!reply) {
        co_return common::err(std::move(reply).error());
    }
    operation::ExecutionContext context{input.connection, input.session, input.criteria};
    // A handler that succeeds may have taken the reply's bytes; one that fails leaves them.
    auto output = co_await op.handle_response_async(reply.value(), context);
    if (!output) {
        error::Error failure =
            std::move(output).error().with_server_response(reply.value().raw.view());
        label_failure(failure, input);
        co_return common::err(std::move(failure));
    }
    co_return output;
}

// One attempt, re-authenticated at most once on the server's demand.
template <operation::Operation Op>
boost::asio::awaitable<error::Result<typename Op::Output>> execute_operation_on_connection(
    const Op& op, const AttemptInput& input) {
    return with_reauthentication(
        [&op, &input] { return attempt_once(op, input); },
        [&input] { return input.client.reauthenticate_connection(input.connection); });
}

template <operation::Operation Op>
boost::asio::awaitable<error::Result<ExecutionDetails<typename Op::Output>>> retry_loop(
    const Client& client, const Op& op, ExecutionSession& slot) {
    using Details = ExecutionDetails<typename Op::Output>;
    std::optional<retry::Retry> pending;
    const CriteriaOverride override_criteria =
        [&op](const selection_criteria::SelectionCriteria& criteria,
              const sdam::TopologyDescription& topology) {
            return op.override_criteria(criteria, topology);
        };
    while (true) {
        if (pending) {
            auto wait = co_await retry::before_retry(*pending, client.token_bucket(),
                                                     client.inner()->random);
            if (!wait) {
                co_return common::err(*retry::return_last_error(pending));
            }
            if (wait->count() > 0) {
                co_await sleep_for(*wait);
            }
        }

        session::ClientSession* session = slot.get();
        std::optional<selection_criteria::SelectionCriteria> criteria = pinned_router(session);
        if (!criteria) {
            criteria = op.selection_criteria();
        }
        auto selection = co_await client.select_server(
            std::move(criteria), pending ? &pending->deprioritized : nullptr, override_criteria);
        if (!selection) {
            if (pending) {
                co_return common::err(*retry::return_last_error(pending));
            }
            error::Error failure = std::move(selection).error();
            failure.add_labels_and_update_pin(operation::Retryability::None, session, {});
            co_return common::err(std::move(failure));
        }
        std::optional<sdam::SelectedServer> server(std::move(selection.value().first));
        const selection_criteria::SelectionCriteria effective = std::move(selection.value().second);
        const options::ServerAddress address = (*server)->address;
        const std::string_view name = op.name();
        const bool in_transaction = session != nullptr && session->in_transaction() &&
                                    name != "commitTransaction" && name != "abortTransaction";
        retry::FailureContext failure_context{
            .retryability = op.retryability() == operation::Retryability::Read &&
                                    client.options().retry_reads == false
                                ? operation::Retryability::None
                                : op.retryability(),
            .gate = op.overload_gate(),
            .options = &client.options(),
            .sharded = false,  // read at each decision
            .server = address,
            .in_transaction = in_transaction,
            .txn_number = std::nullopt,
        };

        auto taken = co_await take_connection(session, op.pinned_connection(), **server);
        if (!taken) {
            error::Error failure = std::move(taken).error();
            failure.add_labels_and_update_pin(operation::Retryability::None, session, {});
            server.reset();
            failure_context.sharded = is_sharded_topology(client);
            auto decision = retry::Retry::handle_failure(
                std::move(pending), retry::Failure{std::move(failure), false}, failure_context);
            if (auto* stop = std::get_if<error::Error>(&decision)) {
                co_return common::err(std::move(*stop));
            }
            pending.emplace(std::get<retry::Retry>(std::move(decision)));
            continue;
        }
        std::optional<cmap::PooledConnection> connection(std::move(taken).value());

        auto described = connection->connection().stream_description();
        if (!described) {
            if (session != nullptr) {
                co_return common::err(error::Error(error::ErrorKind::SessionsNotSupported{}));
            }
            co_return common::err(std::move(described).error());
        }
        const auto& description = *described.value();
        if (!description.logical_session_timeout && session != nullptr) {
            co_return common::err(error::Error(error::ErrorKind::SessionsNotSupported{}));
        }
        if (description.logical_session_timeout && slot.empty() && op.supports_sessions()) {
            auto started = co_await client.start_session(std::nullopt, true);
            if (!started) {
                co_return common::err(std::move(started).error());
            }
            slot.set_implicit(std::move(started).value());
            session = slot.get();
        }

        const bool session_in_transaction = session != nullptr && session->in_transaction();
        const operation::Retryability retryability = attempt_retryability(
            op.retryability(), session_in_transaction, client.options(), description);
        if (pending) {
            const bool overload_retry =
                pending->overload &&
                operation::overload_gate_open(op.overload_gate(), client.options());
            if (!overload_retry && retryability == operation::Retryability::None) {
                co_return common::err(*retry::return_last_error(pending));
            }
        }
        const std::optional<std::int64_t> txn_number = attempt_txn_number(
            pending, session != nullptr ? &session->server_session() : nullptr,
            session != nullptr ? session->transaction().state : session::TransactionState::None,
            retryability);
        const std::optional<std::int32_t> max_wire_version = description.max_wire_version;

        const AttemptInput input{client, *connection, session, txn_number, retryability, effective};
        auto result = co_await execute_operation_on_connection(op, input);
        if (result) {
            if (auto* bucket = client.token_bucket()) {
                co_await bucket->deposit_success(pending.has_value());
            }
            server.reset();
            co_return Details{std::move(result).value(), std::move(*connection)};
        }

        error::Error failure = std::move(result).error();
        if (pending && !failure.contains_label("SystemOverloadedError")) {
            if (auto* bucket = client.token_bucket()) {
                co_await bucket->deposit_retry_error();
            }
        }
        failure.set_wire_version(max_wire_version);
        retry::rewrite_retryable_writes_message(failure);
        co_await report_failure(client, address, failure, *connection);
        connection.reset();
        server.reset();
        failure_context.sharded = is_sharded_topology(client);
        failure_context.txn_number = txn_number;
        auto decision = retry::Retry::handle_failure(
            std::move(pending), retry::Failure{std::move(failure), true}, failure_context);
        if (auto* stop = std::get_if<error::Error>(&decision)) {
            co_return common::err(std::move(*stop));
        }
        pending.emplace(std::get<retry::Retry>(std::move(decision)));
    }
}

}  // namespace vantudb::client::executor

namespace vantudb::client {

template <operation::Operation Op>
boost::asio::awaitable<error::Result<executor::ExecutionDetails<typename Op::Output>>>
Client::execute_operation_with_details(const Op& op, executor::ExecutionSession& slot) const {
    auto checked = executor::check_execution(*this, executor::entry_view(op), slot);
    if (!checked) {
        co_return common::err(std::move(checked).error());
    }
    auto result = co_await executor::retry_loop(*this, op, slot);
    if (auto* session = slot.get();
        session != nullptr && session->transaction().state == session::TransactionState::Starting) {
        session->transaction().state = session::TransactionState::InProgress;
    }
    co_return result;
}

template <operation::Operation Op>
boost::asio::awaitable<error::Result<typename Op::Output>> Client::execute_operation(
    const Op& op, session::ClientSession* session) const {
    executor::ExecutionSession slot = session != nullptr
                                          ? executor::ExecutionSession::callers(*session)
                                          : executor::ExecutionSession();
    auto details = co_await execute_operation_with_details(op, slot);
    std::optional<typename Op::Output> output;
    if (details) {
        auto taken = std::move(details).value();
        output.emplace(std::move(taken.output));
    }  // the connection goes back here
    // The implicit session ends on this task: its server session is back in the pool before the
    // output is given, and no task has to be started for it.
    std::optional<session::ClientSession> implicit = slot.take_implicit();
    if (implicit) {
        co_await implicit->end();
    }
    if (!output) {
        co_return common::err(std::move(details).error());
    }
    co_return std::move(*output);
}

}  // namespace vantudb::client
