/*
 * Writes session and cluster-time fields into an outgoing command. add_session_fields first clears
 * concerns inside a transaction and then refuses or skips a session the server cannot take.
 * Otherwise it sets the session id, transaction number, read-concern times and transaction flags
 * by the transaction state, and finally stamps the server session's last use. add_cluster_time
 * picks between the session's and the topology's cluster time through choose and leaves the field
 * untouched when neither exists.
 */
#include "vantudb/executor/command_fields.hpp"

#include <fmt/format.h>

namespace vantudb::client::executor {

using session::TransactionState;

namespace {

// Creates an empty read concern on first use, so each later step can set one field without knowing
// whether another step already made it.
concern::ReadConcernInternal& read_concern_of(cmap::conn::command::Command& command) {
    if (!command.read_concern) {
        command.read_concern.emplace();
    }
    return *command.read_concern;
}

// Snapshot reads need wire version 13.
constexpr std::int32_t SNAPSHOT_WIRE_VERSION = 13;

}  // namespace

error::Result<void> add_session_fields(cmap::conn::command::Command& command,
                                       session::ClientSession& session,
                                       const SessionFieldsInput& input) {
    session::Transaction& transaction = session.transaction();
    // Inside a transaction the concerns are the transaction's, so any on the command are cleared
    // first, even when the server lacks session support.
    if (transaction.in_transaction()) {
        command.read_concern.reset();
        command.write_concern.reset();
    }
    if (!input.supports_sessions) {
        if (!session.is_implicit()) {
            return common::err(error::Error(error::ErrorKind::InvalidArgument{
                fmt::format("{} does not support sessions", command.name)}));
        }
        // An implicit session is dropped silently: no id, transaction fields or last-use update
        // are set.
        return {};
    }

    command.lsid = session.id();
    if (input.txn_number) {
        command.txn_number = input.txn_number;
    }
    const TransactionState state = transaction.state;
    const bool causal = session.causal_consistency();
    if (session.snapshot()) {
        if (!input.max_wire_version || *input.max_wire_version < SNAPSHOT_WIRE_VERSION) {
            return common::err(error::Error(error::ErrorKind::IncompatibleServer{
                "Snapshot reads require VantuDB 5.0 or later"}));
        }
        auto& read_concern = read_concern_of(command);
        // An explicitly chosen level is kept; only an absent one becomes snapshot.
        if (!read_concern.level) {
            read_concern.level = concern::ReadConcernLevel::snapshot();
        }
        read_concern.at_cluster_time = session.snapshot_time();
    } else if (causal && (state == TransactionState::None || state == TransactionState::Starting) &&
               input.supports_read_concern && session.operation_time()) {
        // Sent only before a transaction is running (None or Starting), when the server takes read
        // concern and the session has seen an operation time.
        read_concern_of(command).after_cluster_time = session.operation_time();
    }

    switch (state) {
        case TransactionState::Starting:
            command.start_transaction = true;
            command.autocommit = false;
            // Unlike the branch above, this does not require supports_read_concern, so a starting
            // transaction gets afterClusterTime whenever the session is causal and has an
            // operation time.
            if (causal && session.operation_time()) {
                read_concern_of(command).after_cluster_time = session.operation_time();
            }
            if (transaction.options && transaction.options->read_concern) {
                read_concern_of(command).level = transaction.options->read_concern->level;
            }
            break;
        case TransactionState::InProgress:
            command.autocommit = false;
            break;
        case TransactionState::Committed:
        case TransactionState::Aborted:
            command.autocommit = false;
            // The recovery token is sent only to a router, and only once the transaction is
            // committed or aborted.
            if (input.is_sharded && transaction.recovery_token) {
                command.recovery_token = transaction.recovery_token;
            }
            break;
        case TransactionState::None:
            break;
    }
    session.server_session().set_last_use(input.now);
    return {};
}

void add_cluster_time(cmap::conn::command::Command& command, const session::ClientSession* session,
                      const std::optional<session::cluster_time::ClusterTime>& topology) {
    const auto* from_session =
        session != nullptr && session->cluster_time() ? &*session->cluster_time() : nullptr;
    const auto* chosen =
        session::cluster_time::choose(from_session, topology ? &*topology : nullptr);
    if (chosen != nullptr) {
        command.cluster_time = *chosen;
    }
}

}  // namespace vantudb::client::executor
