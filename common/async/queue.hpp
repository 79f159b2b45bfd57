#pragma once
// First-in first-out queues with many senders and one receiver.
//
// unbounded_queue: a send never waits. bounded_queue: a send waits (fairly, in FIFO order) for
// room; its capacity is a semaphore whose permits travel with the queued items.
//
// The receiver sees RecvError::closed once every sender is gone and the queue is drained. When
// the receiver is destroyed, queued items are destroyed, waiting senders fail and every later
// send gives its value back. Receiving is cancel-safe: a cancelled receive takes nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/detail/ready.hpp"
#include "common/async/detail/receive.hpp"
#include "common/async/errors.hpp"
#include "common/async/semaphore.hpp"
#include "common/result.hpp"

namespace common::async {

namespace detail {

template <class T>
class QueueCore final : public CoreBase {
  public:
    std::deque<T> items;
    std::size_t senders = 1;
    bool closed = false;  // the receiver closed the queue or is gone
    // Bounded queues: the room left, one permit per free place.
    std::shared_ptr<SemaphoreCore> room;

    bool ready_locked() const { return !items.empty() || senders == 0 || closed; }

    // Takes the front item; the caller returns its place to `room`.
    Result<T, TryRecvError> pop() {
        std::lock_guard lock(mutex_);
        if (!items.empty()) {
            T item = std::move(items.front());
            items.pop_front();
            return item;
        }
        if (senders == 0 || closed) {
            return err(TryRecvError::closed);
        }
        return err(TryRecvError::empty);
    }

    // Pushes unless closed; the value comes back when it is.
    Result<void, T> push(T value) {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        if (closed) {
            return err(std::move(value));
        }
        items.push_back(std::move(value));
        wake_all(batch, Wake::ready);
        return {};
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders;
    }

    void remove_sender() {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        if (--senders == 0) {
            wake_all(batch, Wake::ready);
        }
    }

    // Closes for senders; the receiver may still drain what is queued.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed = true;
        }
        if (room) {
            room->close();
        }
    }

    // The receiver is gone: close and drop what is queued (outside the lock).
    void abandon_items() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed = true;
            dropped.swap(items);
        }
        if (room) {
            room->close();
        }
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items.size();
    }
};

// The receiving side shared by both queue kinds.
template <class T>
class ReceiverBase {
  public:
    ReceiverBase() = default;
    explicit ReceiverBase(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
    ReceiverBase(ReceiverBase&&) noexcept = default;
    ReceiverBase& operator=(ReceiverBase&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ReceiverBase() { drop(); }

    Result<T, TryRecvError> try_recv() {
        if (!core_) {
            return err(TryRecvError::closed);
        }
        auto item = core_->pop();
        if (item.ok() && core_->room) {
            core_->room->release(1);
        }
        return item;
    }

    boost::asio::awaitable<Result<T, RecvError>> recv() {
        return recv_when_ready<T>(core_, [this] { return try_recv(); });
    }

    // Refuses further sends; queued items can still be received.
    void close() {
        if (core_) {
            core_->close();
        }
    }

    std::size_t size() const { return core_ ? core_->size() : 0; }

    using Branch = RecvBranch<ReceiverBase, T>;
    Branch recv_branch() { return Branch(this); }

    const std::shared_ptr<QueueCore<T>>& core() const { return core_; }

  private:
    void drop() {
        if (core_) {
            core_->abandon_items();
            core_.reset();
        }
    }

    std::shared_ptr<QueueCore<T>> core_;
};

// Copies share the queue; the receiver sees the end once the last copy is gone.
template <class T>
class SenderBase {
  public:
    SenderBase() = default;
    explicit SenderBase(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
    SenderBase(const SenderBase& other) : core_(other.core_) {
        if (core_) {
            core_->add_sender();
        }
    }
    SenderBase(SenderBase&&) noexcept = default;
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            SenderBase copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SenderBase() { drop(); }

    // True when the receiver is gone or closed the queue.
    bool is_closed() const { return !core_ || core_->is_closed(); }

  protected:
    void drop() {
        if (core_) {
            core_->remove_sender();
            core_.reset();
        }
    }

    std::shared_ptr<QueueCore<T>> core_;
};

}  // namespace detail

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;

    // Never waits. The value comes back when the receiver is gone or closed the queue.
    Result<void, T> send(T value) const {
        if (!this->core_) {
            return err(std::move(value));
        }
        return this->core_->push(std::move(value));
    }
};

template <class T>
class UnboundedReceiver : public detail::ReceiverBase<T> {
  public:
    using detail::ReceiverBase<T>::ReceiverBase;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {UnboundedSender<T>(core), UnboundedReceiver<T>(core)};
}

// A send that did not deliver; the value comes back.
template <class T>
struct SendError {
    enum class Kind {
        closed,     // the receiver is gone or closed the queue
        cancelled,  // the wait for room was cancelled
        full,       // (try_send only) no room now
    };
    Kind kind;
    T value;
};

template <class T>
class BoundedSender : public detail::SenderBase<T> {
  public:
    using detail::SenderBase<T>::SenderBase;

    // Waits for room, in FIFO order with other senders, then queues the value.
    boost::asio::awaitable<Result<void, SendError<T>>> send(T value) const {
        using Kind = typename SendError<T>::Kind;
        if (!this->core_) {
            co_return err(SendError<T>{Kind::closed, std::move(value)});
        }
        std::shared_ptr<detail::QueueCore<T>> core = this->core_;
        auto permit = co_await detail::async_acquire(core->room, 1, boost::asio::deferred);
        if (permit.ok() &&
            detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            permit = err(AcquireError::cancelled);  // the room goes on to the next sender
        }
        if (!permit.ok()) {
            const Kind kind =
                permit.error() == AcquireError::closed ? Kind::closed : Kind::cancelled;
            co_return err(SendError<T>{kind, std::move(value)});
        }
        co_return push_with(std::move(permit).value(), core, std::move(value));
    }

    Result<void, SendError<T>> try_send(T value) const {
        using Kind = typename SendError<T>::Kind;
        if (!this->core_) {
            return err(SendError<T>{Kind::closed, std::move(value)});
        }
        std::optional<SemaphorePermit> permit;
        {
            auto& room = this->core_->room;
            std::lock_guard lock(room->mutex_);
            if (room->closed_locked()) {
                return err(SendError<T>{Kind::closed, std::move(value)});
            }
            if (!room->try_take_locked(1)) {
                return err(SendError<T>{Kind::full, std::move(value)});
            }
        }
        permit.emplace(this->core_->room, 1);
        return push_with(std::move(*permit), this->core_, std::move(value));
    }

  private:
    static Result<void, SendError<T>> push_with(SemaphorePermit permit,
                                                const std::shared_ptr<detail::QueueCore<T>>& core,
                                                T value) {
        auto pushed = core->push(std::move(value));
        if (!pushed.ok()) {
            return err(SendError<T>{SendError<T>::Kind::closed, std::move(pushed).error()});
        }
        permit.forget();  // the place is returned when the item is received
        return {};
    }
};

template <class T>
class BoundedReceiver : public detail::ReceiverBase<T> {
  public:
    using detail::ReceiverBase<T>::ReceiverBase;
};

// capacity must be at least 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::QueueCore<T>>();
    core->room = std::make_shared<detail::SemaphoreCore>(capacity);
    return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

}  // namespace common::async
