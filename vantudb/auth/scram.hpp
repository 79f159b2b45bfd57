#pragma once
// SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677): the salted password, the process-wide
// cache of salted passwords, and the conversation with the server.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "common/async/semaphore.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_api.hpp"

namespace vantudb::client::auth::scram {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using cmap::conn::Connection;
using cmap::conn::command::Command;
using options::ServerApi;

// Iteration counts below this are refused: they make the salted password cheap to guess.
inline constexpr std::uint32_t MIN_ITERATION_COUNT = 4096;

enum class ScramVersion : std::uint8_t { Sha1, Sha256 };

AuthMechanism mechanism_of(ScramVersion version) noexcept;
// The length of the version's hash: 20 or 32 bytes.
std::size_t digest_size(ScramVersion version) noexcept;

// The version's hash of the input.
Bytes hash(ScramVersion version, ByteView input);
// HMAC of the input under the key with the version's hash.
error::Result<Bytes> hmac(ScramVersion version, ByteView key, ByteView input);
// Hi() of RFC 5802: PBKDF2 with the version's HMAC, one block of one hash length.
Bytes pbkdf2(ScramVersion version, std::string_view password, ByteView salt,
             std::uint32_t iterations);
// The password normalised by version (SHA-1: the hex MD5 of "user:vantu:password"; SHA-256:
// SASLprep of the password), then stretched. Fails only when SASLprep refuses the password.
error::Result<Bytes> compute_salted_password(ScramVersion version, std::string_view username,
                                             std::string_view password, std::uint32_t iterations,
                                             ByteView salt);
// 32 bytes from a cryptographically secure generator.
Bytes generate_nonce_bytes();

// The process-wide cache of salted passwords. The key is a digest of every input of the
// derivation (version, user name, password, salt, count), so it holds no password and two users
// never share an entry. Entries are added only after a successful conversation and never
// removed.
struct CredentialCache {
    common::async::AsyncRwLock lock;
    std::unordered_map<std::string, Bytes> entries;

    static std::string key(ScramVersion version, std::string_view username,
                           std::string_view password, ByteView salt, std::uint32_t iterations);
};
CredentialCache& credential_cache();

// The first message, and what the later steps need of it.
struct ClientFirst {
    std::string source;
    std::string message;  // the gs2 header followed by the bare part
    std::size_t gs2_length = 0;
    std::string nonce;
    std::optional<ServerApi> server_api;
    bool include_db = false;

    std::string_view gs2_header() const { return std::string_view(message).substr(0, gs2_length); }
    std::string_view bare() const { return std::string_view(message).substr(gs2_length); }

    // The saslStart carrying this message; with include_db, "db" is appended to the body.
    Command to_command(ScramVersion version) const;
};

// A client-first that was sent, with the server's reply to it.
struct FirstRound {
    ClientFirst client_first;
    bson::Document server_first;
};

struct AuthInfo {
    std::string_view username;
    std::string_view password;
    std::string_view source;
};
// The user name, password and source of the credential, or why SCRAM cannot use it.
error::Result<AuthInfo> client_auth_info(const Credential& credential);

// The client-first for the credential, with a fresh nonce.
error::Result<ClientFirst> build_client_first(const Credential& credential, bool include_db,
                                              std::optional<ServerApi> server_api);
// The same with a given nonce (for the published test vectors).
error::Result<ClientFirst> build_client_first_with_nonce(const Credential& credential,
                                                         bool include_db,
                                                         std::optional<ServerApi> server_api,
                                                         std::string nonce);

// "{key}={value}": the value, or "invalid server response".
error::Result<std::string_view> parse_kvp(std::string_view item, char key);

struct ServerFirst {
    bson::Value conversation_id;
    bool done = false;
    std::string message;
    std::string nonce;
    Bytes salt;
    std::uint32_t i = 0;

    static error::Result<ServerFirst> parse(bson::Document reply);
    error::Result<void> validate(std::string_view client_nonce) const;
};

struct ClientFinal {
    std::string source;
    std::string message;
    std::string auth_message;
    bson::Value conversation_id;
    std::optional<ServerApi> server_api;

    static error::Result<ClientFinal> create(std::string source, ByteView salted_password,
                                             const ClientFirst& client_first,
                                             const ServerFirst& server_first, ScramVersion version,
                                             std::optional<ServerApi> server_api);
    Command to_command() const;
};

struct ServerFinal {
    struct Verifier {
        std::string signature;
    };
    struct Failure {
        std::string message;
    };

    bson::Value conversation_id;
    bool done = false;
    std::variant<Verifier, Failure> body;

    static error::Result<ServerFinal> parse(bson::Document reply);
    error::Result<void> validate(ByteView salted_password, const ClientFinal& client_final,
                                 ScramVersion version) const;
};

// The whole conversation; resumes from the round when the hello carried the client-first.
boost::asio::awaitable<error::Result<void>> authenticate_stream(
    ScramVersion version, Connection& connection, const Credential& credential,
    std::optional<ServerApi> server_api, std::optional<FirstRound> first_round);

}  // namespace vantudb::client::auth::scram
