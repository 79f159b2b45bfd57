/*
 * Renders a JoinError as text and sorts an exception that escaped a task into a JoinError: Asio's
 * operation_aborted becomes a cancelled error with no message, and any other exception becomes a
 * panic that keeps its what() text or "unknown exception".
 */
#include "common/async/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace common::async {

std::string JoinError::to_string() const {
    switch (kind_) {
        case Kind::cancelled:
            return message_.empty() ? "task was cancelled" : "task was cancelled: " + message_;
        case Kind::panicked:
            return "task panicked: " + message_;
        case Kind::interrupted:
            break;
    }
    // Only the interrupted kind reaches this line: an empty message gives the generic text, and a
    // message that is set is returned as it is, with no prefix.
    return message_.empty() ? "wait for task was cancelled" : message_;
}

JoinError JoinError::from_exception(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) {
            return JoinError(Kind::cancelled);
        }
        return JoinError(Kind::panicked, error.what());
    } catch (const std::exception& error) {
        return JoinError(Kind::panicked, error.what());
    } catch (...) {
        return JoinError(Kind::panicked, "unknown exception");
    }
}

}  // namespace common::async
