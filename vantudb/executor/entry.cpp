/*
 * Holds the executor's pre-send checks and per-attempt choices. check_entry validates an
 * operation's concerns and read preference against the session's transaction and resets a finished
 * one. supports_retryable_writes and attempt_retryability then narrow the operation's retry class
 * for one attempt by options, transaction and connection. attempt_txn_number picks the transaction
 * number, reusing a pending retry's so a retried write repeats the number of its failed attempt.
 */
#include "vantudb/executor/entry.hpp"

namespace vantudb::client::executor {

namespace {

error::Error invalid(std::string message) {
    return error::Error(error::ErrorKind::InvalidArgument{std::move(message)});
}

// An absent w counts as acknowledged; only the numeric form with count 0 is treated as
// unacknowledged, and any other form of w passes.
bool w_is_zero(const concern::WriteConcern& write_concern) {
    if (!write_concern.w) {
        return false;
    }
    const auto* nodes = std::get_if<concern::Acknowledgment::Nodes>(&write_concern.w->value);
    return nodes != nullptr && nodes->count == 0;
}

}  // namespace

error::Result<void> check_entry(const EntryView& op, session::Transaction* transaction,
                                bool callers) {
    const bool in_transaction = transaction != nullptr && transaction->in_transaction();
    if (in_transaction) {
        if (op.has_read_concern) {
            return common::err(invalid("Cannot set read concern after starting a transaction"));
        }
        if (op.write_concern) {
            return common::err(invalid("Cannot set write concern after starting a transaction"));
        }
    }
    if (op.write_concern && w_is_zero(*op.write_concern)) {
        // Only a journal explicitly set true gives this message; unset or false falls through to
        // the generic unacknowledged error.
        if (op.write_concern->journal == true) {
            return common::err(invalid("write concern cannot have w=0 and j=true"));
        }
        return common::err(invalid("Unacknowledged write concerns are not supported"));
    }
    // With no session, or one the executor created itself, the read-preference check and the reset
    // are skipped; the concern checks above still apply.
    if (!callers || transaction == nullptr) {
        return {};
    }
    if (in_transaction && op.selection_criteria) {
        const auto* read_preference = op.selection_criteria->read_preference();
        if (read_preference != nullptr &&
            read_preference->mode() != selection_criteria::ReadPreference::Mode::Primary) {
            return common::err(error::Error(
                error::ErrorKind::Transaction{"read preference in a transaction must be primary"}));
        }
    }
    // A committed or aborted transaction is reset before any other operation, so an insert after
    // commitTransaction starts with a fresh state, while a repeated commitTransaction still sees
    // the committed state.
    if ((transaction->state == session::TransactionState::Committed &&
         op.name != "commitTransaction") ||
        (transaction->state == session::TransactionState::Aborted &&
         op.name != "abortTransaction")) {
        transaction->reset();
    }
    return {};
}

bool supports_retryable_writes(const cmap::conn::stream_description::StreamDescription& d) {
    // Requires wire version 6 or later; a non-standalone server reporting a session timeout but
    // wire 5 gives false.
    return d.initial_server_type != hello::ServerType::Standalone &&
           d.logical_session_timeout.has_value() && d.max_wire_version.has_value() &&
           *d.max_wire_version >= 6;
}

operation::Retryability attempt_retryability(
    operation::Retryability retryability, bool in_transaction,
    const options::ClientOptions& options,
    const cmap::conn::stream_description::StreamDescription& description) {
    using operation::Retryability;
    if (in_transaction) {
        return Retryability::None;
    }
    // Comparing with false lowers reads only when the option is explicitly false; an unset option
    // keeps them retryable.
    if (retryability == Retryability::Read && options.retry_reads == false) {
        return Retryability::None;
    }
    if (retryability == Retryability::Write && !supports_retryable_writes(description)) {
        return Retryability::None;
    }
    return retryability;
}

std::optional<std::int64_t> attempt_txn_number(const std::optional<retry::Retry>& pending,
                                               session::ServerSession* server_session,
                                               session::TransactionState state,
                                               operation::Retryability retryability) {
    // A pending retry's number wins, so a retried write reuses the failed attempt's number instead
    // of incrementing it again.
    if (pending && pending->prior_txn_number) {
        return pending->prior_txn_number;
    }
    if (server_session == nullptr) {
        return std::nullopt;
    }
    if (state != session::TransactionState::None) {
        return server_session->txn_number();
    }
    if (retryability == operation::Retryability::Write) {
        return server_session->increment_txn_number();
    }
    return std::nullopt;
}

}  // namespace vantudb::client::executor
