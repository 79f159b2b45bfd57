#pragma once
// The receiving side that the one-shot channel and the queues share: wait until the core may
// hold something, retry, and the select branch built on the same readiness test. A Receiver
// provides try_recv() -> Result<T, TryRecvError> and core(); its core provides ready_locked().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/ready.hpp"
#include "common/async/errors.hpp"
#include "common/result.hpp"

namespace common::async::detail {

template <class T, class Core, class TryRecv>
boost::asio::awaitable<Result<T, RecvError>> recv_when_ready(std::shared_ptr<Core> core,
                                                             TryRecv try_recv) {
    for (;;) {
        auto now = try_recv();
        if (now.ok()) {
            co_return std::move(now).value();
        }
        if (now.error() == TryRecvError::closed) {
            co_return err(RecvError::closed);
        }
        auto* raw = core.get();
        Wake why = co_await async_ready(
            core, 0, [raw] { return raw->ready_locked(); }, boost::asio::deferred);
        if (why == Wake::cancelled ||
            stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            co_return err(RecvError::cancelled);
        }
    }
}

// Select branch: yields the next item, or RecvError::closed.
template <class Receiver, class T>
class RecvBranch {
  public:
    using output_type = Result<T, RecvError>;

    explicit RecvBranch(Receiver* receiver) : receiver_(receiver) {}

    std::optional<output_type> try_now() {
        auto now = receiver_->try_recv();
        if (now.ok()) {
            return output_type(std::move(now).value());
        }
        if (now.error() == TryRecvError::closed) {
            return output_type(err(RecvError::closed));
        }
        return std::nullopt;
    }

    bool arm(const std::shared_ptr<NotifyCore>& notify) {
        auto core = receiver_->core();
        if (!core) {
            return false;
        }
        auto* raw = core.get();
        return arming_.arm(
            std::move(core), 0, [raw] { return raw->ready_locked(); }, notify);
    }

    void disarm() { arming_.disarm(); }

  private:
    Receiver* receiver_;
    Arming arming_;
};

}  // namespace common::async::detail
