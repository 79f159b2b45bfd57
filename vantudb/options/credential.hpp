#pragma once
// The credential a client authenticates with, and the authentication mechanisms.
//
// Built here from the connection string; the authentication conversations read it. Its debug
// text never shows the password or a secret property: they print as redacted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bson/document.hpp"
#include "common/async/semaphore.hpp"
#include "common/debug.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::client::auth {

struct Credential;

namespace oidc {

// What an OIDC callback holder holds: the application's callback and its token cache. Defined
// by the OIDC conversation; the holder only shares it.
struct CallbackState;

// The OIDC callback holder. Every copy of one credential shares `inner`, so a callback
// installed through one copy, and the tokens it caches, are seen by all.
struct Callback {
    struct Inner;

    std::shared_ptr<Inner> inner = make_inner();
    bool is_user_provided = false;

  private:
    static std::shared_ptr<Inner> make_inner();
};

struct Callback::Inner {
    // Held while the state is read or changed.
    common::async::AsyncMutex lock;
    // The callback and its token cache; none until a callback is installed.
    std::shared_ptr<CallbackState> state;
};

}  // namespace oidc

class AuthMechanism {
  public:
    enum Value : std::uint8_t {
        VantuDbCr,
        ScramSha1,
        ScramSha256,
        VantuDbX509,
        Gssapi,
        Plain,
        VantuDbAws,
        VantuDbOidc,
    };

    constexpr AuthMechanism(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    // The mechanism with exactly this name (case-sensitive), or InvalidArgument
    // "invalid mechanism string: {}".
    static error::Result<AuthMechanism> from_name(std::string_view name);
    static error::Result<AuthMechanism> from_str(std::string_view name) { return from_name(name); }

    // The name connection strings and servers use, e.g. "SCRAM-SHA-256".
    std::string_view name() const noexcept;

    // Whether the credential's user name, password, source and properties suit this mechanism.
    error::Result<void> validate_credential(const Credential& credential) const;

  private:
    Value value_;
};
void debug_fmt(common::DebugWriter& w, AuthMechanism mechanism);

struct Credential {
    std::optional<std::string> username;
    std::optional<std::string> source;
    std::optional<std::string> password;
    std::optional<AuthMechanism> mechanism;
    std::optional<bson::Document> mechanism_properties;
    oidc::Callback oidc_callback;
};
void debug_fmt(common::DebugWriter& w, const Credential& credential);

// Whether a mechanism property's value says nothing secret. Any other value (a session token,
// say) is never shown: debug text redacts it and refusals do not quote it.
bool is_public_property(std::string_view name) noexcept;

}  // namespace vantudb::client::auth
