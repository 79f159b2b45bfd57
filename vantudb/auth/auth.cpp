/*
 * Chooses an authentication mechanism for a freshly handshaked connection and runs it, either from
 * scratch or by resuming a speculative first message that went out in the hello.
 * build_speculative_client_first produces that message along with a tag object stored in
 * ClientFirst::state. authenticate_stream later recovers the tag with std::any_cast to learn which
 * mechanism's round the server answered. DriverAuthenticator adapts both functions to the
 * handshake's Authenticator interface, holding the client's options and overlaying a per-call
 * resolver configuration, while re-authentication goes only through OIDC.
 */
#include "vantudb/auth/auth.hpp"

#include <algorithm>
#include <any>

#include "vantudb/auth/aws.hpp"
#include "vantudb/auth/gssapi.hpp"
#include "vantudb/auth/scram.hpp"
#include "vantudb/auth/x509_plain.hpp"

namespace vantudb::client::auth {

namespace asio = boost::asio;

namespace {

// What a speculative first message needs to be resumed.
struct ScramState {
    // The SCRAM variant chosen when the speculative message was built, so the resumed conversation
    // hashes with the same algorithm.
    scram::ScramVersion version;
    // The client-first message itself, kept so the conversation can continue from the server's
    // reply to it.
    scram::ClientFirst client_first;
};
// Tag for an X.509 speculative round; it carries nothing because authenticate_stream treats the
// server's reply to that round as the end of the conversation.
struct X509State {};
// Tag for an OIDC speculative round; the server's reply is handed back to the OIDC conversation to
// continue it.
struct OidcState {};

// Called only for the two SCRAM mechanisms here; anything other than ScramSha1 maps to SHA-256.
scram::ScramVersion version_of(AuthMechanism mechanism) {
    return mechanism == AuthMechanism::ScramSha1 ? scram::ScramVersion::Sha1
                                                 : scram::ScramVersion::Sha256;
}

// Bridges the handshake's Authenticator interface to the free functions below, holding the
// client's authentication options for every connection it serves.
class DriverAuthenticator final : public cmap::establish::Authenticator {
  public:
    explicit DriverAuthenticator(AuthenticateOptions options) : options_(std::move(options)) {}

    asio::awaitable<error::Result<std::optional<ClientFirst>>> speculative_first(
        const Credential& credential) override {
        co_return co_await build_speculative_client_first(credential);
    }

    asio::awaitable<error::Result<void>> authenticate_stream(
        cmap::conn::Connection& connection, const Credential& credential,
        std::optional<FirstRound> first_round,
        const std::optional<options::resolver_config::ResolverConfig>& resolver_config) override {
        // A copy per call, so a resolver configuration supplied for one connection leaves the
        // stored options untouched for later calls; without one, the stored configuration is used.
        AuthenticateOptions options = options_;
        if (resolver_config)
            options.resolver_config = resolver_config;
        co_return co_await auth::authenticate_stream(credential, connection, options,
                                                     std::move(first_round));
    }

  private:
    AuthenticateOptions options_;
};

}  // namespace

// Used only when the credential names no mechanism. Example: a hello listing SCRAM-SHA-1 and
// SCRAM-SHA-256 gives SHA-256, and a hello with no mechanism list at all gives SHA-1.
AuthMechanism from_stream_description(const cmap::conn::StreamDescription& description) {
    const auto& mechs = description.sasl_supported_mechs;
    if (mechs && std::find(mechs->begin(), mechs->end(), "SCRAM-SHA-256") != mechs->end())
        return AuthMechanism::ScramSha256;
    return AuthMechanism::ScramSha1;
}

error::Error vantudb_cr_refusal() {
    return error::Error(error::ErrorKind::Authentication{
        "VANTUDB-CR is deprecated and not supported by this driver. Use SCRAM for password-based "
        "authentication instead"});
}

asio::awaitable<error::Result<std::optional<ClientFirst>>> build_speculative_client_first(
    const Credential& credential) {
    // This runs before any hello reply exists, so a credential without a mechanism defaults to
    // SCRAM-SHA-256 instead of consulting the server's list as authenticate_stream does.
    const AuthMechanism mechanism = credential.mechanism.value_or(AuthMechanism::ScramSha256);
    switch (mechanism) {
        case AuthMechanism::VantuDbCr:
            co_return common::err(vantudb_cr_refusal());
        case AuthMechanism::ScramSha1:
        case AuthMechanism::ScramSha256: {
            const auto version = version_of(mechanism);
            auto first = scram::build_client_first(credential, true, std::nullopt);
            if (!first)
                co_return common::err(std::move(first).error());
            // The hello carries only the command body; the built client-first moves into the state
            // so that the resumed conversation can check the server's answer against it.
            ClientFirst speculative{first->to_command(version).body,
                                    ScramState{version, std::move(first).value()}};
            co_return std::optional<ClientFirst>(std::move(speculative));
        }
        case AuthMechanism::VantuDbX509:
            co_return std::optional<ClientFirst>(
                ClientFirst{x509::build_client_first(credential, std::nullopt).body, X509State{}});
        case AuthMechanism::VantuDbOidc: {
            auto command = co_await oidc::build_speculative_client_first(credential, std::nullopt);
            // A failed OIDC build yields no speculative message rather than an error, so the
            // handshake goes on and authentication happens afterwards.
            if (!command)
                co_return std::optional<ClientFirst>();
            co_return std::optional<ClientFirst>(
                ClientFirst{std::move(command->body), OidcState{}});
        }
        // Mechanisms without a speculative form, here PLAIN, GSSAPI and AWS among them, add
        // nothing to the hello.
        default:
            co_return std::optional<ClientFirst>();
    }
}

asio::awaitable<error::Result<void>> authenticate_stream(const Credential& credential,
                                                         cmap::conn::Connection& connection,
                                                         const AuthenticateOptions& options,
                                                         std::optional<FirstRound> first_round) {
    // The description comes from the hello; without it neither the arbiter check nor mechanism
    // negotiation is possible.
    if (!connection.description) {
        co_return common::err(
            error::Error(error::ErrorKind::Internal{"Stream checked out but not handshaked"}));
    }
    if (connection.description->initial_server_type == hello::ServerType::RsArbiter)
        co_return error::Result<void>();
    const auto& server_api = options.server_api;

    // A speculative round is resumed by the tag its state carries, not by the credential's
    // mechanism, so it continues exactly the conversation whose first message went out.
    if (first_round) {
        if (auto* state = std::any_cast<ScramState>(&first_round->client_first.state)) {
            // Built before the co_await: GCC 12 mishandles aggregate temporaries inside one.
            std::optional<scram::FirstRound> round(scram::FirstRound{
                std::move(state->client_first), std::move(first_round->server_first)});
            co_return co_await scram::authenticate_stream(state->version, connection, credential,
                                                          server_api, std::move(round));
        }
        // The server's reply to the X.509 round already completed it: success with no further
        // commands.
        if (std::any_cast<X509State>(&first_round->client_first.state) != nullptr)
            co_return error::Result<void>();
        if (std::any_cast<OidcState>(&first_round->client_first.state) != nullptr) {
            std::optional<bson::Document> reply(std::move(first_round->server_first));
            co_return co_await oidc::authenticate_stream(connection, credential, server_api,
                                                         std::move(reply), options.oidc_endpoints);
        }
        // A state holding none of the three tags is refused rather than restarted from scratch.
        co_return common::err(error::Error(error::ErrorKind::Internal{
            "a speculative authentication round of an unknown mechanism"}));
    }

    // With no speculative round, the mechanism is the credential's own or, failing that, the one
    // the hello advertised.
    const AuthMechanism mechanism =
        credential.mechanism.value_or(from_stream_description(*connection.description));
    // The credential is checked against the chosen mechanism before any command is sent.
    if (auto valid = mechanism.validate_credential(credential); !valid)
        co_return common::err(std::move(valid).error());

    switch (mechanism) {
        case AuthMechanism::VantuDbCr:
            co_return common::err(vantudb_cr_refusal());
        case AuthMechanism::ScramSha1:
        case AuthMechanism::ScramSha256:
            co_return co_await scram::authenticate_stream(version_of(mechanism), connection,
                                                          credential, server_api, std::nullopt);
        case AuthMechanism::VantuDbX509:
            co_return co_await x509::authenticate_stream(connection, credential, server_api,
                                                         std::nullopt);
        case AuthMechanism::Plain:
            co_return co_await plain::authenticate_stream(connection, credential, server_api,
                                                          options.tls);
        case AuthMechanism::Gssapi:
            co_return co_await gssapi::authenticate_stream(connection, credential, server_api,
                                                           options.resolver_config);
        case AuthMechanism::VantuDbAws:
            co_return co_await aws::authenticate_stream(connection, credential, server_api);
        case AuthMechanism::VantuDbOidc:
            co_return co_await oidc::authenticate_stream(connection, credential, server_api,
                                                         std::nullopt, options.oidc_endpoints);
    }
    co_return error::Result<void>();
}

asio::awaitable<error::Result<void>> reauthenticate_stream(const Credential& credential,
                                                           cmap::conn::Connection& connection,
                                                           const AuthenticateOptions& options) {
    // Every re-authentication goes through OIDC, whatever mechanism the credential names.
    co_return co_await oidc::reauthenticate_stream(connection, credential, options.server_api,
                                                   options.oidc_endpoints);
}

std::shared_ptr<cmap::establish::Authenticator> make_authenticator(AuthenticateOptions options) {
    return std::make_shared<DriverAuthenticator>(std::move(options));
}

}  // namespace vantudb::client::auth
