#pragma once
// Tasks and their handles.
//
// spawn() starts a coroutine as a task of its own and returns a JoinHandle. Awaiting join()
// yields the task's output as a value, or a JoinError when the task was cancelled or ended by an
// exception (a "panic": the exception's text is kept). Dropping a JoinHandle detaches the task:
// it runs on and its output is discarded.
//
// TaskSet owns its tasks: destroying it (or abort_all) cancels every task still running, through
// the task's Asio cancellation slot. TaskTracker only counts: wait() completes once the tracker is
// closed and every tracked task has ended.
//
// A task that is cancelled ends at its next co_await (Asio's default for cancelled coroutines);
// a task whose execution context is destroyed before it ends counts as cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/detail/ready.hpp"
#include "common/result.hpp"

namespace common::async {

// Why a task gave no output.
class JoinError {
  public:
    enum class Kind {
        cancelled,    // the task was cancelled, or its runtime went away before it ended
        panicked,     // the task ended by an exception
        interrupted,  // the wait for the task was cancelled (the task itself is unaffected)
    };

    explicit JoinError(Kind kind, std::string message = {})
        : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    bool is_cancelled() const { return kind_ == Kind::cancelled; }
    bool is_panic() const { return kind_ == Kind::panicked; }

    std::string to_string() const;

    // Classifies an exception that escaped a task: Asio's operation_aborted means cancelled.
    static JoinError from_exception(std::exception_ptr exception);

    bool operator==(const JoinError&) const = default;

  private:
    Kind kind_ = Kind::cancelled;
    std::string message_;
};

// The fatal error raised in a task that awaits a task which gave no output, where no caller is
// meant to recover from that.
class JoinFailure : public std::runtime_error {
  public:
    explicit JoinFailure(JoinError error)
        : std::runtime_error(error.to_string()), error_(std::move(error)) {}

    const JoinError& error() const { return error_; }

  private:
    JoinError error_;
};

namespace detail {

template <class T>
class TaskCore final : public CoreBase {
  public:
    using Output = Result<T, JoinError>;

    // Records the output once; later calls are ignored.
    void finish(Output&& result) {
        WakeBatch batch;
        {
            std::lock_guard lock(mutex_);
            if (finished) {
                return;
            }
            output.emplace(std::move(result));
            finished = true;
            wake_all(batch, Wake::ready);
        }
        finished_cv.notify_all();
    }

    // Takes the output once the task has finished; nothing before, and an error after the
    // output has been taken already.
    std::optional<Output> take() {
        std::lock_guard lock(mutex_);
        if (!finished) {
            return std::nullopt;
        }
        if (!output) {
            return Output(
                err(JoinError(JoinError::Kind::interrupted, "task output already taken")));
        }
        Output taken = std::move(*output);
        output.reset();
        return taken;
    }

    bool is_finished() const {
        std::lock_guard lock(mutex_);
        return finished;
    }

    // Blocks the calling thread (never a runtime thread) until the task has finished.
    void wait_blocking() {
        std::unique_lock lock(mutex_);
        finished_cv.wait(lock, [this] { return finished; });
    }

    std::optional<Output> output;
    bool finished = false;
    std::condition_variable finished_cv;
};

// Finishes a task's core as cancelled unless the task finished it first; lives in the task's
// frame, so a frame destroyed with its context still reports.
template <class T>
class Finisher {
  public:
    explicit Finisher(std::shared_ptr<TaskCore<T>> core) : core_(std::move(core)) {}
    Finisher(Finisher&& other) noexcept : core_(std::move(other.core_)) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    Finisher& operator=(Finisher&&) = delete;
    ~Finisher() {
        if (core_) {
            core_->finish(err(JoinError(JoinError::Kind::cancelled)));
        }
    }

    void finish(typename TaskCore<T>::Output&& output) {
        if (auto core = std::move(core_)) {
            core->finish(std::move(output));
        }
    }

  private:
    std::shared_ptr<TaskCore<T>> core_;
};

// Makes a new task start on its executor's queue, never inline in the spawning code (co_spawn
// alone would run it up to its first suspension on the spawner's thread).
inline boost::asio::awaitable<void> start_scheduled() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::deferred);
}

template <class T>
boost::asio::awaitable<void> run_task(Finisher<T> finisher, boost::asio::awaitable<T> work) {
    using Output = typename TaskCore<T>::Output;
    try {
        co_await start_scheduled();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            finisher.finish(Output());
        } else {
            T value = co_await std::move(work);
            finisher.finish(Output(std::move(value)));
        }
    } catch (...) {
        finisher.finish(err(JoinError::from_exception(std::current_exception())));
    }
}

template <class T>
boost::asio::awaitable<Result<T, JoinError>> join_core(std::shared_ptr<TaskCore<T>> core) {
    for (;;) {
        auto output = core->take();
        if (output) {
            co_return std::move(*output);
        }
        auto* raw = core.get();
        Wake why = co_await async_ready(
            core, 0, [raw] { return raw->finished; }, boost::asio::deferred);
        if (why == Wake::cancelled ||
            stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
            co_return err(JoinError(JoinError::Kind::interrupted));
        }
    }
}

}  // namespace detail

template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}

    // Waits for the task's output. The output can be taken once.
    boost::asio::awaitable<Result<T, JoinError>> join() {
        if (!core_) {
            return empty_join();
        }
        return detail::join_core(core_);
    }

    // Blocks the calling thread until the task ends; only for threads outside every runtime.
    Result<T, JoinError> join_blocking() {
        if (!core_) {
            return err(JoinError(JoinError::Kind::interrupted, "no task"));
        }
        core_->wait_blocking();
        return std::move(*core_->take());
    }

    bool is_finished() const { return core_ && core_->is_finished(); }
    bool valid() const { return core_ != nullptr; }

  private:
    static boost::asio::awaitable<Result<T, JoinError>> empty_join() {
        co_return err(JoinError(JoinError::Kind::interrupted, "no task"));
    }

    std::shared_ptr<detail::TaskCore<T>> core_;
};

// Starts `work` as a task on `executor`. On a context run by several threads, give each task a
// strand of its own (RuntimeHandle::spawn does).
template <class Executor, class T>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> work) {
    auto core = std::make_shared<detail::TaskCore<T>>();
    boost::asio::co_spawn(executor, detail::run_task<T>(detail::Finisher<T>(core), std::move(work)),
                          boost::asio::detached);
    return JoinHandle<T>(std::move(core));
}

// Waits for every task and returns their outputs in the order of the handles.
template <class T>
boost::asio::awaitable<std::vector<Result<T, JoinError>>> join_all(
    std::vector<JoinHandle<T>> handles) {
    std::vector<Result<T, JoinError>> outputs;
    outputs.reserve(handles.size());
    for (auto& handle : handles) {
        auto output = co_await handle.join();
        outputs.push_back(std::move(output));
    }
    co_return outputs;
}

// A set of tasks that it owns: destroying the set cancels the tasks still running.
template <class T>
class TaskSet {
    struct Entry {
        explicit Entry(boost::asio::any_io_executor strand) : executor(std::move(strand)) {}
        boost::asio::cancellation_signal signal;  // used on the task's strand only
        boost::asio::any_io_executor executor;
        bool finished = false;  // set on the task's strand
    };

    class SetCore final : public detail::CoreBase {
      public:
        std::deque<Result<T, JoinError>> done;
        std::list<std::shared_ptr<Entry>> running;

        bool ready_locked() const { return !done.empty() || running.empty(); }
    };

  public:
    using Output = Result<T, JoinError>;

    TaskSet() : core_(std::make_shared<SetCore>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    // Starts `work` on a strand of `executor`, so that its cancellation is delivered in order
    // with its own steps.
    template <class Executor>
    void spawn(const Executor& executor, boost::asio::awaitable<T> work) {
        auto entry = std::make_shared<Entry>(boost::asio::make_strand(executor));
        typename std::list<std::shared_ptr<Entry>>::iterator position;
        {
            std::lock_guard lock(core_->mutex_);
            core_->running.push_back(entry);
            position = std::prev(core_->running.end());
        }
        boost::asio::co_spawn(
            entry->executor, run(core_, entry, position, std::move(work)),
            boost::asio::bind_cancellation_slot(entry->signal.slot(), boost::asio::detached));
    }

    // The output of the next task to end, in the order they end; nothing when no task is left.
    boost::asio::awaitable<std::optional<Output>> join_next() {
        std::shared_ptr<SetCore> core = core_;
        for (;;) {
            {
                std::lock_guard lock(core->mutex_);
                if (!core->done.empty()) {
                    Output output = std::move(core->done.front());
                    core->done.pop_front();
                    co_return std::optional<Output>(std::move(output));
                }
                if (core->running.empty()) {
                    co_return std::nullopt;
                }
            }
            auto* raw = core.get();
            detail::Wake why = co_await detail::async_ready(
                core, 0, [raw] { return raw->ready_locked(); }, boost::asio::deferred);
            if (why == detail::Wake::cancelled ||
                detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
                co_return std::optional<Output>(err(JoinError(JoinError::Kind::interrupted)));
            }
        }
    }

    // Asks every running task to stop; their outputs (mostly JoinError::cancelled) still arrive
    // through join_next.
    void abort_all() {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(core_->mutex_);
            entries.assign(core_->running.begin(), core_->running.end());
        }
        for (auto& entry : entries) {
            boost::asio::post(entry->executor, [entry] {
                if (!entry->finished) {
                    entry->signal.emit(boost::asio::cancellation_type::terminal);
                }
            });
        }
    }

    // Tasks still running plus outputs not yet joined.
    std::size_t size() const {
        std::lock_guard lock(core_->mutex_);
        return core_->running.size() + core_->done.size();
    }
    bool empty() const { return size() == 0; }

  private:
    static boost::asio::awaitable<void> run(
        std::shared_ptr<SetCore> core, std::shared_ptr<Entry> entry,
        typename std::list<std::shared_ptr<Entry>>::iterator position,
        boost::asio::awaitable<T> work) {
        // Reports even when the frame is destroyed with its context.
        struct Report {
            std::shared_ptr<SetCore> core;
            std::shared_ptr<Entry> entry;
            typename std::list<std::shared_ptr<Entry>>::iterator position;
            std::optional<Output> output;

            ~Report() {
                entry->finished = true;
                detail::WakeBatch batch;
                std::lock_guard lock(core->mutex_);
                core->running.erase(position);
                core->done.push_back(output ? std::move(*output)
                                            : Output(err(JoinError(JoinError::Kind::cancelled))));
                core->wake_all(batch, detail::Wake::ready);
            }
        } report{std::move(core), std::move(entry), position, std::nullopt};
        try {
            co_await detail::start_scheduled();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                report.output.emplace();
            } else {
                T value = co_await std::move(work);
                report.output.emplace(std::move(value));
            }
        } catch (...) {
            report.output.emplace(err(JoinError::from_exception(std::current_exception())));
        }
    }

    std::shared_ptr<SetCore> core_;
};

// Counts tasks; wait() completes once the tracker is closed and no tracked task is left.
class TaskTracker {
    class TrackerCore final : public detail::CoreBase {
      public:
        std::size_t count = 0;
        bool closed = false;
        bool done_locked() const { return closed && count == 0; }
    };

  public:
    // Keeps one task counted while it lives.
    class Token {
      public:
        explicit Token(std::shared_ptr<TrackerCore> core) : core_(std::move(core)) {
            std::lock_guard lock(core_->mutex_);
            ++core_->count;
        }
        Token(const Token& other) : Token(other.core_) {}
        Token(Token&&) noexcept = default;
        Token& operator=(const Token&) = delete;
        Token& operator=(Token&&) = delete;
        ~Token() {
            if (!core_) {
                return;
            }
            detail::WakeBatch batch;
            std::lock_guard lock(core_->mutex_);
            if (--core_->count == 0 && core_->closed) {
                core_->wake_all(batch, detail::Wake::ready);
            }
        }

      private:
        std::shared_ptr<TrackerCore> core_;
    };

    TaskTracker() : core_(std::make_shared<TrackerCore>()) {}

    Token token() const { return Token(core_); }

    // Starts `work` as a task counted until it ends.
    template <class Executor, class T>
    JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> work) const {
        return common::async::spawn(executor, tracked(token(), std::move(work)));
    }

    void close() {
        detail::WakeBatch batch;
        std::lock_guard lock(core_->mutex_);
        core_->closed = true;
        if (core_->count == 0) {
            core_->wake_all(batch, detail::Wake::ready);
        }
    }

    // Reopens a closed tracker; false when it was open.
    bool reopen() {
        std::lock_guard lock(core_->mutex_);
        return std::exchange(core_->closed, false);
    }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex_);
        return core_->closed;
    }

    std::size_t size() const {
        std::lock_guard lock(core_->mutex_);
        return core_->count;
    }
    bool empty() const { return size() == 0; }

    // Completes once closed and empty (true), or when this wait is cancelled (false).
    boost::asio::awaitable<bool> wait() const {
        auto* raw = core_.get();
        detail::Wake why = co_await detail::async_ready(
            core_, 0, [raw] { return raw->done_locked(); }, boost::asio::deferred);
        co_return why == detail::Wake::ready;
    }

  private:
    template <class T>
    static boost::asio::awaitable<T> tracked([[maybe_unused]] Token token,
                                             boost::asio::awaitable<T> work) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
        } else {
            co_return co_await std::move(work);
        }
    }

    std::shared_ptr<TrackerCore> core_;
};

}  // namespace common::async
