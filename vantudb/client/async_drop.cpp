/*
 * Waits for the one-shot work and runs it; a closed channel yields nothing and the task returns.
 */
#include "vantudb/client/async_drop.hpp"

namespace vantudb::client {

boost::asio::awaitable<void> run_dropped_work(
    common::async::OneshotReceiver<AsyncDropToken::Work> receiver) {
    auto work = co_await receiver.recv();
    if (work) {
        co_await std::move(work).value();
    }
}

}  // namespace vantudb::client
