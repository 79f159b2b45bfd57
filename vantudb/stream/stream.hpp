#pragma once
// AsyncStream: the byte stream under every server connection (TCP, TLS over TCP, a Unix socket,
// or none), how one is opened for a server address, and the buffered form a connection reads and
// writes through.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/task.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/stream/tls.hpp"

namespace vantudb::runtime::stream {

using client::options::ServerAddress;
using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpStream>;
using UnixStream = boost::asio::local::stream_protocol::socket;

// Attempts over a server's addresses start this long after one another unless the previous one
// has failed already.
inline constexpr std::chrono::milliseconds CONNECTION_ATTEMPT_DELAY{250};
inline constexpr std::chrono::seconds KEEPALIVE_TIME{120};

class AsyncStream {
  public:
    struct Null {};
    // The TLS session sits behind a pointer: it refers to its configuration and must not move.
    using Variant = std::variant<Null, TcpStream, std::unique_ptr<TlsStream>, UnixStream>;

    AsyncStream() = default;
    explicit AsyncStream(Variant stream) : stream_(std::move(stream)) {}

    // Opens a stream to the address: a Unix socket, or TCP (with TLS when a configuration is
    // given). Sets no time limit of its own.
    static boost::asio::awaitable<error::Result<AsyncStream>> connect(
        ServerAddress address, std::shared_ptr<const tls::TlsConfig> tls_config);

    // Reads what is available (at least one byte); zero bytes and no error is the end of the
    // stream.
    boost::asio::awaitable<error::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    // Writes all of the bytes; a Null stream accepts nothing and reports zero written.
    boost::asio::awaitable<error::Result<std::size_t>> write_all(
        std::span<const std::uint8_t> bytes);

    bool is_null() const noexcept { return std::holds_alternative<Null>(stream_); }
    const Variant& value() const noexcept { return stream_; }

  private:
    Variant stream_;
};

// The staggered TCP attempts over a resolved address list.
boost::asio::awaitable<error::Result<TcpStream>> tcp_connect(
    std::vector<boost::asio::ip::tcp::endpoint> addresses);

// Unwraps a finished attempt: its own result, or an Internal error when the task gave none.
error::Result<TcpStream> handle_join(
    common::Result<error::Result<TcpStream>, common::async::JoinError> joined);

// A stream behind an 8192-byte read buffer and an 8192-byte write buffer, so that the many small
// pieces of a message become few system calls.
class BufferedStream {
  public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    explicit BufferedStream(AsyncStream stream = {});

    // Fills `out` completely; a stream that ends first fails with an unexpected-end-of-file I/O
    // error whose text is `eof_text`.
    boost::asio::awaitable<error::Result<void>> read_exact(std::span<std::uint8_t> out,
                                                           std::string_view eof_text);
    // Buffers the bytes, writing out through the stream whenever the buffer fills.
    boost::asio::awaitable<error::Result<void>> write(std::span<const std::uint8_t> bytes);
    // Writes out whatever the write buffer holds.
    boost::asio::awaitable<error::Result<void>> flush();

    AsyncStream& get() noexcept { return stream_; }
    AsyncStream into_inner() && { return std::move(stream_); }

  private:
    AsyncStream stream_;
    std::vector<std::uint8_t> read_buffer_;
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    std::vector<std::uint8_t> write_buffer_;
};

}  // namespace vantudb::runtime::stream
