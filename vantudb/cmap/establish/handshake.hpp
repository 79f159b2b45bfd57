#pragma once
// The handshake of a new connection, and the establisher that opens and handshakes connections
// for pools and monitors.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/cmap/conn/generation.hpp"
#include "vantudb/cmap/establish/authenticator.hpp"
#include "vantudb/cmap/establish/metadata.hpp"
#include "vantudb/event/cmap.hpp"
#include "vantudb/event/event_handler.hpp"
#include "vantudb/hello/hello.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/stream/tls.hpp"

namespace vantudb::cmap::establish {

namespace handshake {

// The hello with its metadata must fit this many bytes, as far as cutting the metadata allows.
inline constexpr std::size_t MAX_HELLO_SIZE = 512;

// A client's metadata behind the lock that every copy of its handshaker shares.
struct SharedMetadata {
    mutable std::shared_mutex lock;
    ClientMetadata metadata;

    ClientMetadata copy() const {
        std::shared_lock guard(lock);
        return metadata;
    }
};

struct HandshakerOptions {
    std::optional<client::options::ServerApi> server_api;
    bool load_balanced = false;
    std::optional<client::options::resolver_config::ResolverConfig> resolver_config;
    std::shared_ptr<SharedMetadata> metadata;
    std::shared_ptr<Authenticator> authenticator;
};

class Handshaker {
  public:
    explicit Handshaker(HandshakerOptions options);

    // The first message of the handshake for this credential, and the speculative message it
    // carries, if any.
    boost::asio::awaitable<error::Result<std::pair<conn::Command, std::optional<ClientFirst>>>>
    build_command(const client::auth::Credential* credential) const;

    // Runs the handshake on a fresh connection; with a credential it also authenticates it.
    boost::asio::awaitable<error::Result<hello::HelloReply>> handshake(
        conn::Connection& connection, const client::auth::Credential* credential,
        conn::CancellationReceiver* cancellation) const;

  private:
    conn::Command command_;
    std::shared_ptr<SharedMetadata> metadata_;
    std::optional<client::options::ServerApi> server_api_;
    std::optional<client::options::resolver_config::ResolverConfig> resolver_config_;
    std::shared_ptr<Authenticator> authenticator_;
};

}  // namespace handshake

// A connection the pool has counted but not yet opened.
struct PendingConnection {
    std::uint32_t id = 0;
    client::options::ServerAddress address;
    conn::PoolGeneration generation;
    std::optional<event::EventHandler<event::cmap::CmapEvent>> event_handler;
    std::chrono::steady_clock::time_point time_created;
};

struct EstablishError {
    error::Error cause;
    conn::HandshakePhase handshake_phase;
};

class ConnectionEstablisher {
  public:
    // From the client's options: the connect timeout, the TLS configuration (whose file errors
    // fail here) and the handshaker with the client's metadata.
    static error::Result<ConnectionEstablisher> create(
        const client::options::ClientOptions& options,
        std::shared_ptr<Authenticator> authenticator = nullptr);

    ConnectionEstablisher(handshake::Handshaker handshaker,
                          std::chrono::nanoseconds connect_timeout,
                          std::shared_ptr<const runtime::tls::TlsConfig> tls_config)
        : handshaker_(std::move(handshaker)),
          connect_timeout_(connect_timeout),
          tls_config_(std::move(tls_config)) {}

    // Opens a stream under the connect timeout.
    boost::asio::awaitable<error::Result<runtime::stream::AsyncStream>> make_stream(
        client::options::ServerAddress address) const;

    boost::asio::awaitable<error::Result<std::pair<conn::Connection, hello::HelloReply>>>
    establish_monitoring_connection(client::options::ServerAddress address, std::uint32_t id) const;

    boost::asio::awaitable<
        common::Result<std::pair<conn::Connection, conn::ConnectionGeneration>, EstablishError>>
    establish_connection(PendingConnection pending, const client::auth::Credential* credential,
                         conn::CancellationReceiver* cancellation) const;

    const handshake::Handshaker& handshaker() const noexcept { return handshaker_; }

  private:
    handshake::Handshaker handshaker_;
    std::chrono::nanoseconds connect_timeout_;
    std::shared_ptr<const runtime::tls::TlsConfig> tls_config_;
};

}  // namespace vantudb::cmap::establish
