// The driver's task handles, acknowledged messages, worker handles and fallback runtime.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/tests/support.hpp"
#include "vantudb/runtime/acknowledged_message.hpp"
#include "vantudb/runtime/join_handle.hpp"
#include "vantudb/runtime/worker_handle.hpp"

namespace vantudb::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::async::Runtime;
using common::async::RuntimeHandle;
using common::async::RuntimeOptions;
using join_handle::AsyncJoinHandle;

// Tells the tests which runtime a task actually ran on, by comparing this id with a runtime
// handle's id. It dereferences try_current() unchecked, so it must only be awaited inside a
// runtime; a task spawned through AsyncJoinHandle always is.
awaitable<std::uintptr_t> runtime_id() {
    co_return RuntimeHandle::try_current()->id();
}

// Waits on a timer bound to the calling task's own executor, so the task yields and other tasks
// can reach their waiting points before the test goes on.
awaitable<void> pause(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Blocks a plain thread on a task of the driver.
template <class T>
T wait(AsyncJoinHandle<T>& handle) {
    // Polls for up to 20000 rounds of 1ms (about 20 seconds) so the join below usually finds the
    // task already done.
    for (int i = 0; i < 20000 && !handle.is_finished(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    // join() is an awaitable and a plain thread has no runtime, so a throwaway current_thread
    // runtime drives it. It is made only after spawn(), so spawn() had no current runtime and took
    // the fallback.
    auto output = Runtime::create({.flavor = RuntimeOptions::Flavor::current_thread})
                      .value()
                      .block_on(handle.join());
    // EXPECT, not ASSERT, because gtest's fatal assertions only work in functions returning void.
    EXPECT_TRUE(output.ok());
    return std::move(output).value();
}

// Must run first in this binary: nothing may have used the fallback runtime before.
TEST(AsyncJoinHandle, OutsideAnyRuntimeStartsTheFallbackOnceAndReusesIt) {
    // started() never goes back to false, so any earlier use of the fallback in this process makes
    // the test fail here.
    ASSERT_FALSE(sync::FALLBACK_RUNTIME.started());
    std::uintptr_t first = 0;
    std::uintptr_t second = 0;
    // Two plain threads spawn at the same time and race to build the fallback. Equal ids below
    // show it was built once and shared.
    std::thread a([&] {
        auto handle = AsyncJoinHandle<std::uintptr_t>::spawn(runtime_id());
        first = wait(handle);
    });
    std::thread b([&] {
        auto handle = AsyncJoinHandle<std::uintptr_t>::spawn(runtime_id());
        second = wait(handle);
    });
    a.join();
    b.join();
    EXPECT_TRUE(sync::FALLBACK_RUNTIME.started());
    // The task's runtime id equals the fallback's, so a spawn from outside any runtime went to the
    // fallback.
    EXPECT_EQ(first, sync::FALLBACK_RUNTIME.handle().id());
    EXPECT_EQ(second, first);
}

TEST(AsyncJoinHandle, InsideACurrentThreadRuntimeSpawnsThere) {
    auto runtime = Runtime::create({.flavor = RuntimeOptions::Flavor::current_thread});
    ASSERT_TRUE(runtime.ok());
    auto ids =
        runtime.value().block_on([]() -> awaitable<std::pair<std::uintptr_t, std::uintptr_t>> {
            // Inside block_on, try_current() finds the test's runtime, so the task lands there and
            // the two ids match.
            auto handle = AsyncJoinHandle<std::uintptr_t>::spawn(runtime_id());
            const std::uintptr_t task = co_await handle.join();
            co_return std::pair{task, RuntimeHandle::try_current()->id()};
        }());
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids.value().first, ids.value().second);
    // Calling handle() here builds the fallback if no earlier test did; its id must still differ
    // from the test runtime's.
    EXPECT_NE(ids.value().first, sync::FALLBACK_RUNTIME.handle().id());
}

TEST(AsyncJoinHandle, DroppedHandleLetsTheTaskFinishAndAFailedTaskIsFatalToItsJoiner) {
    auto runtime = Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime.ok());
    auto outcome = runtime.value().block_on([]() -> awaitable<void> {
        auto [tx, rx] = common::async::oneshot<int>();
        {
            // The handle is destroyed at the end of this block, before the task's 2ms pause ends.
            // Receiving 5 below shows the task ran on after its handle was gone.
            auto dropped = AsyncJoinHandle<void>::spawn(
                [](common::async::OneshotSender<int> tx) -> awaitable<void> {
                    co_await pause(2ms);
                    EXPECT_TRUE(tx.send(5).ok());
                }(std::move(tx)));
        }
        EXPECT_EQ((co_await rx.recv()).value(), 5);

        // Throws after 1ms. The joiner's join() turns that into a JoinFailure, which ends the
        // joiner as well.
        auto failing = AsyncJoinHandle<int>::spawn([]() -> awaitable<int> {
            co_await pause(1ms);
            throw std::runtime_error("no connection");
        }());
        // The joiner is itself a task: the failure ends it, and its own joiner sees why.
        auto joiner = AsyncJoinHandle<int>::spawn(failing.join());
        // The joiner is awaited through the plain task join, not AsyncJoinHandle::join(), since
        // the latter would throw; the plain join gives a result whose error can be inspected.
        auto seen =
            co_await common::async::spawn(co_await boost::asio::this_coro::executor, joiner.join())
                .join();
        CO_ASSERT(!seen.ok());
        EXPECT_TRUE(seen.error().is_panic());
        // The message of the first exception is carried through both failed joins.
        EXPECT_NE(seen.error().message().find("no connection"), std::string::npos);
    }());
    EXPECT_TRUE(outcome.ok());
}

TEST(AsyncJoinHandle, AJoinerCancelledWhileWaitingIsReportedCancelled) {
    auto runtime = Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime.ok());
    auto outcome = runtime.value().block_on([]() -> awaitable<void> {
        common::async::CancellationToken release;
        // This task ends only when the token is cancelled at the end, so its joiner stays blocked
        // until it is aborted.
        auto stuck = AsyncJoinHandle<bool>::spawn(release.cancelled());
        common::async::TaskSet<bool> joiners;
        joiners.spawn(co_await boost::asio::this_coro::executor, stuck.join());
        // Timing-based: 2ms lets the joiner reach its wait, so the abort hits it mid-join and
        // takes the interrupted path in join().
        co_await pause(2ms);  // the joiner is waiting now
        joiners.abort_all();
        auto joiner = co_await joiners.join_next();
        CO_ASSERT(joiner.has_value() && !joiner->ok());
        // A cancelled joiner is reported as cancelled, not as a panic, because join() sees the
        // cancellation state and throws operation_aborted.
        EXPECT_TRUE(joiner->error().is_cancelled()) << joiner->error().to_string();
        release.cancel();
        // The abort reached only the joiner: after the release, the joined task still yields its
        // output.
        EXPECT_TRUE(co_await stuck.join()) << "the joined task itself runs on";
    }());
    EXPECT_TRUE(outcome.ok());
}

TEST(AcknowledgedMessage, ReplyNoneOrSilentDrop) {
    using acknowledged_message::AcknowledgedMessage;
    // A single io_context runs all three cases in order on one thread once context.run() is
    // called.
    boost::asio::io_context context;
    auto done = common::async::spawn(context.get_executor(), []() -> awaitable<void> {
        {
            auto [message, receiver] = AcknowledgedMessage<std::string, bool>::package("update");
            EXPECT_EQ(message.message(), "update");
            // Acknowledging before anyone waits keeps the value; the later wait still receives
            // true.
            message.acknowledge(true);
            EXPECT_EQ(co_await receiver.wait_for_acknowledgment(), std::optional<bool>(true));
        }
        {
            // Dropped unanswered, also after splitting off the sender: the wait gives none.
            auto [message, receiver] = AcknowledgedMessage<int>::package(1);
            { auto parts = std::move(message).into_parts(); }
            // Dropping the split-off parts drops the reply sender unanswered, so the wait ends
            // with no value instead of hanging.
            EXPECT_FALSE((co_await receiver.wait_for_acknowledgment()).has_value());
        }
        {
            // Acknowledging after the waiter went away is a silent no-op.
            auto [message, receiver] = AcknowledgedMessage<int>::package(2);
            { auto gone = std::move(receiver); }
            // The receiver is already gone; this must neither fail nor throw.
            message.acknowledge();
        }
    }());
    context.run();
    EXPECT_TRUE(done.join_blocking().ok());
}

TEST(WorkerHandle, ListenerWaitEndsExactlyWhenTheLastHandleGoes) {
    using worker_handle::WorkerHandleListener;
    boost::asio::io_context context;
    auto done = common::async::spawn(context.get_executor(), []() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The channel starts with exactly one handle; copying it below adds a second.
        auto [handle, listener] = WorkerHandleListener::channel();
        EXPECT_TRUE(listener.is_alive());
        auto clone = handle;
        // The wait runs as its own task so the test can check is_finished() between the two drops.
        auto waiting = common::async::spawn(ex, listener.wait_for_all_handle_drops());
        { auto first = std::move(handle); }
        // Gives the waiting task time to run; it must still be pending because one copy is alive.
        co_await pause(2ms);
        EXPECT_FALSE(waiting.is_finished()) << "the clone is still alive";
        { auto last = std::move(clone); }
        EXPECT_TRUE((co_await waiting.join()).ok());
        // Completes at once when none is alive, and can be awaited again.
        co_await listener.wait_for_all_handle_drops();
        co_await listener.wait_for_all_handle_drops();
        EXPECT_FALSE(listener.is_alive());
    }());
    context.run();
    EXPECT_TRUE(done.join_blocking().ok());
}

}  // namespace
}  // namespace vantudb::runtime
