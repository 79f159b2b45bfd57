#include "vantudb/client/async_drop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async/runtime.hpp"
#include "vantudb/runtime/fallback.hpp"

namespace vantudb::client {

namespace {

// The registration lives in the task's frame: the count drops when the work has ended (or when
// the runtime destroys the frame unfinished).
boost::asio::awaitable<void> run_registered(
    [[maybe_unused]] std::optional<common::async::TaskTracker::Token> registration,
    AsyncDropToken::Work work) {
    co_await std::move(work);
}

}  // namespace

void AsyncDropToken::spawn(Work work) {
    if (!executor_) {
        return;
    }
    const boost::asio::any_io_executor executor = std::move(*executor_);
    executor_.reset();
    // co_spawn starts the coroutine through a post: never inside the releasing destructor.
    boost::asio::co_spawn(
        executor, run_registered(std::exchange(registration_, std::nullopt), std::move(work)),
        boost::asio::detached);
}

AsyncDropToken register_drop_task(const common::async::TaskTracker* tracker) {
    auto current = common::async::RuntimeHandle::try_current();
    boost::asio::any_io_executor executor =
        current ? current->task_executor() : sync::FALLBACK_RUNTIME.handle().task_executor();
    std::optional<common::async::TaskTracker::Token> registration;
    if (tracker != nullptr) {
        registration.emplace(tracker->token());
    }
    return AsyncDropToken(std::move(executor), std::move(registration));
}

}  // namespace vantudb::client
