#pragma once
// Pool generations: a connection made in an older generation than its pool's is stale.

#include <cstdint>
#include <map>
#include <optional>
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

// A plain generation against a load-balanced pool, or the reverse, is never stale: the two
// count different things, so neither can prove the connection older than the pool.
inline bool ConnectionGeneration::is_stale(const PoolGeneration& pool) const {
    if (const auto* normal = std::get_if<Normal>(&value)) {
        const auto* current = std::get_if<std::uint32_t>(&pool.value);
        return current != nullptr && *current != normal->generation;
    }
    const auto& lb = std::get<LoadBalanced>(value);
    const auto* map = std::get_if<1>(&pool.value);
    if (map == nullptr)
        return false;
    const auto it = map->find(lb.service_id);
    return (it == map->end() ? 0 : it->second) != lb.generation;
}

// When, in a connection's life, an error happened.
struct HandshakePhase {
    // Before the hello reply; the pool's generation when the connection was started.
    struct PreHello {
        PoolGeneration generation;
    };
    // After the hello reply, before the handshake completed.
    struct PostHello {
        ConnectionGeneration generation;
    };
    // On an established connection.
    struct AfterCompletion {
        std::int32_t max_wire_version = 0;
        ConnectionGeneration generation;
    };
    std::variant<PreHello, PostHello, AfterCompletion> value;

    // The service id of a load-balanced connection's generation, if any.
    std::optional<bson::ObjectId> service_id() const;
};

inline std::optional<bson::ObjectId> HandshakePhase::service_id() const {
    const ConnectionGeneration* generation = nullptr;
    if (const auto* post = std::get_if<PostHello>(&value))
        generation = &post->generation;
    else if (const auto* after = std::get_if<AfterCompletion>(&value))
        generation = &after->generation;
    if (generation == nullptr)
        return std::nullopt;
    if (const auto* lb = std::get_if<ConnectionGeneration::LoadBalanced>(&generation->value))
        return lb->service_id;
    return std::nullopt;
}

}  // namespace vantudb::cmap::conn
