#pragma once
// Waiting for the first of several pending operations, in a fixed order.
//
//   auto chosen = co_await select_biased(management.recv_branch(), listener.closed_branch(),
//                                        requests.recv_branch(), interval.tick_branch());
//
// Each branch is first tried without waiting, in the given order, and the first that is ready
// wins; only when none is ready does the select wait, and on any wake-up it tries them all again
// in order. So a branch listed earlier always wins over a later one that is ready at the same
// time, and a branch that does not win consumes nothing (no value is lost to a race).
//
// The result is the winner's output as std::variant alternative of the branch's index, or
// nothing when the select's own wait was cancelled. when(enabled, branch) disables a branch.
//
// A branch type provides:
//   using output_type = ...;
//   std::optional<output_type> try_now();     // take the outcome if ready, without waiting
//   bool arm(const std::shared_ptr<detail::NotifyCore>&);  // false when ready already
//   void disarm();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "common/async/detail/ready.hpp"

namespace common::async {

namespace detail {

template <class Out, std::size_t I, class Tuple>
bool try_one(Tuple& branches, std::optional<Out>& out) {
    auto now = std::get<I>(branches).try_now();
    if (now) {
        out.emplace(std::in_place_index<I>, std::move(*now));
        return true;
    }
    return false;
}

template <class Out, class Tuple, std::size_t... I>
std::optional<Out> try_in_order(Tuple& branches, std::size_t start, std::index_sequence<I...>) {
    constexpr std::size_t count = sizeof...(I);
    std::optional<Out> out;
    for (std::size_t step = 0; step < count && !out; ++step) {
        const std::size_t index = (start + step) % count;
        ((index == I && try_one<Out, I>(branches, out)) || ...);
    }
    return out;
}

// The armed branches of one select; disarms them when the select ends or its frame is destroyed.
template <class... Branches>
class BranchSet {
  public:
    explicit BranchSet(Branches... branches) : branches_(std::move(branches)...) {}
    BranchSet(const BranchSet&) = delete;
    BranchSet& operator=(const BranchSet&) = delete;
    ~BranchSet() { disarm(); }

    std::tuple<Branches...>& branches() { return branches_; }

    // False when some branch turned out ready while arming.
    bool arm(const std::shared_ptr<NotifyCore>& notify) {
        armed_ = true;
        return std::apply([&](auto&... branch) { return (branch.arm(notify) && ...); }, branches_);
    }

    void disarm() {
        if (armed_) {
            std::apply([](auto&... branch) { (branch.disarm(), ...); }, branches_);
            armed_ = false;
        }
    }

  private:
    std::tuple<Branches...> branches_;
    bool armed_ = false;
};

}  // namespace detail

template <class... Branches>
boost::asio::awaitable<std::optional<std::variant<typename Branches::output_type...>>> select_from(
    std::size_t start, Branches... branches) {
    using Out = std::variant<typename Branches::output_type...>;
    detail::BranchSet<Branches...> set(std::move(branches)...);
    std::shared_ptr<detail::NotifyCore> notify;
    for (;;) {
        std::optional<Out> out = detail::try_in_order<Out>(set.branches(), start,
                                                           std::index_sequence_for<Branches...>{});
        if (out) {
            co_return out;
        }
        if (!notify) {
            notify = std::make_shared<detail::NotifyCore>();
        }
        if (!set.arm(notify)) {
            set.disarm();
            continue;
        }
        auto* raw = notify.get();
        detail::Wake why = co_await detail::async_ready(
            notify, 0, [raw] { return raw->take_permit_locked(); }, boost::asio::deferred);
        set.disarm();
        if (why == detail::Wake::cancelled ||
            detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::nullopt;
        }
    }
}

// Tries the branches in the given order; see the top of this file.
template <class... Branches>
boost::asio::awaitable<std::optional<std::variant<typename Branches::output_type...>>>
select_biased(Branches... branches) {
    return select_from(0, std::move(branches)...);
}

// A branch that takes part only when enabled.
template <class Branch>
class When {
  public:
    using output_type = typename Branch::output_type;

    When(bool enabled, Branch branch) : enabled_(enabled), branch_(std::move(branch)) {}

    std::optional<output_type> try_now() { return enabled_ ? branch_.try_now() : std::nullopt; }
    bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
        return !enabled_ || branch_.arm(notify);
    }
    void disarm() {
        if (enabled_) {
            branch_.disarm();
        }
    }

  private:
    bool enabled_;
    Branch branch_;
};

template <class Branch>
When<Branch> when(bool enabled, Branch branch) {
    return When<Branch>(enabled, std::move(branch));
}

namespace detail {

// Readiness through an Asio timer: the timer's wait notifies the select when it expires.
class TimerArming {
  public:
    bool arm(boost::asio::steady_timer& timer, const std::shared_ptr<NotifyCore>& notify) {
        if (timer.expiry() <= std::chrono::steady_clock::now()) {
            return false;
        }
        timer_ = &timer;
        timer.async_wait([notify](const boost::system::error_code& error) {
            if (error != boost::asio::error::operation_aborted) {
                notify->notify();
            }
        });
        return true;
    }

    void disarm() {
        if (timer_ != nullptr) {
            timer_->cancel();
            timer_ = nullptr;
        }
    }

  private:
    boost::asio::steady_timer* timer_ = nullptr;
};

}  // namespace detail

// Ticks every `period`, the first tick at `start` (default: at once). Ticks that were missed
// because nobody waited fire as soon as possible, one after another, until caught up.
class Interval {
  public:
    using clock = std::chrono::steady_clock;

    Interval(const boost::asio::any_io_executor& executor, clock::duration period)
        : Interval(executor, period, clock::now()) {}
    Interval(const boost::asio::any_io_executor& executor, clock::duration period,
             clock::time_point start)
        : timer_(executor), period_(period), next_(start) {}

    // The tick's scheduled time, when it is due; nothing before.
    std::optional<clock::time_point> try_tick() {
        if (clock::now() < next_) {
            return std::nullopt;
        }
        const clock::time_point due = next_;
        next_ += period_;
        return due;
    }

    // Waits for the next tick; nothing when the wait was cancelled.
    boost::asio::awaitable<std::optional<clock::time_point>> tick();

    class Branch {
      public:
        using output_type = clock::time_point;

        explicit Branch(Interval* interval) : interval_(interval) {}

        std::optional<output_type> try_now() { return interval_->try_tick(); }
        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            return interval_->listen(notify);
        }
        void disarm() { interval_->stop_listening(); }

      private:
        Interval* interval_;
    };

    Branch tick_branch() { return Branch(this); }

  private:
    // The timer's wait for one tick. It outlives the select that started it: a select that ends
    // before the tick leaves the wait pending for the next one, since cancelling a timer hands
    // its aborted wait to another worker thread, and a loop that selects on a tick and on a busy
    // channel would pay that on every message.
    struct PendingWait {
        std::mutex mutex;
        std::shared_ptr<detail::NotifyCore> listener;  // the select armed on it, if any
        bool done = false;                             // the wait has completed
    };

    // Points the wait for the next tick at `notify`, starting the wait if none is pending for
    // it. False when the tick is due already.
    bool listen(std::shared_ptr<detail::NotifyCore> notify) {
        if (clock::now() >= next_) {
            return false;
        }
        if (wait_ != nullptr) {
            std::lock_guard lock(wait_->mutex);
            if (!wait_->done && waiting_for_ == next_) {
                wait_->listener = std::move(notify);
                return true;
            }
        }
        // Setting the expiry cancels a wait for another tick; it notifies nobody.
        timer_.expires_at(next_);
        wait_ = std::make_shared<PendingWait>();
        wait_->listener = std::move(notify);
        waiting_for_ = next_;
        timer_.async_wait([wait = wait_](const boost::system::error_code& error) {
            std::shared_ptr<detail::NotifyCore> listener;
            {
                std::lock_guard lock(wait->mutex);
                wait->done = true;
                listener = std::move(wait->listener);
            }
            if (listener != nullptr && error != boost::asio::error::operation_aborted) {
                listener->notify();
            }
        });
        return true;
    }

    // Leaves the pending wait, if any, notifying nobody.
    void stop_listening() {
        if (wait_ != nullptr) {
            std::lock_guard lock(wait_->mutex);
            wait_->listener = nullptr;
        }
    }

    boost::asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
    std::shared_ptr<PendingWait> wait_;
    clock::time_point waiting_for_;
};

inline boost::asio::awaitable<std::optional<Interval::clock::time_point>> Interval::tick() {
    auto chosen = co_await select_biased(tick_branch());
    if (!chosen) {
        co_return std::nullopt;
    }
    co_return std::get<0>(*chosen);
}

// `after` from now, or the clock's last point when that lies beyond it.
inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::nanoseconds after) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    if (after <= std::chrono::nanoseconds::zero()) {
        return now;
    }
    if (after >=
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::time_point::max() - now)) {
        return clock::time_point::max();
    }
    return now + std::chrono::duration_cast<clock::duration>(after);
}

// A branch that becomes ready at a point in time (for bounding a select).
class Deadline {
  public:
    using clock = std::chrono::steady_clock;
    using output_type = std::monostate;

    Deadline(const boost::asio::any_io_executor& executor, clock::time_point at)
        : timer_(std::make_unique<boost::asio::steady_timer>(executor, at)) {}

    std::optional<output_type> try_now() {
        if (clock::now() >= timer_->expiry()) {
            return std::monostate{};
        }
        return std::nullopt;
    }
    bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
        return arming_.arm(*timer_, notify);
    }
    void disarm() { arming_.disarm(); }

  private:
    std::unique_ptr<boost::asio::steady_timer> timer_;  // stays put when the branch is moved
    detail::TimerArming arming_;
};

}  // namespace common::async
