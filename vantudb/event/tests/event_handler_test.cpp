#include "vantudb/event/event_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/async/runtime.hpp"

namespace vantudb::event {
namespace {

// An event whose copies are counted, so a test can see when every copy is gone.
using Event = std::shared_ptr<int>;

common::async::Runtime make_runtime() {
    common::async::RuntimeOptions options;
    options.worker_threads = 2;
    return common::async::Runtime::create(options).value();
}

// Waits (without a time bound on the happy path) for a condition another thread makes true.
template <class F>
bool eventually(F&& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(EventHandlerTest, SyncCallbackRunsInPlace) {
    std::thread::id seen;
    int value = 0;
    const auto handler = EventHandler<Event>::sync_callback([&](Event e) {
        seen = std::this_thread::get_id();
        value = *e;
    });
    handler.handle(std::make_shared<int>(7));
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_EQ(value, 7);
}

TEST(EventHandlerTest, AsyncCallbackRunsDetached) {
    auto runtime = make_runtime();
    std::atomic<int> sum = 0;
    const auto handler =
        EventHandler<Event>::async_callback([&sum](Event e) -> boost::asio::awaitable<void> {
            sum += *e;
            co_return;
        });
    auto done = runtime.block_on([&]() -> boost::asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i)
            handler.handle(std::make_shared<int>(i));
        co_return;
    }());
    ASSERT_TRUE(done);
    EXPECT_TRUE(eventually([&] { return sum == 6; }));
}

TEST(EventHandlerTest, FullQueueHoldsUpOnlyTheSendingTasks) {
    auto runtime = make_runtime();
    auto [sender, receiver] = common::async::bounded_queue<Event>(1);
    const auto handler = EventHandler<Event>::channel_sender(std::move(sender));
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    auto third = std::make_shared<int>(3);
    const std::weak_ptr<int> watch_second = second;
    const std::weak_ptr<int> watch_third = third;

    // Nobody reads: handle() returns at once every time.
    auto emitted = runtime.block_on([&]() -> boost::asio::awaitable<void> {
        handler.handle(std::move(first));
        handler.handle(std::move(second));
        handler.handle(std::move(third));
        co_return;
    }());
    ASSERT_TRUE(emitted);

    // One event fits the queue; the other two wait in their tasks. Dropping the reader ends
    // those tasks and drops their events.
    EXPECT_TRUE(eventually([&] { return receiver.try_recv().ok(); }));
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(eventually([&] { return watch_second.expired() && watch_third.expired(); }));
}

}  // namespace
}  // namespace vantudb::event
