#pragma once
// ServerAddress: where one database server listens, a TCP host and port or a Unix socket.
//
// Every driver component keys servers by address, so one server must have one address: host
// names are lower-cased and IP addresses written in their canonical form wherever an address is
// built. An absent port means DEFAULT_PORT wherever an address is shown, compared or hashed.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/debug.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::client::options {

inline constexpr std::uint16_t DEFAULT_PORT = 27017;

class ServerAddress {
  public:
    struct Tcp {
        std::string host;
        std::optional<std::uint16_t> port;
    };
    struct Unix {
        std::string path;
    };

    // A TCP address; the host name is lower-cased as given (no IP normalisation).
    static ServerAddress tcp(std::string_view host, std::optional<std::uint16_t> port);
    static ServerAddress unix_socket(std::string path);

    // One host entry of a connection string (or a host that a server reports): "host",
    // "host:port", "[ipv6]", "[ipv6]:port", or a percent-encoded path ending in ".sock".
    static error::Result<ServerAddress> parse(std::string_view entry);

    const Tcp* as_tcp() const noexcept { return std::get_if<Tcp>(&value_); }
    const Unix* as_unix() const noexcept { return std::get_if<Unix>(&value_); }

    // "host:port" (the default port when none is set), or the socket path.
    std::string to_string() const;

    bool operator==(const ServerAddress& other) const;
    std::size_t hash() const noexcept;

  private:
    explicit ServerAddress(std::variant<Tcp, Unix> value) : value_(std::move(value)) {}

    std::variant<Tcp, Unix> value_;
};

void debug_fmt(common::DebugWriter& w, const ServerAddress& address);

}  // namespace vantudb::client::options

template <>
struct std::hash<vantudb::client::options::ServerAddress> {
    std::size_t operator()(const vantudb::client::options::ServerAddress& a) const noexcept {
        return a.hash();
    }
};

template <>
struct fmt::formatter<vantudb::client::options::ServerAddress> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vantudb::client::options::ServerAddress& a, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
