#pragma once
// The contract between the executor and the operations it runs.
//
// The executor never knows which command it runs: it asks the operation record a fixed set of
// questions (name, concerns, selection criteria, sessions, retry class), has it build its
// command for a connection at every attempt, and hands it the reply of an attempt whose "ok"
// is 1. The contract is bound at compile time: the executor is a template over the operation.
//
// The reply is lent mutable so that a handler may take its bytes instead of copying them (a
// cursor's batch can be megabytes), but only once it succeeds: a failing handler leaves the
// reply whole, since the executor attaches it to the error.
//
// OperationWithDefaults gives every answer but build and the reply handling; a record derives
// from it (naming itself as the template argument) and defines only what differs.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <string_view>

#include "bson/raw.hpp"
#include "bson/types.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::cmap {
class PooledConnection;
class PinnedConnectionHandle;
}  // namespace vantudb::cmap
namespace vantudb::client::session {
class ClientSession;
}

namespace vantudb::operation {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

// What the reply handler gets beside the reply: the connection the command ran on and the
// execution's session (both lent for the call), and the attempt's effective criteria.
struct ExecutionContext {
    cmap::PooledConnection& connection;
    client::session::ClientSession* session = nullptr;
    selection_criteria::SelectionCriteria effective_criteria;
};

// w = 0 without journaling asks for no acknowledgement; no write concern is acknowledged.
bool is_acknowledged(const std::optional<concern::WriteConcern>& write_concern);

template <class Op>
concept Operation = requires(const Op& op, const StreamDescription& description,
                             RawCommandResponse& reply, ExecutionContext& context,
                             bson::RawDocument raw) {
    typename Op::Output;
    { op.read_concern() } -> std::same_as<std::optional<concern::ReadConcern>>;
    { op.write_concern() } -> std::same_as<std::optional<concern::WriteConcern>>;
    { op.is_acknowledged() } -> std::same_as<bool>;
    {
        op.selection_criteria()
        } -> std::same_as<std::optional<selection_criteria::SelectionCriteria>>;
    { op.name() } -> std::convertible_to<std::string_view>;
    { op.pinned_connection() } -> std::same_as<std::shared_ptr<cmap::PinnedConnectionHandle>>;
    { op.supports_sessions() } -> std::same_as<bool>;
    { op.retryability() } -> std::same_as<Retryability>;
    { op.overload_gate() } -> std::same_as<OverloadGate>;
    { op.build(description) } -> std::same_as<error::Result<Command>>;
    { op.supports_read_concern(description) } -> std::same_as<bool>;
    {
        op.extract_at_cluster_time(raw)
        } -> std::same_as<error::Result<std::optional<bson::Timestamp>>>;
    {
        op.handle_response_async(reply, context)
        } -> std::same_as<boost::asio::awaitable<error::Result<typename Op::Output>>>;
};

// The default answers. `Derived` gives NAME (its fixed command name), Output, build and
// handle_response_async, and hides any default it answers differently.
template <class Derived>
class OperationWithDefaults {
  public:
    std::optional<concern::ReadConcern> read_concern() const { return std::nullopt; }
    std::optional<concern::WriteConcern> write_concern() const { return std::nullopt; }

    // Judged on the effective write concern: the record's own answer, whatever it inherits.
    bool is_acknowledged() const { return operation::is_acknowledged(self().write_concern()); }

    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const {
        return std::nullopt;
    }
    std::string_view name() const { return Derived::NAME; }

    // A replacement criteria for the selection of this operation; none keeps the given one.
    template <class Topology>
    std::optional<selection_criteria::SelectionCriteria> override_criteria(
        const selection_criteria::SelectionCriteria& /*criteria*/,
        const Topology& /*topology*/) const {
        return std::nullopt;
    }

    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_connection() const { return {}; }
    bool supports_sessions() const { return true; }
    Retryability retryability() const { return Retryability::None; }
    OverloadGate overload_gate() const { return OverloadGate::Reads; }
    bool supports_read_concern(const StreamDescription& /*description*/) const { return false; }
    error::Result<std::optional<bson::Timestamp>> extract_at_cluster_time(
        bson::RawDocument /*reply*/) const {
        return std::optional<bson::Timestamp>();
    }

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace vantudb::operation
