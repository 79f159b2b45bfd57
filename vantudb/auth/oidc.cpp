/*
 * Implements the client side of the OIDC mechanism: a callback supplies an access token, which is
 * sent to the server inside saslStart or saslContinue commands built with the sasl helpers. Each
 * credential's holder keeps one CallbackState (callback, kind and token Cache);
 * authenticate_stream, reauthenticate_stream, install_callback and build_speculative_client_first
 * all take the holder's lock before touching it, and the first two keep it for the whole login.
 * Machine callbacks (Azure, GCP, Kubernetes) are built lazily from mechanism properties on first
 * use. Human flows try a cached access token, then a refresh token, then a one-step or two-step
 * exchange depending on whether the server's identity-provider information is known. Cache
 * generation ids on the cache and on each connection decide whether a failed token may be dropped.
 */
#include "vantudb/auth/oidc.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bson/builder.hpp"
#include "bson/codec.hpp"
#include "bson/raw.hpp"
#include "common/async/runtime.hpp"
#include "common/utf8.hpp"
#include "vantudb/auth/http.hpp"
#include "vantudb/options/integer_text.hpp"
#include "vantudb/runtime/fallback.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::client::auth::oidc {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Mechanism name used both in error messages and in the speculative saslStart body.
constexpr std::string_view OIDC = "VANTUDB-OIDC";
// Default authentication source when the credential names none; also the db field of the
// speculative command.
constexpr std::string_view EXTERNAL = "$external";

// Wraps every OIDC refusal as an authentication error tagged with the mechanism name.
error::Error failure(std::string_view reason) {
    return error::Error::authentication_error(OIDC, reason);
}

// Returns a copy, so callers may hold it across awaits without depending on the credential's
// storage.
std::string source_of(const Credential& credential) {
    return credential.source ? *credential.source : std::string(EXTERNAL);
}

// Used for the jwt/n payloads; an empty document, as sent when neither token nor username is set,
// is encoded the same way.
Bytes encoded(const bson::Document& document) {
    // A document of one string field always encodes.
    return bson::encode(document).value();
}

// Null both when the properties are absent and when the key exists but holds a non-string, so
// callers cannot tell these cases apart.
const std::string* string_property(const Credential& credential, std::string_view key) {
    if (!credential.mechanism_properties)
        return nullptr;
    const bson::Value* value = credential.mechanism_properties->get(key);
    return value != nullptr ? value->as_string() : nullptr;
}

// The time left until the callback's deadline: the HTTP request's time limit.
std::chrono::milliseconds time_left(const CallbackContext& context) {
    // Contexts without a deadline fall back to the machine timeout of 60 seconds.
    if (!context.timeout)
        return MACHINE_CALLBACK_TIMEOUT;
    // Computed from the steady clock, so wall-clock changes do not shorten or lengthen the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*context.timeout - Clock::now());
    // A deadline already in the past still yields a 1 ms limit rather than zero or a negative
    // duration.
    return std::max(left, std::chrono::milliseconds(1));
}

// now + seconds, saturating at the clock's end instead of overflowing it.
Clock::time_point saturating_add(Clock::time_point now, std::uint64_t seconds) {
    // Whole seconds remaining before the clock's maximum; the comparison below is on this
    // truncated count.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // Example: with 100 seconds of room, an expires_in of 100 or more gives time_point::max(),
    // while 99 gives now + 99 s.
    if (seconds >= static_cast<std::uint64_t>(room.count()))
        return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The body of a token endpoint's successful reply; failures read "{prefix}{what went wrong}".
asio::awaitable<error::Result<std::string>> fetch_token_body(
    std::string url, std::vector<std::pair<std::string, std::string>> headers,
    const CallbackContext& context, std::string_view prefix) {
    http::Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    // The request is limited by whatever is left of the callback's deadline, not by a fresh full
    // timeout.
    request.timeout = time_left(context);
    auto response = co_await http::fetch(std::move(request));
    // Transport failures (no response at all) become authentication errors carrying the prefix and
    // the transport's message.
    if (!response)
        co_return common::err(failure(std::string(prefix) + response.error()));
    // A reply that arrived but is not a success is reported by its numeric status only; the body
    // is discarded.
    if (!response->success())
        co_return common::err(failure(fmt::format("{}HTTP status {}", prefix, response->status)));
    co_return std::move(response->body);
}

// The full token URL is captured once; every call of the returned function issues a fresh request
// with the remaining deadline.
Function azure_callback(std::string url) {
    return [url = std::move(url)](
               CallbackContext context) -> asio::awaitable<error::Result<IdpServerResponse>> {
        constexpr std::string_view prefix = "Failed to get access token from Azure IDMS: ";
        // Built apart from the co_await: GCC 12 miscompiles braced temporaries there.
        std::vector<std::pair<std::string, std::string>> headers{{"Metadata", "true"},
                                                                 {"Accept", "application/json"}};
        auto body = co_await fetch_token_body(url, std::move(headers), context, prefix);
        if (!body)
            co_return common::err(std::move(body).error());
        // Parsing without exceptions returns a discarded value on bad JSON, which the is_object
        // check then rejects.
        const auto json = nlohmann::json::parse(*body, nullptr, false);
        if (!json.is_object())
            co_return common::err(failure(std::string(prefix) + "the body is not a JSON object"));
        if (!json.contains("access_token") || !json["access_token"].is_string()) {
            co_return common::err(
                failure(std::string(prefix) + "missing or invalid field `access_token`"));
        }
        // expires_in must arrive as a JSON string; a JSON number here is rejected as invalid.
        if (!json.contains("expires_in") || !json["expires_in"].is_string()) {
            co_return common::err(failure(
                "Failed to get expires_in from Azure IDMS: missing or invalid field `expires_in`"));
        }
        // Parsed as unsigned 64-bit text, so negative or non-numeric values fail with the parser's
        // description.
        const auto seconds =
            options::parse_integer<std::uint64_t>(json["expires_in"].get<std::string>());
        if (!seconds) {
            co_return common::err(
                failure(fmt::format("Failed to parse expires_in from Azure IDMS as u64: {}",
                                    options::describe(seconds.error()))));
        }
        // Expiry is now plus expires_in, saturated; the Azure reply never yields a refresh token.
        co_return IdpServerResponse{json["access_token"].get<std::string>(),
                                    saturating_add(Clock::now(), *seconds), std::nullopt};
    };
}

// The GCP metadata endpoint answers with the bare token as its body, so no JSON parsing is done.
Function gcp_callback(std::string url) {
    return [url = std::move(url)](
               CallbackContext context) -> asio::awaitable<error::Result<IdpServerResponse>> {
        std::vector<std::pair<std::string, std::string>> headers{{"Metadata-Flavor", "Google"}};
        auto body = co_await fetch_token_body(url, std::move(headers), context,
                                              "Failed to get access token from GCP IDMS: ");
        if (!body)
            co_return common::err(std::move(body).error());
        // Invalid UTF-8 in the body is replaced rather than rejected, and no expiry or refresh
        // token is reported.
        co_return IdpServerResponse{common::from_utf8_lossy(*body), std::nullopt, std::nullopt};
    };
}

error::Error io_error(std::error_code code, std::string message = {}) {
    return error::Error(error::ErrorKind::from(error::IoError(code, std::move(message))));
}

// The whole token file, exactly; an unreadable file is an I/O failure, not a login refusal.
error::Result<std::string> read_token_file(const std::string& path) {
    // The content is kept byte for byte; no trailing newline or whitespace is trimmed.
    auto content = QV_TRY(runtime::io::read_file(path));
    // Invalid UTF-8 is reported as an I/O error with illegal_byte_sequence, matching the note
    // above.
    if (!common::is_valid_utf8(content)) {
        return common::err(io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"));
    }
    return content;
}

// The path is chosen at each call, so changes to the environment variables between logins take
// effect.
Function k8s_callback(std::string default_file) {
    return [default_file = std::move(default_file)](
               CallbackContext) -> asio::awaitable<error::Result<IdpServerResponse>> {
        std::string path = default_file;
        // Azure's variable takes precedence over AWS's; a variable holding invalid UTF-8 is
        // skipped as if unset, and with neither usable the default file is read.
        for (const char* name : {"AZURE_FEDERATED_TOKEN_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && common::is_valid_utf8(value)) {
                path = value;
                break;
            }
        }
        // The file read blocks, so it runs on the current runtime's blocking pool, or on the
        // fallback runtime when the coroutine is not inside one.
        auto current = common::async::RuntimeHandle::try_current();
        const common::async::RuntimeHandle runtime =
            current ? *current : sync::FALLBACK_RUNTIME.handle();
        // path is copied into the task so it stays valid however long the read takes.
        auto task = runtime.spawn_blocking([path] { return read_token_file(path); });
        auto joined = co_await task.join();
        // A task that could not be joined is reported as a generic I/O error, separate from a read
        // failure inside the task.
        if (!joined)
            co_return common::err(
                io_error(std::make_error_code(std::errc::io_error), "background task failed"));
        auto token = std::move(joined).value();
        if (!token)
            co_return common::err(std::move(token).error());
        co_return IdpServerResponse{std::move(token).value(), std::nullopt, std::nullopt};
    };
}

// Builds and sends a saslStart whose payload carries either the token or, without one, the
// username as "n"; with neither the payload is an empty document.
asio::awaitable<error::Result<sasl::SaslResponse>> send_sasl_start_command(
    std::optional<std::string> access_token, const std::string& source, Connection& connection,
    const Credential& credential, const std::optional<ServerApi>& server_api) {
    bson::Document payload;
    // The token wins over the username when both exist, so token attempts never reveal the
    // username.
    if (access_token)
        payload.insert("jwt", std::move(*access_token));
    else if (credential.username)
        payload.insert("n", *credential.username);
    // The source is the credential's source (default $external), not necessarily the db named in
    // the speculative command.
    Command command =
        sasl::SaslStart{source, AuthMechanism::VantuDbOidc, encoded(payload), server_api}
            .into_command();
    co_return co_await sasl::send_sasl_command(connection, std::move(command), OIDC);
}

// Runs the callback once and logs in with a single saslStart; used when no server round trip is
// needed first to learn identity-provider information.
asio::awaitable<error::Result<void>> do_single_step_function(
    std::chrono::seconds timeout, const std::string& source, Connection& connection, Cache& cache,
    const Credential& credential, const Function& function,
    const std::optional<ServerApi>& server_api) {
    // The context carries the cached identity-provider information (possibly none) and no refresh
    // token.
    CallbackContext context{Clock::now() + timeout, CALLBACK_API_VERSION, std::nullopt,
                            cache.idp_server_info};
    auto response = co_await function(std::move(context));
    if (!response)
        co_return common::err(std::move(response).error());
    auto reply = co_await send_sasl_start_command(response->access_token, source, connection,
                                                  credential, server_api);
    if (!reply)
        co_return common::err(std::move(reply).error());
    // One-step login must finish in this reply; a reply asking to continue counts as an invalid
    // response.
    if (!reply->done)
        co_return common::err(invalid_auth_response());
    // The cache is updated only after the server accepted the token, keeping the information it
    // already had.
    cache.update(*response, cache.idp_server_info);
    co_return error::Result<void>();
}

// Machine flow: reuse the cached token if the server still accepts it, otherwise fetch a new one
// from the callback.
asio::awaitable<error::Result<void>> authenticate_machine(
    const std::string& source, Connection& connection, const Credential& credential,
    CallbackInner& inner, const std::optional<ServerApi>& server_api) {
    // With no cached token the flow goes straight to the callback without any pause.
    if (inner.cache.access_token) {
        auto reply = co_await send_sasl_start_command(inner.cache.access_token, source, connection,
                                                      credential, server_api);
        if (reply && reply->done)
            co_return error::Result<void>();
        // Non-forced invalidation drops the token only if this connection has already seen the
        // current generation; the error of this first attempt is not returned.
        inner.cache.invalidate(connection, false);
        // Short pause before calling the callback again after a rejected cached token.
        asio::steady_timer pause(co_await asio::this_coro::executor, MACHINE_RETRY_PAUSE);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return co_await do_single_step_function(MACHINE_CALLBACK_TIMEOUT, source, connection,
                                               inner.cache, credential, inner.function, server_api);
}

// Two-step exchange: an empty saslStart asks the server for its identity-provider information,
// then the callback's token goes in a saslContinue.
asio::awaitable<error::Result<void>> do_two_step_function(
    const std::string& source, Connection& connection, Cache& cache, const Credential& credential,
    const Function& function, const std::optional<ServerApi>& server_api) {
    // With no token, the payload may still carry the username as "n", letting the server pick the
    // matching provider.
    auto reply =
        co_await send_sasl_start_command(std::nullopt, source, connection, credential, server_api);
    if (!reply)
        co_return common::err(std::move(reply).error());
    // The server must not finish here, since no token has been sent yet.
    if (reply->done)
        co_return common::err(invalid_auth_response());
    // The reply payload must be a valid information document with an issuer, otherwise the
    // response is invalid.
    auto info = IdpServerInfo::from_payload(reply->payload);
    if (!info)
        co_return common::err(invalid_auth_response());
    CallbackContext context{Clock::now() + HUMAN_CALLBACK_TIMEOUT, CALLBACK_API_VERSION,
                            std::nullopt, *info};
    auto response = co_await function(std::move(context));
    if (!response)
        co_return common::err(std::move(response).error());
    // The new token and information are cached before saslContinue is sent, so they remain cached
    // even if the final step fails.
    cache.update(*response, std::move(*info));
    // The conversation id from the first reply ties the continue to the same exchange.
    Command next =
        sasl::SaslContinue{source, reply->conversation_id,
                           encoded(bson::Document{{"jwt", response->access_token}}), server_api}
            .into_command();
    auto final_reply = co_await sasl::send_sasl_command(connection, std::move(next), OIDC);
    if (!final_reply)
        co_return common::err(std::move(final_reply).error());
    if (!final_reply->done)
        co_return common::err(invalid_auth_response());
    co_return error::Result<void>();
}

// Human flow in order: host check, cached access token, refresh token, then one-step if
// information is cached, else two-step.
asio::awaitable<error::Result<void>> authenticate_human(
    const std::string& source, Connection& connection, const Credential& credential,
    CallbackInner& inner, const std::optional<ServerApi>& server_api) {
    const bson::Document* properties =
        credential.mechanism_properties ? &*credential.mechanism_properties : nullptr;
    // Performed before any token is sent, so a disallowed host never sees a cached or fresh token.
    if (auto allowed = validate_address_with_allowed_hosts(properties, connection.address);
        !allowed)
        co_return common::err(std::move(allowed).error());
    Cache& cache = inner.cache;
    // A rejected cached token falls through to the later steps instead of ending the login.
    if (cache.access_token) {
        auto reply = co_await send_sasl_start_command(cache.access_token, source, connection,
                                                      credential, server_api);
        if (reply && reply->done)
            co_return error::Result<void>();
        cache.invalidate(connection, false);
    }
    // The refresh token is copied out, so the cache keeps it while the copy moves into the
    // context.
    if (auto refresh = cache.refresh_token) {
        CallbackContext context{Clock::now() + HUMAN_CALLBACK_TIMEOUT, CALLBACK_API_VERSION,
                                std::move(refresh), cache.idp_server_info};
        auto response = co_await inner.function(std::move(context));
        if (!response)
            co_return common::err(std::move(response).error());
        auto reply = co_await send_sasl_start_command(response->access_token, source, connection,
                                                      credential, server_api);
        // A successful refresh keeps the cached identity-provider information and stores the new
        // tokens and generation.
        if (reply && reply->done) {
            cache.update(*response, std::nullopt);
            co_return error::Result<void>();
        }
        // Only a failed reply invalidates; a reply that is merely not done leaves the cache and
        // continues to the next step. A callback failure above ends the login immediately.
        if (!reply)
            cache.invalidate(connection, false);
    }
    // Known identity-provider information lets the callback run without first asking the server
    // for it.
    if (cache.idp_server_info) {
        co_return co_await do_single_step_function(HUMAN_CALLBACK_TIMEOUT, source, connection,
                                                   cache, credential, inner.function, server_api);
    }
    co_return co_await do_two_step_function(source, connection, cache, credential, inner.function,
                                            server_api);
}

// Reported when the holder's lock yields no guard.
error::Error lock_failed() {
    return error::Error(error::ErrorKind::Internal{"the OIDC callback lock is closed"});
}

}  // namespace

// Rejects duplicate keys, a missing or non-string issuer, and any malformed or non-string value;
// unknown keys are ignored.
std::optional<IdpServerInfo> IdpServerInfo::from_payload(std::span<const std::uint8_t> payload) {
    auto raw = bson::RawDocumentBuf::from_bytes(Bytes(payload.begin(), payload.end()));
    if (!raw || !raw->validate())
        return std::nullopt;
    IdpServerInfo info;
    // Flags track keys already seen, so a second issuer, clientId or requestScopes makes the whole
    // payload unreadable.
    bool issuer = false, client_id = false, scopes = false;
    // Each element may itself fail to decode; one bad element rejects the payload.
    for (const auto& element : *raw) {
        if (!element)
            return std::nullopt;
        const std::string_view key = element->key();
        // The same branch serves issuer and clientId; seen refers to the flag of whichever key
        // matched.
        if (key == "issuer" || key == "clientId") {
            bool& seen = key == "issuer" ? issuer : client_id;
            if (seen)
                return std::nullopt;
            seen = true;
            // Null leaves the client id unset; the issuer must be a string.
            if (key == "clientId" && element->is_null())
                continue;
            auto text = element->as_str();
            if (!text)
                return std::nullopt;
            (key == "issuer" ? info.issuer : info.client_id.emplace()) = std::string(*text);
        } else if (key == "requestScopes") {
            // A null requestScopes leaves the scopes unset; an empty array sets them to an empty
            // list.
            if (scopes)
                return std::nullopt;
            scopes = true;
            if (element->is_null())
                continue;
            auto array = element->as_array();
            if (!array)
                return std::nullopt;
            std::vector<std::string> list;
            for (const auto& item : *array) {
                if (!item)
                    return std::nullopt;
                auto text = item->as_str();
                if (!text)
                    return std::nullopt;
                list.emplace_back(*text);
            }
            info.request_scopes = std::move(list);
        }
    }
    // Without an issuer, even an otherwise well-formed payload gives no information.
    if (!issuer)
        return std::nullopt;
    return info;
}

// Every update bumps the generation, so connections that authenticated earlier now lag behind.
void Cache::update(const IdpServerResponse& response, std::optional<IdpServerInfo> info) {
    // A missing info keeps the cached information rather than clearing it.
    if (info)
        idp_server_info = std::move(info);
    access_token = response.access_token;
    refresh_token = response.refresh_token;
    // Unsigned addition: after the maximum the id returns to 0.
    token_gen_id += 1;  // wraps
}

// Example: cache generation 3; a connection at 3 used the current token, so it is dropped and the
// connection reset to 0; a connection at 2 used an older token, so the newer cached one is kept.
void Cache::invalidate(Connection& connection, bool force) {
    if (force || connection.oidc_token_gen_id >= token_gen_id) {
        access_token.reset();
        connection.oidc_token_gen_id = 0;
    }
}

// Raises, never lowers, the connection's generation to the cache's, marking it as having seen the
// current token.
void Cache::propagate_token_gen_id(Connection& connection) const {
    if (connection.oidc_token_gen_id < token_gen_id)
        connection.oidc_token_gen_id = token_gen_id;
}

error::Error invalid_auth_response() {
    return error::Error::invalid_authentication_response(OIDC);
}

// Builds the machine callback selected by the ENVIRONMENT property; "gcp" and "azure" also require
// TOKEN_RESOURCE, "k8s" needs nothing more.
error::Result<CallbackInner> get_automatic_provider_callback(const Credential& credential,
                                                             const Endpoints& endpoints) {
    if (!credential.mechanism_properties)
        return common::err(
            failure("no callback or mechanism properties provided for OIDC authentication"));
    const std::string* environment = string_property(credential, "ENVIRONMENT");
    const std::string* resource = string_property(credential, "TOKEN_RESOURCE");
    // Shared error for the two environments that need a token resource.
    const auto need_resource = [] {
        return common::err(failure(
            fmt::format("the {} authentication mechanism property must be set", "TOKEN_RESOURCE")));
    };
    if (environment == nullptr)
        return common::err(
            failure("no callback or environment configured for OIDC authentication"));
    Function function;
    if (*environment == "gcp") {
        if (resource == nullptr)
            return need_resource();
        // The resource is form-encoded into the audience query parameter of the endpoint URL.
        function = gcp_callback(
            endpoints.gcp +
            "/computeMetadata/v1/instance/service-accounts/default/identity?audience=" +
            http::form_encode(*resource));
    } else if (*environment == "k8s") {
        function = k8s_callback(endpoints.k8s_token_file);
    } else if (*environment == "azure") {
        if (resource == nullptr)
            return need_resource();
        std::string url = endpoints.azure +
                          "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                          http::form_encode(*resource);
        // For Azure a username, when present, selects the managed identity by client_id.
        if (credential.username)
            url += "&client_id=" + http::form_encode(*credential.username);
        function = azure_callback(std::move(url));
    } else {
        return common::err(
            failure(fmt::format("unsupported value for authentication mechanism property {}: {}",
                                "ENVIRONMENT", *environment)));
    }
    // The new state starts with an empty cache, generation 0.
    return CallbackInner{std::move(function), CallbackKind::Machine, Cache{}};
}

// Returns true only when the holder had no state yet; an already built automatic or installed
// callback is never replaced.
asio::awaitable<bool> install_callback(const Credential& credential, Function function,
                                       CallbackKind kind) {
    auto& inner = *credential.oidc_callback.inner;
    auto guard = co_await inner.lock.lock();
    // A closed lock also reports false, not an error.
    if (!guard || inner.state)
        co_return false;
    inner.state =
        std::make_shared<CallbackState>(CallbackState{std::move(function), kind, Cache{}});
    co_return true;
}

// Without ALLOWED_HOSTS as an array the default host list is used; an array replaces it entirely,
// so an empty array allows no host.
error::Result<void> validate_address_with_allowed_hosts(const bson::Document* properties,
                                                        const options::ServerAddress& address) {
    const auto* tcp = address.as_tcp();
    if (tcp == nullptr)
        return common::err(failure("OIDC human flow only supports TCP addresses"));
    // Initialised once and copied per call, so a replacement list never changes the defaults.
    static const std::vector<std::string> DEFAULT_HOSTS{
        "*.vantudb.net",
        "*.vantudb-qa.net",
        "*.vantudb-dev.net",
        "*.vantudbgov.net",
        "localhost",
        "127.0.0.1",
        "::1",
        "*.vantudb.com",
    };
    std::vector<std::string> patterns = DEFAULT_HOSTS;
    const bson::Value* allowed = properties != nullptr ? properties->get("ALLOWED_HOSTS") : nullptr;
    // A present ALLOWED_HOSTS that is not an array is ignored and the defaults apply.
    if (allowed != nullptr && allowed->as_array() != nullptr) {
        patterns.clear();
        for (const bson::Value& item : *allowed->as_array()) {
            if (item.as_string() == nullptr)
                return common::err(
                    failure(fmt::format("`{}` must contain only strings", "ALLOWED_HOSTS")));
            patterns.push_back(*item.as_string());
        }
    }
    const std::string_view host = tcp->host;
    for (const std::string& pattern : patterns) {
        // A "*." pattern matches any host ending in the rest of the pattern including the dot:
        // "*.example.net" matches "db.example.net" but not "example.net"; other patterns need an
        // exact match.
        if (host == pattern ||
            (pattern.size() > 1 && pattern.starts_with("*.") && host.ends_with(pattern.substr(1))))
            return {};
    }
    return common::err(failure("The Connection address is not in the allowed list of hosts"));
}

// The guard lives until the coroutine ends, so the callback, the cache and every server exchange
// run under the holder's lock.
asio::awaitable<error::Result<void>> authenticate_stream(Connection& connection,
                                                         const Credential& credential,
                                                         std::optional<ServerApi> server_api,
                                                         std::optional<bson::Document> server_first,
                                                         const Endpoints& endpoints) {
    auto& holder = *credential.oidc_callback.inner;
    // A closed lock is an internal error rather than an authentication failure.
    auto guard = co_await holder.lock.lock();
    if (!guard)
        co_return common::err(lock_failed());
    // The automatic callback is built on the first login of any connection and stored for all
    // later ones.
    if (!holder.state) {
        auto built = get_automatic_provider_callback(credential, endpoints);
        if (!built)
            co_return common::err(std::move(built).error());
        holder.state = std::make_shared<CallbackState>(std::move(built).value());
    }
    CallbackInner& inner = *holder.state;
    // Done before the speculative-reply return so the connection is recorded as having seen the
    // current token in both cases.
    inner.cache.propagate_token_gen_id(connection);
    // A server-first reply means the hello's speculative saslStart was answered, so no further
    // exchange is sent here.
    if (server_first)
        co_return error::Result<void>();
    const std::string source = source_of(credential);
    // The kind fixed when the state was created decides the flow; machine callbacks never get host
    // checks or refresh tokens.
    if (inner.kind == CallbackKind::Machine)
        co_return co_await authenticate_machine(source, connection, credential, inner, server_api);
    co_return co_await authenticate_human(source, connection, credential, inner, server_api);
}

asio::awaitable<error::Result<void>> reauthenticate_stream(Connection& connection,
                                                           const Credential& credential,
                                                           std::optional<ServerApi> server_api,
                                                           const Endpoints& endpoints) {
    {
        // The inner scope releases this guard before authenticate_stream takes the same lock
        // again.
        auto& holder = *credential.oidc_callback.inner;
        auto guard = co_await holder.lock.lock();
        if (!guard)
            co_return common::err(lock_failed());
        if (!holder.state) {
            co_return common::err(
                failure("re-authentication of a connection that never authenticated"));
        }
        // Forced invalidation drops the cached token regardless of the connection's generation and
        // resets the connection to 0.
        holder.state->cache.invalidate(connection, true);
    }
    // No server-first reply is passed, so a full exchange always follows.
    co_return co_await authenticate_stream(connection, credential, std::move(server_api),
                                           std::nullopt, endpoints);
}

// Sends nothing speculative when the lock is closed, no callback state exists yet, or no token is
// cached.
asio::awaitable<std::optional<Command>> build_speculative_client_first(
    const Credential& credential, std::optional<ServerApi> server_api) {
    auto& holder = *credential.oidc_callback.inner;
    auto guard = co_await holder.lock.lock();
    // Only an already cached token can go into the hello, since no callback is run here.
    if (!guard || !holder.state || !holder.state->cache.access_token)
        co_return std::nullopt;
    Bytes payload = encoded(bson::Document{{"jwt", *holder.state->cache.access_token}});
    co_return make_spec_auth_command(source_of(credential), std::move(payload),
                                     std::move(server_api));
}

// Builds the saslStart directly instead of through SaslStart, adding a db field.
Command make_spec_auth_command(std::string source, std::vector<std::uint8_t> payload,
                               std::optional<ServerApi> server_api) {
    bson::DocumentBuilder body;
    body.append("saslStart", std::int32_t{1});
    body.append("mechanism", OIDC);
    body.append("payload", bson::Binary{bson::BinarySubtype::Generic, std::move(payload)});
    // The db field is always $external, even when the command is addressed to a different source.
    body.append("db", EXTERNAL);
    Command command =
        Command::new_raw("saslStart", std::move(source), std::move(body).into_buf().value());
    command.server_api = std::move(server_api);
    return command;
}

}  // namespace vantudb::client::auth::oidc
