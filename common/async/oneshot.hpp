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

    Result<T, TryRecvError> try_receive() {
        if (!core_) {
            return err(TryRecvError::closed);
        }
        std::optional<T> taken;
        {
            std::lock_guard lock(core_->mutex_);
            if (core_->value) {
                taken.emplace(std::move(*core_->value));
                core_->value.reset();
                core_->sender_alive = false;
            } else if (core_->sender_alive) {
                return err(TryRecvError::empty);
            }
        }
        if (!taken) {
            core_.reset();
            return err(TryRecvError::closed);
        }
        core_.reset();
        return std::move(*taken);
    }

    // Waits for the value. After a value or RecvError::closed the receiver is spent; after
    // RecvError::cancelled it can wait again and nothing was lost.
    boost::asio::awaitable<Result<T, RecvError>> receive() {
        for (;;) {
            auto now = try_receive();
            if (now.ok()) {
                co_return std::move(now).value();
            }
            if (now.error() == TryRecvError::closed) {
                co_return err(RecvError::closed);
            }
            detail::Wake why = co_await wait_ready(boost::asio::deferred);
            if (why == detail::Wake::cancelled) {
                co_return err(RecvError::cancelled);
            }
        }
    }

    // Select branch: yields the value or RecvError::closed.
    class Branch {
    public:
        using output_type = Result<T, RecvError>;

        explicit Branch(OneshotReceiver* receiver) : receiver_(receiver) {}

        std::optional<output_type> try_now() {
            auto now = receiver_->try_receive();
            if (now.ok()) {
                return output_type(std::move(now).value());
            }
            if (now.error() == TryRecvError::closed) {
                return output_type(err(RecvError::closed));
            }
            return std::nullopt;
        }

        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            auto core = receiver_->core_;
            if (!core) {
                return false;
            }
            auto* raw = core.get();
            return arming_.arm(
                std::move(core), 0, [raw] { return raw->ready_locked(); }, notify);
        }

        void disarm() { arming_.disarm(); }

    private:
        OneshotReceiver* receiver_;
        detail::Arming arming_;
    };

    Branch receive_branch() { return Branch(this); }

private:
    template <class Token>
    auto wait_ready(Token&& token) {
        auto* raw = core_.get();
        return detail::async_ready(
            core_, 0, [raw] { return raw->ready_locked(); }, std::forward<Token>(token));
    }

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
