#pragma once
// runCommand: one caller-written command document sent as it stands, the whole reply given back.
// The same record carries the cursors' killCursors and every run-cursor-command.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::client::session {

// Commands that must not carry a session, compared lower-cased.
inline constexpr std::array<std::string_view, 2> SESSIONS_UNSUPPORTED_COMMANDS{
    "killcursors", "parallelcollectionscan"};

}  // namespace vantudb::client::session

namespace vantudb::operation::run_command {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

class RunCommand : public OperationWithDefaults<RunCommand> {
  public:
    using Output = bson::Document;

    // `pinned` is set only for the kill of a cursor whose connection is pinned.
    RunCommand(std::optional<selection_criteria::SelectionCriteria> criteria,
               bson::RawDocumentBuf command, std::string db,
               std::shared_ptr<cmap::PinnedConnectionHandle> pinned = {})
        : criteria_(std::move(criteria)),
          command_(std::move(command)),
          db_(std::move(db)),
          pinned_(std::move(pinned)) {}

    // The first key of the command; "$genericRunCommand" when there is none to read. A view
    // into the record's own command, so it lives as long as the record: the executor keeps it
    // for the whole execution.
    std::string_view name() const;
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const {
        return criteria_;
    }
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_connection() const { return pinned_; }
    bool supports_sessions() const;
    Retryability retryability() const { return Retryability::None; }
    OverloadGate overload_gate() const { return OverloadGate::ReadsAndWrites; }
    bool supports_read_concern(const StreamDescription&) const { return false; }

    // The command as the caller wrote it, to the record's database.
    error::Result<Command> build(const StreamDescription& description) const;

    // A top-level "atClusterTime" timestamp, else the cursor's.
    error::Result<std::optional<bson::Timestamp>> extract_at_cluster_time(
        bson::RawDocument reply) const;

    // The whole reply as a document.
    error::Result<bson::Document> handle_response(const RawCommandResponse& reply) const;
    boost::asio::awaitable<error::Result<bson::Document>> handle_response_async(
        const RawCommandResponse& reply, ExecutionContext& /*context*/) const {
        co_return handle_response(reply);
    }

    const bson::RawDocumentBuf& command() const { return command_; }
    const std::string& db() const { return db_; }

  private:
    std::optional<selection_criteria::SelectionCriteria> criteria_;
    bson::RawDocumentBuf command_;
    std::string db_;
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_;
};

}  // namespace vantudb::operation::run_command
