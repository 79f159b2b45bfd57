/*
 * Builds and queries the immutable description of one server, either from a hello reply, from the
 * error of a failed check, or blank. from_hello_reply derives the server type from the response
 * first, then lower-cases every host name the reply lists before storing it. The field readers
 * share one rule through read_reply: a stored error is returned as an error, a missing reply gives
 * nothing, otherwise the field. operator== compares only a chosen set of fields; the topology uses
 * it to decide whether anything changed. ServerInfo reads the same description without errors in
 * its return types.
 */
#include "vantudb/sdam/description/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "bson/debug.hpp"
#include "common/debug.hpp"
#include "common/unicode.hpp"

namespace vantudb::sdam {

namespace {

// Wall-clock milliseconds since the Unix epoch (the epoch of system_clock), so the value can jump
// when the clock is adjusted.
bson::DateTime now_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return bson::DateTime{static_cast<std::int64_t>(millis)};
}

// Lower-cases in place. An absent list stays absent, so a missing field stays different from an
// empty one.
void lowercase_all(std::optional<std::vector<std::string>>& hosts) {
    if (!hosts)
        return;
    for (std::string& host : *hosts)
        host = common::to_lowercase(host);
}

// The order is fixed: an error wins over everything, then a missing reply gives an empty optional,
// else the field is read. For example, set_name() on a description from new_from_error returns
// that error; on a blank one it returns an empty value.
template <class T, class Read>
error::Result<std::optional<T>> read_reply(const ServerDescription& d, Read read) {
    if (const Error* e = d.error())
        return common::err(*e);
    const HelloCommandResponse* r = d.response();
    if (r == nullptr)
        return std::optional<T>();
    return std::optional<T>(read(*r));
}

// Only the derived type and the listed fields count. Round-trip time, last write, cluster time and
// anything else in the reply are ignored, so two replies differing only there compare equal.
bool same_replies(const HelloCommandResponse& a, const HelloCommandResponse& b) {
    return server_type_from_hello_response(a) == server_type_from_hello_response(b) &&
           a.min_wire_version == b.min_wire_version && a.max_wire_version == b.max_wire_version &&
           a.me == b.me && a.hosts == b.hosts && a.passives == b.passives &&
           a.arbiters == b.arbiters && a.tags == b.tags && a.set_name == b.set_name &&
           a.set_version == b.set_version && a.election_id == b.election_id &&
           a.primary == b.primary &&
           a.logical_session_timeout_minutes == b.logical_session_timeout_minutes &&
           a.topology_version == b.topology_version;
}

}  // namespace

// Unknown breaks to the shared return after the switch, which also covers a value outside the
// enumerators.
std::string_view server_type_name(ServerType type) {
    switch (type) {
        case ServerType::Standalone:
            return "Standalone";
        case ServerType::Vantus:
            return "Vantus";
        case ServerType::RsPrimary:
            return "RsPrimary";
        case ServerType::RsSecondary:
            return "RsSecondary";
        case ServerType::RsArbiter:
            return "RsArbiter";
        case ServerType::RsOther:
            return "RsOther";
        case ServerType::RsGhost:
            return "RsGhost";
        case ServerType::LoadBalancer:
            return "LoadBalancer";
        case ServerType::Unknown:
            break;
    }
    return "Unknown";
}

// RsArbiter, RsOther, RsGhost and Unknown reach the default and count as not data-bearing.
bool is_data_bearing(ServerType type) {
    switch (type) {
        case ServerType::Standalone:
        case ServerType::Vantus:
        case ServerType::RsPrimary:
        case ServerType::RsSecondary:
        case ServerType::LoadBalancer:
            return true;
        default:
            return false;
    }
}

// The reply starts as std::monostate and the type as Unknown, with no round-trip or update time.
ServerDescription::ServerDescription(ServerAddress address) : address_(std::move(address)) {
    // Addresses are normalised wherever they are built; a TCP host is lower-cased once more in
    // case one was built elsewhere.
    if (const auto* tcp = address_.as_tcp())
        address_ = ServerAddress::tcp(tcp->host, tcp->port);
}

// The type is derived before the host names are lower-cased, and the reply is a by-value copy, so
// the caller's reply is not changed. The round-trip time is stored as given.
ServerDescription ServerDescription::from_hello_reply(ServerAddress address, HelloReply reply,
                                                      Duration average_rtt) {
    ServerDescription d(std::move(address));
    d.average_rtt_ = average_rtt;
    d.last_update_time_ = now_millis();
    HelloCommandResponse& r = reply.command_response;
    d.server_type_ = server_type_from_hello_response(r);
    lowercase_all(r.hosts);
    lowercase_all(r.passives);
    lowercase_all(r.arbiters);
    if (r.me)
        r.me = common::to_lowercase(*r.me);
    d.reply_ = std::move(reply);
    return d;
}

// An error description keeps type Unknown and has no round-trip time, but records when the check
// failed.
ServerDescription ServerDescription::new_from_error(ServerAddress address, Error error) {
    ServerDescription d(std::move(address));
    d.last_update_time_ = now_millis();
    d.reply_ = std::move(error);
    return d;
}

// Built from the address alone, so the reply, error and both times are dropped.
ServerDescription ServerDescription::with_type(ServerType type) const {
    ServerDescription d(address_);
    d.server_type_ = type;
    return d;
}

error::Result<std::optional<std::string>> ServerDescription::set_name() const {
    return read_reply<std::string>(*this, [](const auto& r) { return r.set_name; });
}
error::Result<std::optional<std::int32_t>> ServerDescription::set_version() const {
    return read_reply<std::int32_t>(*this, [](const auto& r) { return r.set_version; });
}
error::Result<std::optional<bson::ObjectId>> ServerDescription::election_id() const {
    return read_reply<bson::ObjectId>(*this, [](const auto& r) { return r.election_id; });
}
error::Result<std::optional<std::int32_t>> ServerDescription::min_wire_version() const {
    return read_reply<std::int32_t>(*this, [](const auto& r) { return r.min_wire_version; });
}
error::Result<std::optional<std::int32_t>> ServerDescription::max_wire_version() const {
    return read_reply<std::int32_t>(*this, [](const auto& r) { return r.max_wire_version; });
}
error::Result<std::optional<Duration>> ServerDescription::logical_session_timeout() const {
    // The server reports minutes; the result is in seconds, e.g. 30 minutes gives 1800 seconds.
    return read_reply<Duration>(*this, [](const auto& r) -> std::optional<Duration> {
        if (!r.logical_session_timeout_minutes)
            return std::nullopt;
        // Non-negative by the reply's reader.
        return Duration::from_secs(static_cast<std::uint64_t>(*r.logical_session_timeout_minutes) *
                                   60);
    });
}
// Not done through read_reply, because the cluster time sits on the reply itself rather than on
// its command response.
error::Result<std::optional<ClusterTime>> ServerDescription::cluster_time() const {
    if (const Error* e = error())
        return common::err(*e);
    const HelloReply* r = reply();
    if (r == nullptr)
        return std::optional<ClusterTime>();
    return r->cluster_time;
}
error::Result<std::optional<bson::DateTime>> ServerDescription::last_write_date() const {
    return read_reply<bson::DateTime>(*this, [](const auto& r) -> std::optional<bson::DateTime> {
        if (!r.last_write)
            return std::nullopt;
        return r.last_write->last_write_date;
    });
}
error::Result<std::optional<std::map<std::string, std::string>>> ServerDescription::tags() const {
    return read_reply<std::map<std::string, std::string>>(*this,
                                                          [](const auto& r) { return r.tags; });
}

// A reply supplies its own version. An error supplies one only when it is a Command error carrying
// it; any other error gives null. The pointer is into this description and lives as long as it
// does.
const TopologyVersion* ServerDescription::topology_version() const noexcept {
    if (const HelloCommandResponse* r = response())
        return r->topology_version ? &*r->topology_version : nullptr;
    if (const Error* e = error()) {
        if (const auto* command = e->kind().get_if<error::ErrorKind::Command>()) {
            const auto& version = command->error.topology_version;
            return version ? &*version : nullptr;
        }
    }
    return nullptr;
}

// Hosts, then passives, then arbiters, with duplicates kept. One entry that fails to parse fails
// the whole call.
error::Result<std::vector<ServerAddress>> ServerDescription::known_hosts() const {
    if (const Error* e = error())
        return common::err(*e);
    std::vector<ServerAddress> hosts;
    const HelloCommandResponse* r = response();
    if (r == nullptr)
        return hosts;
    for (const auto* list : {&r->hosts, &r->passives, &r->arbiters}) {
        if (!*list)
            continue;
        for (const std::string& entry : **list)
            hosts.push_back(QV_TRY(ServerAddress::parse(entry)));
    }
    return hosts;
}

// No reply or no "me" counts as valid. Otherwise the parsed "me" is compared with this
// description's address: address a:27017 with me b:27017 gives true.
error::Result<bool> ServerDescription::invalid_me() const {
    if (const Error* e = error())
        return common::err(*e);
    const HelloCommandResponse* r = response();
    if (r == nullptr || !r->me)
        return false;
    const ServerAddress me = QV_TRY(ServerAddress::parse(*r->me));
    return !(me == address_);
}

// A missing version counts as 0, and the minimum is checked first. With MIN 8 and MAX 29: min 30
// gives the first message; max 6 gives the second; a reply with neither field reports wire version
// 0 and gets the second.
std::optional<std::string> ServerDescription::wire_version_error() const {
    const HelloCommandResponse* r = response();
    if (r == nullptr)
        return std::nullopt;
    const std::int32_t min = r->min_wire_version.value_or(0);
    const std::int32_t max = r->max_wire_version.value_or(0);
    if (min > MAX_WIRE_VERSION) {
        return fmt::format(
            "Server at {} requires wire version {}, but this version of the VantuDB C++ driver "
            "only supports up to {}",
            address_, min, MAX_WIRE_VERSION);
    }
    if (max < MIN_WIRE_VERSION) {
        return fmt::format(
            "Server at {} reports wire version {}, but this version of the VantuDB C++ driver "
            "requires at least {} (VantuDB {}).",
            address_, max, MIN_WIRE_VERSION, MIN_SERVER_RELEASE);
    }
    return std::nullopt;
}

// Equal variant indexes mean both sides hold the same alternative, so other.error() and
// other.response() are non-null below when this side's are. Two Command errors are equal when
// their codes match, even with different messages; other errors compare by text. Two blank
// descriptions are equal.
bool ServerDescription::operator==(const ServerDescription& other) const {
    if (!(address_ == other.address_) || server_type_ != other.server_type_)
        return false;
    if (reply_.index() != other.reply_.index())
        return false;
    if (const Error* a = error()) {
        const Error* b = other.error();
        const auto* ca = a->kind().get_if<error::ErrorKind::Command>();
        const auto* cb = b->kind().get_if<error::ErrorKind::Command>();
        if (ca != nullptr && cb != nullptr)
            return ca->error.code == cb->error.code;
        return a->to_string() == b->to_string();
    }
    if (const HelloCommandResponse* a = response())
        return same_replies(*a, *other.response());
    return true;
}

// False when either side has no topology version or when the process ids differ. Only the counter
// decides: same process with counters 3 and 5 gives true.
bool is_older_topology_version(const ServerDescription& incoming, const ServerDescription& stored) {
    const TopologyVersion* in = incoming.topology_version();
    const TopologyVersion* st = stored.topology_version();
    return in != nullptr && st != nullptr && in->process_id == st->process_id &&
           in->counter < st->counter;
}

// Unlike the ServerDescription readers, these give nothing for an error description instead of
// returning the error.
std::optional<std::int32_t> ServerInfo::max_wire_version() const {
    const HelloCommandResponse* r = description_->response();
    return r != nullptr ? r->max_wire_version : std::nullopt;
}
std::optional<std::int32_t> ServerInfo::min_wire_version() const {
    const HelloCommandResponse* r = description_->response();
    return r != nullptr ? r->min_wire_version : std::nullopt;
}
std::optional<std::string> ServerInfo::replica_set_name() const {
    const HelloCommandResponse* r = description_->response();
    return r != nullptr ? r->set_name : std::nullopt;
}
std::optional<std::int32_t> ServerInfo::replica_set_version() const {
    const HelloCommandResponse* r = description_->response();
    return r != nullptr ? r->set_version : std::nullopt;
}
// Points into the shared description; null without a reply or without tags.
const std::map<std::string, std::string>* ServerInfo::tags() const {
    const HelloCommandResponse* r = description_->response();
    return r != nullptr && r->tags ? &*r->tags : nullptr;
}

// An error description prints only its error; round-trip, update time, reply fields and the
// wire-version check are shown only without one.
std::string ServerInfo::to_string() const {
    const ServerDescription& d = *description_;
    std::string out =
        fmt::format("{{ Address: {}, Type: {}", d.address(), server_type_name(d.server_type()));
    if (const Error* e = d.error()) {
        out += fmt::format(", Error: {}", e->to_string());
    } else {
        if (d.average_rtt())
            out += fmt::format(", Average RTT: {}", common::debug_string(*d.average_rtt()));
        if (d.last_update_time())
            out +=
                fmt::format(", Last Update Time: {}", common::debug_string(*d.last_update_time()));
        if (const HelloCommandResponse* r = d.response()) {
            if (r->max_wire_version)
                out += fmt::format(", Max Wire Version: {}", *r->max_wire_version);
            if (r->min_wire_version)
                out += fmt::format(", Min Wire Version: {}", *r->min_wire_version);
            if (r->set_name)
                out += fmt::format(", Replica Set Name: {}", *r->set_name);
            if (r->set_version)
                out += fmt::format(", Replica Set Version: {}", *r->set_version);
            if (r->tags)
                out += fmt::format(", Tags: {}", common::debug_string(*r->tags));
            if (auto message = d.wire_version_error())
                out += fmt::format(", Compatiblity Error: {}", *message);
        }
    }
    out += " }";
    return out;
}

const ServerAddress& server_info_address(const ServerInfo& info) {
    return info.address();
}

}  // namespace vantudb::sdam
