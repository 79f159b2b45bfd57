#pragma once
// "abortTransaction": ends a session's transaction early. Sent to the pinned router or on the
// pinned connection when the transaction has one; retried as a write.

#include <optional>

#include "vantudb/concern/concern.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/session/transaction.hpp"

namespace vantudb::operation::abort_transaction {

class AbortTransaction : public OperationWithDefaults<AbortTransaction> {
  public:
    static constexpr std::string_view NAME = "abortTransaction";
    using Output = std::monostate;

    // `client_write_concern` is the client's configured one, used when the transaction's
    // options carry none.
    AbortTransaction(std::optional<client::session::TransactionPin> pinned,
                     std::optional<concern::WriteConcern> write_concern,
                     std::optional<concern::WriteConcern> client_write_concern)
        : pinned_(std::move(pinned)),
          write_concern_(std::move(write_concern)),
          client_write_concern_(std::move(client_write_concern)) {}

    // The effective one: the transaction's, else the client's. The executor checks this one.
    std::optional<concern::WriteConcern> write_concern() const {
        return write_concern_ ? write_concern_ : client_write_concern_;
    }
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const;
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_connection() const;
    Retryability retryability() const { return Retryability::Write; }
    OverloadGate overload_gate() const { return OverloadGate::Open; }

    error::Result<Command> build(const StreamDescription& description) const;
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        const RawCommandResponse& reply, ExecutionContext& context) const;

    // A good reply may still report a write-concern failure, which fails the abort.
    static error::Result<Output> read_reply(const RawCommandResponse& reply);

  private:
    std::optional<client::session::TransactionPin> pinned_;
    std::optional<concern::WriteConcern> write_concern_;
    std::optional<concern::WriteConcern> client_write_concern_;
};

}  // namespace vantudb::operation::abort_transaction
