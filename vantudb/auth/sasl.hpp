#pragma once
// The two SASL commands every SASL mechanism speaks, and the reading of their replies. Payloads
// are opaque bytes here; the mechanisms build and read them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/connection.hpp"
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

// Sends an authentication command and reads its reply as a document; a reply that is no document
// fails as "{mechanism} failure: invalid server response".
boost::asio::awaitable<error::Result<bson::Document>> send_auth_command(
    cmap::conn::Connection& connection, Command command, std::string_view mechanism);

// send_auth_command, then SaslResponse::parse.
boost::asio::awaitable<error::Result<SaslResponse>> send_sasl_command(
    cmap::conn::Connection& connection, Command command, std::string_view mechanism);

}  // namespace vantudb::client::auth::sasl
