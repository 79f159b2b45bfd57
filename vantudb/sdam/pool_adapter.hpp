#pragma once
// The connection pool as the topology sees it, and the topology as the pool sees it.

#include <memory>

#include "vantudb/cmap/pool.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {

class ConnectionPoolAdapter final : public ServerPool {
  public:
    explicit ConnectionPoolAdapter(cmap::ConnectionPool pool) : pool_(std::move(pool)) {}

    boost::asio::awaitable<void> mark_as_ready() override { return pool_.mark_as_ready(); }
    boost::asio::awaitable<void> clear(Error cause,
                                       std::optional<bson::ObjectId> service_id) override {
        return pool_.clear(std::move(cause), service_id);
    }
    PoolGeneration generation() const override { return pool_.generation(); }

    const cmap::ConnectionPool& pool() const noexcept { return pool_; }

  private:
    cmap::ConnectionPool pool_;
};

// Hands a pool's failed establishments to the topology worker.
class PoolTopologyUpdater final : public cmap::TopologyUpdater {
  public:
    explicit PoolTopologyUpdater(sdam::TopologyUpdater updater) : updater_(std::move(updater)) {}

    boost::asio::awaitable<bool> handle_application_error(ServerAddress address, Error error,
                                                          HandshakePhase phase) override {
        return updater_.handle_application_error(std::move(address), std::move(error),
                                                 std::move(phase));
    }

  private:
    sdam::TopologyUpdater updater_;
};

// Real pools for the topology's servers, each with the connection establisher made once from the
// client's options; fails as the establisher does (e.g. an unreadable TLS file).
error::Result<TopologyServices::MakePool> connection_pool_factory(const ClientOptions& options);
// The same with an establisher the caller made (and shares with the monitors).
TopologyServices::MakePool connection_pool_factory(
    const ClientOptions& options, cmap::establish::ConnectionEstablisher establisher);

}  // namespace vantudb::sdam
