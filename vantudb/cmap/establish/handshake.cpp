/*
 * Builds and runs the first exchange on a new connection, and wraps it with opening the stream.
 * The handshaker keeps a prepared hello and, on each call, copies it and adds the SASL mechanism
 * query, the speculative first authentication message and the client metadata cut down to fit. It
 * then sends the hello, records the reply on the connection and hands any credential to the
 * authenticator. The establisher opens the stream under the connect timeout, then handshakes. Pool
 * connections also get their generation, and their errors are tagged with the phase they failed
 * in; monitoring connections are never authenticated.
 */
#include "vantudb/cmap/establish/handshake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bson/builder.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::cmap::establish {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace handshake {

namespace {

const std::string ADMIN = "admin";

// The body with further elements appended.
template <class F>
bson::RawDocumentBuf extended(const bson::RawDocumentBuf& body, F&& add) {
    // Copies each element of the body in its order and lets add append after them, so the added
    // fields always come last.
    bson::DocumentBuilder b;
    for (const auto& element : body)
        b.append(element->key(), *element);
    add(b);
    return std::move(b).into_buf().value();
}

}  // namespace

// The prepared command is only read after construction, because build_command works on a copy, so
// one handshaker can serve every connection.
Handshaker::Handshaker(HandshakerOptions options)
    : command_(hello::hello_command(options.server_api, options.load_balanced, std::nullopt,
                                    std::nullopt)),
      metadata_(std::move(options.metadata)),
      server_api_(std::move(options.server_api)),
      resolver_config_(std::move(options.resolver_config)),
      authenticator_(std::move(options.authenticator)) {
    // Appended once, here, so every hello this handshaker builds carries loadBalanced: true.
    if (options.load_balanced) {
        command_.body = extended(command_.body,
                                 [](bson::DocumentBuilder& b) { b.append("loadBalanced", true); });
    }
    // With no shared metadata given, the handshaker makes its own holder with the base metadata,
    // so metadata_ is not null once construction ends.
    if (!metadata_) {
        metadata_ = std::make_shared<SharedMetadata>();
        metadata_->metadata = base_client_metadata();
    }
}

asio::awaitable<error::Result<std::pair<conn::Command, std::optional<ClientFirst>>>>
Handshaker::build_command(const client::auth::Credential* credential) const {
    conn::Command command = command_;
    command.target_db = "admin";
    std::optional<ClientFirst> first;
    if (credential != nullptr) {
        // The server is asked which mechanisms the user supports only when a username is set and
        // no mechanism was chosen; for user "u" with no source the value is "admin.u".
        if (credential->username && !credential->mechanism) {
            // The user as the server knows it: on the credential's source, which defaults to
            // "admin" as the negotiated SCRAM flavour's does.
            const std::string& source = credential->source ? *credential->source : ADMIN;
            command.body = extended(command.body, [&](bson::DocumentBuilder& b) {
                b.append("saslSupportedMechs", source + "." + *credential->username);
            });
        }
        // Refused while the command is still being built, so nothing reaches the server for this
        // mechanism.
        if (credential->mechanism == client::auth::AuthMechanism::VantuDbCr) {
            co_return common::err(error::Error(error::ErrorKind::Authentication{
                "VANTUDB-CR is deprecated and not supported by this driver. Use SCRAM for "
                "password-based authentication instead"}));
        }
        // With no authenticator, no speculative message is attached, and handshake later fails if
        // a credential was given.
        if (authenticator_) {
            auto built = co_await authenticator_->speculative_first(*credential);
            if (!built)
                co_return common::err(std::move(built).error());
            first = std::move(built).value();
        }
        // first is still empty when the mechanism has no speculative message, and then nothing is
        // added.
        if (first) {
            command.body = extended(command.body, [&](bson::DocumentBuilder& b) {
                b.append("speculativeAuthenticate", first->command_body);
            });
        }
    }

    // Works on a copy taken under the shared lock, so cutting it down never changes the metadata
    // other connections send.
    ClientMetadata metadata = metadata_->copy();
    bson::RawDocumentBuf document = metadata.to_document();
    const std::size_t body_size = command.body.as_bytes().size();
    // The size is checked before each cut, and a cut is made only when over the limit. For
    // example, a 300-byte body and a 250-byte document give 558 + 8 > 512, so one cut is made and
    // the size is checked again. After the fourth cut the document goes in whatever its size.
    for (const MetadataTruncation& truncate : METADATA_TRUNCATIONS) {
        // 8: the element's type byte, "client" and its terminating zero.
        if (document.as_bytes().size() + body_size + 8 <= MAX_HELLO_SIZE)
            break;
        truncate(metadata);
        document = metadata.to_document();
    }
    // "client" is appended last, after any saslSupportedMechs and speculativeAuthenticate fields.
    command.body =
        extended(command.body, [&](bson::DocumentBuilder& b) { b.append("client", document); });
    co_return std::pair{std::move(command), std::move(first)};
}

asio::awaitable<error::Result<hello::HelloReply>> Handshaker::handshake(
    conn::Connection& connection, const client::auth::Credential* credential,
    conn::CancellationReceiver* cancellation) const {
    auto built = co_await build_command(credential);
    if (!built)
        co_return common::err(std::move(built).error());
    // Named members rather than structured bindings: `first` lives across the hello.
    auto built_pair = std::move(built).value();
    std::optional<ClientFirst> first = std::move(built_pair.second);

    // On failure the connection is left untouched, so its description stays unset;
    // establish_connection relies on this to tell failures before the hello from failures after
    // it.
    auto reply = co_await hello::run_hello(connection, std::move(built_pair.first), cancellation);
    if (!reply)
        co_return common::err(std::move(reply).error());
    // Set before authentication runs, so a connection whose authentication fails already has a
    // description.
    connection.description = conn::StreamDescription::from_hello_reply(*reply);
    connection.server_id = reply->command_response.connection_id;

    std::optional<FirstRound> first_round;
    // Authentication continues from the speculative round only when a message was sent and the
    // server answered it; otherwise it starts with no first round. The answer is moved out, so the
    // returned reply never carries it.
    if (first && reply->command_response.speculative_authenticate) {
        first_round = FirstRound{std::move(*first),
                                 std::move(*reply->command_response.speculative_authenticate)};
        reply->command_response.speculative_authenticate.reset();
    }
    // Checked only after the hello, so the hello has already run when a missing authenticator
    // fails the call.
    if (credential != nullptr) {
        if (!authenticator_) {
            co_return common::err(error::Error(error::ErrorKind::Authentication{
                "authentication is not available: no authenticator is configured"}));
        }
        auto authenticated = co_await authenticator_->authenticate_stream(
            connection, *credential, std::move(first_round), resolver_config_);
        if (!authenticated)
            co_return common::err(std::move(authenticated).error());
    }
    co_return std::move(reply).value();
}

}  // namespace handshake

error::Result<ConnectionEstablisher> ConnectionEstablisher::create(
    const client::options::ClientOptions& options, std::shared_ptr<Authenticator> authenticator) {
    // 10 seconds when the options give no connect timeout.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    if (options.connect_timeout) {
        // Zero means no limit; the conversion saturates at the largest duration.
        const Duration& d = *options.connect_timeout;
        timeout = d.as_secs() == 0 && d.subsec_nanos() == 0 ? std::chrono::nanoseconds::max()
                                                            : d.to_chrono();
    }
    std::shared_ptr<const runtime::tls::TlsConfig> tls;
    // TLS is configured only when enabled; otherwise tls stays null and streams are opened without
    // it.
    if (options.tls && options.tls->is_enabled()) {
        auto config = runtime::tls::make_tls_config(*options.tls->options());
        if (!config)
            return common::err(std::move(config).error());
        tls = std::move(config).value();
    }
    // The metadata is built once here and shared by pointer with the handshaker and every copy of
    // it.
    auto metadata = std::make_shared<handshake::SharedMetadata>();
    metadata->metadata = handshake::build_client_metadata(options.app_name, options.driver_info);
    handshake::Handshaker handshaker(handshake::HandshakerOptions{
        options.server_api, options.load_balanced.value_or(false), options.resolver_config,
        std::move(metadata), std::move(authenticator)});
    return ConnectionEstablisher(std::move(handshaker), timeout, std::move(tls));
}

asio::awaitable<error::Result<runtime::stream::AsyncStream>> ConnectionEstablisher::make_stream(
    client::options::ServerAddress address) const {
    auto connect = runtime::stream::AsyncStream::connect(std::move(address), tls_config_);
    // With no limit, the connect is awaited alone and no timer is made.
    if (connect_timeout_ == std::chrono::nanoseconds::max())
        co_return co_await std::move(connect);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto now = std::chrono::steady_clock::now();
    // A deadline past the clock's range never fires.
    if (connect_timeout_ > asio::steady_timer::time_point::max() - now) {
        timer.expires_at(asio::steady_timer::time_point::max());
    } else {
        timer.expires_at(now + connect_timeout_);
    }
    // The || operator runs both and cancels whichever has not finished. Index 1 means the timer
    // finished first, so the connect is dropped and a timeout error is returned.
    auto first = co_await (std::move(connect) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return common::err(runtime::io::timeout_error());
    co_return std::move(std::get<0>(first));
}

asio::awaitable<error::Result<std::pair<conn::Connection, hello::HelloReply>>>
ConnectionEstablisher::establish_monitoring_connection(client::options::ServerAddress address,
                                                       std::uint32_t id) const {
    auto stream = co_await make_stream(address);
    if (!stream)
        co_return common::err(std::move(stream).error());
    conn::Connection connection(std::move(address), std::move(stream).value(), id,
                                std::chrono::steady_clock::now());
    // Null credential and cancellation: a monitoring connection only runs the hello and is never
    // authenticated.
    auto reply = co_await handshaker_.handshake(connection, nullptr, nullptr);
    if (!reply)
        co_return common::err(std::move(reply).error());
    co_return std::pair{std::move(connection), std::move(reply).value()};
}

asio::awaitable<
    common::Result<std::pair<conn::Connection, conn::ConnectionGeneration>, EstablishError>>
ConnectionEstablisher::establish_connection(PendingConnection pending,
                                            const client::auth::Credential* credential,
                                            conn::CancellationReceiver* cancellation) const {
    // Tags an error as a failure before the hello, carrying the pool generation the connection was
    // counted under.
    auto pre_hello = [&](error::Error e) {
        return common::err(EstablishError{
            std::move(e),
            conn::HandshakePhase{conn::HandshakePhase::PreHello{pending.generation}}});
    };
    auto stream = co_await make_stream(pending.address);
    if (!stream)
        co_return pre_hello(std::move(stream).error());
    conn::Connection connection(pending.address, std::move(stream).value(), pending.id,
                                pending.time_created);

    conn::ConnectionGeneration generation;
    auto reply = co_await handshaker_.handshake(connection, credential, cancellation);
    std::optional<error::Error> failure;
    if (!reply) {
        failure = std::move(reply).error();
    } else if (pending.generation.is_load_balanced()) {
        if (!connection.description || !connection.description->service_id) {
            failure = error::Error(error::ErrorKind::IncompatibleServer{
                "Driver attempted to initialize in load balancing mode, but the server does not "
                "support this mode."});
        } else {
            const auto& map = std::get<1>(pending.generation.value);
            const auto& service_id = *connection.description->service_id;
            const auto it = map.find(service_id);
            generation.value = conn::ConnectionGeneration::LoadBalanced{
                service_id, it == map.end() ? 0 : it->second};
        }
    } else {
        generation.value =
            conn::ConnectionGeneration::Normal{std::get<std::uint32_t>(pending.generation.value)};
    }
    // A connection with no description never got a hello reply, so its failure counts as before
    // the hello. Once the reply is in, even an authentication failure counts as after it, and
    // carries the generation.
    if (failure) {
        if (!connection.description)
            co_return pre_hello(std::move(*failure));
        if (!pending.generation.is_load_balanced()) {
            generation.value = conn::ConnectionGeneration::Normal{
                std::get<std::uint32_t>(pending.generation.value)};
        }
        co_return common::err(
            EstablishError{std::move(*failure),
                           conn::HandshakePhase{conn::HandshakePhase::PostHello{generation}}});
    }
    co_return std::pair{std::move(connection), generation};
}

}  // namespace vantudb::cmap::establish
