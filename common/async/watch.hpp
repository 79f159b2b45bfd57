#pragma once
// Latest-value ("watch") channel: one sender publishes values, any number of receivers read the
// latest one and wait for a newer one.
//
// Every publication advances a version. A receiver remembers the version it has seen; changed()
// completes as soon as a newer version exists (one published before the call counts at once).
// The value sits behind a reader-writer lock: borrow() holds the read side only as long as the
// returned reference lives, so never keep one across a co_await.
//
// The sender learns when no receiver is left (send fails, closed() completes), which is how a
// listener knows that every handle of a worker has been dropped.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "common/async/detail/ready.hpp"
#include "common/async/errors.hpp"
#include "common/result.hpp"

namespace common::async {

namespace detail {

template <class T>
class WatchCore final : public CoreBase {
  public:
    static constexpr unsigned CHANGED = 0;  // receivers waiting for a newer version
    static constexpr unsigned CLOSED = 1;   // the sender waiting for the last receiver to go

    explicit WatchCore(T initial) : value(std::move(initial)) {}

    mutable std::shared_mutex value_mutex;
    T value;
    // Advanced under value_mutex (so a borrower sees a value and its version together) and
    // read under mutex_ by waiters; the wake-up happens under mutex_ after the advance.
    std::atomic<std::uint64_t> version{1};
    std::size_t receivers = 0;
    bool sender_alive = true;

    // Replaces or modifies the value; wakes the receivers. `apply` runs under both locks and
    // returns whether it changed anything.
    template <class Apply>
    bool publish(Apply&& apply) {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        {
            std::unique_lock write(value_mutex);
            if (!apply(value)) {
                return false;
            }
            version.fetch_add(1, std::memory_order_release);
        }
        wake_all(batch, Wake::ready, CHANGED);
        return true;
    }
};

}  // namespace detail

// A read-locked reference to the current value.
template <class T>
class WatchRef {
  public:
    WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value)
        : lock_(std::move(lock)), value_(&value) {}

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {
        std::lock_guard lock(core_->mutex_);
        ++core_->receivers;
    }
    // A copy starts at the version this receiver has seen.
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.core_, other.seen_) {}
    WatchReceiver(WatchReceiver&& other) noexcept
        : core_(std::move(other.core_)), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { drop(); }

    // The latest value, without marking it seen.
    WatchRef<T> borrow() const {
        return WatchRef<T>(std::shared_lock(core_->value_mutex), core_->value);
    }

    // The latest value, marking its version seen.
    WatchRef<T> borrow_and_update() {
        std::shared_lock lock(core_->value_mutex);
        seen_ = core_->version.load(std::memory_order_acquire);
        return WatchRef<T>(std::move(lock), core_->value);
    }

    // Whether a version newer than the seen one exists; RecvError::closed when the sender is
    // gone and nothing newer exists.
    Result<bool, RecvError> has_changed() const {
        std::lock_guard lock(core_->mutex_);
        if (core_->version.load(std::memory_order_acquire) != seen_) {
            return true;
        }
        if (!core_->sender_alive) {
            return err(RecvError::closed);
        }
        return false;
    }

    void mark_changed() { seen_ = core_->version.load(std::memory_order_acquire) - 1; }
    void mark_unchanged() { seen_ = core_->version.load(std::memory_order_acquire); }

    // Waits for a version newer than the seen one and marks it seen.
    boost::asio::awaitable<Result<void, RecvError>> changed() {
        for (;;) {
            auto now = try_changed();
            if (now) {
                co_return *now;
            }
            auto* raw = core_.get();
            const std::uint64_t seen = seen_;
            detail::Wake why = co_await detail::async_ready(
                core_, detail::WatchCore<T>::CHANGED,
                [raw, seen] {
                    return raw->version.load(std::memory_order_acquire) != seen ||
                           !raw->sender_alive;
                },
                boost::asio::deferred);
            if (why == detail::Wake::cancelled ||
                detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
                co_return err(RecvError::cancelled);
            }
        }
    }

    bool same_channel(const WatchReceiver& other) const { return core_ == other.core_; }

    // Select branch: completes like changed().
    class Branch {
      public:
        using output_type = Result<void, RecvError>;

        explicit Branch(WatchReceiver* receiver) : receiver_(receiver) {}

        std::optional<output_type> try_now() { return receiver_->try_changed(); }

        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            auto* raw = receiver_->core_.get();
            const std::uint64_t seen = receiver_->seen_;
            return arming_.arm(
                receiver_->core_, detail::WatchCore<T>::CHANGED,
                [raw, seen] {
                    return raw->version.load(std::memory_order_acquire) != seen ||
                           !raw->sender_alive;
                },
                notify);
        }

        void disarm() { arming_.disarm(); }

      private:
        WatchReceiver* receiver_;
        detail::Arming arming_;
    };

    Branch changed_branch() { return Branch(this); }

  private:
    std::optional<Result<void, RecvError>> try_changed() {
        std::lock_guard lock(core_->mutex_);
        const std::uint64_t version = core_->version.load(std::memory_order_acquire);
        if (version != seen_) {
            seen_ = version;
            return Result<void, RecvError>();
        }
        if (!core_->sender_alive) {
            return Result<void, RecvError>(err(RecvError::closed));
        }
        return std::nullopt;
    }

    void drop() {
        if (!core_) {
            return;
        }
        std::shared_ptr<detail::WatchCore<T>> core = std::move(core_);
        core->update([&core](detail::WakeBatch& batch) {
            if (--core->receivers == 0) {
                core->wake_all(batch, detail::Wake::ready, detail::WatchCore<T>::CLOSED);
            }
        });
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    // Publishes the value when at least one receiver exists; otherwise it comes back unstored.
    Result<void, T> send(T value) {
        {
            std::lock_guard lock(core_->mutex_);
            if (core_->receivers == 0) {
                return err(std::move(value));
            }
        }
        send_replace(std::move(value));
        return {};
    }

    // Publishes the value whether or not anyone listens; returns the previous one.
    T send_replace(T value) {
        core_->publish([&value](T& current) {
            std::swap(current, value);
            return true;
        });
        return value;
    }

    // Modifies the value in place and publishes it. `modify` runs under the channel's locks.
    template <class Modify>
    void send_modify(Modify&& modify) {
        core_->publish([&modify](T& current) {
            modify(current);
            return true;
        });
    }

    // Like send_modify, but publishes only when `modify` returns true.
    template <class Modify>
    bool send_if_modified(Modify&& modify) {
        return core_->publish(std::forward<Modify>(modify));
    }

    WatchRef<T> borrow() const {
        return WatchRef<T>(std::shared_lock(core_->value_mutex), core_->value);
    }

    // A new receiver that has seen the current version.
    WatchReceiver<T> subscribe() const {
        std::shared_lock lock(core_->value_mutex);
        const std::uint64_t version = core_->version.load(std::memory_order_acquire);
        lock.unlock();
        return WatchReceiver<T>(core_, version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex_);
        return core_->receivers;
    }

    bool is_closed() const { return receiver_count() == 0; }

    // Waits until no receiver is left; completes at once when none is. False when the wait was
    // cancelled.
    boost::asio::awaitable<bool> closed() const {
        auto* raw = core_.get();
        detail::Wake why = co_await detail::async_ready(
            core_, detail::WatchCore<T>::CLOSED, [raw] { return raw->receivers == 0; },
            boost::asio::deferred);
        co_return why != detail::Wake::cancelled;
    }

    // Select branch: yields std::monostate once no receiver is left.
    class ClosedBranch {
      public:
        using output_type = std::monostate;

        explicit ClosedBranch(const WatchSender* sender) : sender_(sender) {}

        std::optional<output_type> try_now() {
            if (sender_->is_closed()) {
                return std::monostate{};
            }
            return std::nullopt;
        }

        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            auto* raw = sender_->core_.get();
            return arming_.arm(
                sender_->core_, detail::WatchCore<T>::CLOSED, [raw] { return raw->receivers == 0; },
                notify);
        }

        void disarm() { arming_.disarm(); }

      private:
        const WatchSender* sender_;
        detail::Arming arming_;
    };

    ClosedBranch closed_branch() const { return ClosedBranch(this); }

  private:
    void drop() {
        if (!core_) {
            return;
        }
        std::shared_ptr<detail::WatchCore<T>> core = std::move(core_);
        core->update([&core](detail::WakeBatch& batch) {
            core->sender_alive = false;
            core->wake_all(batch, detail::Wake::ready, detail::WatchCore<T>::CHANGED);
        });
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
};

// A channel holding `initial`; the receiver starts with it marked seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    WatchReceiver<T> receiver(core, core->version.load());
    return {WatchSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace common::async
