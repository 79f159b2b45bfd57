#pragma once
// Re-authentication of a connection on the server's demand (code 391).
//
// Only OIDC connections can be re-authenticated; the checks below refuse every other case
// before anything is sent. One attempt re-authenticates at most once: a second demand in the
// same attempt ends it with that error, so a server cannot keep the driver in a loop.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"

namespace vantudb::client::executor {

inline constexpr std::int32_t REAUTHENTICATION_REQUIRED_CODE = 391;

// The checks before an OIDC conversation, in order: a credential, a named mechanism, the
// credential valid for it, and the mechanism being OIDC.
error::Result<void> check_reauthentication(const std::optional<auth::Credential>& credential);

// Runs `attempt()` (an awaitable giving an error::Result); when it fails with code 391, runs
// `reauthenticate()` (an awaitable giving error::Result<void>) and, on success, the attempt
// once more. A failed re-authentication, or a second 391, ends it with that error.
template <class Attempt, class Reauthenticate>
auto with_reauthentication(Attempt attempt, Reauthenticate reauthenticate)
    -> std::invoke_result_t<Attempt&> {
    auto result = co_await attempt();
    if (result.ok() || result.error().sdam_code() != REAUTHENTICATION_REQUIRED_CODE) {
        co_return result;
    }
    auto reauthenticated = co_await reauthenticate();
    if (!reauthenticated.ok()) {
        co_return common::err(std::move(reauthenticated).error());
    }
    co_return co_await attempt();
}

}  // namespace vantudb::client::executor
