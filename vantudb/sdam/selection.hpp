#pragma once
// Server selection: one pass over one topology snapshot picks the server an operation runs on.
// It never waits; waiting for a better snapshot is the caller's business.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantudb/sdam/description/topology.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::sdam {

using selection_criteria::ReadPreference;
using selection_criteria::SelectionCriteria;

class ServerPool;

// One server of the topology as operations meet it. The topology's worker holds it while the
// server is part of the topology; each selected operation holds it until it ends.
class Server {
  public:
    explicit Server(ServerAddress address, std::shared_ptr<ServerPool> pool = nullptr)
        : address(std::move(address)), pool(std::move(pool)) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const ServerAddress address;
    const std::shared_ptr<ServerPool> pool;
    // Operations in flight on this server; steers the choice between two candidates.
    std::atomic<std::uint32_t> operation_count{0};
};

using ServerMap = std::unordered_map<ServerAddress, std::shared_ptr<Server>>;
using AddressSet = std::unordered_set<ServerAddress>;

// A chosen server: counts one operation in flight while it lives.
class SelectedServer {
  public:
    explicit SelectedServer(std::shared_ptr<Server> server);
    SelectedServer(SelectedServer&& other) noexcept = default;
    SelectedServer& operator=(SelectedServer&& other) noexcept;
    SelectedServer(const SelectedServer&) = delete;
    SelectedServer& operator=(const SelectedServer&) = delete;
    ~SelectedServer();

    Server& operator*() const noexcept { return *server_; }
    Server* operator->() const noexcept { return server_.get(); }
    const std::shared_ptr<Server>& server() const noexcept { return server_; }

  private:
    void release() noexcept;

    std::shared_ptr<Server> server_;
};

// A small fast generator seeded from 32 bytes of the operating system's entropy; a failing
// entropy source ends the process.
class SelectionRng {
  public:
    using result_type = std::uint64_t;

    SelectionRng();
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() noexcept;

  private:
    std::uint64_t state_[4];
};

// A uniformly random choice of min(n, size) distinct items, in the order drawn.
template <class T>
std::vector<const T*> choose_n(std::span<const T> items, std::size_t n) {
    std::vector<const T*> pool;
    pool.reserve(items.size());
    for (const T& item : items)
        pool.push_back(&item);
    const std::size_t count = std::min(n, pool.size());
    if (count == 0)
        return {};
    SelectionRng rng;
    for (std::size_t i = 0; i < count; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, pool.size() - 1);
        std::swap(pool[i], pool[pick(rng)]);
    }
    pool.resize(count);
    return pool;
}

using DescriptionList = std::vector<const ServerDescription*>;

// One pass; nothing when no suitable server is in this snapshot.
error::Result<std::optional<SelectedServer>> attempt_to_select_server(
    const SelectionCriteria& criteria, const TopologyDescription& topology,
    const ServerMap& servers, const AddressSet* deprioritized = nullptr);

// The suitable servers before the latency window, in map order.
DescriptionList filter_servers_by_selection_criteria_inner(const TopologyDescription& topology,
                                                           const SelectionCriteria& criteria,
                                                           const AddressSet* deprioritized);

// The servers of the given types that pass the read preference's staleness and tag sets.
DescriptionList filter_servers_with_read_preference(const TopologyDescription& topology,
                                                    const DescriptionList& servers,
                                                    std::initializer_list<ServerType> types,
                                                    const ReadPreference& read_preference);

// The servers whose round-trip time lies within the window above the fastest one.
void apply_latency_window(const TopologyDescription& topology, DescriptionList& servers);

}  // namespace vantudb::sdam
