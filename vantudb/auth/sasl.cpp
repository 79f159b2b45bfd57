/*
 * Builds SASL saslStart and saslContinue commands and parses their replies into a conversation id,
 * a done flag and a binary payload. Mechanisms build a SaslStart or SaslContinue, turn it into a
 * Command, and pass it to send_sasl_command, which sends it on the connection, takes the
 * authentication body of the reply and runs SaslResponse::parse on it. Server refusals become
 * authentication errors; structurally bad replies become invalid-response errors.
 */
#include "vantudb/auth/sasl.hpp"

#include "bson/builder.hpp"
#include "bson/record.hpp"
#include "vantudb/operation/reply.hpp"

namespace vantudb::client::auth::sasl {

namespace {

// Payloads are always sent as generic-subtype binary, the only subtype parse accepts back.
bson::Binary generic(std::vector<std::uint8_t> bytes) {
    return bson::Binary{bson::BinarySubtype::Generic, std::move(bytes)};
}

// The builder is consumed; the server API, if any, rides on the command rather than in the body.
Command make(std::string name, std::string source, bson::DocumentBuilder& body,
             std::optional<ServerApi> server_api) {
    // Every value appended is well-formed, so finishing cannot fail.
    Command command =
        Command::new_raw(std::move(name), std::move(source), std::move(body).into_buf().value());
    command.server_api = std::move(server_api);
    return command;
}

}  // namespace

Command SaslStart::into_command() && {
    bson::DocumentBuilder body;
    body.append("saslStart", std::int32_t{1});
    body.append("mechanism", mechanism.name());
    body.append("payload", generic(std::move(payload)));
    // Only the SCRAM mechanisms ask the server to skip the empty final exchange; other mechanisms
    // send no options document.
    if (mechanism == AuthMechanism::ScramSha1 || mechanism == AuthMechanism::ScramSha256) {
        auto options = body.begin_document("options");
        options.append("skipEmptyExchange", true);
    }
    return make("saslStart", std::move(source), body, std::move(server_api));
}

Command SaslContinue::into_command() && {
    bson::DocumentBuilder body;
    body.append("saslContinue", std::int32_t{1});
    body.append("conversationId", conversation_id);
    body.append("payload", generic(std::move(payload)));
    return make("saslContinue", std::move(source), body, std::move(server_api));
}

// An absent ok yields an empty optional, which parse does not treat as a failure; an ok that is
// not a number is an invalid response.
error::Result<std::optional<std::int64_t>> read_ok(std::string_view mechanism,
                                                   const bson::Document& response) {
    const bson::Value* ok = response.get("ok");
    if (ok == nullptr)
        return std::optional<std::int64_t>();
    auto number = operation::ok_number(bson::BsonRef(*ok));
    if (!number)
        return common::err(error::Error::invalid_authentication_response(mechanism));
    return number;
}

// A reply whose ok is present and not 1 is a refusal; otherwise conversationId, a boolean done and
// a generic binary payload are all required.
error::Result<SaslResponse> SaslResponse::parse(std::string_view mechanism,
                                                bson::Document response) {
    auto ok = QV_TRY(read_ok(mechanism, response));
    // The server's errmsg is used when it is a string, else a fixed message.
    if (ok && *ok != 1) {
        const bson::Value* errmsg = response.get("errmsg");
        const std::string* text = errmsg != nullptr ? errmsg->as_string() : nullptr;
        error::Error failure = error::Error::authentication_error(
            mechanism, text != nullptr ? std::string_view(*text) : "Authentication failure");
        // When the reply also reads as a command error body, that server error is attached as the
        // failure's source.
        auto body = bson::read<operation::CommandResponse<operation::CommandErrorBody>>(
            bson::BsonRef(response));
        if (body)
            failure = std::move(failure).with_source(std::move(body->body).into_error());
        return common::err(std::move(failure));
    }
    auto invalid = [&] {
        return common::err(error::Error::invalid_authentication_response(mechanism));
    };
    // Fields are removed so their values can be moved out; payload is only borrowed and its bytes
    // moved below.
    auto conversation_id = response.remove("conversationId");
    if (!conversation_id)
        return invalid();
    auto done = response.remove("done");
    // done must be a boolean; any other type is an invalid response.
    if (!done || done->as_bool() == nullptr)
        return invalid();
    bson::Value* payload = response.get("payload");
    bson::Binary* binary = payload != nullptr ? payload->get_if<bson::Binary>() : nullptr;
    // Missing payload, non-binary payload or any non-generic subtype all count as invalid.
    if (binary == nullptr || binary->subtype != bson::BinarySubtype::Generic)
        return invalid();
    return SaslResponse{std::move(*conversation_id), *done->as_bool(), std::move(binary->bytes)};
}

// Transport failures pass through unchanged; the reply body is extracted under the mechanism's
// name for its errors.
boost::asio::awaitable<error::Result<bson::Document>> send_auth_command(
    cmap::conn::Connection& connection, Command command, std::string_view mechanism) {
    auto reply = co_await connection.send_message(std::move(command));
    if (!reply)
        co_return common::err(std::move(reply).error());
    co_return reply->auth_response_body<bson::Document>(mechanism);
}

// Parse errors and send errors reach the caller the same way, as an error result.
boost::asio::awaitable<error::Result<SaslResponse>> send_sasl_command(
    cmap::conn::Connection& connection, Command command, std::string_view mechanism) {
    auto body = co_await send_auth_command(connection, std::move(command), mechanism);
    if (!body)
        co_return common::err(std::move(body).error());
    co_return SaslResponse::parse(mechanism, std::move(body).value());
}

}  // namespace vantudb::client::auth::sasl
