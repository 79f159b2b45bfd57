#pragma once
// run-cursor-command: a caller-composed command whose reply opens a server cursor
// (listCollections in this tool). Every contract question but the reply handling is the
// wrapped run-command's.

#include <cstdint>
#include <optional>

#include "bson/value.hpp"
#include "vantudb/operation/cursor_spec.hpp"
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
    RunCursorCommand(run_command::RunCommand run_command,
                     std::optional<db::options::RunCursorCommandOptions> options)
        : run_command_(std::move(run_command)), options_(std::move(options)) {}

    const run_command::RunCommand& run_command() const { return run_command_; }

    error::Result<cursor::common::CursorSpecification> handle_response(
        run_command::RawCommandResponse reply,
        const run_command::StreamDescription* description) const;

  private:
    run_command::RunCommand run_command_;
    std::optional<db::options::RunCursorCommandOptions> options_;
};

}  // namespace vantudb::operation::run_cursor_command
