#pragma once
// Work that an object still owes the server when it is released (kill a cursor, abort a
// transaction, return a server session) cannot run in its destructor, which must not wait. Each
// such object registers a task with its client when it is made and keeps the token of that
// registration; its release sends the work through the token, and the work runs as that task.
// Releasing the token without sending ends the registration.
//
// The task is registered (counted by the client's tracker, bound to the runtime current at
// registration) when the token is made, but its coroutine starts only when work is sent: an
// object released with nothing to do then costs no task start at all.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "common/async/task.hpp"

namespace vantudb::client {

class AsyncDropToken {
  public:
    // Any pending work without a result.
    using Work = boost::asio::awaitable<void>;

    AsyncDropToken() = default;
    AsyncDropToken(boost::asio::any_io_executor executor,
                   std::optional<common::async::TaskTracker::Token> registration)
        : executor_(std::move(executor)), registration_(std::move(registration)) {}
    AsyncDropToken(AsyncDropToken&& other) noexcept
        : executor_(std::exchange(other.executor_, std::nullopt)),
          registration_(std::exchange(other.registration_, std::nullopt)) {}
    AsyncDropToken& operator=(AsyncDropToken&& other) noexcept {
        if (this != &other) {
            registration_.reset();
            executor_ = std::exchange(other.executor_, std::nullopt);
            if (other.registration_) {
                registration_.emplace(std::move(*other.registration_));
                other.registration_.reset();
            }
        }
        return *this;
    }

    // Runs the work as the registered task; a token sends at most once. Without a registration
    // the work is dropped unrun.
    void spawn(Work work);

    bool has_sender() const { return executor_.has_value(); }

  private:
    std::optional<boost::asio::any_io_executor> executor_;
    std::optional<common::async::TaskTracker::Token> registration_;
};

// A token for a task on the caller's runtime (the driver's fallback runtime outside any),
// counted by `tracker` when one is given.
AsyncDropToken register_drop_task(const common::async::TaskTracker* tracker);

}  // namespace vantudb::client
