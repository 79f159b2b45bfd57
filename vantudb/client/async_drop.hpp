#pragma once
// Work that an object still owes the server when it is released (kill a cursor, abort a
// transaction, return a server session) cannot run in its destructor, which must not wait. Each
// such object registers a waiting task when it is made and keeps the sending end of a one-shot
// channel to it; its release sends the work, and the task runs it. Releasing the token without
// sending closes the channel and the task ends at once.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "common/async/oneshot.hpp"

namespace vantudb::client {

class AsyncDropToken {
  public:
    // Any pending work without a result.
    using Work = boost::asio::awaitable<void>;

    AsyncDropToken() = default;
    explicit AsyncDropToken(common::async::OneshotSender<Work> sender)
        : sender_(std::move(sender)) {}

    // Hands the work to the waiting task; a token sends at most once. Without a sending end, or
    // when the task no longer listens, the work comes back and is dropped unrun.
    void spawn(Work work) {
        auto refused = sender_.send(std::move(work));
        (void)refused;
    }

    bool has_sender() const { return !sender_.is_closed(); }

  private:
    common::async::OneshotSender<Work> sender_;
};

// The waiting task's body: runs the work that arrives, or ends when the channel closes.
boost::asio::awaitable<void> run_dropped_work(
    common::async::OneshotReceiver<AsyncDropToken::Work> receiver);

}  // namespace vantudb::client
