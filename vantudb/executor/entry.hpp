#pragma once
// The executor's checks before anything is sent, and the per-attempt choices of the retry
// loop that depend only on the operation, the session and the connection's description.

#include <cstdint>
#include <optional>

#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/executor/retry.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/session/server_session.hpp"
#include "vantudb/session/transaction.hpp"

namespace vantudb::client::executor {

// The concerns and selection criteria of an operation, as the entry checks see them. The write
// concern is the effective one: the operation's own or the one it inherits.
struct EntryView {
    std::string_view name;
    bool has_read_concern = false;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
};

template <operation::Operation Op>
EntryView entry_view(const Op& op) {
    return EntryView{op.name(), op.read_concern().has_value(), op.write_concern(),
                     op.selection_criteria()};
}

// Entry steps 2 to 4 (the same-client check aside): concerns refused inside a transaction, an
// unacknowledged write concern, a non-primary read preference in the caller's transaction,
// and the reset of a finished transaction before any operation but its own end. `transaction`
// is the slot's session's, or null; `callers` tells whether the caller lent the session.
error::Result<void> check_entry(const EntryView& op, session::Transaction* transaction,
                                bool callers);

// Whether a server takes retryable writes: not a standalone, sessions supported, wire 6 on.
bool supports_retryable_writes(const cmap::conn::stream_description::StreamDescription& d);

// The retry class of one attempt: None inside a transaction; Read lowered when retry_reads is
// false, Write when the server takes no retryable writes.
operation::Retryability attempt_retryability(
    operation::Retryability retryability, bool in_transaction,
    const options::ClientOptions& options,
    const cmap::conn::stream_description::StreamDescription& description);

// The transaction number sent with an attempt: the pending retry's, else the session's (the
// current one inside a transaction, a new one for a retryable write outside), else none.
std::optional<std::int64_t> attempt_txn_number(const std::optional<retry::Retry>& pending,
                                               session::ServerSession* server_session,
                                               session::TransactionState state,
                                               operation::Retryability retryability);

}  // namespace vantudb::client::executor
