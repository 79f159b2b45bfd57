// Opening streams: TCP to an IP literal, staggered attempts past a refused address, refusal
// labels, Unix sockets (where a TLS configuration is ignored), and the attempt-task failure text.

#include "vantudb/stream/stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>

#include "vantudb/stream/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vantudb::client::options::ServerAddress;
using vantudb::runtime::stream::AsyncStream;
using vantudb::runtime::stream::TcpStream;
using vantudb::testing_support::message_of;
using vantudb::testing_support::run_to_end;

// A port on 127.0.0.1 that refuses connections: bound once, then released.
std::uint16_t refused_port(asio::io_context& io) {
    // Port 0 lets the system pick a free port; once the acceptor closes, connecting there is
    // refused unless something else binds it first.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    return port;
}

int socket_option(int fd, int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    // EXPECT records a failed call but the value is still returned, here 0.
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

TEST(TcpConnect, AnIpLiteralConnectsAndTheSocketIsTuned) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // No TLS configuration, so the result holds the plain TcpStream alternative.
    auto stream = run_to_end(io, AsyncStream::connect(ServerAddress::tcp("127.0.0.1", port), {}));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    const auto& socket = std::get<TcpStream>(stream->value());
    // native_handle is not const, hence the cast.
    const int fd = const_cast<TcpStream&>(socket).native_handle();
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // 120 is KEEPALIVE_TIME in seconds, applied as the idle time before probing.
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 120);
}

TEST(TcpConnect, ARefusedAddressGivesWayToTheNext) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint good = acceptor.local_endpoint();
    const tcp::endpoint bad(asio::ip::make_address("127.0.0.1"), refused_port(io));
    // The refused attempt empties the attempt set, so the good address starts without waiting the
    // attempt delay.
    auto stream = run_to_end(io, vantudb::runtime::stream::tcp_connect({bad, good}));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ(stream->remote_endpoint(), good);
}

TEST(TcpConnect, EveryAttemptRefusedIsANetworkErrorWithOverloadLabels) {
    asio::io_context io;
    const auto port = refused_port(io);
    auto stream = run_to_end(io, AsyncStream::connect(ServerAddress::tcp("127.0.0.1", port), {}));
    ASSERT_FALSE(stream.ok());
    const auto& e = stream.error();
    EXPECT_TRUE(e.kind().is<vantudb::error::ErrorKind::Io>());
    // These labels come from connect, which adds them to every TCP connect failure.
    EXPECT_TRUE(e.contains_label("SystemOverloadedError"));
    EXPECT_TRUE(e.contains_label("RetryableError"));
}

TEST(TcpConnect, AFailedAttemptTaskIsAnInternalError) {
    // handle_join is synchronous, so no io_context is needed.
    auto r = vantudb::runtime::stream::handle_join(
        common::err(common::async::JoinError(common::async::JoinError::Kind::panicked, "boom")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<vantudb::error::ErrorKind::Internal>());
    EXPECT_TRUE(message_of(r.error()).starts_with("TCP connect task failure: "));
    // A task failure is Internal and, unlike connect failures, carries no retry label.
    EXPECT_FALSE(r.error().contains_label("RetryableError"));
}

TEST(UnixConnect, ConnectsAndIgnoresTls) {
    asio::io_context io;
    // The process id keeps concurrent test runs from sharing a socket path.
    const auto path = std::filesystem::temp_directory_path() /
                      ("quarvel-stream-" + std::to_string(::getpid()) + ".sock");
    // A leftover socket file would make binding the path fail.
    std::filesystem::remove(path);
    asio::local::stream_protocol::acceptor acceptor(
        io, asio::local::stream_protocol::endpoint(path.string()));
    // A valid TLS configuration is passed on purpose; the Unix branch must ignore it.
    auto config = vantudb::runtime::tls::make_tls_config({});
    ASSERT_TRUE(config.ok());
    auto stream =
        run_to_end(io, AsyncStream::connect(ServerAddress::unix_socket(path.string()), *config));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_TRUE(std::holds_alternative<vantudb::runtime::stream::UnixStream>(stream->value()));
    // The acceptor stays open, but with its path removed the second connect finds nothing to
    // connect to and fails with an Io error.
    std::filesystem::remove(path);

    auto missing =
        run_to_end(io, AsyncStream::connect(ServerAddress::unix_socket(path.string()), {}));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().kind().is<vantudb::error::ErrorKind::Io>());
}

}  // namespace
