/*
 * Logs a connection in with Kerberos through the system GSS-API library and the server's SASL
 * conversation. authenticate_stream reads the mechanism properties, picks and optionally
 * canonicalises the service host, builds the service principal name, and has GssapiAuthenticator
 * produce the first token for saslStart. It then feeds each server challenge to step() over
 * saslContinue until the context is established or the server reports done. It finishes by
 * unwrapping the server's last message and answering with a wrapped security-layer message.
 * GssapiAuthenticator keeps its GSS handles in a Handles object whose destructor releases whatever
 * was acquired, so every early return frees them.
 */
#include "vantudb/auth/gssapi.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <idna.h>

#include <cstdlib>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "vantudb/auth/host_lookups.hpp"
#include "vantudb/auth/sasl.hpp"

namespace vantudb::client::auth::gssapi {

namespace asio = boost::asio;

namespace {

// Mechanism name attached to every authentication error raised in this file.
constexpr std::string_view GSSAPI = "GSSAPI";

error::Error failure(std::string_view reason) {
    return error::Error::authentication_error(GSSAPI, reason);
}

// Passed as the mechanism to every credential, context, canonicalisation and status call in this
// file.
gss_OID_desc KRB5_MECHANISM{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// Name type given to gss_import_name, so principal text is read as a Kerberos principal name.
gss_OID_desc KRB5_PRINCIPAL_NAME{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

// The library's messages for the major, then the minor status.
std::string status_text(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    // Appends every message for one code. The library hands back a non-zero context while more
    // messages remain, and the loop stops early if displaying fails, keeping the text gathered so
    // far.
    auto append = [&text](OM_uint32 code, int type) {
        OM_uint32 context = 0;
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            if (GSS_ERROR(gss_display_status(&ignored, code, type, &KRB5_MECHANISM, &context,
                                             &message))) {
                break;
            }
            if (!text.empty())
                text += ", ";
            text.append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&ignored, &message);
        } while (context != 0);
    };
    append(major, GSS_C_GSS_CODE);
    // A zero minor status carries no mechanism detail, so only the major text is shown.
    if (minor != 0)
        append(minor, GSS_C_MECH_CODE);
    return text;
}

// A name imported as a Kerberos principal and canonicalised for the Kerberos mechanism.
bool canonical_name(const std::string& text, gss_name_t* out, OM_uint32* major, OM_uint32* minor) {
    // The buffer points into text without copying, so text must outlive the import call.
    gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
    gss_name_t imported = GSS_C_NO_NAME;
    *major = gss_import_name(minor, &buffer, &KRB5_PRINCIPAL_NAME, &imported);
    if (GSS_ERROR(*major))
        return false;
    *major = gss_canonicalize_name(minor, imported, &KRB5_MECHANISM, out);
    // The imported name is released whether or not canonicalisation succeeded; only *out is kept,
    // for the caller to release.
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &imported);
    return !GSS_ERROR(*major);
}

// Copies a library-owned output buffer into Bytes and releases it, so no caller holds a GSS
// buffer; an empty buffer yields an empty vector.
Bytes take(gss_buffer_desc& buffer) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.value);
    Bytes out(data, data + buffer.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &buffer);
    return out;
}

// Strips every trailing dot, e.g. "db.local.." becomes "db.local". The argument is taken by value,
// so the caller's string is untouched.
std::string without_trailing_dots(std::string name) {
    while (name.ends_with('.'))
        name.pop_back();
    return name;
}

// A PTR name with its internationalised labels written out in UTF-8; the name as given when it
// holds none or cannot be decoded.
std::string decode_labels(const std::string& name) {
    // Only names holding an ACE prefix, matched case-insensitively, go through IDNA decoding; all
    // others are returned unchanged.
    if (common::to_lowercase(name).find("xn--") == std::string::npos)
        return name;
    char* decoded = nullptr;
    // The library allocates the result, and it is freed on failure as well as on success.
    if (idna_to_unicode_8z8z(name.c_str(), &decoded, 0) != IDNA_SUCCESS) {
        std::free(decoded);
        return name;
    }
    std::string out(decoded);
    std::free(decoded);
    return out;
}

// An invalid-name failure is reported as a resolver protocol error; every other lookup failure is
// reported as a resolve error.
error::Error lookup_error(const runtime::resolver::ResolveError& error) {
    return error.kind == runtime::resolver::ResolveError::Kind::InvalidName
               ? error::Error::from_resolve_proto_error(error.message)
               : error::Error::from_resolve_error(error.message);
}

}  // namespace

// None returns the host untouched without building a resolver. Forward needs at least one CNAME
// alias and then yields the host itself, lowercased and without trailing dots. ForwardAndReverse
// needs at least one address; a failed or empty reverse lookup falls back to the lowercased host,
// while a failed or empty forward lookup is an error.
asio::awaitable<error::Result<std::string>> canonicalize_hostname(
    std::string host, HostCanonicalizationMode mode,
    std::optional<options::resolver_config::ResolverConfig> resolver_config) {
    if (mode == HostCanonicalizationMode::None)
        co_return host;
    auto resolver = runtime::resolver::HostResolver::create(resolver_config);
    if (!resolver)
        co_return common::err(std::move(resolver).error());
    // Every empty lookup result reports this same message naming the host.
    const auto no_address = [&host] {
        return error::Error::from_resolve_error(
            fmt::format("No addresses found for hostname: {}", host));
    };
    if (mode == HostCanonicalizationMode::Forward) {
        // Only that the host has an alias matters; its target is not used.
        auto aliases = co_await resolver->lookup_cname(host);
        if (!aliases)
            co_return common::err(lookup_error(aliases.error()));
        if (aliases->empty())
            co_return common::err(no_address());
        co_return without_trailing_dots(common::to_lowercase(host));
    }
    auto addresses = co_await resolver->ip_lookup(host);
    if (!addresses)
        co_return common::err(lookup_error(addresses.error()));
    if (addresses->empty())
        co_return common::err(no_address());
    // Only the first address is reverse-looked-up, and only its first PTR name is used. E.g. a PTR
    // name "Db.Local." yields "db.local".
    auto names = co_await resolver->reverse_lookup(addresses->front());
    if (names && !names->empty())
        co_return without_trailing_dots(common::to_lowercase(decode_labels(names->front())));
    co_return without_trailing_dots(common::to_lowercase(host));
}

// Handles start empty, and each is released in the destructor only if it was set, so a partly
// built authenticator is still torn down.
struct GssapiAuthenticator::Handles {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;

    ~Handles() {
        OM_uint32 ignored = 0;
        if (context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
        if (credential != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&ignored, &credential);
        if (target != GSS_C_NO_NAME)
            gss_release_name(&ignored, &target);
    }
};

GssapiAuthenticator::GssapiAuthenticator() : handles_(std::make_unique<Handles>()) {}
GssapiAuthenticator::~GssapiAuthenticator() = default;

// Missing properties leave every field at its default. A SERVICE_NAME, SERVICE_REALM or
// SERVICE_HOST that is not a string is silently ignored, while an unknown or wrongly typed
// CANONICALIZE_HOST_NAME fails the call.
error::Result<GssapiProperties> GssapiProperties::from_credential(const Credential& credential) {
    GssapiProperties properties;
    if (!credential.mechanism_properties)
        return properties;
    const bson::Document& document = *credential.mechanism_properties;
    if (const bson::Value* v = document.get("SERVICE_NAME"); v && v->as_string())
        properties.service_name = *v->as_string();
    if (const bson::Value* v = document.get("CANONICALIZE_HOST_NAME")) {
        if (const std::string* text = v->as_string()) {
            if (*text == "none") {
                properties.canonicalize_host_name = HostCanonicalizationMode::None;
            } else if (*text == "forward") {
                properties.canonicalize_host_name = HostCanonicalizationMode::Forward;
            } else if (*text == "forwardAndReverse") {
                properties.canonicalize_host_name = HostCanonicalizationMode::ForwardAndReverse;
            } else {
                return common::err(failure(fmt::format(
                    "Invalid CANONICALIZE_HOST_NAME value: {}. Valid values are 'none', "
                    "'forward', 'forwardAndReverse'",
                    *text)));
            }
        } else if (const bool* flag = v->as_bool()) {
            // In the boolean form, true means forwardAndReverse and false means none.
            properties.canonicalize_host_name = *flag ? HostCanonicalizationMode::ForwardAndReverse
                                                      : HostCanonicalizationMode::None;
        } else {
            return common::err(failure("CANONICALIZE_HOST_NAME must be a string or boolean"));
        }
    }
    if (const bson::Value* v = document.get("SERVICE_REALM"); v && v->as_string())
        properties.service_realm = *v->as_string();
    if (const bson::Value* v = document.get("SERVICE_HOST"); v && v->as_string())
        properties.service_host = *v->as_string();
    return properties;
}

// E.g. service "svc", host "h1" and user "u@R" give "svc/h1@R". A SERVICE_REALM of "S" gives
// "svc/h1@S" instead, and with no realm and no '@' in the user the result is just "svc/h1".
std::string service_principal_name(const GssapiProperties& properties, std::string_view host,
                                   std::string_view user_principal) {
    std::string spn = properties.service_name + "/" + std::string(host);
    if (properties.service_realm) {
        spn += "@" + *properties.service_realm;
    } else if (const auto at = user_principal.find('@'); at != std::string_view::npos) {
        spn += user_principal.substr(at);
    }
    return spn;
}

// Four header bytes 1,0,0,0 followed by the principal's bytes with no terminator; e.g. "u@R" gives
// a 7-byte message.
Bytes security_layer_message(std::string_view user_principal) {
    Bytes message{1, 0, 0, 0};
    message.insert(message.end(), user_principal.begin(), user_principal.end());
    return message;
}

error::Result<std::pair<std::unique_ptr<GssapiAuthenticator>, Bytes>> GssapiAuthenticator::init(
    std::optional<std::string> user_principal, const std::string& spn) {
    // Owning self from the start means the Handles destructor frees any credential, target name or
    // context if a later step returns an error.
    std::unique_ptr<GssapiAuthenticator> self(new GssapiAuthenticator());
    auto init_failure = [](std::string_view text) {
        return common::err(failure(fmt::format("Failed to initialize GSSAPI context: {}", text)));
    };
    OM_uint32 major = 0, minor = 0, ignored = 0;
    gss_name_t user = GSS_C_NO_NAME;
    // With no principal, user stays GSS_C_NO_NAME and gss_acquire_cred uses the default initiator
    // credential.
    if (user_principal && !canonical_name(*user_principal, &user, &major, &minor))
        return init_failure(status_text(major, minor));

    // Credentials are limited to a one-member set holding the Kerberos mechanism. Each call runs
    // only if the one before it succeeded, and both the set and the user name are released on
    // every path.
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    major = gss_create_empty_oid_set(&minor, &mechanisms);
    if (!GSS_ERROR(major))
        major = gss_add_oid_set_member(&minor, &KRB5_MECHANISM, &mechanisms);
    if (!GSS_ERROR(major)) {
        major = gss_acquire_cred(&minor, user, GSS_C_INDEFINITE, mechanisms, GSS_C_INITIATE,
                                 &self->handles_->credential, nullptr, nullptr);
    }
    gss_release_oid_set(&ignored, &mechanisms);
    if (user != GSS_C_NO_NAME)
        gss_release_name(&ignored, &user);
    if (GSS_ERROR(major))
        return init_failure(status_text(major, minor));

    if (!canonical_name(spn, &self->handles_->target, &major, &minor))
        return init_failure(status_text(major, minor));

    // The first call has no input token. The context handle is created here, and mutual
    // authentication is requested.
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    major = gss_init_sec_context(&minor, self->handles_->credential, &self->handles_->context,
                                 self->handles_->target, &KRB5_MECHANISM, GSS_C_MUTUAL_FLAG,
                                 GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                 nullptr, &token, nullptr, nullptr);
    if (GSS_ERROR(major))
        return init_failure(status_text(major, minor));
    Bytes first = take(token);
    // saslStart needs a non-empty first token.
    if (first.empty())
        return init_failure("expected token");
    if (!user_principal)
        return common::err(failure("User principal not specified"));
    self->user_principal_ = std::move(*user_principal);
    // Negotiating is the state authenticate_stream checks before each step.
    self->state_ = CtxState::Negotiating;
    return std::pair{std::move(self), std::move(first)};
}

error::Result<Bytes> GssapiAuthenticator::step(const Bytes& challenge) {
    // The state is cleared first, so a failed step leaves the authenticator unable to step again
    // or to wrap.
    state_ = CtxState::Empty;
    OM_uint32 minor = 0, flags = 0;
    gss_buffer_desc input{challenge.size(), const_cast<std::uint8_t*>(challenge.data())};
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major =
        gss_init_sec_context(&minor, handles_->credential, &handles_->context, handles_->target,
                             &KRB5_MECHANISM, GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE,
                             GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr, &token, &flags, nullptr);
    if (GSS_ERROR(major))
        return common::err(
            failure(fmt::format("GSSAPI step failed: {}", status_text(major, minor))));
    Bytes out = take(token);
    // The server must send another token; out is returned for sending even when it is empty.
    if (major & GSS_S_CONTINUE_NEEDED) {
        state_ = CtxState::Negotiating;
        return out;
    }
    // A complete context that did not prove the server's identity is no login.
    if ((flags & GSS_C_MUTUAL_FLAG) == 0)
        return common::err(failure("GSSAPI step failed: mutual authentication was not confirmed"));
    state_ = CtxState::Established;
    return out;
}

// This is allowed only after step() has established the context. The server's unwrapped bytes are
// released unread, and the reply is always the security-layer message for the stored principal,
// wrapped with confidentiality off and the default protection.
error::Result<Bytes> GssapiAuthenticator::do_unwrap_wrap(const Bytes& payload) {
    if (state_ != CtxState::Established)
        return common::err(failure("Authentication context not established"));
    OM_uint32 minor = 0;
    gss_buffer_desc input{payload.size(), const_cast<std::uint8_t*>(payload.data())};
    gss_buffer_desc unwrapped = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_unwrap(&minor, handles_->context, &input, &unwrapped, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        return common::err(
            failure(fmt::format("GSSAPI unwrap failed: {}", status_text(major, minor))));
    }
    take(unwrapped);
    Bytes message = security_layer_message(user_principal_);
    gss_buffer_desc plain{message.size(), message.data()};
    gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
    major = gss_wrap(&minor, handles_->context, 0, GSS_C_QOP_DEFAULT, &plain, nullptr, &wrapped);
    if (GSS_ERROR(major))
        return common::err(
            failure(fmt::format("GSSAPI wrap failed: {}", status_text(major, minor))));
    return take(wrapped);
}

asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api,
    const std::optional<options::resolver_config::ResolverConfig>& resolver_config) {
    auto properties = GssapiProperties::from_credential(credential);
    if (!properties)
        co_return common::err(std::move(properties).error());
    std::string host;
    // The host comes from SERVICE_HOST when set, else from the connection's TCP host, else from
    // the Unix socket path converted lossily to text.
    if (properties->service_host) {
        host = *properties->service_host;
    } else if (const auto* tcp = connection.address.as_tcp()) {
        host = tcp->host;
    } else {
        host = common::from_utf8_lossy(connection.address.as_unix()->path);
    }
    // Canonicalisation never fails the login: the host as given serves when it cannot complete.
    auto canonical =
        co_await canonicalize_hostname(host, properties->canonicalize_host_name, resolver_config);
    if (canonical)
        host = std::move(canonical).value();
    // A missing username becomes empty here, so the SPN takes no realm from it. init still
    // receives the optional username and fails when it is absent.
    const std::string user = credential.username.value_or("");
    const std::string spn = service_principal_name(*properties, host, user);
    auto started = GssapiAuthenticator::init(credential.username, spn);
    if (!started)
        co_return common::err(std::move(started).error());
    auto& [authenticator, first_token] = *started;

    // The authentication source defaults to $external.
    const std::string source = credential.source.value_or("$external");
    cmap::conn::Command start =
        sasl::SaslStart{source, AuthMechanism::Gssapi, std::move(first_token), server_api}
            .into_command();
    auto reply = co_await sasl::send_sasl_command(connection, std::move(start), GSSAPI);
    if (!reply)
        co_return common::err(std::move(reply).error());
    // The conversation id and the payload are replaced after every reply, so each saslContinue
    // carries the id from the latest answer.
    bson::Value conversation_id = std::move(reply->conversation_id);
    Bytes payload = std::move(reply->payload);

    // Each round needs a non-empty challenge and a context still negotiating, and the counter
    // bounds the number of rounds at MAX_CONTEXT_STEPS.
    for (std::uint32_t steps = 0;;) {
        if (steps == MAX_CONTEXT_STEPS)
            co_return common::err(failure("GSSAPI authentication failed after 10 attempts"));
        ++steps;
        if (payload.empty())
            co_return common::err(failure("Expected challenge data for GSSAPI continuation"));
        if (authenticator->state() != GssapiAuthenticator::CtxState::Negotiating)
            co_return common::err(failure("Authentication context not initialized"));
        auto token = authenticator->step(payload);
        if (!token)
            co_return common::err(std::move(token).error());
        cmap::conn::Command next =
            sasl::SaslContinue{source, conversation_id, std::move(token).value(), server_api}
                .into_command();
        auto answer = co_await sasl::send_sasl_command(connection, std::move(next), GSSAPI);
        if (!answer)
            co_return common::err(std::move(answer).error());
        conversation_id = std::move(answer->conversation_id);
        payload = std::move(answer->payload);
        // The server may finish before the client context is established, and done ends the login
        // at once.
        if (answer->done) {
            co_return error::Result<void>();
        }
        // Once the context is established, the payload just received is the server's wrapped
        // message handled below, not another challenge.
        if (authenticator->state() == GssapiAuthenticator::CtxState::Established)
            break;
    }

    // The wrapped answer is sent as one more saslContinue on the same conversation.
    auto wrapped = authenticator->do_unwrap_wrap(payload);
    if (!wrapped)
        co_return common::err(std::move(wrapped).error());
    cmap::conn::Command last =
        sasl::SaslContinue{source, conversation_id, std::move(wrapped).value(), server_api}
            .into_command();
    auto final_reply = co_await sasl::send_sasl_command(connection, std::move(last), GSSAPI);
    if (!final_reply)
        co_return common::err(std::move(final_reply).error());
    // The wrapped answer must end the conversation; a reply not marked done fails the login.
    if (!final_reply->done)
        co_return common::err(failure("GSSAPI authentication failed after 10 attempts"));
    co_return error::Result<void>();
}

}  // namespace vantudb::client::auth::gssapi
