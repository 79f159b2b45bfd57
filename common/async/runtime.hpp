#pragma once
// The process runtime: one io_context run by a thread per processor core, and a separate pool of
// up to 512 threads for blocking work (host-name lookups, file reads).
//
// Every task gets a strand of its own on a multi-threaded runtime, so a task's steps (and the
// branches of `a || b` inside it, and a cancellation delivered to it) never run at the same time
// on two threads. A step that a worker posts (a task woken by a message, a task spawned) runs on
// that worker once its current step returns; only a worker with more than one step queued wakes
// an idle one to share them. A current-thread runtime runs its tasks only inside block_on, on the calling
// thread.
//
// Threads of a runtime know it: RuntimeHandle::try_current() returns it on its workers, its
// blocking threads and, during block_on, on the thread of a current-thread runtime.
//
// Destroying the Runtime stops the workers, waits for running blocking jobs, drops blocking jobs
// that have not started, and destroys every task still pending (their joiners see
// JoinError::cancelled).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/task.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace common::async {

struct RuntimeOptions {
    enum class Flavor { multi_thread, current_thread };

    Flavor flavor = Flavor::multi_thread;
    std::size_t worker_threads = 0;  // 0: one per processor core (multi_thread only)
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};  // an idle blocking thread then ends
};

namespace detail {

// A move-only job for the blocking pool.
class BlockingJob {
  public:
    template <class F>
    explicit BlockingJob(F&& f)
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    void operator()() { impl_->run(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : f(std::move(f)) {}
        explicit Impl(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };

    std::unique_ptr<Base> impl_;
};

class RuntimeState;

// Runs f on a blocking thread and finishes the task's core with its result; a job dropped
// unrun (the runtime shut down) finishes it as cancelled.
template <class R, class F>
class BlockingCall {
  public:
    BlockingCall(std::shared_ptr<TaskCore<R>> core, F f)
        : finisher_(std::move(core)), f_(std::move(f)) {}

    void operator()() {
        using Output = typename TaskCore<R>::Output;
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
                finisher_.finish(Output());
            } else {
                finisher_.finish(Output(f_()));
            }
        } catch (...) {
            finisher_.finish(err(JoinError::from_exception(std::current_exception())));
        }
    }

  private:
    Finisher<R> finisher_;
    F f_;
};

}  // namespace detail

class RuntimeHandle {
  public:
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeState> state)
        : state_(std::move(state)) {}

    // The runtime of the calling thread, if it belongs to one.
    static std::optional<RuntimeHandle> try_current();

    // The executor of the runtime's io_context (for I/O objects and timers).
    boost::asio::any_io_executor executor() const;

    // An executor for one new task: a strand of its own on a multi-threaded runtime.
    boost::asio::any_io_executor task_executor() const;

    template <class T>
    JoinHandle<T> spawn(boost::asio::awaitable<T> work) const {
        if (is_shut_down()) {
            return cancelled_handle<T>();
        }
        return common::async::spawn(task_executor(), std::move(work));
    }

    // Runs f() on the blocking pool; its result (or exception, as a panic) comes back through
    // the handle.
    template <class F>
    auto spawn_blocking(F&& f) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto core = std::make_shared<detail::TaskCore<R>>();
        submit_blocking(detail::BlockingJob(
            detail::BlockingCall<R, std::decay_t<F>>(core, std::forward<F>(f))));
        return JoinHandle<R>(std::move(core));
    }

    std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(state_.get()); }
    bool operator==(const RuntimeHandle& other) const { return state_ == other.state_; }

  private:
    template <class T>
    static JoinHandle<T> cancelled_handle() {
        auto core = std::make_shared<detail::TaskCore<T>>();
        core->finish(err(JoinError(JoinError::Kind::cancelled, "runtime shut down")));
        return JoinHandle<T>(std::move(core));
    }

    bool is_shut_down() const;
    // A job that cannot be queued is dropped, which finishes its task as cancelled.
    void submit_blocking(detail::BlockingJob job) const;

    std::shared_ptr<detail::RuntimeState> state_;
};

class Runtime {
  public:
    // Fails when the worker threads cannot be started.
    static Result<Runtime, common::Error> create(RuntimeOptions options = {});

    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&&) = delete;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    RuntimeHandle handle() const { return RuntimeHandle(state_); }

    // Runs `work` as the top-level task and blocks the calling thread until it ends. Not to be
    // called from a thread of any runtime.
    template <class T>
    Result<T, JoinError> block_on(boost::asio::awaitable<T> work) {
        JoinHandle<T> task = handle().spawn(std::move(work));
        drive_until(task);
        return task.join_blocking();
    }

  private:
    explicit Runtime(std::shared_ptr<detail::RuntimeState> state) : state_(std::move(state)) {}

    template <class T>
    void drive_until(JoinHandle<T>& task) {
        if (is_current_thread()) {
            run_current_thread([&task] { return task.is_finished(); });
        }
    }

    bool is_current_thread() const;
    void run_current_thread(const std::function<bool()>& done);

    std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace common::async
