#pragma once
// The state of a multi-statement transaction on a client session: its phase, its options, the
// router or connection it is pinned to, and the recovery token a router last returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "bson/document.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::cmap {
class PinnedConnectionHandle;
}

namespace vantudb::client::options {

struct TransactionOptions {
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<concern::ReadConcern> read_concern;
};

}  // namespace vantudb::client::options

namespace vantudb::client::session {

enum class TransactionState : std::uint8_t { None, Starting, InProgress, Committed, Aborted };

// What a transaction is pinned to: a router (by a criteria that accepts only its address), or
// a connection, whose handle is shared with the pool's hand-over queue and with cursors.
struct TransactionPin {
    struct Vantus {
        selection_criteria::SelectionCriteria criteria;
    };
    struct Connection {
        std::shared_ptr<cmap::PinnedConnectionHandle> handle;
    };
    std::variant<Vantus, Connection> value;
};

struct Transaction {
    TransactionState state = TransactionState::None;
    std::optional<options::TransactionOptions> options;
    std::optional<TransactionPin> pinned;
    std::optional<bson::Document> recovery_token;

    bool in_transaction() const noexcept {
        return state == TransactionState::Starting || state == TransactionState::InProgress;
    }

    // The phase as error labelling reads it.
    error::TransactionPhase phase() const noexcept {
        return static_cast<error::TransactionPhase>(state);
    }

    // Back to no transaction: options, pin (this record's share of it) and token go.
    void reset() {
        state = TransactionState::None;
        options.reset();
        pinned.reset();
        recovery_token.reset();
    }
};

// What an abort of an InProgress transaction sends with its command: the pin taken out of the
// transaction and a copy of the transaction options' write concern.
struct AbortPlan {
    std::optional<TransactionPin> pinned;
    std::optional<concern::WriteConcern> write_concern;
};

// The state step of an abort. None, Committed and Aborted are refused (Transaction errors, the
// record unchanged); Starting becomes Aborted with nothing to send (none); InProgress becomes
// Aborted with its pin and options gone and its recovery token kept, and gives the plan of the
// abortTransaction command.
error::Result<std::optional<AbortPlan>> begin_abort(Transaction& transaction);

static_assert(static_cast<int>(TransactionState::Aborted) ==
              static_cast<int>(error::TransactionPhase::Aborted));

}  // namespace vantudb::client::session
