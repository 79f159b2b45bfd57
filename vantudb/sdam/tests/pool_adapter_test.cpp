// The seams between the topology and a real connection pool: readiness and clearing reach the
// pool and its generation comes back; a failed establishment reaches the topology's queue.

#include "vantudb/sdam/pool_adapter.hpp"

#include <gtest/gtest.h>

#include "common/async/queue.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"

namespace {

namespace asio = boost::asio;
using vantudb::client::options::ClientOptions;
using vantudb::client::options::ServerAddress;
using vantudb::cmap::ConnectionPool;
using vantudb::sdam::ConnectionPoolAdapter;
using vantudb::sdam::ServerPool;

asio::awaitable<std::uint32_t> clear_twice() {
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create(ClientOptions{});
    // Nothing is checked out, so the pool never connects to this address.
    auto pool = co_await ConnectionPool::create(ServerAddress::tcp("127.0.0.1", 1),
                                                std::move(establisher).value(), nullptr, {});
    std::unique_ptr<ServerPool> adapter = std::make_unique<ConnectionPoolAdapter>(std::move(pool));
    co_await adapter->mark_as_ready();
    co_await adapter->clear(vantudb::error::Error::invalid_argument("boom"), std::nullopt);
    co_await adapter->mark_as_ready();
    co_await adapter->clear(vantudb::error::Error::invalid_argument("boom"), std::nullopt);
    co_return std::get<std::uint32_t>(adapter->generation().value);
}

TEST(ConnectionPoolAdapter, ClearingThroughTheSeamAdvancesThePoolGeneration) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    EXPECT_EQ(runtime.block_on(clear_twice()).value(), 2u);
}

using vantudb::sdam::UpdateMessage;
using vantudb::sdam::UpdateQueueItem;

asio::awaitable<void> check_out_once(const ConnectionPool& pool, bool& failed) {
    failed = !(co_await pool.check_out());
}

// The report of a refused connection, from a pool that the topology's factory made, as the
// topology's worker receives it.
asio::awaitable<UpdateMessage> refused_connection_report() {
    auto [sender, receiver] = common::async::unbounded_queue<UpdateQueueItem>();
    const vantudb::sdam::TopologyUpdater updater(std::move(sender));
    const vantudb::sdam::TopologyShutdown shutdown;
    auto make_pool = vantudb::sdam::connection_pool_factory(ClientOptions{}).value();
    // Nothing listens on port 1 of the loopback address: the connection is refused.
    std::shared_ptr<ServerPool> server_pool =
        co_await make_pool(ServerAddress::tcp("127.0.0.1", 1), updater, shutdown);
    co_await server_pool->mark_as_ready();
    const auto& pool = dynamic_cast<const ConnectionPoolAdapter&>(*server_pool).pool();
    bool failed = false;
    auto task =
        common::async::spawn(co_await asio::this_coro::executor, check_out_once(pool, failed));
    auto [message, acknowledger] = (co_await receiver.recv()).value().into_parts();
    acknowledger.acknowledge(false);
    (void)co_await task.join();
    EXPECT_TRUE(failed);
    co_return std::move(message);
}

TEST(PoolTopologyUpdater, ARefusedConnectionReachesTheTopologyBeforeItsHello) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    auto message = runtime.block_on(refused_connection_report()).value();
    const auto* error = std::get_if<UpdateMessage::ApplicationError>(&message.value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->address, ServerAddress::tcp("127.0.0.1", 1));
    EXPECT_TRUE(
        std::holds_alternative<vantudb::sdam::HandshakePhase::PreHello>(error->phase.value));
    EXPECT_TRUE(error->error.is_non_timeout_network_error());
}

}  // namespace
