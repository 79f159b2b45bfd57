#include "common/async/detail/wait.hpp"

#include <algorithm>

namespace common::async::detail {

// A RegistryState per execution context. When the context shuts down, the waiters of its
// handlers are destroyed; otherwise a coroutine suspended on a primitive that its own frame keeps
// alive would never be freed. Then the shutdown waits for the wake-ups that other threads are
// handing over to the context right now, so that the context outlives their use of it.
//
// A wake-up is counted (begin_wake) under the lock of the core it leaves, and the shutdown
// abandons the waiters of each live core under that lock after marking the registry dead: a
// waiter is either abandoned or counted before the shutdown waits. The count and the dead flag
// are sequentially consistent, so that a wake-up that saw the registry alive is one the shutdown
// waits for.

namespace {

class WaitRegistry final : public boost::asio::execution_context::service {
  public:
    using key_type = WaitRegistry;
    static boost::asio::execution_context::id id;

    explicit WaitRegistry(boost::asio::execution_context& context)
        : service(context), state_(std::make_shared<RegistryState>(&context)) {}

    const std::shared_ptr<RegistryState>& state() const { return state_; }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<CoreBase>> cores;
        {
            std::lock_guard lock(state_->mutex);
            state_->dead.store(true, std::memory_order_seq_cst);
            cores.swap(state_->cores);
        }
        for (auto& weak : cores) {
            if (auto core = weak.lock()) {
                core->abandon(context());
            }
        }
        std::unique_lock lock(state_->mutex);
        state_->woken.wait(lock,
                           [this] { return state_->waking.load(std::memory_order_seq_cst) == 0; });
        state_->drained = true;
    }

    std::shared_ptr<RegistryState> state_;
};

boost::asio::execution_context::id WaitRegistry::id;

}  // namespace

const std::shared_ptr<RegistryState>& registry_for(boost::asio::execution_context& context) {
    // One entry per thread: a thread nearly always waits on behalf of one context. The cached
    // state outlives its context, and its dead flag tells a destroyed context apart from a new
    // one at the same address.
    thread_local std::shared_ptr<RegistryState> cached;
    if (!cached || cached->context != &context || cached->dead.load(std::memory_order_acquire)) {
        cached = boost::asio::use_service<WaitRegistry>(context).state();
    }
    return cached;
}

CoreBase::~CoreBase() {
    // Owners close their primitive before the core goes; a waiter still linked here could never
    // be woken otherwise, so it learns that the primitive is gone.
    WakeBatch batch;
    wake_all(batch, Wake::closed);
}

void CoreBase::link(WaiterNode* node) {
    node->ticket = ++next_ticket_;
    if (node->context != nullptr) {
        node->registry = ensure_registered(*node->context);
    }
    waiters_.push_back(node);
}

std::shared_ptr<RegistryState> CoreBase::ensure_registered(
    boost::asio::execution_context& context) {
    const auto live_here = [&context](const std::shared_ptr<RegistryState>& registry) {
        return registry && registry->context == &context &&
               !registry->dead.load(std::memory_order_acquire);
    };
    if (live_here(registry_)) {
        return registry_;
    }
    auto known = std::find_if(more_registries_.begin(), more_registries_.end(), live_here);
    if (known != more_registries_.end()) {
        return *known;
    }
    const std::shared_ptr<RegistryState>& registry = registry_for(context);
    {
        std::lock_guard lock(registry->mutex);
        if (registry->dead.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        if (registry->cores.size() >= registry->sweep_at) {
            std::erase_if(registry->cores,
                          [](const std::weak_ptr<CoreBase>& core) { return core.expired(); });
            registry->sweep_at = std::max<std::size_t>(64, registry->cores.size() * 2);
        }
        registry->cores.push_back(weak_from_this());
    }
    // Nearly every core serves one context: keep the first registration inline.
    if (!registry_ || registry_->dead.load(std::memory_order_acquire)) {
        registry_ = registry;
        return registry_;
    }
    std::erase_if(more_registries_, [](const std::shared_ptr<RegistryState>& stale) {
        return stale->dead.load(std::memory_order_acquire);
    });
    more_registries_.push_back(registry);
    return more_registries_.back();
}

bool CoreBase::cancel(WaiterNode* node, std::uint64_t ticket) {
    return withdraw(node, ticket, true);
}

bool CoreBase::remove(WaiterNode* node, std::uint64_t ticket) {
    return withdraw(node, ticket, false);
}

bool CoreBase::withdraw(WaiterNode* node, std::uint64_t ticket, bool wake) {
    WakeBatch batch;
    {
        std::lock_guard lock(mutex_);
        WaiterNode* found = waiters_.find(node, ticket);
        if (found == nullptr) {
            return false;
        }
        waiters_.erase(found);
        if (wake) {
            batch.add(found, Wake::cancelled);
        }
        on_waiter_removed(batch);
    }
    if (!wake) {
        node->destroy();
    }
    return true;
}

void CoreBase::abandon(boost::asio::execution_context& context) {
    WaiterList doomed;
    WakeBatch batch;
    {
        std::lock_guard lock(mutex_);
        for (WaiterNode* node = waiters_.front(); node != nullptr;) {
            WaiterNode* next = node->next;
            if (node->context == &context) {
                waiters_.erase(node);
                doomed.push_back(node);
            }
            node = next;
        }
        if (!doomed.empty()) {
            on_waiter_removed(batch);
        }
    }
    // Destroying a handler may destroy coroutine frames and, through them, other primitives.
    while (WaiterNode* node = doomed.front()) {
        doomed.erase(node);
        node->destroy();
    }
}

void CoreBase::wake_all(WakeBatch& batch, Wake why, unsigned kind) {
    for (WaiterNode* node = waiters_.front(); node != nullptr;) {
        WaiterNode* next = node->next;
        if (kind == ANY_KIND || node->kind == kind) {
            waiters_.erase(node);
            batch.add(node, why);
        }
        node = next;
    }
}

}  // namespace common::async::detail
