/*
 * Holds the driver's view of the whole deployment and folds each new server description into it.
 * The server map is shared copy-on-write: copying a description shares the map and marks both
 * sides shared, and the first write on either side goes through servers_mut, which clones it.
 * update() is the entry point: it stores the description and recomputes session and transaction
 * support and the cluster time. It then moves the topology type through a state machine keyed on
 * topology type and server type, handing replica-set cases to three helpers, and recomputes the
 * compatibility error last. same_servers_and_type lets callers tell whether an update changed what
 * matters.
 */
#include "vantudb/sdam/description/topology.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantudb::sdam {

namespace {

// The error that replaces a demoted primary's description; as an error description its type is
// Unknown.
Error stale_primary(std::string_view message) {
    return Error(error::ErrorKind::InvalidResponse{std::string(message)});
}

}  // namespace

// Unknown breaks to the shared return after the switch, which also covers any value outside the
// enumerators.
std::string_view topology_type_name(TopologyType type) {
    switch (type) {
        case TopologyType::Single:
            return "Single";
        case TopologyType::ReplicaSetNoPrimary:
            return "ReplicaSetNoPrimary";
        case TopologyType::ReplicaSetWithPrimary:
            return "ReplicaSetWithPrimary";
        case TopologyType::Sharded:
            return "Sharded";
        case TopologyType::LoadBalanced:
            return "LoadBalanced";
        case TopologyType::Unknown:
            break;
    }
    return "Unknown";
}

// A fresh, unshared, empty map, so servers_mut() never needs to clone it.
TopologyDescription::TopologyDescription() : servers_(std::make_shared<ServerDescriptionMap>()) {}

// Both sides end up marked shared, so whichever writes first clones and the other keeps the old
// map. The flag is set on the const source, so it has to be a mutable atomic. It is never cleared
// when the other copy goes away, so a later write still clones once.
TopologyDescription::TopologyDescription(const TopologyDescription& other)
    : single_seed(other.single_seed),
      topology_type(other.topology_type),
      set_name(other.set_name),
      max_set_version(other.max_set_version),
      max_election_id(other.max_election_id),
      compatibility_error(other.compatibility_error),
      logical_session_timeout(other.logical_session_timeout),
      transaction_support_status(other.transaction_support_status),
      cluster_time(other.cluster_time),
      local_threshold(other.local_threshold),
      heartbeat_freq(other.heartbeat_freq),
      srv_max_hosts(other.srv_max_hosts),
      servers_(other.servers_),
      map_shared_(true) {
    other.map_shared_.store(true, std::memory_order_relaxed);
}

// Copying and then moving reuses the copy constructor, so the source is marked shared here too.
TopologyDescription& TopologyDescription::operator=(const TopologyDescription& other) {
    if (this != &other) {
        TopologyDescription copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The moved-from side gets its own fresh map and is marked unshared, so it stays usable and can
// never write into the map it gave away.
TopologyDescription::TopologyDescription(TopologyDescription&& other) noexcept
    : single_seed(other.single_seed),
      topology_type(other.topology_type),
      set_name(std::move(other.set_name)),
      max_set_version(other.max_set_version),
      max_election_id(other.max_election_id),
      compatibility_error(std::move(other.compatibility_error)),
      logical_session_timeout(other.logical_session_timeout),
      transaction_support_status(other.transaction_support_status),
      cluster_time(std::move(other.cluster_time)),
      local_threshold(other.local_threshold),
      heartbeat_freq(other.heartbeat_freq),
      srv_max_hosts(other.srv_max_hosts),
      servers_(std::move(other.servers_)),
      map_shared_(other.map_shared_.load(std::memory_order_relaxed)) {
    other.servers_ = std::make_shared<ServerDescriptionMap>();
    other.map_shared_.store(false, std::memory_order_relaxed);
}

// Same hand-over as the move constructor; the old map of this side is released by the assignment
// to servers_.
TopologyDescription& TopologyDescription::operator=(TopologyDescription&& other) noexcept {
    if (this != &other) {
        single_seed = other.single_seed;
        topology_type = other.topology_type;
        set_name = std::move(other.set_name);
        max_set_version = other.max_set_version;
        max_election_id = other.max_election_id;
        compatibility_error = std::move(other.compatibility_error);
        logical_session_timeout = other.logical_session_timeout;
        transaction_support_status = other.transaction_support_status;
        cluster_time = std::move(other.cluster_time);
        local_threshold = other.local_threshold;
        heartbeat_freq = other.heartbeat_freq;
        srv_max_hosts = other.srv_max_hosts;
        servers_ = std::move(other.servers_);
        map_shared_.store(other.map_shared_.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
        other.servers_ = std::make_shared<ServerDescriptionMap>();
        other.map_shared_.store(false, std::memory_order_relaxed);
    }
    return *this;
}

// Every change to the map must go through here. After B = A, a write to A clones A's map first; B
// keeps the old one unchanged.
ServerDescriptionMap& TopologyDescription::servers_mut() {
    if (map_shared_.load(std::memory_order_relaxed)) {
        servers_ = std::make_shared<ServerDescriptionMap>(*servers_);
        map_shared_.store(false, std::memory_order_relaxed);
    }
    return *servers_;
}

// Null when the address is not in the map; the pointer lives as long as the map holds that
// description.
const ServerDescription* TopologyDescription::server(const ServerAddress& address) const {
    const auto it = servers_->find(address);
    return it != servers_->end() ? it->second.get() : nullptr;
}

void TopologyDescription::set_server(std::shared_ptr<const ServerDescription> description) {
    ServerDescriptionMap& map = servers_mut();
    const ServerAddress& address = description->address();
    map.insert_or_assign(address, std::move(description));
}

// Checks presence first, so removing an absent address does not clone a shared map.
void TopologyDescription::remove_server(const ServerAddress& address) {
    if (servers_->contains(address))
        servers_mut().erase(address);
}

// The cluster time only moves forward; an equal time does not replace the stored one.
void TopologyDescription::advance_cluster_time(const ClusterTime& time) {
    if (!cluster_time || cluster_time->cluster_time < time.cluster_time)
        cluster_time = time;
}

// Reset first so a problem that went away clears the error. The first offending server in map
// order supplies the message.
void TopologyDescription::check_compatibility() {
    compatibility_error.reset();
    for (const auto& [address, description] : *servers_) {
        if (auto message = description->wire_version_error()) {
            compatibility_error = std::move(message);
            return;
        }
    }
}

// Existing entries are kept. New addresses get a blank description of type Unknown, and no clone
// happens when nothing is new.
void TopologyDescription::add_new_servers(const std::vector<ServerAddress>& addresses) {
    for (const ServerAddress& address : addresses) {
        if (!servers_->contains(address))
            servers_mut().emplace(address, std::make_shared<const ServerDescription>(address));
    }
}

// Used only on replica-set paths: the type follows whether any RsPrimary remains after a change.
void TopologyDescription::record_primary_state() {
    const bool has_primary = std::any_of(servers_->begin(), servers_->end(), [](const auto& entry) {
        return entry.second->server_type() == ServerType::RsPrimary;
    });
    topology_type =
        has_primary ? TopologyType::ReplicaSetWithPrimary : TopologyType::ReplicaSetNoPrimary;
}

// A non-data-bearing server leaves the timeout alone and only marks transactions unsupported when
// no timeout is known. A data-bearing server without a timeout clears it. With a timeout already
// known, the smaller wins (1800s known, 1200s incoming gives 1200s), and no rescan is done, so the
// value never rises on this path. Otherwise every data-bearing server is rescanned, the incoming
// one included because update() stored it first, and one lacking a timeout clears it.
void TopologyDescription::update_session_support(const ServerDescription& d) {
    if (!is_data_bearing(d.server_type())) {
        if (!logical_session_timeout)
            transaction_support_status = TransactionSupportStatus::Unsupported;
        return;
    }
    const HelloCommandResponse* r = d.response();
    if (r == nullptr || !r->logical_session_timeout_minutes) {
        logical_session_timeout.reset();
        transaction_support_status = TransactionSupportStatus::Unsupported;
        return;
    }
    const Duration t =
        Duration::from_secs(static_cast<std::uint64_t>(*r->logical_session_timeout_minutes) * 60);
    if (logical_session_timeout) {
        logical_session_timeout = std::min(*logical_session_timeout, t);
        return;
    }
    std::optional<Duration> least;
    for (const auto& [address, other] : *servers_) {
        if (!is_data_bearing(other->server_type()))
            continue;
        const HelloCommandResponse* o = other->response();
        if (o == nullptr || !o->logical_session_timeout_minutes) {
            logical_session_timeout.reset();
            transaction_support_status = TransactionSupportStatus::Unsupported;
            return;
        }
        const Duration value = Duration::from_secs(
            static_cast<std::uint64_t>(*o->logical_session_timeout_minutes) * 60);
        least = least ? std::min(*least, value) : value;
    }
    logical_session_timeout = least;
}

// The description is stored before anything else, even when later steps remove it or fail. A
// load-balanced topology stops right after storing.
error::Result<void> TopologyDescription::update(std::shared_ptr<const ServerDescription> incoming) {
    set_server(incoming);
    if (topology_type == TopologyType::LoadBalanced)
        return {};
    const ServerDescription& d = *incoming;

    update_session_support(d);
    if (const HelloCommandResponse* r = d.response(); r != nullptr && r->max_wire_version) {
        const std::int32_t m = *r->max_wire_version;
        // Below 7 is unsupported, and so is 7 in a sharded topology: max 7 in a replica set gives
        // Supported, 8 anywhere gives Supported. This overrides what update_session_support set
        // whenever the reply has a max wire version.
        const bool unsupported = m < 7 || (m == 7 && topology_type == TopologyType::Sharded);
        transaction_support_status = unsupported ? TransactionSupportStatus::Unsupported
                                                 : TransactionSupportStatus::Supported;
    }
    if (const HelloReply* r = d.reply(); r != nullptr && r->cluster_time)
        advance_cluster_time(*r->cluster_time);

    const ServerType type = d.server_type();
    const bool member = type == ServerType::RsSecondary || type == ServerType::RsArbiter ||
                        type == ServerType::RsOther;
    // A load balancer is accepted only while Single or Sharded; in any other state update() fails
    // here, after the description was already stored.
    if (type == ServerType::LoadBalancer && topology_type != TopologyType::Single &&
        topology_type != TopologyType::Sharded) {
        return common::err(
            Error(error::ErrorKind::Internal{"cannot transition to a load balancer"}));
    }
    switch (topology_type) {
        case TopologyType::Single:
        case TopologyType::LoadBalanced:
            break;
        // A standalone is kept only with a single seed; without one it is dropped. RsGhost,
        // Unknown and LoadBalancer servers leave the type unchanged.
        case TopologyType::Unknown:
            if (type == ServerType::Standalone) {
                if (single_seed)
                    topology_type = TopologyType::Single;
                else
                    remove_server(d.address());
            } else if (type == ServerType::Vantus) {
                topology_type = TopologyType::Sharded;
            } else if (type == ServerType::RsPrimary) {
                topology_type = TopologyType::ReplicaSetWithPrimary;
                QV_TRY(update_rs_from_primary_server(d));
            } else if (member) {
                topology_type = TopologyType::ReplicaSetNoPrimary;
                QV_TRY(update_rs_without_primary_server(d));
            }
            break;
        // Servers whose check failed are Unknown and stay; any other non-Vantus server is dropped.
        case TopologyType::Sharded:
            if (type != ServerType::Vantus && type != ServerType::Unknown)
                remove_server(d.address());
            break;
        case TopologyType::ReplicaSetNoPrimary:
            if (type == ServerType::Standalone || type == ServerType::Vantus) {
                remove_server(d.address());
            } else if (type == ServerType::RsPrimary) {
                topology_type = TopologyType::ReplicaSetWithPrimary;
                QV_TRY(update_rs_from_primary_server(d));
            } else if (member) {
                QV_TRY(update_rs_without_primary_server(d));
            }
            break;
        // The last branch covers servers that are now Unknown or RsGhost, for example a primary
        // whose check failed, so whether a primary remains is recomputed.
        case TopologyType::ReplicaSetWithPrimary:
            if (type == ServerType::Standalone || type == ServerType::Vantus) {
                remove_server(d.address());
                record_primary_state();
            } else if (type == ServerType::RsPrimary) {
                QV_TRY(update_rs_from_primary_server(d));
            } else if (member) {
                QV_TRY(update_rs_with_primary_from_member(d));
            } else {
                record_primary_state();
            }
            break;
    }
    // Reached on every path that did not return early, so the compatibility error always reflects
    // the map after this update.
    check_compatibility();
    return {};
}

// A member seen while a primary exists never adds hosts. It is dropped when its set name differs
// or its "me" names another address.
error::Result<void> TopologyDescription::update_rs_with_primary_from_member(
    const ServerDescription& d) {
    const std::optional<std::string> name = QV_TRY(d.set_name());
    if (name != set_name) {
        remove_server(d.address());
        record_primary_state();
        return {};
    }
    if (QV_TRY(d.invalid_me())) {
        remove_server(d.address());
        record_primary_state();
    }
    return {};
}

// The first member seen fixes the set name, even when it is empty. Its hosts are added before an
// invalid "me" removes the member itself.
error::Result<void> TopologyDescription::update_rs_without_primary_server(
    const ServerDescription& d) {
    std::optional<std::string> name = QV_TRY(d.set_name());
    if (!set_name) {
        set_name = std::move(name);
    } else if (name != set_name) {
        remove_server(d.address());
        return {};
    }
    add_new_servers(QV_TRY(d.known_hosts()));
    if (QV_TRY(d.invalid_me()))
        remove_server(d.address());
    return {};
}

// A set name mismatch drops the primary without touching any other server.
error::Result<void> TopologyDescription::update_rs_from_primary_server(const ServerDescription& d) {
    std::optional<std::string> name = QV_TRY(d.set_name());
    if (!set_name) {
        set_name = std::move(name);
    } else if (name != set_name) {
        remove_server(d.address());
        record_primary_state();
        return {};
    }

    const std::optional<std::int32_t> set_version = QV_TRY(d.set_version());
    const std::optional<bson::ObjectId> election_id = QV_TRY(d.election_id());
    // Staleness is judged only when all four values exist. Max set version 2 with incoming 1 is
    // stale; equal versions of 2 with a larger stored election id are stale too.
    if (set_version && election_id && max_set_version && max_election_id) {
        // Election ids compare as 12-byte big-endian numbers, which is their byte order.
        const bool stale = *max_set_version > *set_version ||
                           (*max_set_version == *set_version && *max_election_id > *election_id);
        if (stale) {
            set_server(std::make_shared<const ServerDescription>(ServerDescription::new_from_error(
                d.address(),
                stale_primary("primary marked stale due to electionId/setVersion mismatch"))));
            record_primary_state();
            return {};
        }
    }
    // Not stale here, so the election id of a primary sending both fields is kept, while the set
    // version only ever rises.
    if (set_version && election_id)
        max_election_id = election_id;
    if (set_version && (!max_set_version || *max_set_version < *set_version))
        max_set_version = set_version;

    // The addresses are copied first because set_server and remove_server change the map, and may
    // clone it, while the loops below run.
    std::vector<ServerAddress> addresses;
    addresses.reserve(servers_->size());
    for (const auto& [address, description] : *servers_)
        addresses.push_back(address);

    for (const ServerAddress& address : addresses) {
        if (address == d.address())
            continue;
        // Nothing is removed in this loop, so server() is never null here. Any other primary is
        // demoted, leaving only the incoming one.
        if (server(address)->server_type() == ServerType::RsPrimary) {
            set_server(std::make_shared<const ServerDescription>(ServerDescription::new_from_error(
                address, stale_primary("primary marked stale due to discovery of newer primary"))));
        }
    }

    const std::vector<ServerAddress> known = QV_TRY(d.known_hosts());
    add_new_servers(known);
    // The snapshot predates add_new_servers, so only servers that were already known are checked.
    // Any the primary does not list are removed, the primary itself included if it does not list
    // itself.
    for (const ServerAddress& address : addresses) {
        if (std::find(known.begin(), known.end(), address) == known.end())
            remove_server(address);
    }
    record_primary_state();
    return {};
}

// Servers are printed in map order, each through the same ServerInfo text used for a single
// server.
std::string TopologyDescription::to_string() const {
    std::string out = fmt::format("{{ Type: {}", topology_type_name(topology_type));
    if (set_name)
        out += fmt::format(", Set Name: {}", *set_name);
    if (max_set_version)
        out += fmt::format(", Max Set Version: {}", *max_set_version);
    if (max_election_id)
        out += fmt::format(", Max Election ID: {}", max_election_id->to_hex());
    if (compatibility_error)
        out += fmt::format(", Compatibility Error: {}", *compatibility_error);
    if (!servers_->empty()) {
        out += ", Servers: [ ";
        bool first = true;
        for (const auto& [address, description] : *servers_) {
            if (!first)
                out += ", ";
            first = false;
            out += ServerInfo(*description).to_string();
        }
        out += " ]";
    }
    out += " }";
    return out;
}

// The set name, versions, cluster time and session support are not compared. Maps still shared
// after a copy match at once. Otherwise each entry counts as equal when it is the same object or
// when ServerDescription::operator== holds.
bool TopologyDescription::same_servers_and_type(const TopologyDescription& other) const {
    if (compatibility_error != other.compatibility_error || topology_type != other.topology_type)
        return false;
    if (servers_ == other.servers_)
        return true;
    if (servers_->size() != other.servers_->size())
        return false;
    for (const auto& [address, description] : *servers_) {
        const ServerDescription* theirs = other.server(address);
        if (theirs == nullptr)
            return false;
        if (theirs != description.get() && !(*theirs == *description))
            return false;
    }
    return true;
}

}  // namespace vantudb::sdam
