// The connection pool against the loopback test server: limits under many concurrent
// check-outs, reuse order, clearing, idle and returned-in-use connections, and the pool's end.
// Also the handshake as the server records it.

#include "vantudb/cmap/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "testing/test_server.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using vantudb::client::options::ClientOptions;
using vantudb::client::options::ServerAddress;
using vantudb::cmap::ConnectionPool;
using vantudb::cmap::ConnectionPoolOptions;
using vantudb::cmap::PooledConnection;
using vantudb::event::cmap::CmapEvent;
using vantudb::event::cmap::ConnectionClosedReason;
using vantudb::testing_support::message_of;

// Counts what the pool reports, and the peaks of connections being made and checked out.
struct Recorder {
    // The handler is a synchronous callback, and run uses four worker threads, so every field
    // below is read and written under this mutex.
    std::mutex mutex;
    std::vector<CmapEvent> events;
    // pending is ConnectionCreated minus ConnectionReady events, and out is ConnectionCheckedOut
    // minus ConnectionCheckedIn events. The max_ fields keep their peaks, and created counts every
    // ConnectionCreated.
    int pending = 0, max_pending = 0, out = 0, max_out = 0, created = 0;

    vantudb::cmap::CmapEventHandler handler() {
        // The event's kind is counted before the event is moved into the list, so the counters and
        // the list stay in step under one lock.
        return vantudb::cmap::CmapEventHandler::sync_callback([this](CmapEvent e) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<CmapEvent::ConnectionCreated>(e.value)) {
                ++created;
                max_pending = std::max(max_pending, ++pending);
            } else if (std::holds_alternative<CmapEvent::ConnectionReady>(e.value)) {
                --pending;
            } else if (std::holds_alternative<CmapEvent::ConnectionCheckedOut>(e.value)) {
                max_out = std::max(max_out, ++out);
            } else if (std::holds_alternative<CmapEvent::ConnectionCheckedIn>(e.value)) {
                --out;
            }
            events.push_back(std::move(e));
        });
    }

    // The close reasons are returned in the order the pool reported them, so closed().back() is
    // the last close.
    std::vector<ConnectionClosedReason> closed() {
        std::lock_guard lock(mutex);
        std::vector<ConnectionClosedReason> reasons;
        for (const auto& e : events) {
            if (const auto* c = std::get_if<CmapEvent::ConnectionClosed>(&e.value))
                reasons.push_back(c->reason);
        }
        return reasons;
    }
    template <class E>
    int count() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : events)
            n += std::holds_alternative<E>(e.value) ? 1 : 0;
        return n;
    }
};

// One TestServer is started for the whole suite and deleted after its last test. Commands it
// records from earlier tests stay visible to later ones.
class Pool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new testing::TestServer(testing::TestServer::start());
    }
    static void TearDownTestSuite() { delete server_; }

    ServerAddress address() const { return ServerAddress::tcp("127.0.0.1", server_->port()); }

    // The fixture's recorder is installed as the event handler on every pool, overwriting any
    // handler in the options passed in.
    asio::awaitable<ConnectionPool> make_pool(ConnectionPoolOptions options) {
        options.cmap_event_handler = recorder.handler();
        auto establisher =
            vantudb::cmap::establish::ConnectionEstablisher::create(ClientOptions{}).value();
        co_return co_await ConnectionPool::create(address(), std::move(establisher), nullptr,
                                                  std::move(options));
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Each run builds a fresh four-thread runtime, blocks until the coroutine ends and unwraps
        // its result.
        auto runtime = common::async::Runtime::create({.worker_threads = 4}).value();
        return runtime.block_on(std::move(work)).value();
    }

    static asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    static asio::awaitable<bool> check_out_ok(const ConnectionPool& pool) {
        co_return (co_await pool.check_out()).ok();
    }

    // Sends a raw {"ping": 1} on "admin" over the pooled connection. It returns true only when
    // send_message succeeds.
    static asio::awaitable<bool> ping(PooledConnection& c) {
        vantudb::cmap::conn::Command command =
            vantudb::cmap::conn::Command::new_raw("ping", "admin", [] {
                bson::DocumentBuilder b;
                b.append("ping", std::int32_t{1});
                return std::move(b).into_buf().value();
            }());
        auto message = vantudb::cmap::conn::Message::try_from(std::move(command)).value();
        co_return (co_await c.send_message(std::move(message))).ok();
    }

    // A spawned task's own frame holds its arguments (a lambda's captures would not outlive it).
    static asio::awaitable<void> check_out_and_ping(const ConnectionPool& pool,
                                                    std::atomic<int>& ok) {
        // ok rises only when both the check-out and the ping succeed, so 64 means every caller was
        // served end to end.
        auto c = co_await pool.check_out();
        if (c && co_await ping(*c))
            ++ok;
    }

    // Two check-outs returned in order, a check-out after that, a clear, and a connection
    // returned in the middle of a command; the ids seen and whether the paused pool refused.
    asio::awaitable<std::vector<std::uint32_t>> reuse_and_clear() {
        auto pool = co_await make_pool({});
        // A new pool refuses every check-out until it is marked ready (see
        // ANewPoolRefusesCheckOuts).
        co_await pool.mark_as_ready();
        auto a = co_await pool.check_out();
        auto b = co_await pool.check_out();
        std::vector<std::uint32_t> out{a->id(), b->id()};
        { auto drop = std::move(a).value(); }
        { auto drop = std::move(b).value(); }
        // b was returned after a, so when the most recently returned connection is reused first, c
        // has b's id.
        auto c = co_await pool.check_out();
        out.push_back(c->id());

        // A clear pauses the pool; the connection out at the time is stale on return.
        co_await pool.clear(vantudb::error::Error::invalid_argument("boom"), std::nullopt);
        // While cleared, the pool refuses the check-out, which is recorded as 0; a real connection
        // id is expected to be at least 1.
        auto refused = co_await pool.check_out();
        out.push_back(refused ? 1 : 0);
        { auto drop = std::move(c).value(); }
        // The second mark_as_ready makes the PoolReady count 2.
        co_await pool.mark_as_ready();
        auto d = co_await pool.check_out();
        out.push_back(d->id());
        // d goes out of scope with this flag set when the coroutine returns, and the test expects
        // a Dropped close among the reasons.
        d->connection().command_executing = true;  // returned in the middle of a command
        co_return out;
    }

    Recorder recorder;
    static inline testing::TestServer* server_ = nullptr;
};

TEST_F(Pool, ANewPoolRefusesCheckOuts) {
    auto text = run([this]() -> asio::awaitable<std::string> {
        auto pool = co_await make_pool({});
        auto r = co_await pool.check_out();
        // An empty string means the check-out unexpectedly succeeded.
        co_return r ? std::string() : message_of(r.error());
    }());
    EXPECT_EQ(text, "Connection pool for " + address().to_string() +
                        " cleared because another operation failed with: Kind: Internal error: "
                        "check out attempted from new pool, labels: {}, source: None, server "
                        "response: None");
}

TEST_F(Pool, SixtyFourCheckOutsStayWithinTheLimits) {
    ConnectionPoolOptions options;
    options.max_pool_size = 10;
    options.max_connecting = 2;
    // Each of the 64 check-outs runs on its own strand, so they truly compete. The limits are up
    // to 10 connections in all and 2 being made at once.
    const int served = run([&]() -> asio::awaitable<int> {
        auto pool = co_await make_pool(options);
        co_await pool.mark_as_ready();
        std::atomic<int> ok{0};
        auto executor = co_await asio::this_coro::executor;
        std::vector<common::async::JoinHandle<void>> tasks;
        for (int i = 0; i < 64; ++i) {
            tasks.push_back(
                common::async::spawn(asio::make_strand(executor), check_out_and_ping(pool, ok)));
        }
        for (auto& t : tasks)
            (void)co_await t.join();
        co_return ok.load();
    }());
    EXPECT_EQ(served, 64);
    // Every connection made, made at once, and out at once must stay within the configured limits.
    EXPECT_LE(recorder.created, 10);
    EXPECT_LE(recorder.max_pending, 2);
    EXPECT_LE(recorder.max_out, 10);
    EXPECT_EQ(recorder.count<CmapEvent::ConnectionCheckedOut>(), 64);
}

TEST_F(Pool, ReuseIsMostRecentlyReturnedFirstAndClearsRetireOldConnections) {
    auto ids = run([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
        auto out = co_await reuse_and_clear();
        // The pool handle was dropped inside reuse_and_clear; the wait lets the pool's worker
        // report PoolClosed and the remaining closes.
        co_await sleep_for(std::chrono::milliseconds(50));  // the worker's end
        co_return out;
    }());
    ASSERT_EQ(ids.size(), 5u);
    // Traced: ids[2] equals ids[1] by reuse order, ids[3] is 0 from the refused check-out, and
    // ids[4] is newer than any connection from before the clear.
    EXPECT_EQ(ids[2], ids[1]);
    EXPECT_EQ(ids[3], 0u);
    EXPECT_GT(ids[4], ids[1]);  // the old ones were not reused
    const auto closed = recorder.closed();
    // c came back after the clear and must close as Stale; d came back mid-command and must close
    // as Dropped.
    EXPECT_NE(std::find(closed.begin(), closed.end(), ConnectionClosedReason::Stale), closed.end());
    EXPECT_NE(std::find(closed.begin(), closed.end(), ConnectionClosedReason::Dropped),
              closed.end());
    EXPECT_EQ(recorder.count<CmapEvent::PoolCleared>(), 1);
    EXPECT_EQ(recorder.count<CmapEvent::PoolReady>(), 2);
    EXPECT_EQ(recorder.count<CmapEvent::PoolClosed>(), 1);
}

TEST_F(Pool, ACheckOutGivenUpWhileWaitingLeavesThePoolWhole) {
    using namespace asio::experimental::awaitable_operators;
    ConnectionPoolOptions options;
    // With a single connection allowed, the waiting caller can only be served by the one that is
    // held.
    options.max_pool_size = 1;
    auto seen = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto pool = co_await make_pool(options);
        co_await pool.mark_as_ready();
        auto held = std::move(co_await pool.check_out()).value();
        const auto id = held.id();
        {
            // A second caller waits for the only connection, then gives up.
            common::async::TaskSet<bool> waiting;
            waiting.spawn(co_await asio::this_coro::executor, check_out_ok(pool));
            co_await sleep_for(std::chrono::milliseconds(100));
            // The waiter is aborted after 100 ms, while it is still waiting for the held
            // connection.
            waiting.abort_all();
            (void)co_await waiting.join_next();
        }
        { auto drop = std::move(held); }
        // The connection is served once to the caller that is gone, comes back, and serves every
        // later check-out, handshaken; a pool that lost count would keep them waiting.
        for (int i = 0; i < 3; ++i) {
            // Each check-out races a 5 s timer. Index 1 means the timer won, so the pool never
            // handed the connection out.
            auto got = co_await (pool.check_out() || sleep_for(std::chrono::seconds(5)));
            if (got.index() == 1) {
                out.push_back("waited in vain");
                break;
            }
            auto& c = std::get<0>(got);
            if (!c) {
                out.push_back(message_of(c.error()));
                continue;
            }
            // "same" needs the original id and a description, meaning the connection stayed
            // handshaken, and then a ping that succeeds.
            const bool same = c->id() == id && c->connection().description.has_value();
            out.push_back(same && co_await ping(*c) ? "same" : "other");
        }
        co_return out;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"same", "same", "same"}));
    // No second connection was made, so the connection given to the aborted waiter was not lost.
    EXPECT_EQ(recorder.created, 1);
}

TEST_F(Pool, IdleConnectionsCloseAndTheLastHandleEndsThePool) {
    ConnectionPoolOptions options;
    // Connections idle for more than 50 ms are closed, and with a minimum of 3 the pool makes new
    // ones. The 700 ms sleep allows several rounds of this.
    options.max_idle_time = vantudb::Duration::from_millis(50);
    options.min_pool_size = 3;
    run([&]() -> asio::awaitable<int> {
        {
            auto pool = co_await make_pool(options);
            co_await pool.mark_as_ready();
            // fill brings the pool up to its minimum before the sleep starts.
            co_await pool.fill();
            co_await sleep_for(std::chrono::milliseconds(700));
        }
        // The pool handle went out of scope just above; this wait lets its worker finish and
        // report PoolClosed.
        co_await sleep_for(std::chrono::milliseconds(50));  // the worker's end
        co_return 0;
    }());
    EXPECT_GE(recorder.created, 3);
    const auto closed = recorder.closed();
    EXPECT_NE(std::find(closed.begin(), closed.end(), ConnectionClosedReason::Idle), closed.end());
    EXPECT_EQ(recorder.count<CmapEvent::PoolClosed>(), 1);
    // The pool never counts more than it holds: its minimum was kept up to, not beyond, after
    // the idle ones went.
    EXPECT_LE(recorder.max_pending, 2);
}

TEST_F(Pool, AReturnAfterThePoolEndedClosesTheConnection) {
    run([&]() -> asio::awaitable<int> {
        // The checked-out connection is declared outside the pool's scope, so it outlives the pool
        // handle.
        std::optional<PooledConnection> held;
        {
            auto pool = co_await make_pool({});
            co_await pool.mark_as_ready();
            held.emplace(std::move(co_await pool.check_out()).value());
        }
        co_await sleep_for(std::chrono::milliseconds(50));
        // Returned 50 ms after the pool ended, the connection must close with reason PoolClosed,
        // as the last close reported.
        held.reset();
        co_return 0;
    }());
    const auto closed = recorder.closed();
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back(), ConnectionClosedReason::PoolClosed);
}

TEST_F(Pool, PinnedConnectionsWaitInTheirQueueBetweenUses) {
    auto texts = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        {
            auto pool = co_await make_pool({});
            co_await pool.mark_as_ready();
            auto first = std::move(co_await pool.check_out()).value();
            const auto id = first.id();
            // Pinning hands back a handle; a second pin of the same connection must fail.
            auto handle = first.pin().value();
            auto twice = first.pin();
            out.push_back(twice ? "" : message_of(twice.error()));
            // While first is still out, the handle cannot take the connection.
            auto busy = co_await handle.take_connection();
            out.push_back(busy ? "" : message_of(busy.error()));
            { auto done = std::move(first); }  // the operation's use ends
            // Once first is dropped, the connection waits in the pin queue, and the handle gets
            // the same id back.
            auto again = co_await handle.take_connection();
            out.push_back(again && again->id() == id ? "same" : "other");
            { auto done = std::move(again).value(); }
            // The last handle goes while the connection waits in the queue: back to the pool.
        }
        co_await sleep_for(std::chrono::milliseconds(50));
        co_return out;
    }());
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("cannot pin an already-pinned connection (id = ")) << texts[0];
    EXPECT_TRUE(texts[1].starts_with("cannot take in-use connection (id=")) << texts[1];
    EXPECT_EQ(texts[2], "same");
    // The connection passes through the pin queue without a check-in; only the final return to the
    // pool, when the last handle goes, counts as one.
    EXPECT_EQ(recorder.count<CmapEvent::ConnectionCheckedIn>(), 1);
}

TEST_F(Pool, APinnedConnectionBackInThePoolCannotBeTaken) {
    auto text = run([&]() -> asio::awaitable<std::string> {
        auto pool = co_await make_pool({});
        co_await pool.mark_as_ready();
        auto first = std::move(co_await pool.check_out()).value();
        const auto id = first.id();
        auto handle = first.pin().value();
        // Unpinned: the connection goes back to the pool and leaves the pin queue without a sender.
        const auto manager = std::get<PooledConnection::Pinned>(first.state()).manager;
        // check_in through the pin manager returns false, and the connection goes back to the pool
        // instead of the pin queue.
        EXPECT_FALSE(manager.check_in(std::move(first)));
        // The worker has handled the check-in once the same connection can be checked out again.
        auto again = std::move(co_await pool.check_out()).value();
        EXPECT_EQ(again.id(), id);
        auto taken = co_await handle.take_connection();
        co_return taken ? "" : message_of(taken.error());
    }());
    EXPECT_TRUE(text.starts_with("cannot take connection after unpin (id=")) << text;
}

TEST_F(Pool, TheHandshakeCarriesTheClientMetadata) {
    ClientOptions options;
    options.app_name = "pool-test";
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create(options).value();
    auto description = run([&]() -> asio::awaitable<std::int32_t> {
        // A monitoring connection on the suite's server; its description must give a positive
        // max_message_size_bytes.
        auto made = co_await establisher.establish_monitoring_connection(address(), 1);
        co_return made ? made->first.description->max_message_size_bytes : -1;
    }());
    EXPECT_GT(description, 0);
    bool seen = false;
    // The server keeps every isMaster from earlier tests too, so the loop looks for the one
    // carrying this test's application name.
    for (const auto& body : server_->commands("isMaster")) {
        const auto& client = body.value("client", nlohmann::ordered_json::object());
        if (client.contains("application") && client["application"]["name"] == "pool-test") {
            seen = true;
            EXPECT_EQ(client["os"]["type"], "linux");
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(Pool, AHandshakeReplyIsAHelloAServerErrorOrNoAnswer) {
    auto establisher =
        vantudb::cmap::establish::ConnectionEstablisher::create(ClientOptions{}).value();
    std::vector<std::string> seen;
    for (const char* reply :
         {R"({"ok": 0, "errmsg": "x"})", R"({"ok": 1, "code": 13, "errmsg": "not authorized"})"}) {
        // times 1 makes the failpoint answer only the next isMaster with the given reply.
        server_->fail({{"command", "isMaster"},
                       {"times", 1},
                       {"action", "reply"},
                       {"reply", nlohmann::json::parse(reply)}});
        seen.push_back(run([&]() -> asio::awaitable<std::string> {
            auto made = co_await establisher.establish_monitoring_connection(address(), 1);
            if (made)
                co_return "connected";
            const auto& kind = made.error().kind();
            if (const auto* command = kind.get_if<vantudb::error::ErrorKind::Command>())
                co_return "Command " + std::to_string(command->error.code) + ": " +
                    command->error.message;
            co_return (kind.is<vantudb::error::ErrorKind::InvalidResponse>() ? "InvalidResponse: "
                                                                             : "") +
                message_of(made.error());
        }()));
    }
    // Over the wire this matches the HelloReply cases: "ok" 0 without a code is no answer, and
    // "ok" 1 with code 13 is that server error.
    EXPECT_EQ(seen, (std::vector<std::string>{"InvalidResponse: invalid server response",
                                              "Command 13: not authorized"}));
}

}  // namespace
