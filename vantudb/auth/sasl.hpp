#pragma once
// The two SASL commands every SASL mechanism speaks, and the reading of their replies. Payloads
// are opaque bytes here; the mechanisms build and read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth::sasl {

using cmap::conn::command::Command;
using options::ServerApi;

struct SaslStart {
    std::string source;
    AuthMechanism mechanism;
    std::vector<std::uint8_t> payload;
    std::optional<ServerApi> server_api;

    // {"saslStart": 1, "mechanism", "payload"}, plus {"options": {"skipEmptyExchange": true}}
    // for the SCRAM flavours.
    Command into_command() &&;
};

struct SaslContinue {
    std::string source;
    bson::Value conversation_id;
    std::vector<std::uint8_t> payload;
    std::optional<ServerApi> server_api;

    // {"saslContinue": 1, "conversationId", "payload"}.
    Command into_command() &&;
};

struct SaslResponse {
    bson::Value conversation_id;
    bool done = false;
    std::vector<std::uint8_t> payload;

    // Checks one reply; failures are "{mechanism} failure: {reason}". A server refusal keeps the
    // server's command error, with its labels, as the source.
    static error::Result<SaslResponse> parse(std::string_view mechanism, bson::Document response);
};

// "ok" as the SASL replies read it: none when absent, else the whole number it holds, or an
// error when it is no whole number.
error::Result<std::optional<std::int64_t>> read_ok(std::string_view mechanism,
                                                   const bson::Document& response);

}  // namespace vantudb::client::auth::sasl
