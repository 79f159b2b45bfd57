#pragma once
// A liveness token of a worker and its listener: the listener's wait completes exactly when no
// WorkerHandle of its channel is alive. Handles are copied freely and may be dropped on any
// thread; workers race the wait against their request queue and end when it completes.

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <variant>

#include "common/async/watch.hpp"

namespace vantudb::runtime::worker_handle {

class WorkerHandle {
  public:
    explicit WorkerHandle(common::async::WatchReceiver<std::monostate> receiver)
        : receiver_(std::move(receiver)) {}

  private:
    common::async::WatchReceiver<std::monostate> receiver_;
};

class WorkerHandleListener {
  public:
    // A listener and the first handle of its channel.
    static std::pair<WorkerHandle, WorkerHandleListener> channel() {
        auto [sender, receiver] = common::async::watch(std::monostate{});
        return {WorkerHandle(std::move(receiver)), WorkerHandleListener(std::move(sender))};
    }

    // Completes as soon as no handle is alive (at once when none is); may be awaited again.
    boost::asio::awaitable<void> wait_for_all_handle_drops() const { co_await sender_.closed(); }

    bool is_alive() const { return !sender_.is_closed(); }

    // A new handle of this channel.
    WorkerHandle handle() const { return WorkerHandle(sender_.subscribe()); }

    // Select branch for a worker's main loop: ready once no handle is alive.
    common::async::WatchSender<std::monostate>::ClosedBranch all_handles_dropped_branch() const {
        return sender_.closed_branch();
    }

  private:
    explicit WorkerHandleListener(common::async::WatchSender<std::monostate> sender)
        : sender_(std::move(sender)) {}

    common::async::WatchSender<std::monostate> sender_;
};

}  // namespace vantudb::runtime::worker_handle
