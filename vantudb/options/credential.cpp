/*
 * Checks whether a credential's fields suit its authentication mechanism, converts mechanism names
 * to and from the enum, and prints credentials as debug text with secrets hidden.
 * AuthMechanism::from_name and name translate through one name table indexed by enum value.
 * validate_credential dispatches per mechanism and hands OIDC to a longer property check. The two
 * debug_fmt overloads build nested debug values from lambdas that capture the credential by
 * reference; all of them are written out within the same call.
 */
#include "vantudb/options/credential.hpp"

#include <fmt/format.h>

#include <array>

#include "bson/debug.hpp"

namespace vantudb::client::auth {

namespace {

// The order must match AuthMechanism::Value. from_name returns the index of the match as the enum,
// and name() indexes back, so "SCRAM-SHA-256" at index 2 becomes ScramSha256 and prints as
// "SCRAM-SHA-256" again.
constexpr std::array<std::string_view, 8> MECHANISM_NAMES{
    "VANTUDB-CR", "SCRAM-SHA-1", "SCRAM-SHA-256", "VANTUDB-X509",
    "GSSAPI",     "PLAIN",       "VANTUDB-AWS",   "VANTUDB-OIDC",
};

// Same order as MECHANISM_NAMES; only the debug_fmt overload for AuthMechanism reads it.
constexpr std::array<std::string_view, 8> MECHANISM_DEBUG_NAMES{
    "VantuDbCr", "ScramSha1", "ScramSha256", "VantuDbX509",
    "Gssapi",    "Plain",     "VantuDbAws",  "VantuDbOidc",
};

constexpr std::string_view EXTERNAL = "$external";

// Every validation failure is an InvalidArgument error that carries the given message.
error::Result<void> refuse(std::string message) {
    return common::err(error::Error::invalid_argument(std::move(message)));
}

// True when no source is set or the source equals "$external" exactly; the mechanisms that call
// this refuse any other database name.
bool external_or_unset(const Credential& c) {
    return !c.source || *c.source == EXTERNAL;
}

error::Result<void> validate_oidc(const Credential& credential) {
    constexpr std::string_view mech = "VANTUDB-OIDC";
    // A missing property document is checked as an empty one, so the loop and lookups below need
    // no null test.
    static const bson::Document no_properties;
    const bson::Document& properties =
        credential.mechanism_properties ? *credential.mechanism_properties : no_properties;

    // Only these three keys are accepted; the first other key is refused by its name, and its
    // value is not quoted.
    for (const auto& [key, value] : properties) {
        if (key != "ENVIRONMENT" && key != "ALLOWED_HOSTS" && key != "TOKEN_RESOURCE") {
            return refuse(
                fmt::format("'{}' is not a valid property for {} authentication", key, mech));
        }
    }
    const bson::Value* env_value = properties.get("ENVIRONMENT");
    // An ENVIRONMENT that is not a string leaves environment null, so the checks below treat it as
    // unset.
    const std::string* environment = env_value != nullptr ? env_value->as_string() : nullptr;
    if (environment != nullptr && credential.oidc_callback.is_user_provided) {
        return refuse(
            fmt::format("OIDC callback cannot be set for {} authentication, if an `{}` is set",
                        mech, "ENVIRONMENT"));
    }
    // TOKEN_RESOURCE is required exactly for the azure and gcp environments. With "azure" and no
    // resource the first check refuses, and with "k8s" plus a resource the second one does.
    const bool cloud = environment != nullptr && (*environment == "azure" || *environment == "gcp");
    const bool has_resource = properties.contains("TOKEN_RESOURCE");
    if (cloud && !has_resource) {
        return refuse(fmt::format("`{}` must be set for {} authentication in the `{}` or `{}` `{}`",
                                  "TOKEN_RESOURCE", mech, "azure", "gcp", "ENVIRONMENT"));
    }
    if (!cloud && has_resource) {
        return refuse(fmt::format(
            "`{}` must not be set for {} authentication unless using the `{}` or `{}` `{}`",
            "TOKEN_RESOURCE", mech, "azure", "gcp", "ENVIRONMENT"));
    }
    if (!external_or_unset(credential)) {
        return refuse(
            fmt::format("only $external may be specified as an auth source for {}", mech));
    }
    if (credential.password) {
        return refuse(fmt::format("password must not be set for {} authentication", mech));
    }
    // This runs after the TOKEN_RESOURCE checks, so an unsupported environment that also carries
    // TOKEN_RESOURCE is refused with the resource message instead.
    if (environment != nullptr && *environment != "azure" && *environment != "gcp" &&
        *environment != "k8s") {
        return refuse(
            fmt::format("unsupported environment for {} authentication: {}", mech, *environment));
    }
    const bson::Value* hosts = properties.get("ALLOWED_HOSTS");
    // A present ALLOWED_HOSTS must be an array; its elements are not inspected here.
    if (hosts != nullptr && hosts->as_array() == nullptr) {
        return refuse(fmt::format("`{}` must be an array", "ALLOWED_HOSTS"));
    }
    return {};
}

// Debug value written in place of the password and of every non-public property value.
const auto REDACTED = common::debug_with([](common::DebugWriter& w) { w.write("<redacted>"); });

}  // namespace

// These seven names have their values printed as they are by debug_fmt; every other key keeps its
// name, but its value prints as redacted.
bool is_public_property(std::string_view name) noexcept {
    return name == "SERVICE_NAME" || name == "CANONICALIZE_HOST_NAME" || name == "SERVICE_REALM" ||
           name == "SERVICE_HOST" || name == "ENVIRONMENT" || name == "TOKEN_RESOURCE" ||
           name == "ALLOWED_HOSTS";
}

// Called by Callback's default member initializer, so each newly constructed Callback gets its own
// empty Inner, while copies share the existing one through the shared pointer.
std::shared_ptr<oidc::Callback::Inner> oidc::Callback::make_inner() {
    return std::make_shared<Inner>();
}

// Linear, case-sensitive search, so "scram-sha-256" finds no match and is refused.
error::Result<AuthMechanism> AuthMechanism::from_name(std::string_view name) {
    for (std::size_t i = 0; i < MECHANISM_NAMES.size(); ++i) {
        if (MECHANISM_NAMES[i] == name)
            return AuthMechanism(static_cast<Value>(i));
    }
    return common::err(
        error::Error::invalid_argument(fmt::format("invalid mechanism string: {}", name)));
}

std::string_view AuthMechanism::name() const noexcept {
    return MECHANISM_NAMES[value_];
}

// VantuDbCr accepts any credential. Each other case checks only what its mechanism forbids or
// needs, and returns the first refusal it finds.
error::Result<void> AuthMechanism::validate_credential(const Credential& credential) const {
    switch (value_) {
        case VantuDbCr:
            return {};
        case ScramSha1:
        case ScramSha256:
            if (!credential.username)
                return refuse("No username provided for SCRAM authentication");
            return {};
        case VantuDbX509:
            if (credential.password)
                return refuse("A password cannot be specified with VANTUDB-X509");
            if (!external_or_unset(credential)) {
                return refuse("only $external may be specified as an auth source for VANTUDB-X509");
            }
            return {};
        case Gssapi:
            if (!credential.username)
                return refuse("No username provided for GSSAPI authentication");
            if (!external_or_unset(credential)) {
                return refuse("only $external may be specified as an auth source for GSSAPI");
            }
            return {};
        case Plain:
            if (!credential.username)
                return refuse("No username provided for PLAIN authentication");
            // A present but empty username passes the presence test above, so PLAIN refuses it
            // separately.
            if (credential.username->empty()) {
                return refuse("Username for PLAIN authentication must be non-empty");
            }
            if (!credential.password)
                return refuse("No password provided for PLAIN authentication");
            return {};
        case VantuDbAws:
            // A password without a username is accepted; only a username that lacks a password is
            // refused.
            if (credential.username && !credential.password) {
                return refuse(
                    "Username cannot be provided without password for VANTUDB-AWS authentication");
            }
            return {};
        case VantuDbOidc:
            return validate_oidc(credential);
    }
    return {};
}

// Uses the same index as name(), but with the debug spelling, so ScramSha256 prints "ScramSha256"
// rather than "SCRAM-SHA-256".
void debug_fmt(common::DebugWriter& w, AuthMechanism mechanism) {
    w.write(MECHANISM_DEBUG_NAMES[static_cast<AuthMechanism::Value>(mechanism)]);
}

// Properties print as None or as Some wrapping a map whose non-public values are redacted. The
// password prints only as None or Some(<redacted>), so its presence shows but never its text.
void debug_fmt(common::DebugWriter& w, const Credential& credential) {
    const auto properties = common::debug_with([&credential](common::DebugWriter& out) {
        if (!credential.mechanism_properties) {
            out.write("None");
            return;
        }
        auto some = out.tuple("Some");
        some.field(common::debug_with([&credential](common::DebugWriter& doc) {
            auto map = doc.map();
            for (const auto& [key, value] : *credential.mechanism_properties) {
                if (is_public_property(key)) {
                    map.entry(key, value);
                } else {
                    map.entry(key, REDACTED);
                }
            }
        }));
    });
    const auto password = common::debug_with([&credential](common::DebugWriter& out) {
        if (credential.password) {
            out.tuple("Some").field(REDACTED);
        } else {
            out.write("None");
        }
    });
    w.record("Credential")
        .field("username", credential.username)
        .field("source", credential.source)
        .field("password", password)
        .field("mechanism", credential.mechanism)
        .field("mechanism_properties", properties)
        .field("oidc_callback", common::debug_with([&credential](common::DebugWriter& out) {
                   // Only is_user_provided is shown; the shared callback state and its cached
                   // tokens are left out of the text.
                   out.record("Callback")
                       .field("is_user_provided", credential.oidc_callback.is_user_provided);
               }));
}

}  // namespace vantudb::client::auth
