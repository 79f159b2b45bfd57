#pragma once
// The reply of a hello command: the record its body reads into, and the parsed reply that the
// handshake and the monitors use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bson/oid.hpp"
#include "bson/raw.hpp"
#include "bson/record.hpp"
#include "bson/types.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/error/records.hpp"
#include "vantudb/operation/reply.hpp"

namespace vantudb::hello {

using client::options::ServerAddress;
using error::TopologyVersion;

// The kind of a server as a handshake or a monitor found it.
enum class ServerType : std::uint8_t {
    Standalone,
    Vantus,  // the router
    RsPrimary,
    RsSecondary,
    RsArbiter,
    RsOther,
    RsGhost,
    LoadBalancer,
    Unknown,
};

struct HelloCommandResponse;

struct LastWrite {
    bson::DateTime last_write_date;

    static const bson::RecordReader<LastWrite>& bson_reader();
};

struct HelloCommandResponse {
    std::optional<bool> is_writable_primary;
    std::optional<bool> is_master;
    std::optional<bool> hello_ok;
    std::optional<std::vector<std::string>> hosts;
    std::optional<std::vector<std::string>> passives;
    std::optional<std::vector<std::string>> arbiters;
    std::optional<std::string> msg;
    std::optional<std::string> me;
    std::optional<std::vector<std::string>> compressors;
    std::optional<std::int32_t> set_version;
    std::optional<std::string> set_name;
    std::optional<bool> hidden;
    std::optional<bool> secondary;
    std::optional<bool> arbiter_only;
    std::optional<bool> is_replica_set;
    std::optional<std::int64_t> logical_session_timeout_minutes;
    std::optional<LastWrite> last_write;
    std::optional<std::int32_t> min_wire_version;
    std::optional<std::int32_t> max_wire_version;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<bson::ObjectId> election_id;
    std::optional<std::string> primary;
    std::optional<std::vector<std::string>> sasl_supported_mechs;
    std::optional<bson::Document> speculative_authenticate;
    std::int64_t max_bson_object_size = 0;
    std::optional<std::int64_t> max_write_batch_size;
    std::optional<bson::ObjectId> service_id;
    std::optional<TopologyVersion> topology_version;
    std::int32_t max_message_size_bytes = 0;
    std::optional<std::int64_t> connection_id;

    static const bson::RecordReader<HelloCommandResponse>& bson_reader();
};

// The role a hello reply describes; the handshake and the monitors both derive it here.
ServerType server_type_from_hello_response(const HelloCommandResponse& response);

struct HelloReply {
    ServerAddress server_address;
    HelloCommandResponse command_response;
    bson::RawDocumentBuf raw_command_response;
    std::optional<operation::ClusterTime> cluster_time;
};

// A reply whose "ok" is 1 reads as a hello reply; any other becomes the server's Command error;
// one that does not read is an InvalidResponse error.
error::Result<HelloReply> into_hello_reply(cmap::conn::command::RawCommandResponse raw);

}  // namespace vantudb::hello
