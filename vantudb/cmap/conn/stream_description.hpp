#pragma once
// What a handshake learnt of the server at the other end of a connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/oid.hpp"
#include "vantudb/hello/reply.hpp"

namespace vantudb::cmap::conn::stream_description {

using client::options::ServerAddress;

// The largest message size a server may announce; a hostile server must not make the driver
// accept replies of gigabytes.
inline constexpr std::int32_t MAX_ANNOUNCED_MESSAGE_SIZE_BYTES = 48'000'000;

struct StreamDescription {
    ServerAddress server_address;
    hello::ServerType initial_server_type = hello::ServerType::Unknown;
    std::optional<std::int32_t> max_wire_version;
    std::optional<std::int32_t> min_wire_version;
    std::optional<std::vector<std::string>> sasl_supported_mechs;
    std::optional<std::chrono::seconds> logical_session_timeout;
    std::int64_t max_bson_object_size = 0;
    std::int64_t max_write_batch_size = 100'000;
    std::int32_t max_message_size_bytes = 0;
    bool hello_ok = false;
    std::optional<bson::ObjectId> service_id;

    static StreamDescription from_hello_reply(const hello::HelloReply& reply);
};

}  // namespace vantudb::cmap::conn::stream_description
