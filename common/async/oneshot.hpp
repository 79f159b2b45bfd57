#pragma once
// One-shot channel: exactly one value can ever travel from the sender to the receiver.
//
// Destroying the sender without sending closes the channel (the receiver then gets
// RecvError::closed); destroying the receiver first makes a later send give its value back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/ready.hpp"
#include "common/async/detail/receive.hpp"
#include "common/async/errors.hpp"
#include "common/result.hpp"

namespace common::async {

namespace detail {

template <class T>
class OneshotCore final : public CoreBase {
  public:
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;

    bool ready_locked() const { return value.has_value() || !sender_alive; }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Sends the value and spends the sender. When the receiver is gone (or the sender was spent
    // already) the value comes back as the error.
    Result<void, T> send(T value) {
        if (!core_) {
            return err(std::move(value));
        }
        std::shared_ptr<detail::OneshotCore<T>> core = std::move(core_);
        detail::WakeBatch batch;
        std::lock_guard lock(core->mutex_);
        core->sender_alive = false;
        if (!core->receiver_alive) {
            core->wake_all(batch, detail::Wake::ready);
            return err(std::move(value));
        }
        core->value.emplace(std::move(value));
        core->wake_all(batch, detail::Wake::ready);
        return {};
    }

    // True when a send could no longer be received.
    bool is_closed() const {
        if (!core_) {
            return true;
        }
        std::lock_guard lock(core_->mutex_);
        return !core_->receiver_alive;
    }

  private:
    void close() {
        if (!core_) {
            return;
        }
        std::shared_ptr<detail::OneshotCore<T>> core = std::move(core_);
        detail::WakeBatch batch;
        std::lock_guard lock(core->mutex_);
        core->sender_alive = false;
        core->wake_all(batch, detail::Wake::ready);
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core)
        : core_(std::move(core)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    Result<T, TryRecvError> try_recv() {
        if (!core_) {
            return err(TryRecvError::closed);
        }
        std::optional<T> taken;
        {
            std::lock_guard lock(core_->mutex_);
            if (core_->value) {
                taken.emplace(std::move(*core_->value));
                core_->value.reset();
            } else if (core_->sender_alive) {
                return err(TryRecvError::empty);
            }
        }
        core_.reset();  // spent either way
        if (!taken) {
            return err(TryRecvError::closed);
        }
        return std::move(*taken);
    }

    // Waits for the value. After a value or RecvError::closed the receiver is spent; after
    // RecvError::cancelled it can wait again and nothing was lost.
    boost::asio::awaitable<Result<T, RecvError>> recv() {
        return detail::recv_when_ready<T>(core_, [this] { return try_recv(); });
    }

    using Branch = detail::RecvBranch<OneshotReceiver, T>;
    Branch recv_branch() { return Branch(this); }

    const std::shared_ptr<detail::OneshotCore<T>>& core() const { return core_; }

  private:
    void close() {
        if (!core_) {
            return;
        }
        std::shared_ptr<detail::OneshotCore<T>> core = std::move(core_);
        std::optional<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(core->mutex_);
        core->receiver_alive = false;
        dropped.swap(core->value);
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace common::async
