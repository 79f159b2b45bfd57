#pragma once
// Pool generations: a connection made in an older generation than its pool's is stale.

#include <cstdint>
#include <map>
#include <variant>

#include "bson/oid.hpp"

namespace vantudb::cmap::conn {

// One counter, or one per service id behind a load balancer.
struct PoolGeneration {
    std::variant<std::uint32_t, std::map<bson::ObjectId, std::uint32_t>> value{std::uint32_t{0}};

    bool is_load_balanced() const noexcept { return value.index() == 1; }
};

struct NormalGeneration {
    std::uint32_t generation = 0;
};
struct LoadBalancedGeneration {
    bson::ObjectId service_id;
    std::uint32_t generation = 0;
};

struct ConnectionGeneration {
    using Normal = NormalGeneration;
    using LoadBalanced = LoadBalancedGeneration;
    std::variant<Normal, LoadBalanced> value;

    // Whether a connection of this generation may still be used in a pool at `pool`.
    bool is_stale(const PoolGeneration& pool) const;
};

inline bool ConnectionGeneration::is_stale(const PoolGeneration& pool) const {
    if (const auto* normal = std::get_if<Normal>(&value)) {
        const auto* current = std::get_if<std::uint32_t>(&pool.value);
        return current == nullptr || *current != normal->generation;
    }
    const auto& lb = std::get<LoadBalanced>(value);
    const auto* map = std::get_if<1>(&pool.value);
    if (map == nullptr)
        return true;
    const auto it = map->find(lb.service_id);
    return (it == map->end() ? 0 : it->second) != lb.generation;
}

// How far an establishment got when it failed.
struct HandshakePhase {
    struct PreHello {
        PoolGeneration generation;
    };
    struct PostHello {
        ConnectionGeneration generation;
    };
    struct AfterCompletion {
        ConnectionGeneration generation;
    };
    std::variant<PreHello, PostHello, AfterCompletion> value;
};

}  // namespace vantudb::cmap::conn
