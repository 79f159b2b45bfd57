#pragma once
// A handle on one spawned task of the driver. Spawning uses the runtime of the calling thread,
// or the driver's fallback runtime outside any runtime; the task starts on the runtime's
// workers, never on the caller. Dropping the handle detaches the task, which runs on; the handle
// never cancels it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "vantudb/runtime/fallback.hpp"

namespace vantudb::runtime::join_handle {

template <class T>
class AsyncJoinHandle {
  public:
    static AsyncJoinHandle spawn(boost::asio::awaitable<T> future) {
        if (auto current = common::async::RuntimeHandle::try_current()) {
            return AsyncJoinHandle(current->spawn(std::move(future)));
        }
        return AsyncJoinHandle(sync::FALLBACK_RUNTIME.handle().spawn(std::move(future)));
    }

    // Waits for the task's output. A task that was cancelled or ended by an exception has none;
    // no caller recovers from that, so it is raised here as a fatal common::async::JoinFailure
    // that ends the awaiting task in turn. When the awaiting task is itself cancelled while it
    // waits, it ends as cancelled (the joined task runs on).
    boost::asio::awaitable<T> join() {
        auto output = co_await handle_.join();
        if (!output.ok()) {
            if (output.error().kind() == common::async::JoinError::Kind::interrupted) {
                const boost::asio::cancellation_state state =
                    co_await boost::asio::this_coro::cancellation_state;
                if (state.cancelled() != boost::asio::cancellation_type::none) {
                    throw boost::system::system_error(boost::asio::error::operation_aborted);
                }
            }
            throw common::async::JoinFailure(std::move(output).error());
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(output).value();
        }
    }

    bool is_finished() const { return handle_.is_finished(); }

  private:
    explicit AsyncJoinHandle(common::async::JoinHandle<T> handle) : handle_(std::move(handle)) {}

    common::async::JoinHandle<T> handle_;
};

}  // namespace vantudb::runtime::join_handle
