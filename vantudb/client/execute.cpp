/*
 * Carries out the per-attempt steps of running a command. prepare_command adds read preference,
 * session fields, transaction pinning, cluster time and server API; send_command then wraps the
 * command in a message, sends it and reads the reply, reporting started, succeeded and failed
 * command events and labelling failures. The attempt's client, session, connection and criteria
 * all come from one AttemptInput, and the session's clocks, pins and dirty mark are updated as
 * side effects. take_connection, report_failure, check_execution and pinned_router serve the
 * surrounding execution loop: choosing the connection, reporting errors to the topology and
 * refusing invalid entries.
 */
#include "vantudb/client/execute.hpp"

#include <boost/asio/redirect_error.hpp>

#include "vantudb/cmap/conn/wire/util.hpp"
#include "vantudb/executor/command_fields.hpp"
#include "vantudb/executor/reply.hpp"
#include "vantudb/sdam/pool_adapter.hpp"

namespace vantudb::client::executor {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;
using event::command::CommandEvent;

namespace {

// None when the connection has no handshake description; otherwise its max wire version and
// whether the handshake reported the Vantus server type, which label_failure passes on with the
// error.
std::optional<error::AttemptConnection> attempt_connection(const cmap::PooledConnection& c) {
    const auto& description = c.connection().description;
    if (!description) {
        return std::nullopt;
    }
    return error::AttemptConnection{description->max_wire_version,
                                    description->initial_server_type == hello::ServerType::Vantus};
}

// True only for a described connection whose handshake reported the Vantus type; read_reply saves
// a recovery token only on such a connection.
bool is_sharded(const cmap::PooledConnection& c) {
    const auto& description = c.connection().description;
    return description && description->initial_server_type == hello::ServerType::Vantus;
}

std::optional<bson::ObjectId> service_id(const cmap::PooledConnection& c) {
    const auto& description = c.connection().description;
    return description ? description->service_id : std::nullopt;
}

event::ConnectionInfo connection_info(const cmap::PooledConnection& c) {
    const auto& connection = c.connection();
    return event::ConnectionInfo{connection.id, connection.server_id, connection.address};
}

// A negative difference is clamped to zero, so a reported event duration is never negative.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return elapsed < std::chrono::steady_clock::duration::zero()
               ? std::chrono::nanoseconds(0)
               : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

// The reply as a succeeded event shows it.
bson::Document event_reply(const RawCommandResponse& reply, bool redacted) {
    if (redacted) {
        return bson::Document();
    }
    auto document = reply.raw.view().to_document();
    // A reply that does not convert is shown as a one-field document holding the conversion error
    // text, so the succeeded event is still sent.
    if (!document) {
        bson::Document failed;
        failed.insert("deserialization error", bson::Value(document.error().to_string()));
        return failed;
    }
    return std::move(document).value();
}

// The reply's "recoveryToken" document; none when absent or of another type.
std::optional<bson::Document> recovery_token(const RawCommandResponse& reply) {
    auto element = reply.raw.get("recoveryToken");
    if (!element || !element.value() ||
        element.value()->type() != bson::ElementType::EmbeddedDocument) {
        return std::nullopt;
    }
    // Each failed step yields none instead of an error, so a malformed token never fails the
    // operation; it only leaves the transaction without a token.
    auto document = element.value()->as_document();
    if (!document) {
        return std::nullopt;
    }
    auto owned = document.value().to_document();
    if (!owned) {
        return std::nullopt;
    }
    return std::move(owned).value();
}

// Reads a reply: "ok", cluster time (given to the topology and the session, error replies
// included), operation time, recovery token; the error of a reply whose "ok" is not 1.
boost::asio::awaitable<error::Result<void>> read_reply(const RawCommandResponse& reply,
                                                       const AttemptInput& input,
                                                       const AtClusterTime& at_cluster_time) {
    // A malformed head fails the read before any cluster time is applied.
    auto head = read_reply_head(reply);
    if (!head) {
        co_return common::err(std::move(head).error());
    }
    // The at-cluster-time is extracted before the clocks are updated; its error carries the
    // server's reply.
    auto at = at_cluster_time(reply.raw.view());
    if (!at) {
        co_return common::err(std::move(at).error().with_server_response(reply.raw.view()));
    }
    // This runs before "ok" is checked, so an error reply still advances the topology's and the
    // session's cluster time.
    co_await input.client.update_cluster_time(std::move(head.value().cluster_time), at.value(),
                                              input.session);
    // Operation time is read only with a session; if it cannot be parsed, the read fails even when
    // "ok" is 1.
    if (input.session != nullptr) {
        auto operation_time = read_operation_time(reply);
        if (!operation_time) {
            co_return common::err(std::move(operation_time).error());
        }
        if (operation_time.value()) {
            input.session->advance_operation_time(*operation_time.value());
        }
    }
    // A reply whose "ok" is not 1 becomes the command error only after the clocks have been
    // updated.
    if (!head.value().ok) {
        co_return common::err(command_error(reply));
    }
    // A token is kept only for a successful reply on a Vantus connection inside a transaction; a
    // reply without one replaces an earlier token with none.
    if (input.session != nullptr && is_sharded(input.connection) &&
        input.session->in_transaction()) {
        input.session->transaction().recovery_token = recovery_token(reply);
    }
    co_return common::Result<void, error::Error>();
}

}  // namespace

error::Result<void> prepare_command(Command& command, const AttemptInput& input,
                                    const StreamDescription& d, bool supports_sessions,
                                    bool supports_read_concern) {
    const bool sharded = d.initial_server_type == hello::ServerType::Vantus;
    sdam::TopologyWatcher& watcher = input.client.topology().watcher();
    // Read preference is applied first, using the attempt's criteria and the connection's address.
    watcher.update_command_with_read_pref(input.connection.connection().address, command,
                                          input.criteria);
    if (input.session != nullptr) {
        session::ClientSession& session = *input.session;
        const SessionFieldsInput fields{
            .supports_sessions = supports_sessions,
            .supports_read_concern = supports_read_concern,
            .txn_number = input.txn_number,
            .is_sharded = sharded,
            .max_wire_version = d.max_wire_version,
            .now = input.client.session_pool().now(),
        };
        // The state is captured before add_session_fields runs, so the pinning below depends on
        // the state the command started with.
        const bool starting = session.transaction().state == session::TransactionState::Starting;
        if (auto added = add_session_fields(command, session, fields); !added) {
            return added;
        }
        // On a transaction's first command, a load-balanced client pins the connection itself
        // (unless it is already pinned) and gives the handle to the session. Otherwise a Vantus
        // connection pins the session to that router's address. Neither happens without session
        // support.
        if (starting && supports_sessions) {
            if (input.client.options().load_balanced == true) {
                if (!std::holds_alternative<cmap::PooledConnection::Pinned>(
                        input.connection.state())) {
                    auto handle = input.connection.pin();
                    if (!handle) {
                        return common::err(std::move(handle).error());
                    }
                    session.pin_connection(
                        std::make_shared<cmap::PinnedConnectionHandle>(std::move(handle).value()));
                }
            } else if (sharded) {
                session.pin_vantus(input.connection.connection().address);
            }
        }
    }
    // Cluster time is added with or without a session, after the session fields, using the
    // watcher's current value.
    add_cluster_time(command, input.session, watcher.cluster_time());
    if (input.client.options().server_api) {
        command.server_api = input.client.options().server_api;
    }
    return {};
}

void label_failure(error::Error& error, const AttemptInput& input) {
    error.add_labels_and_update_pin(input.retryability, input.session,
                                    attempt_connection(input.connection));
}

boost::asio::awaitable<error::Result<RawCommandResponse>> send_command(
    Command command, const AttemptInput& input, const AtClusterTime& at_cluster_time) {
    const auto& handler = input.client.options().command_event_handler;
    // The redaction flag, name and database are captured before the command is moved into the
    // message.
    const bool redacted = command.should_redact();
    const std::string name = command.name;
    const std::string db = command.target_db;
    auto message = cmap::conn::Message::try_from(std::move(command));
    if (!message) {
        co_return common::err(std::move(message).error());
    }
    // Each attempt gets a fresh request id, used both on the wire and in every event, so the
    // started and finished events of one attempt match.
    const std::int32_t request_id = cmap::conn::wire::util::next_request_id();
    message.value().request_id = request_id;
    if (handler) {
        handler->handle(CommandEvent{CommandEvent::Started{
            redacted ? bson::Document() : message.value().get_command_document(), db, name,
            request_id, connection_info(input.connection), service_id(input.connection)}});
    }

    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await input.connection.send_message(std::move(message).value());
    // The read starts as success so that, when sending fails, the failure below is taken from the
    // send instead.
    error::Result<void> read = common::Result<void, error::Error>();
    if (sent) {
        read = co_await read_reply(sent.value(), input, at_cluster_time);
    }
    // The duration covers sending and the whole reply read, cluster time updates included.
    const auto duration = since(start);
    if (sent && read) {
        if (handler) {
            handler->handle(CommandEvent{CommandEvent::Succeeded{
                duration, event_reply(sent.value(), redacted), name, request_id,
                connection_info(input.connection), service_id(input.connection)}});
        }
        co_return std::move(sent).value();
    }

    // The first failing step decides the error: the read's when the send succeeded, else the
    // send's.
    error::Error failure = sent ? std::move(read).error() : std::move(sent).error();
    if (handler) {
        // The handler sees a copy, redacted when the command is; the caller gets the unredacted
        // error.
        error::Error shown = failure;
        if (redacted) {
            shown.redact();
        }
        handler->handle(CommandEvent{
            CommandEvent::Failed{duration, name, std::move(shown), request_id,
                                 connection_info(input.connection), service_id(input.connection)}});
    }
    if (input.session != nullptr && failure.is_network_error()) {
        input.session->server_session().mark_dirty();
    }
    // Labels are added after the failed event, so the event shows the error without them.
    label_failure(failure, input);
    co_return common::err(std::move(failure));
}

boost::asio::awaitable<error::Result<cmap::PooledConnection>> take_connection(
    session::ClientSession* session, std::shared_ptr<cmap::PinnedConnectionHandle> pinned,
    const sdam::Server& server) {
    // A connection pinned to the session's transaction takes precedence over the pinned handle the
    // caller passed.
    if (session != nullptr && session->transaction().pinned) {
        if (const auto* pin = std::get_if<session::TransactionPin::Connection>(
                &session->transaction().pinned->value)) {
            pinned = pin->handle;
        }
    }
    if (pinned) {
        co_return co_await pinned->take_connection();
    }
    // Otherwise the server's pool must be the connection pool adapter; any other pool type is an
    // internal error.
    const auto* adapter = dynamic_cast<const sdam::ConnectionPoolAdapter*>(server.pool.get());
    if (adapter == nullptr) {
        co_return common::err(
            error::Error(error::ErrorKind::Internal{"the selected server has no connection pool"}));
    }
    co_return co_await adapter->pool().check_out();
}

boost::asio::awaitable<void> report_failure(const Client& client,
                                            const options::ServerAddress& address,
                                            const error::Error& error,
                                            const cmap::PooledConnection& connection) {
    const auto& description = connection.connection().description;
    // The error is described as occurring after the handshake, with the connection's max wire
    // version (0 when there is no description or none was reported) and its generation.
    cmap::conn::HandshakePhase phase{cmap::conn::HandshakePhase::AfterCompletion{
        description ? description->max_wire_version.value_or(0) : 0, connection.generation()}};
    co_await client.topology().updater().handle_application_error(address, error, std::move(phase));
}

error::Result<void> check_execution(const Client& client, const EntryView& view,
                                    ExecutionSession& slot) {
    // Once shutdown has run, every operation is refused before the session is examined.
    if (client.inner()->shutdown.executed.load(std::memory_order_acquire)) {
        return common::err(error::Error(error::ErrorKind::Shutdown{}));
    }
    session::ClientSession* session = slot.get();
    session::Transaction* transaction = session != nullptr ? &session->transaction() : nullptr;
    // Entry is checked twice: first with false for any session, then with true only for a caller's
    // session once it is confirmed to come from this client. Implicit or absent sessions skip both
    // the client check and the second check.
    if (auto checked = check_entry(view, transaction, false); !checked) {
        return checked;
    }
    if (!slot.is_callers()) {
        return {};
    }
    if (!client.same_client(session->client())) {
        return common::err(error::Error::invalid_argument(
            "the session provided to an operation must be created from the same client as the "
            "collection/database on which the operation is being performed"));
    }
    return check_entry(view, transaction, true);
}

// These are the criteria of the router a transaction is pinned to. None is returned without a
// session, without a pin, or when the pin is a connection.
std::optional<selection_criteria::SelectionCriteria> pinned_router(
    const session::ClientSession* session) {
    if (session == nullptr || !session->transaction().pinned) {
        return std::nullopt;
    }
    if (const auto* router =
            std::get_if<session::TransactionPin::Vantus>(&session->transaction().pinned->value)) {
        return router->criteria;
    }
    return std::nullopt;
}

bool is_sharded_topology(const Client& client) {
    return client.topology().watcher().topology_type() == sdam::TopologyType::Sharded;
}

// The timer runs on the current coroutine's executor; with use_awaitable, a wait that ends in
// error throws instead of returning.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vantudb::client::executor
