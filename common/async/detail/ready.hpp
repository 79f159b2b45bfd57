#pragma once
// Readiness waits: a task waits until a primitive *may* let its operation succeed, then retries
// the operation itself. Nothing is handed over inside the wake-up, and a woken task that was
// cancelled meanwhile does not retry (see stop_requested), so a wait that is cancelled, or that
// loses a select, never takes a value with it.

#include <boost/asio/recycling_allocator.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/detail/wait.hpp"

namespace common::async::detail {

// Waits until pred() holds under the core's lock; completes with void(Wake).
template <class Pred, class Token>
auto async_ready(std::shared_ptr<CoreBase> core, unsigned kind, Pred pred, Token&& token) {
    auto check = [pred = std::move(pred)]() mutable -> std::optional<Wake> {
        if (pred()) {
            return Wake::ready;
        }
        return std::nullopt;
    };
    return async_wait(std::move(core), kind, 0, std::move(check), std::forward<Token>(token));
}

// A one-waiter notification with a stored permit, so that a notify that comes before the wait
// is not lost. Used by select to learn that one of its branches became ready.
class NotifyCore final : public CoreBase {
  public:
    void notify() {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        if (WaiterNode* front = waiters_.front()) {
            waiters_.erase(front);
            batch.add(front, Wake::ready);
        } else {
            permit_ = true;
        }
    }

    bool take_permit_locked() { return std::exchange(permit_, false); }

  private:
    bool permit_ = false;
};

// A node linked into some primitive's waiter list on behalf of a select: waking it notifies the
// select's NotifyCore.
class ReadyNode final : public WaiterNode {
    using Allocator = boost::asio::recycling_allocator<ReadyNode>;

  public:
    static ReadyNode* create(std::shared_ptr<NotifyCore> notify, unsigned kind) {
        Allocator alloc;
        ReadyNode* node = alloc.allocate(1);
        std::construct_at(node, std::move(notify));
        node->kind = kind;
        return node;
    }

    explicit ReadyNode(std::shared_ptr<NotifyCore> notify) : notify_(std::move(notify)) {
        complete_fn = &do_complete;
        destroy_fn = &do_destroy;
    }

  private:
    static void release(ReadyNode* self) {
        std::destroy_at(self);
        Allocator().deallocate(self, 1);
    }

    static void do_complete(WaiterNode* base, Wake /*why*/) {
        auto* self = static_cast<ReadyNode*>(base);
        std::shared_ptr<NotifyCore> notify = std::move(self->notify_);
        release(self);
        notify->notify();
    }

    static void do_destroy(WaiterNode* base) { release(static_cast<ReadyNode*>(base)); }

    std::shared_ptr<NotifyCore> notify_;
};

// One readiness registration of a select branch with one core.
class Arming {
  public:
    Arming() = default;
    Arming(const Arming&) = delete;
    Arming& operator=(const Arming&) = delete;
    Arming(Arming&& other) noexcept
        : core_(std::move(other.core_)),
          node_(std::exchange(other.node_, nullptr)),
          ticket_(other.ticket_) {}
    Arming& operator=(Arming&&) = delete;
    ~Arming() { disarm(); }

    // Links a readiness node unless pred() already holds under the core's lock; false then.
    template <class Pred>
    bool arm(std::shared_ptr<CoreBase> core, unsigned kind, Pred pred,
             const std::shared_ptr<NotifyCore>& notify) {
        disarm();
        ReadyNode* node = ReadyNode::create(notify, kind);
        {
            std::unique_lock lock(core->mutex_);
            if (!pred()) {
                core->link(node);
                ticket_ = node->ticket;
                node_ = node;
                core_ = std::move(core);
                return true;
            }
        }
        node->destroy();
        return false;
    }

    void disarm() {
        if (node_ != nullptr) {
            // When the node is gone already, whoever took it has woken (or is waking) the select.
            core_->remove(node_, ticket_);
            node_ = nullptr;
            core_.reset();
        }
    }

  private:
    std::shared_ptr<CoreBase> core_;
    WaiterNode* node_ = nullptr;
    std::uint64_t ticket_ = 0;
};

}  // namespace common::async::detail
