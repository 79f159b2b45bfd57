#pragma once
// The driver's whole picture of the deployment, and the discovery rules that fold one new
// server description into it.
//
// The server map is shared between copies and copied only when a copy changes it, so copying a
// description (which the topology does for every snapshot it publishes) costs one reference
// count for the map however many servers there are.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bson/oid.hpp"
#include "vantudb/sdam/description/server.hpp"

namespace vantudb::sdam {

enum class TopologyType : std::uint8_t {
    Single,
    ReplicaSetNoPrimary,
    ReplicaSetWithPrimary,
    Sharded,
    LoadBalanced,
    Unknown,
};
std::string_view topology_type_name(TopologyType type);

enum class TransactionSupportStatus : std::uint8_t { Undetermined, Unsupported, Supported };

using ServerDescriptionMap =
    std::unordered_map<ServerAddress, std::shared_ptr<const ServerDescription>>;

// The latency window's width and the heartbeat frequency when the options leave them unset.
inline constexpr Duration DEFAULT_LOCAL_THRESHOLD = Duration::from_millis(15);
inline constexpr Duration DEFAULT_HEARTBEAT_FREQUENCY = Duration::from_secs(10);

class TopologyDescription {
  public:
    TopologyDescription();
    // A copy shares the server map until either side changes it.
    TopologyDescription(const TopologyDescription& other);
    TopologyDescription& operator=(const TopologyDescription& other);
    TopologyDescription(TopologyDescription&& other) noexcept;
    TopologyDescription& operator=(TopologyDescription&& other) noexcept;
    ~TopologyDescription() = default;

    bool single_seed = false;
    TopologyType topology_type = TopologyType::Unknown;
    std::optional<std::string> set_name;
    std::optional<std::int32_t> max_set_version;
    std::optional<bson::ObjectId> max_election_id;
    std::optional<std::string> compatibility_error;
    std::optional<Duration> logical_session_timeout;
    TransactionSupportStatus transaction_support_status = TransactionSupportStatus::Undetermined;
    std::optional<ClusterTime> cluster_time;
    std::optional<Duration> local_threshold;
    std::optional<Duration> heartbeat_freq;
    std::optional<std::uint32_t> srv_max_hosts;

    const ServerDescriptionMap& servers() const noexcept { return *servers_; }
    // The map for changing; copied first when another description shares it.
    ServerDescriptionMap& servers_mut();
    const ServerDescription* server(const ServerAddress& address) const;
    void set_server(std::shared_ptr<const ServerDescription> description);
    void remove_server(const ServerAddress& address);

    // Folds one server description in by the discovery rules. On an error the changes made so
    // far stay.
    error::Result<void> update(std::shared_ptr<const ServerDescription> description);
    void advance_cluster_time(const ClusterTime& cluster_time);
    void check_compatibility();
    // Adds an empty description for each address not yet known.
    void add_new_servers(const std::vector<ServerAddress>& addresses);
    // ReplicaSetWithPrimary when some server is a primary, else ReplicaSetNoPrimary.
    void record_primary_state();

    // "{ Type: ..., Servers: [ ... ] }".
    std::string to_string() const;

    // Whether two descriptions differ in what the topology reports as a change: the
    // compatibility error, the type, or some server's description.
    bool same_servers_and_type(const TopologyDescription& other) const;

  private:
    error::Result<void> update_rs_from_primary_server(const ServerDescription& description);
    error::Result<void> update_rs_without_primary_server(const ServerDescription& description);
    error::Result<void> update_rs_with_primary_from_member(const ServerDescription& description);
    void update_session_support(const ServerDescription& description);

    std::shared_ptr<ServerDescriptionMap> servers_;
    // Set on both sides of a copy (readers may copy a published description at the same time,
    // hence atomic); a shared map is copied before it is changed.
    mutable std::atomic<bool> map_shared_{false};
};

}  // namespace vantudb::sdam
