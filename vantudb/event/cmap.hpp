#pragma once
// Connection-pool events.

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "bson/oid.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::event::cmap {

using client::options::ServerAddress;

// Why a pool closed a connection.
enum class ConnectionClosedReason : std::uint8_t {
    Stale = 0,       // made in an older generation of the pool
    Idle = 1,        // unused for the maximum idle time
    Error = 2,       // it failed, or its establishment did
    Dropped = 3,     // it came back while a command was still in progress on it
    PoolClosed = 4,  // the pool is ending
};

// Why a check-out failed.
enum class ConnectionCheckoutFailedReason : std::uint8_t {
    ConnectionError = 1,
};

// The pool settings that a pool-created event reports.
struct ConnectionPoolOptions {
    std::optional<std::uint32_t> max_pool_size;
    std::optional<std::uint32_t> min_pool_size;
    std::optional<Duration> max_idle_time;
};

struct CmapEvent {
    struct PoolCreated {
        ServerAddress address;
        std::optional<ConnectionPoolOptions> options;
    };
    struct PoolReady {
        ServerAddress address;
    };
    struct PoolCleared {
        ServerAddress address;
        std::optional<bson::ObjectId> service_id;
        bool interrupt_in_use_connections = false;
    };
    struct PoolClosed {
        ServerAddress address;
    };
    struct ConnectionCreated {
        ServerAddress address;
        std::uint32_t connection_id = 0;
    };
    struct ConnectionReady {
        ServerAddress address;
        std::uint32_t connection_id = 0;
        std::chrono::nanoseconds duration{};
    };
    struct ConnectionClosed {
        ServerAddress address;
        std::uint32_t connection_id = 0;
        ConnectionClosedReason reason = ConnectionClosedReason::Error;
    };
    struct ConnectionCheckoutStarted {
        ServerAddress address;
    };
    struct ConnectionCheckoutFailed {
        ServerAddress address;
        ConnectionCheckoutFailedReason reason = ConnectionCheckoutFailedReason::ConnectionError;
        std::chrono::nanoseconds duration{};
    };
    struct ConnectionCheckedOut {
        ServerAddress address;
        std::uint32_t connection_id = 0;
        std::chrono::nanoseconds duration{};
    };
    struct ConnectionCheckedIn {
        ServerAddress address;
        std::uint32_t connection_id = 0;
    };

    std::variant<PoolCreated, PoolReady, PoolCleared, PoolClosed, ConnectionCreated,
                 ConnectionReady, ConnectionClosed, ConnectionCheckoutStarted,
                 ConnectionCheckoutFailed, ConnectionCheckedOut, ConnectionCheckedIn>
        value;
};

}  // namespace vantudb::event::cmap
