/*
 * Checks, before any re-authentication conversation, that a connection's credential allows it,
 * turning each refusal into an Authentication error.
 */
#include "vantudb/executor/reauthentication.hpp"

#include <fmt/format.h>

#include "common/debug.hpp"

namespace vantudb::client::executor {

namespace {

error::Error refused(std::string message) {
    return error::Error(error::ErrorKind::Authentication{std::move(message)});
}

}  // namespace

error::Result<void> check_reauthentication(const std::optional<auth::Credential>& credential) {
    if (!credential) {
        return common::err(
            refused("the connection requires reauthentication but no credential was set"));
    }
    if (!credential->mechanism) {
        return common::err(refused(
            "the connection requires reauthentication but no authentication mechanism was set"));
    }
    const auth::AuthMechanism mechanism = *credential->mechanism;
    // An invalid credential fails with the validator's own error before the OIDC check, so it
    // reports that error rather than the unsupported-mechanism message.
    if (auto valid = mechanism.validate_credential(*credential); !valid) {
        return valid;
    }
    if (mechanism != auth::AuthMechanism::VantuDbOidc) {
        return common::err(refused(
            fmt::format("Reauthentication for authentication mechanism {} is not supported.",
                        common::debug_string(mechanism))));
    }
    return {};
}

}  // namespace vantudb::client::executor
