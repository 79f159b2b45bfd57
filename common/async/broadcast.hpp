#pragma once
// Broadcast channel: every receiver gets every value sent after it subscribed, from a ring of
// `capacity` values. A receiver that falls more than `capacity` values behind is told how many it
// missed (BroadcastError::lagged) and continues with the oldest value still held.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/detail/ready.hpp"
#include "common/result.hpp"

namespace common::async {

struct BroadcastError {
    enum class Kind {
        closed,     // every sender is gone and nothing is left for this receiver
        lagged,     // `missed` values were overwritten before this receiver read them
        cancelled,  // the wait was cancelled
        empty,      // (try_recv only) nothing new yet
    };
    Kind kind;
    std::uint64_t missed = 0;

    bool operator==(const BroadcastError&) const = default;
};

namespace detail {

template <class T>
class BroadcastCore final : public CoreBase {
  public:
    explicit BroadcastCore(std::size_t capacity) : ring(capacity) {}

    // Values are shared so that copying one for a receiver happens outside the lock.
    std::vector<std::shared_ptr<const T>> ring;
    std::uint64_t tail = 0;  // position of the next value
    std::size_t senders = 1;
    std::size_t receivers = 0;

    bool ready_locked(std::uint64_t next) const { return next < tail || senders == 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {
        std::lock_guard lock(core_->mutex_);
        ++core_->receivers;
    }
    // A copy continues from the same position.
    BroadcastReceiver(const BroadcastReceiver& other)
        : BroadcastReceiver(other.core_, other.next_) {}
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
        std::swap(core_, other.core_);
        std::swap(next_, other.next_);
        return *this;
    }
    ~BroadcastReceiver() {
        if (core_) {
            std::lock_guard lock(core_->mutex_);
            --core_->receivers;
        }
    }

    Result<T, BroadcastError> try_recv() {
        std::shared_ptr<const T> value;
        {
            std::lock_guard lock(core_->mutex_);
            const std::uint64_t capacity = core_->ring.size();
            if (core_->tail > capacity && next_ < core_->tail - capacity) {
                const std::uint64_t oldest = core_->tail - capacity;
                const std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return err(BroadcastError{BroadcastError::Kind::lagged, missed});
            }
            if (next_ == core_->tail) {
                return err(BroadcastError{core_->senders == 0 ? BroadcastError::Kind::closed
                                                              : BroadcastError::Kind::empty});
            }
            value = core_->ring[next_ % capacity];
            ++next_;
        }
        return T(*value);
    }

    boost::asio::awaitable<Result<T, BroadcastError>> recv() {
        for (;;) {
            auto now = try_recv();
            if (now.ok() || now.error().kind != BroadcastError::Kind::empty) {
                co_return now;
            }
            auto* raw = core_.get();
            const std::uint64_t next = next_;
            detail::Wake why = co_await detail::async_ready(
                core_, 0, [raw, next] { return raw->ready_locked(next); }, boost::asio::deferred);
            if (why == detail::Wake::cancelled ||
                detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
                co_return err(BroadcastError{BroadcastError::Kind::cancelled});
            }
        }
    }

    // Select branch: yields a value, or lagged or closed.
    class Branch {
      public:
        using output_type = Result<T, BroadcastError>;

        explicit Branch(BroadcastReceiver* receiver) : receiver_(receiver) {}

        std::optional<output_type> try_now() {
            auto now = receiver_->try_recv();
            if (!now.ok() && now.error().kind == BroadcastError::Kind::empty) {
                return std::nullopt;
            }
            return now;
        }

        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            auto* raw = receiver_->core_.get();
            const std::uint64_t next = receiver_->next_;
            return arming_.arm(
                receiver_->core_, 0, [raw, next] { return raw->ready_locked(next); }, notify);
        }

        void disarm() { arming_.disarm(); }

      private:
        BroadcastReceiver* receiver_;
        detail::Arming arming_;
    };

    Branch recv_branch() { return Branch(this); }

  private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_;
};

template <class T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)) {}
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex_);
        ++core_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~BroadcastSender() {
        if (!core_) {
            return;
        }
        detail::WakeBatch batch;
        std::lock_guard lock(core_->mutex_);
        if (--core_->senders == 0) {
            core_->wake_all(batch, detail::Wake::ready);
        }
    }

    // Sends to every current receiver; returns how many there are. Without receivers the value
    // comes back unsent.
    Result<std::size_t, T> send(T value) const {
        auto shared = std::make_shared<T>(std::move(value));
        std::shared_ptr<const T> overwritten;  // released after the lock
        detail::WakeBatch batch;
        std::lock_guard lock(core_->mutex_);
        if (core_->receivers == 0) {
            return err(std::move(*shared));
        }
        auto& slot = core_->ring[core_->tail % core_->ring.size()];
        overwritten = std::move(slot);
        slot = std::move(shared);
        ++core_->tail;
        core_->wake_all(batch, detail::Wake::ready);
        return core_->receivers;
    }

    // A receiver that gets the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::uint64_t tail;
        {
            std::lock_guard lock(core_->mutex_);
            tail = core_->tail;
        }
        return BroadcastReceiver<T>(core_, tail);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex_);
        return core_->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// capacity must be at least 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    BroadcastReceiver<T> receiver(core, 0);
    return {BroadcastSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace common::async
