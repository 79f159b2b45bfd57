/*
 * Pairs a run-command with cursor options that stay outside the command body, so the bytes sent
 * are exactly the caller's document. Only handle_response adds anything: it parses the reply as a
 * cursor opening and stamps the options' batch size, max time and comment into the resulting
 * cursor information. The async handler finds the connection description in the execution context
 * and passes it, null or not, to the synchronous handler, which hands it on to the shared reply
 * parser.
 */
#pragma once
// run-cursor-command: a caller-composed command whose reply opens a server cursor
// (listCollections in this tool). Every contract question but the reply handling is the
// wrapped run-command's.

#include <cstdint>
#include <optional>

#include "bson/value.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/run_command.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::db::options {

// None of these is written into the command: they shape the later getMore commands.
struct RunCursorCommandOptions {
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<std::uint32_t> batch_size;
    std::optional<Duration> max_time;
    std::optional<bson::Value> comment;
};

}  // namespace vantudb::db::options

namespace vantudb::operation::run_cursor_command {

class RunCursorCommand {
  public:
    using Output = cursor::common::CursorSpecification;

    // Both arguments are taken by value and moved in, so callers can pass temporaries or std::move
    // their own.
    RunCursorCommand(run_command::RunCommand run_command,
                     std::optional<db::options::RunCursorCommandOptions> options)
        : run_command_(std::move(run_command)), options_(std::move(options)) {}

    // Gives direct access to the wrapped command, for example to build its body and compare it
    // with the caller's document.
    const run_command::RunCommand& run_command() const { return run_command_; }

    // Every question but the reply handling is the run-command's.
    std::optional<concern::ReadConcern> read_concern() const { return run_command_.read_concern(); }
    std::optional<concern::WriteConcern> write_concern() const {
        return run_command_.write_concern();
    }
    bool is_acknowledged() const { return run_command_.is_acknowledged(); }
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const {
        return run_command_.selection_criteria();
    }
    std::string_view name() const { return run_command_.name(); }
    // Generic over the topology type, so any topology the wrapped command accepts passes through
    // unchanged.
    template <class Topology>
    std::optional<selection_criteria::SelectionCriteria> override_criteria(
        const selection_criteria::SelectionCriteria& criteria, const Topology& topology) const {
        return run_command_.override_criteria(criteria, topology);
    }
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_connection() const {
        return run_command_.pinned_connection();
    }
    bool supports_sessions() const { return run_command_.supports_sessions(); }
    Retryability retryability() const { return run_command_.retryability(); }
    OverloadGate overload_gate() const { return run_command_.overload_gate(); }
    error::Result<run_command::Command> build(
        const run_command::StreamDescription& description) const {
        return run_command_.build(description);
    }
    bool supports_read_concern(const run_command::StreamDescription& description) const {
        return run_command_.supports_read_concern(description);
    }
    error::Result<std::optional<bson::Timestamp>> extract_at_cluster_time(
        bson::RawDocument reply) const {
        return run_command_.extract_at_cluster_time(reply);
    }

    error::Result<cursor::common::CursorSpecification> handle_response(
        run_command::RawCommandResponse&& reply,
        const run_command::StreamDescription* description) const;
    // Moves out of the caller's reply, so that reply must not be read after this call. The
    // connection description comes from the context, not from the reply's own address.
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        run_command::RawCommandResponse& reply, ExecutionContext& context) const {
        // A null description is passed on unchanged; the cursor tests show that
        // specification_from_reply then fails with an Internal not-handshaked error.
        co_return handle_response(std::move(reply), cursor::common::description_of(context));
    }

  private:
    run_command::RunCommand run_command_;
    // When empty, handle_response records no batch size, max time or comment for the cursor.
    std::optional<db::options::RunCursorCommandOptions> options_;
};

}  // namespace vantudb::operation::run_cursor_command
