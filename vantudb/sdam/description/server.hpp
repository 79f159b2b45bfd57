#pragma once
// What the driver knows about one server: its type, its last hello reply or the error of its
// last check, its round-trip time, and the public read-only view of that (ServerInfo).
//
// A description never changes once built; the topology shares it through
// std::shared_ptr<const ServerDescription>, so a snapshot of the whole topology costs reference
// counts, not copies.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bson/oid.hpp"
#include "bson/types.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/hello/reply.hpp"
#include "vantudb/operation/reply.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::sdam {

using client::options::ServerAddress;
using error::Error;
using error::TopologyVersion;
using hello::HelloCommandResponse;
using hello::HelloReply;
using hello::ServerType;
using operation::ClusterTime;

// The wire versions this driver speaks, and the oldest server release that speaks them.
inline constexpr std::int32_t MIN_WIRE_VERSION = 8;
inline constexpr std::int32_t MAX_WIRE_VERSION = 29;
inline constexpr std::string_view MIN_SERVER_RELEASE = "4.2";

// "Standalone", "Vantus", ... "Unknown".
std::string_view server_type_name(ServerType type);
// Standalone, Vantus, RsPrimary, RsSecondary and LoadBalancer carry data.
bool is_data_bearing(ServerType type);
inline bool is_available(ServerType type) {
    return type != ServerType::Unknown;
}
using hello::server_type_from_hello_response;

// The largest duration: the round-trip time of a description made before any sample existed.
inline constexpr Duration MAX_DURATION{~std::uint64_t{0}, 999'999'999};

class ServerDescription {
  public:
    // Nothing known yet.
    explicit ServerDescription(ServerAddress address);

    static ServerDescription from_hello_reply(ServerAddress address, HelloReply reply,
                                              Duration average_rtt);
    static ServerDescription new_from_error(ServerAddress address, Error error);

    const ServerAddress& address() const noexcept { return address_; }
    ServerType server_type() const noexcept { return server_type_; }
    const std::optional<bson::DateTime>& last_update_time() const noexcept {
        return last_update_time_;
    }
    const std::optional<Duration>& average_rtt() const noexcept { return average_rtt_; }

    // The reply of the last check, the error of the last check, or neither.
    const HelloReply* reply() const noexcept { return std::get_if<HelloReply>(&reply_); }
    const Error* error() const noexcept { return std::get_if<Error>(&reply_); }
    // The reply's body, when there is a reply.
    const HelloCommandResponse* response() const noexcept {
        const HelloReply* r = reply();
        return r != nullptr ? &r->command_response : nullptr;
    }

    // Readers of the reply: a copy of the error of a failed check, nothing without a reply,
    // else the field as the server sent it (nothing when it did not).
    error::Result<std::optional<std::string>> set_name() const;
    error::Result<std::optional<std::int32_t>> set_version() const;
    error::Result<std::optional<bson::ObjectId>> election_id() const;
    error::Result<std::optional<std::int32_t>> min_wire_version() const;
    error::Result<std::optional<std::int32_t>> max_wire_version() const;
    // In seconds.
    error::Result<std::optional<Duration>> logical_session_timeout() const;
    error::Result<std::optional<ClusterTime>> cluster_time() const;
    error::Result<std::optional<bson::DateTime>> last_write_date() const;
    error::Result<std::optional<std::map<std::string, std::string>>> tags() const;

    // From the reply, or from a Command error; nothing otherwise.
    const TopologyVersion* topology_version() const noexcept;

    // The members the server reports: "hosts", then "passives", then "arbiters".
    error::Result<std::vector<ServerAddress>> known_hosts() const;
    // Whether "me" names another address than this one.
    error::Result<bool> invalid_me() const;
    // Why the server's wire versions do not fit this driver; nothing when they do.
    std::optional<std::string> wire_version_error() const;

    // Address, type, then the replies (see the comparison in server.cpp); round-trip and
    // update times are not compared.
    bool operator==(const ServerDescription& other) const;

    // A copy with another type and no reply (the load-balancer description).
    ServerDescription with_type(ServerType type) const;

  private:
    ServerAddress address_;
    ServerType server_type_ = ServerType::Unknown;
    std::optional<bson::DateTime> last_update_time_;
    std::optional<Duration> average_rtt_;
    std::variant<std::monostate, HelloReply, Error> reply_;
};

// Whether `incoming` reports an older topology version of the same server process than
// `stored`.
bool is_older_topology_version(const ServerDescription& incoming, const ServerDescription& stored);

// The read-only view of a description that selection predicates receive.
class ServerInfo {
  public:
    explicit ServerInfo(const ServerDescription& description) : description_(&description) {}
    explicit ServerInfo(std::shared_ptr<const ServerDescription> description)
        : owned_(std::move(description)), description_(owned_.get()) {}

    const ServerAddress& address() const noexcept { return description_->address(); }
    ServerType server_type() const noexcept { return description_->server_type(); }
    const std::optional<Duration>& average_round_trip_time() const noexcept {
        return description_->average_rtt();
    }
    const std::optional<bson::DateTime>& last_update_time() const noexcept {
        return description_->last_update_time();
    }
    std::optional<std::int32_t> max_wire_version() const;
    std::optional<std::int32_t> min_wire_version() const;
    std::optional<std::string> replica_set_name() const;
    std::optional<std::int32_t> replica_set_version() const;
    const std::map<std::string, std::string>* tags() const;
    const Error* error() const noexcept { return description_->error(); }

    // "{ Address: ..., Type: ... }" with what is known.
    std::string to_string() const;

  private:
    std::shared_ptr<const ServerDescription> owned_;
    const ServerDescription* description_;
};

}  // namespace vantudb::sdam
