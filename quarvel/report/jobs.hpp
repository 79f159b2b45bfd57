#pragma once
// Work spread over the cores of the process runtime, its results taken in the order it was
// given: the log scan's parts, the parsing of distinct statements, the pieces of the report.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "common/async/runtime.hpp"
#include "common/error.hpp"

namespace report {

// Jobs run on the runtime's workers when the calling thread belongs to a runtime, else at once on
// the calling thread. The workers exist already and sit idle while the reports are made; a thread
// of their own per job would cost its creation each time. Jobs are given from the blocking pool,
// never from a worker, and a job does not wait for other jobs: a worker that waits holds the
// place of the jobs queued behind it.
template <class R>
class Jobs {
  public:
    Jobs() : runtime_(common::async::RuntimeHandle::try_current()) {}

    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;
    // Every job given has ended: the jobs read what their giver holds.
    ~Jobs() {
        while (!pending_.empty())
            (void)take();
    }

    // Running jobs and results not yet taken at once: a few more than the cores, so that every
    // core stays busy while the results are taken; bounds the memory that they hold.
    static std::size_t parallelism() {
        static const std::size_t jobs =
            std::max<std::size_t>(1, std::thread::hardware_concurrency()) + 2;
        return jobs;
    }

    template <class F>
    void submit(F job) {
        if (runtime_) {
            pending_.emplace_back(runtime_->spawn(as_task(std::move(job))));
        } else {
            pending_.emplace_back(job());
        }
    }

    std::size_t size() const { return pending_.size(); }

    // The oldest job's result.
    common::Fallible<R> take() {
        auto front = std::move(pending_.front());
        pending_.pop_front();
        if (auto* done = std::get_if<R>(&front))
            return std::move(*done);
        auto joined = std::get<common::async::JoinHandle<R>>(front).join_blocking();
        if (!joined.ok())
            return common::err(common::Error(joined.error().to_string()));
        return std::move(joined).value();
    }

  private:
    template <class F>
    static boost::asio::awaitable<R> as_task(F job) {
        co_return job();
    }

    std::optional<common::async::RuntimeHandle> runtime_;
    std::deque<std::variant<common::async::JoinHandle<R>, R>> pending_;
};

}  // namespace report
