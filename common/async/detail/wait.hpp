#pragma once
// The waiting machinery shared by every primitive of common::async.
//
// Each primitive keeps its state in a reference-counted core (a CoreBase) guarded by one
// std::mutex. A task that must wait links a WaiterNode into the core's intrusive list and is
// woken with a Wake reason; the woken task then retries its operation (or, for semaphores, finds
// its permits already assigned). Wake-ups are collected in a WakeBatch under the lock and run
// after it is released, so no completion handler and no user code ever runs under a core lock.
//
// A wake-up is queued as a continuation of the waking task (boost::asio::defer): on a worker of
// the runtime it runs on the same thread as soon as the waker yields its thread, instead of
// waking an idle worker through the kernel, which costs several times a whole hand-off. The
// price: a waker that keeps its thread busy for long before its next co_await holds back the
// tasks it woke, which other workers do not take over meanwhile.
//
// Asio rules that this file keeps:
// - a completion handler is never invoked from inside its initiating function, but queued on its
//   associated executor with its associated allocator;
// - a pending wait counts as outstanding work on the handler's executor;
// - a wait whose handler carries a connected cancellation slot can be cancelled; the cancellation
//   handler holds only a weak reference, so it is harmless once the wait is over;
// - when an execution context shuts down, the pending waits of its handlers are destroyed (not
//   invoked), which breaks the ownership cycle core -> waiter -> coroutine frame -> core;
// - a context may be destroyed as soon as its handlers have run, even while the thread that
//   queued one of them (a blocking job, another runtime) has not yet returned from queuing it and
//   still holds copies of the handler's executor; so the context's shutdown waits until every
//   wake-up of its waiters that was under way is done with the executor.

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::async::detail {

// Why a waiter was woken.
enum class Wake : unsigned char {
    ready,      // the condition it waited for holds (for a semaphore: its permits are assigned)
    closed,     // the primitive was closed or destroyed
    cancelled,  // the wait itself was cancelled
};

class CoreBase;

// The cores that had waiters from one execution context, and the wake-ups of its waiters that
// are under way (see wait.cpp).
struct RegistryState {
    explicit RegistryState(boost::asio::execution_context* owner) : context(owner) {}

    // A waiter of the context left a core's list to be woken; called under that core's lock, so
    // that the context's shutdown either still finds the waiter in the list or counts its wake-up.
    void begin_wake() { waking.fetch_add(1, std::memory_order_seq_cst); }

    // Whether a wake-up begun with begin_wake may still touch the context: false only once the
    // context's shutdown has stopped waiting for wake-ups, when the context may be gone.
    bool context_alive() {
        if (!dead.load(std::memory_order_seq_cst)) {
            return true;  // a shutdown that starts later sees this wake-up counted
        }
        std::lock_guard lock(mutex);
        return !drained;
    }

    // The wake-up is done with the context (every copy of its executor is gone).
    void end_wake() {
        if (waking.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            dead.load(std::memory_order_seq_cst)) {
            std::lock_guard lock(mutex);
            woken.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable woken;
    std::vector<std::weak_ptr<CoreBase>> cores;
    std::size_t sweep_at = 64;
    bool drained = false;  // the shutdown no longer waits for wake-ups (under mutex)
    std::atomic<bool> dead{false};
    std::atomic<std::size_t> waking{0};
    boost::asio::execution_context* const context;
};

struct WaiterNode {
    WaiterNode* prev = nullptr;
    WaiterNode* next = nullptr;
    std::uint64_t ticket = 0;  // tells a reused address apart from the node it once was
    boost::asio::execution_context* context = nullptr;  // the handler's context, if any
    std::shared_ptr<RegistryState> registry;            // the context's, once registered
    std::size_t amount = 0;                             // permits wanted (semaphores)
    unsigned kind = 0;                                  // which condition of the core it awaits
    Wake reason = Wake::ready;                          // set while queued in a WakeBatch
    void (*complete_fn)(WaiterNode*, Wake) = nullptr;   // consumes the node
    void (*destroy_fn)(WaiterNode*) = nullptr;          // consumes the node without waking it

    void complete(Wake why) { complete_fn(this, why); }
    void destroy() { destroy_fn(this); }
};

// Intrusive doubly linked FIFO list of waiters; owned by a core, used under its lock.
class WaiterList {
  public:
    bool empty() const { return head_ == nullptr; }
    WaiterNode* front() const { return head_; }

    void push_back(WaiterNode* node) {
        node->next = nullptr;
        node->prev = tail_;
        if (tail_ != nullptr) {
            tail_->next = node;
        } else {
            head_ = node;
        }
        tail_ = node;
    }

    void erase(WaiterNode* node) {
        (node->prev != nullptr ? node->prev->next : head_) = node->next;
        (node->next != nullptr ? node->next->prev : tail_) = node->prev;
        node->prev = node->next = nullptr;
    }

    // Finds a node by address and ticket without touching any node that is not in the list.
    WaiterNode* find(const WaiterNode* node, std::uint64_t ticket) const {
        for (WaiterNode* it = head_; it != nullptr; it = it->next) {
            if (it == node) {
                return it->ticket == ticket ? it : nullptr;
            }
        }
        return nullptr;
    }

  private:
    WaiterNode* head_ = nullptr;
    WaiterNode* tail_ = nullptr;
};

// Waiters to wake once the core's lock is released. Runs them on destruction, in FIFO order.
class WakeBatch {
  public:
    WakeBatch() = default;
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
    ~WakeBatch() { run(); }

    void add(WaiterNode* node, Wake why) {
        if (node->registry) {
            node->registry->begin_wake();
        }
        node->reason = why;
        node->next = nullptr;
        if (tail_ != nullptr) {
            tail_->next = node;
        } else {
            head_ = node;
        }
        tail_ = node;
    }

    void run() {
        while (head_ != nullptr) {
            WaiterNode* node = head_;
            head_ = node->next;
            if (head_ == nullptr) {
                tail_ = nullptr;
            }
            node->next = nullptr;
            node->complete(node->reason);
        }
    }

  private:
    WaiterNode* head_ = nullptr;
    WaiterNode* tail_ = nullptr;
};

// Looks up the per-context registry of cores with pending waits (cached per thread).
const std::shared_ptr<RegistryState>& registry_for(boost::asio::execution_context& context);

class CoreBase : public std::enable_shared_from_this<CoreBase> {
  public:
    CoreBase() = default;
    CoreBase(const CoreBase&) = delete;
    CoreBase& operator=(const CoreBase&) = delete;
    virtual ~CoreBase();

    // Removes a pending waiter and wakes it with Wake::cancelled. False when it had already left.
    bool cancel(WaiterNode* node, std::uint64_t ticket);

    // Removes a pending waiter and destroys it without waking it. False when it had already left.
    bool remove(WaiterNode* node, std::uint64_t ticket);

    // Destroys, without waking them, the waiters whose handlers belong to a context that is
    // shutting down.
    void abandon(boost::asio::execution_context& context);

    // Links a waiter at the back of the list; the caller holds mutex_.
    void link(WaiterNode* node);

    // Moves every waiter of the given kind (all kinds when kind is ANY_KIND) into the batch.
    void wake_all(WakeBatch& batch, Wake why, unsigned kind = ANY_KIND);

    // Runs change(batch) under the lock; the waiters it moved into the batch are woken once the
    // lock is released. Returns what change returns.
    template <class Change>
    decltype(auto) update(Change&& change) {
        WakeBatch batch;
        std::lock_guard lock(mutex_);
        return change(batch);
    }

    static constexpr unsigned ANY_KIND = ~0U;

    mutable std::mutex mutex_;
    WaiterList waiters_;

  protected:
    // Called under the lock after a waiter left the list without being woken (cancelled or
    // abandoned), so that a core can hand what it reserved to the next waiters.
    virtual void on_waiter_removed(WakeBatch& /*batch*/) {}

  private:
    bool withdraw(WaiterNode* node, std::uint64_t ticket, bool wake);
    // The context's live registry, which this core is then registered with; null while the
    // context shuts down.
    std::shared_ptr<RegistryState> ensure_registered(boost::asio::execution_context& context);

    std::uint64_t next_ticket_ = 0;
    std::shared_ptr<RegistryState> registry_;
    std::vector<std::shared_ptr<RegistryState>> more_registries_;
};

// The cancellation handler installed in a waiting handler's slot. It may outlive the wait (a slot
// keeps its last handler), so it holds only a weak reference and identifies the node by ticket.
class CancelWait {
  public:
    CancelWait(std::weak_ptr<CoreBase> core, WaiterNode* node, std::uint64_t ticket)
        : core_(std::move(core)), node_(node), ticket_(ticket) {}

    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) {
            return;
        }
        if (auto core = core_.lock()) {
            core->cancel(node_, ticket_);
        }
    }

  private:
    std::weak_ptr<CoreBase> core_;
    WaiterNode* node_;
    std::uint64_t ticket_;
};

// Whether the running coroutine has been asked to stop (pass it
// `co_await boost::asio::this_coro::cancellation_state`). A wait whose wake-up was already queued
// when its cancellation came resumes like any other; a waiter checks this after waking and
// before taking anything, so that a cancelled wait (the losing side of `a || b`) takes nothing.
inline bool stop_requested(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// Maps a Wake reason to the argument of a wait's completion handler.
struct IdentityMap {
    Wake operator()(Wake why) const { return why; }
};

// A waiter that completes an Asio completion handler.
template <class Handler, class Map>
class HandlerWaiter final : public WaiterNode {
    using Allocator =
        boost::asio::associated_allocator_t<Handler, boost::asio::recycling_allocator<void>>;
    using NodeAllocator =
        typename std::allocator_traits<Allocator>::template rebind_alloc<HandlerWaiter>;
    using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

  public:
    static HandlerWaiter* create(Handler&& handler, Map map, unsigned kind, std::size_t amount) {
        NodeAllocator alloc(boost::asio::get_associated_allocator(
            handler, boost::asio::recycling_allocator<void>()));
        HandlerWaiter* node = std::allocator_traits<NodeAllocator>::allocate(alloc, 1);
        std::allocator_traits<NodeAllocator>::construct(alloc, node, std::move(handler),
                                                        std::move(map));
        node->kind = kind;
        node->amount = amount;
        return node;
    }

    HandlerWaiter(Handler&& handler, Map map)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(
              boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
              boost::asio::execution::outstanding_work.tracked)),
          map_(std::move(map)) {
        context = &boost::asio::query(work_, boost::asio::execution::context);
        complete_fn = &do_complete;
        destroy_fn = &do_destroy;
    }

  private:
    static void release(HandlerWaiter* self) {
        NodeAllocator alloc(boost::asio::get_associated_allocator(
            self->handler_, boost::asio::recycling_allocator<void>()));
        std::allocator_traits<NodeAllocator>::destroy(alloc, self);
        std::allocator_traits<NodeAllocator>::deallocate(alloc, self, 1);
    }

    static void do_complete(WaiterNode* base, Wake why) {
        auto* self = static_cast<HandlerWaiter*>(base);
        std::shared_ptr<RegistryState> registry = std::move(self->registry);
        if (registry == nullptr) {
            hand_over(self, why);
        } else if (registry->context_alive()) {
            hand_over(self, why);
            registry->end_wake();
        } else {
            // The context is gone or going, and destroying the handler or its executor would
            // touch it: the node is left as it is. Only a core destroyed while its last waiter's
            // context shut down on another thread gets here.
            registry->end_wake();
        }
    }

    // Queues the handler; every copy of its executor is gone when this returns.
    static void hand_over(HandlerWaiter* self, Wake why) {
        Handler handler(std::move(self->handler_));
        WorkExecutor work(std::move(self->work_));
        auto argument = self->map_(why);
        release(self);  // memory goes back before the upcall, as Asio requires
        boost::asio::defer(boost::asio::append(std::move(handler), std::move(argument)));
    }

    static void do_destroy(WaiterNode* base) { release(static_cast<HandlerWaiter*>(base)); }

    Handler handler_;
    WorkExecutor work_;
    Map map_;
};

// Starts a wait on a core. `check` runs under the core's lock: it returns a Wake reason to
// complete at once, or nothing to wait. The handler receives map(reason).
template <class Map, class Check>
class WaitInitiation {
  public:
    WaitInitiation(std::shared_ptr<CoreBase> core, unsigned kind, std::size_t amount, Check check,
                   Map map)
        : core_(std::move(core)),
          kind_(kind),
          amount_(amount),
          check_(std::move(check)),
          map_(std::move(map)) {}

    template <class Handler>
    void operator()(Handler&& handler) {
        using Decayed = std::decay_t<Handler>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(core_->mutex_);
        if (std::optional<Wake> now = check_()) {
            lock.unlock();
            boost::asio::defer(
                boost::asio::append(std::forward<Handler>(handler), std::move(map_)(*now)));
            return;
        }
        auto* node = HandlerWaiter<Decayed, Map>::create(Decayed(std::forward<Handler>(handler)),
                                                         std::move(map_), kind_, amount_);
        core_->link(node);
        const std::uint64_t ticket = node->ticket;
        lock.unlock();
        if (slot.is_connected()) {
            slot.template emplace<CancelWait>(core_, node, ticket);
        }
    }

  private:
    std::shared_ptr<CoreBase> core_;
    unsigned kind_;
    std::size_t amount_;
    Check check_;
    Map map_;
};

template <class Map = IdentityMap, class Check, class Token>
auto async_wait(std::shared_ptr<CoreBase> core, unsigned kind, std::size_t amount, Check check,
                Token&& token, Map map = Map{}) {
    using Argument = decltype(map(Wake::ready));
    return boost::asio::async_initiate<Token, void(Argument)>(
        WaitInitiation<Map, Check>(std::move(core), kind, amount, std::move(check), std::move(map)),
        token);
}

}  // namespace common::async::detail
