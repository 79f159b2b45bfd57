/*
 * Builds the topology's pool factory. Each call makes a cmap connection pool for one server
 * address, wraps the topology's updater so the pool's failures reach it, and returns the pool
 * behind the ServerPool interface.
 */
#include "vantudb/sdam/pool_adapter.hpp"

namespace vantudb::sdam {

error::Result<TopologyServices::MakePool> connection_pool_factory(const ClientOptions& options) {
    auto establisher = cmap::establish::ConnectionEstablisher::create(options);
    // An establisher that cannot be created makes the whole factory fail before any pool exists.
    if (!establisher)
        return common::err(std::move(establisher).error());
    return connection_pool_factory(options, std::move(establisher).value());
}

TopologyServices::MakePool connection_pool_factory(
    const ClientOptions& options, cmap::establish::ConnectionEstablisher establisher) {
    return TopologyServices::MakePool(
        [establisher = std::move(establisher),
         pool_options = cmap::ConnectionPoolOptions::from_client_options(options)](
            const ServerAddress& address, const TopologyUpdater& updater,
            const TopologyShutdown&) -> boost::asio::awaitable<std::shared_ptr<ServerPool>> {
            auto pool = co_await cmap::ConnectionPool::create(
                address, establisher, std::make_shared<PoolTopologyUpdater>(updater), pool_options);
            co_return std::make_shared<ConnectionPoolAdapter>(std::move(pool));
        });
}

}  // namespace vantudb::sdam
