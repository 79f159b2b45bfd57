#include "common/async/runtime.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace common::async {

namespace detail {

namespace {

thread_local RuntimeState* current_runtime = nullptr;

// Sets the current runtime of this thread for a scope.
class CurrentRuntimeScope {
  public:
    explicit CurrentRuntimeScope(RuntimeState* state)
        : previous_(std::exchange(current_runtime, state)) {}
    ~CurrentRuntimeScope() { current_runtime = previous_; }
    CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
    CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

  private:
    RuntimeState* previous_;
};

// io_context whose services can be shut down before the object itself goes, so that pending
// tasks are destroyed while the runtime is being dropped and not whenever the last handle goes.
class RuntimeContext final : public boost::asio::io_context {
  public:
    explicit RuntimeContext(int concurrency_hint) : io_context(concurrency_hint) {}
    using boost::asio::execution_context::shutdown;
};

// Threads are started on demand up to a maximum and end after an idle period.
class BlockingPool {
  public:
    BlockingPool(RuntimeState* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive)
        : shared_(std::make_shared<Shared>()) {
        shared_->owner = owner;
        shared_->max_threads = std::max<std::size_t>(1, max_threads);
        shared_->keep_alive = keep_alive;
    }

    // False (and the job is dropped) when the pool is shut down or no thread can be started.
    bool submit(BlockingJob job) {
        std::unique_lock lock(shared_->mutex);
        if (shared_->shut_down) {
            return false;
        }
        shared_->queue.push_back(std::move(job));
        if (shared_->idle >= shared_->queue.size() || shared_->threads >= shared_->max_threads) {
            shared_->work_ready.notify_one();
            return true;
        }
        try {
            std::thread(&BlockingPool::thread_main, shared_).detach();
            ++shared_->threads;
        } catch (const std::system_error&) {
            if (shared_->threads == 0) {
                BlockingJob dropped = std::move(shared_->queue.back());
                shared_->queue.pop_back();
                lock.unlock();
                return false;
            }
            // The running threads will get to it.
        }
        return true;
    }

    // Drops the jobs not yet started and waits for the running ones.
    void shutdown() {
        std::deque<BlockingJob> dropped;
        std::unique_lock lock(shared_->mutex);
        shared_->shut_down = true;
        dropped.swap(shared_->queue);
        shared_->work_ready.notify_all();
        lock.unlock();
        dropped.clear();
        lock.lock();
        shared_->all_ended.wait(lock, [this] { return shared_->threads == 0; });
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable work_ready;
        std::condition_variable all_ended;
        std::deque<BlockingJob> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::size_t max_threads = 1;
        std::chrono::milliseconds keep_alive{0};
        bool shut_down = false;
        RuntimeState* owner = nullptr;
    };

    static void thread_main(std::shared_ptr<Shared> shared) {
        CurrentRuntimeScope scope(shared->owner);
        std::unique_lock lock(shared->mutex);
        for (;;) {
            if (shared->queue.empty() && !shared->shut_down) {
                ++shared->idle;
                const bool woken = shared->work_ready.wait_for(lock, shared->keep_alive, [&] {
                    return !shared->queue.empty() || shared->shut_down;
                });
                --shared->idle;
                if (!woken) {
                    break;
                }
            }
            if (shared->queue.empty()) {
                break;  // shut down
            }
            BlockingJob job = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        --shared->threads;
        shared->all_ended.notify_all();
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
  public:
    explicit RuntimeState(const RuntimeOptions& options)
        : current_thread_(options.flavor == RuntimeOptions::Flavor::current_thread),
          worker_count_(current_thread_ ? 0 : worker_count(options.worker_threads)),
          context_(worker_count_ > 1 ? static_cast<int>(worker_count_) : 1),
          work_(context_.get_executor()),
          blocking_(this, options.max_blocking_threads, options.blocking_keep_alive) {}

    ~RuntimeState() { shutdown(); }

    void start_workers() {
        workers_.reserve(worker_count_);
        for (std::size_t i = 0; i < worker_count_; ++i) {
            workers_.emplace_back([this] {
                CurrentRuntimeScope scope(this);
                context_.run();
            });
        }
    }

    void shutdown() {
        bool expected = false;
        if (!shut_down_.compare_exchange_strong(expected, true)) {
            return;
        }
        work_.reset();
        context_.stop();
        for (auto& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
        workers_.clear();
        blocking_.shutdown();
        context_.shutdown();
    }

    bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }
    bool is_current_thread() const { return current_thread_; }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    boost::asio::any_io_executor task_executor() {
        if (worker_count_ > 1) {
            // A task's next step, posted by a worker (a message that wakes it, the strand
            // passing on), is a continuation: it goes to that worker's own queue and runs there
            // once the current step returns, instead of waking an idle worker to run it while
            // this one goes idle. A worker with more than one step queued still wakes a helper,
            // so independent tasks spread over the workers as before.
            return boost::asio::make_strand(boost::asio::require(
                context_.get_executor(), boost::asio::execution::relationship.continuation));
        }
        return context_.get_executor();
    }

    void submit_blocking(BlockingJob job) {
        if (!is_shut_down()) {
            blocking_.submit(std::move(job));
        }
    }

    void run_current_thread(const std::function<bool()>& done) {
        CurrentRuntimeScope scope(this);
        while (!done() && !context_.stopped()) {
            context_.run_one();
        }
    }

  private:
    static std::size_t worker_count(std::size_t requested) {
        if (requested > 0) {
            return requested;
        }
        return std::max(1U, std::thread::hardware_concurrency());
    }

    const bool current_thread_;
    const std::size_t worker_count_;
    RuntimeContext context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
    std::atomic<bool> shut_down_{false};
};

}  // namespace detail

std::optional<RuntimeHandle> RuntimeHandle::try_current() {
    if (detail::current_runtime == nullptr) {
        return std::nullopt;
    }
    return RuntimeHandle(detail::current_runtime->shared_from_this());
}

boost::asio::any_io_executor RuntimeHandle::executor() const {
    return state_->executor();
}

boost::asio::any_io_executor RuntimeHandle::task_executor() const {
    return state_->task_executor();
}

bool RuntimeHandle::is_shut_down() const {
    return state_->is_shut_down();
}

void RuntimeHandle::submit_blocking(detail::BlockingJob job) const {
    state_->submit_blocking(std::move(job));
}

Result<Runtime, common::Error> Runtime::create(RuntimeOptions options) {
    std::shared_ptr<detail::RuntimeState> state;
    try {
        state = std::make_shared<detail::RuntimeState>(options);
        state->start_workers();
    } catch (const std::system_error& error) {
        // Threads already started are stopped and joined by the state's destructor.
        return err(common::Error(error.what()));
    }
    return Runtime(std::move(state));
}

Runtime::~Runtime() {
    if (state_) {
        state_->shutdown();
    }
}

bool Runtime::is_current_thread() const {
    return state_->is_current_thread();
}

void Runtime::run_current_thread(const std::function<bool()>& done) {
    state_->run_current_thread(done);
}

}  // namespace common::async
