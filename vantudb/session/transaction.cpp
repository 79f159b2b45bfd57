/*
 * Implements the state step that comes before an abortTransaction command. It refuses when there
 * is no transaction that can be aborted, and otherwise moves the record to Aborted. Only an
 * InProgress transaction hands its pin and a copy of its write concern out to the caller in an
 * AbortPlan.
 */
#include "vantudb/session/transaction.hpp"

namespace vantudb::client::session {

namespace {

// Wraps the message as a Transaction-kind error. The tests expect such refusals to carry no
// labels.
error::Error refused(std::string message) {
    return error::Error(error::ErrorKind::Transaction{std::move(message)});
}

}  // namespace

error::Result<std::optional<AbortPlan>> begin_abort(Transaction& transaction) {
    switch (transaction.state) {
        case TransactionState::None:
            return common::err(refused("no transaction started"));
        case TransactionState::Committed:
            return common::err(
                refused("Cannot call abortTransaction after calling commitTransaction"));
        case TransactionState::Aborted:
            return common::err(refused("cannot call abortTransaction twice"));
        case TransactionState::Starting:
            // Nothing reached the server: no command to send.
            transaction.state = TransactionState::Aborted;
            transaction.options.reset();
            transaction.pinned.reset();
            return std::optional<AbortPlan>();
        case TransactionState::InProgress:
            break;
    }
    AbortPlan plan;
    // Without options, the plan's write_concern stays empty.
    if (transaction.options) {
        plan.write_concern = transaction.options->write_concern;
    }
    // Moving out of a std::optional leaves it engaged with a moved-from value, so the reset that
    // follows is what actually empties pinned.
    plan.pinned = std::move(transaction.pinned);
    transaction.pinned.reset();
    // recovery_token is left in place because the abort command needs it.
    transaction.state = TransactionState::Aborted;
    transaction.options.reset();
    return std::optional<AbortPlan>(std::move(plan));
}

}  // namespace vantudb::client::session
