#pragma once
// The server API a client declares, and its fields in a command.

#include <optional>

#include "bson/builder.hpp"

namespace vantudb::client::options {

enum class ServerApiVersion { V1 };

struct ServerApi {
    ServerApiVersion version = ServerApiVersion::V1;
    std::optional<bool> strict;
    std::optional<bool> deprecation_errors;

    bool operator==(const ServerApi&) const = default;
};

// Appends "apiVersion" and, where set, "apiStrict" and "apiDeprecationErrors" flat into the
// command.
inline void append_server_api(bson::DocumentBuilder& command, const ServerApi& api) {
    command.append("apiVersion", "1");
    if (api.strict)
        command.append("apiStrict", *api.strict);
    if (api.deprecation_errors)
        command.append("apiDeprecationErrors", *api.deprecation_errors);
}

}  // namespace vantudb::client::options
