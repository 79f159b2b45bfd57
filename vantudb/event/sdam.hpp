/*
 * Defines the monitoring events a topology emits as one variant type, SdamEvent, whose value holds
 * exactly one of nine alternatives. Description-change events keep the previous and new
 * descriptions behind shared pointers to const. The variant holds the whole change event through
 * another shared pointer, so copies of a variant share one event instead of duplicating
 * descriptions. Server and topology opening and closing alternatives carry only an address and
 * topology id. The three heartbeat alternatives carry connection ids and, once finished, the
 * duration together with either the reply or the error.
 */
#pragma once
// Topology events: servers and the topology opening, changing and closing, and heartbeats.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "bson/document.hpp"
#include "bson/oid.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/server_address.hpp"

namespace vantudb::sdam {
// Descriptions that topology monitoring builds; events share them as immutable snapshots.
class ServerDescription;
// Only forward-declared, so the events hold them through shared pointers and this header never
// needs their definitions.
class TopologyDescription;
}  // namespace vantudb::sdam

namespace vantudb::event::sdam {

using client::options::ServerAddress;

// The same in every event of one topology.
using TopologyId = bson::ObjectId;

struct ServerDescriptionChangedEvent {
    ServerAddress address;
    TopologyId topology_id;
    // Both pointers are to const, so a handler reads a snapshot it cannot change.
    std::shared_ptr<const vantudb::sdam::ServerDescription> previous_description;
    std::shared_ptr<const vantudb::sdam::ServerDescription> new_description;
};

struct TopologyDescriptionChangedEvent {
    TopologyId topology_id;
    std::shared_ptr<const vantudb::sdam::TopologyDescription> previous_description;
    std::shared_ptr<const vantudb::sdam::TopologyDescription> new_description;
};

struct SdamEvent {
    struct ServerDescriptionChanged {
        std::shared_ptr<const ServerDescriptionChangedEvent> event;
    };
    struct ServerOpening {
        ServerAddress address;
        TopologyId topology_id;
    };
    struct ServerClosed {
        ServerAddress address;
        TopologyId topology_id;
    };
    struct TopologyDescriptionChanged {
        std::shared_ptr<const TopologyDescriptionChangedEvent> event;
    };
    struct TopologyOpening {
        TopologyId topology_id;
    };
    struct TopologyClosed {
        TopologyId topology_id;
    };
    struct ServerHeartbeatStarted {
        ServerAddress server_address;
        bool awaited = false;
        std::uint32_t driver_connection_id = 0;
        std::optional<std::int64_t> server_connection_id;
    };
    struct ServerHeartbeatSucceeded {
        std::chrono::nanoseconds duration{};
        bson::Document reply;
        ServerAddress server_address;
        bool awaited = false;
        std::uint32_t driver_connection_id = 0;
        std::optional<std::int64_t> server_connection_id;
    };
    struct ServerHeartbeatFailed {
        std::chrono::nanoseconds duration{};
        error::Error failure;
        ServerAddress server_address;
        bool awaited = false;
        std::uint32_t driver_connection_id = 0;
        std::optional<std::int64_t> server_connection_id;
    };

    // A default-constructed SdamEvent holds the first alternative, ServerDescriptionChanged, with
    // a null event pointer.
    std::variant<ServerDescriptionChanged, ServerOpening, ServerClosed, TopologyDescriptionChanged,
                 TopologyOpening, TopologyClosed, ServerHeartbeatStarted, ServerHeartbeatSucceeded,
                 ServerHeartbeatFailed>
        value;
};

}  // namespace vantudb::event::sdam
