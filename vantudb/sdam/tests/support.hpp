/*
 * Builds the inputs that the topology tests feed to descriptions: parsed addresses, hello reply
 * bodies for each server role, server descriptions made from a reply or from an error, typed
 * errors, object ids, and a topology description seeded with unknown servers. Every reply builder
 * starts from body(), so all roles share the same size and wire-version fields and set only their
 * role on top of them.
 */
#pragma once
// Builders of hello replies and descriptions for the topology tests.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vantudb/sdam/description/topology.hpp"

namespace vantudb::sdam::testing {

// Test hosts are literal host:port texts such as "a:1", so the parse result is unwrapped directly
// with value().
inline ServerAddress addr(std::string_view text) {
    return ServerAddress::parse(text).value();
}

// A reply body that reads as valid; callers set the fields a case is about.
inline HelloCommandResponse body() {
    HelloCommandResponse r;
    // The limits here are a 16 MiB object and a 48,000,000-byte message. With max wire version 21,
    // the server sits above the minimum of 8 that the compatibility test expects.
    r.max_bson_object_size = 16 * 1024 * 1024;
    r.max_message_size_bytes = 48'000'000;
    r.min_wire_version = 0;
    r.max_wire_version = 21;
    return r;
}

// The type text picks one role flag: "primary", "secondary" or "arbiter". Any other text sets no
// flag, which leaves a set member with only a set name. The set name defaults to "rs".
inline HelloCommandResponse rs_body(std::string_view type, std::vector<std::string> hosts,
                                    std::string set = "rs") {
    HelloCommandResponse r = body();
    r.set_name = std::move(set);
    r.hosts = std::move(hosts);
    if (type == "primary") {
        r.is_writable_primary = true;
    } else if (type == "secondary") {
        r.secondary = true;
    } else if (type == "arbiter") {
        r.arbiter_only = true;
    }
    return r;
}

inline HelloCommandResponse standalone_body() {
    return body();
}

inline HelloCommandResponse router_body() {
    HelloCommandResponse r = body();
    r.msg = "isdbgrid";
    return r;
}

inline std::shared_ptr<const ServerDescription> from_reply(
    std::string_view address, HelloCommandResponse response,
    Duration rtt = Duration::from_millis(1)) {
    // The reply pairs the parsed response with an empty raw BSON document. The round-trip time, 1
    // ms by default, goes on to from_hello_reply.
    HelloReply reply{addr(address), std::move(response), bson::RawDocumentBuf(), std::nullopt};
    return std::make_shared<const ServerDescription>(
        ServerDescription::from_hello_reply(addr(address), std::move(reply), rtt));
}

inline std::shared_ptr<const ServerDescription> from_error(std::string_view address, Error e) {
    return std::make_shared<const ServerDescription>(
        ServerDescription::new_from_error(addr(address), std::move(e)));
}

inline Error network_error(std::string message = "connection reset") {
    return Error(error::ErrorKind::from(
        error::IoError(std::make_error_code(std::errc::connection_reset), std::move(message))));
}

inline Error timeout_error() {
    return Error(
        error::ErrorKind::from(error::IoError(std::make_error_code(std::errc::timed_out))));
}

inline Error command_error(std::int32_t code, std::string message = "",
                           std::optional<TopologyVersion> version = std::nullopt) {
    return Error(
        error::ErrorKind::Command{error::CommandError{code, "", std::move(message), version}});
}

// The ids differ only in their twelfth byte. The test cases treat oid(9) as higher than oid(5),
// and oid(255) prints with a trailing ff.
inline bson::ObjectId oid(std::uint8_t last) {
    std::array<std::uint8_t, 12> bytes{};
    bytes[11] = last;
    return bson::ObjectId(bytes);
}

// A description seeded as the topology seeds it: one unknown description per address.
inline TopologyDescription seeded(TopologyType type, std::vector<std::string_view> seeds,
                                  std::optional<std::string> set_name = std::nullopt) {
    TopologyDescription t;
    t.topology_type = type;
    t.set_name = std::move(set_name);
    for (auto seed : seeds)
        t.set_server(std::make_shared<const ServerDescription>(addr(seed)));
    // This is counted from the server map, not from the seed list, so a repeated seed address
    // counts only once.
    t.single_seed = t.servers().size() == 1;
    return t;
}

}  // namespace vantudb::sdam::testing
