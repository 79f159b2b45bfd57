#pragma once
// Command events: a command started, succeeded or failed on a connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bson/document.hpp"
#include "bson/oid.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/server_address.hpp"

namespace vantudb::event {

// Which connection an event concerns: the driver's id for it, the server's id for it (when the
// handshake reported one) and the server's address.
struct ConnectionInfo {
    std::uint32_t id = 0;
    std::optional<std::int64_t> server_id;
    client::options::ServerAddress address;
};

}  // namespace vantudb::event

namespace vantudb::event::command {

struct CommandEvent {
    struct Started {
        // As sent; empty for a command whose contents are sensitive.
        bson::Document command;
        std::string db;
        std::string command_name;
        std::int32_t request_id = 0;
        ConnectionInfo connection;
        std::optional<bson::ObjectId> service_id;
    };
    struct Succeeded {
        std::chrono::nanoseconds duration{};
        // Empty for a sensitive command.
        bson::Document reply;
        std::string command_name;
        std::int32_t request_id = 0;
        ConnectionInfo connection;
        std::optional<bson::ObjectId> service_id;
    };
    struct Failed {
        std::chrono::nanoseconds duration{};
        std::string command_name;
        // Redacted for a sensitive command.
        error::Error failure;
        std::int32_t request_id = 0;
        ConnectionInfo connection;
        std::optional<bson::ObjectId> service_id;
    };

    std::variant<Started, Succeeded, Failed> value;
};

}  // namespace vantudb::event::command
