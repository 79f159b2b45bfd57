/*
 * Two one-round logins. X509 sends one authenticate command on "$external" naming the mechanism
 * and, when given, the user name, and succeeds only if the reply's ok reads as exactly 1; with a
 * speculative reply from the hello it sends nothing. PLAIN needs a user name and password and
 * warns once per process when the password would go unencrypted to a non-loopback TCP host. It
 * then sends a single saslStart with the NUL-separated payload and requires the server to report
 * the conversation done.
 */
#include "vantudb/auth/x509_plain.hpp"

#include <atomic>
#include <cstdio>

#include "bson/builder.hpp"
#include "vantudb/auth/sasl.hpp"

namespace vantudb::client::auth {

namespace asio = boost::asio;
using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;

namespace x509 {

namespace {
// Used both as the command's mechanism value and as the prefix of this mechanism's errors.
constexpr std::string_view X509 = "VANTUDB-X509";
}

Command build_client_first(const Credential& credential,
                           std::optional<options::ServerApi> server_api) {
    bson::DocumentBuilder body;
    body.append("authenticate", std::int32_t{1});
    body.append("mechanism", X509);
    if (credential.username)
        body.append("username", *credential.username);
    Command command =
        Command::new_raw("authenticate", "$external", std::move(body).into_buf().value());
    // The server API, when given, is attached to the command rather than written into the body
    // here.
    command.server_api = std::move(server_api);
    return command;
}

asio::awaitable<error::Result<RawCommandResponse>> send_client_first(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api) {
    Command command = build_client_first(credential, std::move(server_api));
    co_return co_await connection.send_message(std::move(command));
}

asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api, std::optional<bson::Document> server_first) {
    // A speculative reply means the hello already completed the login, so no command is sent and
    // the reply is not examined here.
    if (server_first)
        co_return error::Result<void>();
    auto reply = co_await send_client_first(connection, credential, std::move(server_api));
    if (!reply)
        co_return common::err(std::move(reply).error());
    // Reads the reply as a document, with any error labelled by the X509 mechanism.
    auto body = reply->auth_response_body<bson::Document>(X509);
    if (!body)
        co_return common::err(std::move(body).error());
    auto ok = sasl::read_ok(X509, *body);
    // A failed read, a missing ok (an empty optional) and any value other than 1 all become one
    // generic failure.
    if (!ok || *ok != std::optional<std::int64_t>(1))
        co_return common::err(error::Error::authentication_error(X509, "Authentication failed"));
    co_return error::Result<void>();
}

}  // namespace x509

namespace plain {

namespace {
constexpr std::string_view PLAIN = "PLAIN";

bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted form.
    return host.starts_with("127.") &&
           host.find_first_not_of("0123456789.") == std::string_view::npos;
}
}  // namespace

// For user "u" and password "pw" this gives {0, 'u', 0, 'p', 'w'}; two bytes are reserved beyond
// the texts for the NULs.
std::vector<std::uint8_t> payload_bytes(std::string_view username, std::string_view password) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(username.size() + password.size() + 2);
    bytes.push_back(0);
    bytes.insert(bytes.end(), username.begin(), username.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), password.begin(), password.end());
    return bytes;
}

bool sends_password_in_clear(const options::ServerAddress& address, bool tls) {
    // Only TCP addresses can be in the clear; any other address kind gives a null here and returns
    // false.
    const auto* tcp = address.as_tcp();
    return !tls && tcp != nullptr && !is_loopback(tcp->host);
}

asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api, bool tls) {
    // Without a credential source, the login runs against "$external".
    std::string source = credential.source ? *credential.source : "$external";
    if (!credential.username)
        co_return common::err(error::Error::authentication_error(PLAIN, "no username supplied"));
    if (!credential.password)
        co_return common::err(error::Error::authentication_error(PLAIN, "no password supplied"));
    if (sends_password_in_clear(connection.address, tls)) {
        // The static flag is shared by all calls and threads. exchange returns the previous value,
        // so only the first caller to see a clear-text case prints the warning.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            std::fputs(
                "warning: PLAIN authentication without TLS sends the password in the clear\n",
                stderr);
        }
    }
    Command command = sasl::SaslStart{std::move(source), AuthMechanism::Plain,
                                      payload_bytes(*credential.username, *credential.password),
                                      std::move(server_api)}
                          .into_command();
    auto response = co_await sasl::send_sasl_command(connection, std::move(command), PLAIN);
    if (!response)
        co_return common::err(std::move(response).error());
    // PLAIN has no continue step, so a reply not marked done is an invalid response rather than a
    // request for more.
    if (!response->done)
        co_return common::err(error::Error::invalid_authentication_response(PLAIN));
    co_return error::Result<void>();
}

}  // namespace plain

}  // namespace vantudb::client::auth
