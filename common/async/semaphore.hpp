#pragma once
// Fair counting semaphore, asynchronous mutex and asynchronous read-write lock.
//
// All three share one core: a FIFO queue of waiters, each wanting some number of permits. Permits
// are handed to the waiter at the front as soon as enough are free, and nobody overtakes a queued
// waiter (try_acquire fails while others wait), so a writer waiting for the read-write lock holds
// back readers that come after it. A mutex is a semaphore of one permit; a read-write lock is a
// semaphore of MAX_READS permits where a reader takes one and a writer takes all.
//
// Waits are cancel-safe: a cancelled acquire leaves the queue without taking anything. Destroying
// a Semaphore, AsyncMutex or AsyncRwLock closes it: pending and later acquires fail with
// AcquireError::closed, while permits and guards already handed out stay valid.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

#include "common/async/detail/wait.hpp"
#include "common/async/errors.hpp"
#include "common/result.hpp"

namespace common::async {

namespace detail {

class SemaphoreCore final : public CoreBase {
  public:
    explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

    // Under the lock: takes n permits when free and nobody waits before the caller.
    bool try_take_locked(std::size_t n) {
        if (closed_) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!waiters_.empty() || permits_ < n) {
            return false;
        }
        permits_ -= n;
        return true;
    }

    void release(std::size_t n) {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        permits_ += n;
        grant(batch);
    }

    void close() {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake_all(batch, Wake::closed);
    }

    bool closed_locked() const { return closed_; }
    std::size_t permits_locked() const { return permits_; }

  private:
    void grant(WakeBatch& batch) {
        while (WaiterNode* front = waiters_.front()) {
            if (permits_ < front->amount) {
                break;
            }
            permits_ -= front->amount;
            waiters_.erase(front);
            batch.add(front, Wake::ready);
        }
    }

    void on_waiter_removed(WakeBatch& batch) override { grant(batch); }

    std::size_t permits_;
    bool closed_ = false;
};

}  // namespace detail

// Permits taken from a Semaphore; they go back when the permit is destroyed.
class SemaphorePermit {
  public:
    SemaphorePermit() = default;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count)
        : core_(std::move(core)), count_(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    std::size_t count() const { return count_; }

    // Keeps the permits out of the semaphore for good.
    void forget() {
        core_.reset();
        count_ = 0;
    }

  private:
    void release() {
        if (core_ && count_ > 0) {
            core_->release(count_);
        }
        core_.reset();
        count_ = 0;
    }

    std::shared_ptr<detail::SemaphoreCore> core_;
    std::size_t count_ = 0;
};

namespace detail {

struct PermitMap {
    std::shared_ptr<SemaphoreCore> core;
    std::size_t count;

    Result<SemaphorePermit, AcquireError> operator()(Wake why) {
        switch (why) {
            case Wake::ready:
                return SemaphorePermit(std::move(core), count);
            case Wake::closed:
                return err(AcquireError::closed);
            case Wake::cancelled:
                break;
        }
        return err(AcquireError::cancelled);
    }
};

// Waits in FIFO order for n permits: an Asio operation with signature
// void(Result<SemaphorePermit, AcquireError>), for any completion token.
template <class Token>
auto async_acquire(std::shared_ptr<SemaphoreCore> core, std::size_t n, Token&& token) {
    auto* raw = core.get();
    auto check = [raw, n]() -> std::optional<Wake> {
        if (raw->closed_locked()) {
            return Wake::closed;
        }
        if (raw->try_take_locked(n)) {
            return Wake::ready;
        }
        return std::nullopt;
    };
    PermitMap map{core, n};
    return async_wait(std::move(core), 0, n, std::move(check), std::forward<Token>(token),
                      std::move(map));
}

}  // namespace detail

class Semaphore {
  public:
    static constexpr std::size_t MAX_PERMITS = std::numeric_limits<std::size_t>::max() >> 3;

    explicit Semaphore(std::size_t permits)
        : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore() { core_->close(); }

    // Waits, in FIFO order, until n permits are free and takes them. n must not exceed
    // MAX_PERMITS; n == 0 succeeds at once with an empty permit.
    boost::asio::awaitable<Result<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1) {
        std::shared_ptr<detail::SemaphoreCore> core = core_;  // the semaphore may go meanwhile
        auto now = try_acquire(n);
        if (now.ok()) {
            co_return std::move(now).value();
        }
        if (now.error() == TryAcquireError::closed) {
            co_return err(AcquireError::closed);
        }
        auto permit = co_await detail::async_acquire(std::move(core), n, boost::asio::deferred);
        if (permit.ok() &&
            detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            // Granted just before the cancellation came: the permits go on to the next waiter.
            co_return err(AcquireError::cancelled);
        }
        co_return permit;
    }

    Result<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1) {
        std::lock_guard lock(core_->mutex_);
        if (core_->closed_locked()) {
            return err(TryAcquireError::closed);
        }
        if (!core_->try_take_locked(n)) {
            return err(TryAcquireError::no_permits);
        }
        return SemaphorePermit(core_, n);
    }

    void add_permits(std::size_t n) { core_->release(n); }

    std::size_t available_permits() const {
        std::lock_guard lock(core_->mutex_);
        return core_->permits_locked();
    }

    // Fails every pending and later acquire; permits already out stay valid.
    void close() { core_->close(); }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex_);
        return core_->closed_locked();
    }

    const std::shared_ptr<detail::SemaphoreCore>& core() const { return core_; }

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

// Holds an AsyncMutex until destroyed.
class MutexGuard {
  public:
    explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  private:
    SemaphorePermit permit_;
};

// A fair (FIFO) mutex whose lock is awaited instead of blocking the thread.
class AsyncMutex {
  public:
    AsyncMutex() : semaphore_(1) {}

    boost::asio::awaitable<Result<MutexGuard, AcquireError>> lock() {
        auto permit = co_await semaphore_.acquire(1);
        if (!permit.ok()) {
            co_return err(permit.error());
        }
        co_return MutexGuard(std::move(permit).value());
    }

    std::optional<MutexGuard> try_lock() {
        auto permit = semaphore_.try_acquire(1);
        if (!permit.ok()) {
            return std::nullopt;
        }
        return MutexGuard(std::move(permit).value());
    }

  private:
    Semaphore semaphore_;
};

class ReadGuard {
  public:
    explicit ReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  private:
    SemaphorePermit permit_;
};

class WriteGuard {
  public:
    explicit WriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  private:
    SemaphorePermit permit_;
};

// A fair read-write lock: many readers or one writer; a queued writer is not overtaken by
// readers that arrive after it.
class AsyncRwLock {
  public:
    static constexpr std::size_t MAX_READS = std::numeric_limits<std::uint32_t>::max() >> 3;

    AsyncRwLock() : semaphore_(MAX_READS) {}

    boost::asio::awaitable<Result<ReadGuard, AcquireError>> read() {
        auto permit = co_await semaphore_.acquire(1);
        if (!permit.ok()) {
            co_return err(permit.error());
        }
        co_return ReadGuard(std::move(permit).value());
    }

    boost::asio::awaitable<Result<WriteGuard, AcquireError>> write() {
        auto permit = co_await semaphore_.acquire(MAX_READS);
        if (!permit.ok()) {
            co_return err(permit.error());
        }
        co_return WriteGuard(std::move(permit).value());
    }

    std::optional<ReadGuard> try_read() {
        auto permit = semaphore_.try_acquire(1);
        if (!permit.ok()) {
            return std::nullopt;
        }
        return ReadGuard(std::move(permit).value());
    }

    std::optional<WriteGuard> try_write() {
        auto permit = semaphore_.try_acquire(MAX_READS);
        if (!permit.ok()) {
            return std::nullopt;
        }
        return WriteGuard(std::move(permit).value());
    }

  private:
    Semaphore semaphore_;
};

}  // namespace common::async
