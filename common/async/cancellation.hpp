#pragma once
// A cancellation token: copies share one flag; cancel() sets it for good and wakes every task
// waiting in cancelled(). Cancellation is cooperative: a task notices it by waiting on the token
// (alone, in a select, or with `||`) or by testing is_cancelled().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "common/async/detail/ready.hpp"

namespace common::async {

namespace detail {

class TokenCore final : public CoreBase {
  public:
    bool cancelled = false;
};

}  // namespace detail

class CancellationToken {
  public:
    CancellationToken() : core_(std::make_shared<detail::TokenCore>()) {}

    void cancel() const {
        detail::WakeBatch batch;
        std::lock_guard lock(core_->mutex_);
        core_->cancelled = true;
        core_->wake_all(batch, detail::Wake::ready);
    }

    bool is_cancelled() const {
        std::lock_guard lock(core_->mutex_);
        return core_->cancelled;
    }

    // Completes once the token is cancelled (true), or when this wait is cancelled (false).
    boost::asio::awaitable<bool> cancelled() const {
        auto* raw = core_.get();
        detail::Wake why = co_await detail::async_ready(
            core_, 0, [raw] { return raw->cancelled; }, boost::asio::deferred);
        co_return why == detail::Wake::ready;
    }

    // Select branch: yields std::monostate once the token is cancelled.
    class Branch {
      public:
        using output_type = std::monostate;

        explicit Branch(std::shared_ptr<detail::TokenCore> core) : core_(std::move(core)) {}

        std::optional<output_type> try_now() {
            std::lock_guard lock(core_->mutex_);
            if (core_->cancelled) {
                return std::monostate{};
            }
            return std::nullopt;
        }

        bool arm(const std::shared_ptr<detail::NotifyCore>& notify) {
            auto* raw = core_.get();
            return arming_.arm(
                core_, 0, [raw] { return raw->cancelled; }, notify);
        }

        void disarm() { arming_.disarm(); }

      private:
        std::shared_ptr<detail::TokenCore> core_;
        detail::Arming arming_;
    };

    Branch cancelled_branch() const { return Branch(core_); }

  private:
    std::shared_ptr<detail::TokenCore> core_;
};

}  // namespace common::async
