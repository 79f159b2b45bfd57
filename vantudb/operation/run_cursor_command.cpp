/*
 * Turns the reply of a cursor-opening command into a cursor specification, carrying the optional
 * batch size, max time and comment along so later getMore commands can reuse them.
 */
#include "vantudb/operation/run_cursor_command.hpp"

namespace vantudb::operation::run_cursor_command {

error::Result<cursor::common::CursorSpecification> RunCursorCommand::handle_response(
    run_command::RawCommandResponse&& reply,
    const run_command::StreamDescription* description) const {
    // Both arms of the conditional below are const lvalues of one type.
    static const std::optional<bson::Value> no_comment;
    return cursor::common::specification_from_reply(
        std::move(reply), description, options_ ? options_->batch_size : std::nullopt,
        options_ ? options_->max_time : std::nullopt, options_ ? options_->comment : no_comment);
}

}  // namespace vantudb::operation::run_cursor_command
