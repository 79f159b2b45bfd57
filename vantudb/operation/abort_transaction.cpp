/*
 * Implements the abortTransaction operation, sent as {abortTransaction: 1} to the admin database
 * with the operation's write concern. Where it is sent comes from the session's transaction pin: a
 * router pin supplies selection criteria, and a connection pin supplies the connection to use. The
 * reply is read only for a write-concern result and yields an empty Output.
 */
#include "vantudb/operation/abort_transaction.hpp"

#include "bson/builder.hpp"

namespace vantudb::operation::abort_transaction {

using client::session::TransactionPin;

// Returns the criteria only for a router pin; it returns nullopt when there is no pin or when the
// pin is a connection.
std::optional<selection_criteria::SelectionCriteria> AbortTransaction::selection_criteria() const {
    if (pinned_) {
        if (const auto* router = std::get_if<TransactionPin::Vantus>(&pinned_->value)) {
            return router->criteria;
        }
    }
    return std::nullopt;
}

// Returns the handle only for a connection pin; the pointer is empty when there is no pin or when
// the pin is a router.
std::shared_ptr<cmap::PinnedConnectionHandle> AbortTransaction::pinned_connection() const {
    if (pinned_) {
        if (const auto* connection = std::get_if<TransactionPin::Connection>(&pinned_->value)) {
            return connection->handle;
        }
    }
    return {};
}

error::Result<Command> AbortTransaction::build(const StreamDescription& /*description*/) const {
    bson::DocumentBuilder body;
    body.append("abortTransaction", std::int32_t{1});
    auto raw = std::move(body).into_buf();
    // A failure to serialise the body is returned as a serialization error, not thrown.
    if (!raw) {
        return common::err(cmap::conn::command::serialization(std::move(raw).error()));
    }
    Command command = Command::new_raw(std::string(NAME), "admin", std::move(raw).value());
    command.write_concern = write_concern();
    return command;
}

error::Result<AbortTransaction::Output> AbortTransaction::read_reply(
    const RawCommandResponse& reply) {
    auto body = reply.body<WriteConcernOnlyBody>();
    if (!body) {
        return common::err(std::move(body).error());
    }
    // The body may read successfully and still fail validation; either error is returned as it
    // stands.
    if (auto valid = body.value().validate(); !valid) {
        return common::err(std::move(valid).error());
    }
    return Output{};
}

boost::asio::awaitable<error::Result<AbortTransaction::Output>>
AbortTransaction::handle_response_async(const RawCommandResponse& reply,
                                        ExecutionContext& /*context*/) const {
    // Completes without suspending: the reply is parsed at once by read_reply.
    co_return read_reply(reply);
}

// Checked at compile time, so a change that breaks the Operation interface fails to build here.
static_assert(Operation<AbortTransaction>);

}  // namespace vantudb::operation::abort_transaction
