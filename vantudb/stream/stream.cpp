/*
 * Opens a byte stream to a server and moves bytes through it. connect takes a Unix socket path
 * directly; for TCP it uses an IP literal as is or resolves the host, then tcp_connect runs
 * staggered attempt coroutines, each tuned by tune, and keeps the first socket that connects or
 * else the first error to arrive. With a TLS configuration, tls_handshake wraps that socket and
 * sets up name or address checking before the handshake. read_some and write_all dispatch over the
 * stream's variant through transfer, which reports end of stream as zero bytes. BufferedStream
 * keeps an unread window in its read buffer and holds small writes until flush or an overflow
 * sends them.
 */
#include "vantudb/stream/stream.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string>

#include "common/async/continuation.hpp"
#include "common/quote.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::runtime::stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The awaiting task is the only one a socket operation resumes.
constexpr auto use_tuple = common::async::as_continuation(asio::as_tuple(asio::use_awaitable));

// Used for failures of the attempt machinery itself, not of the network.
error::Error internal(std::string message) {
    return error::Error(error::ErrorKind::Internal{std::move(message)});
}

// Turns off Nagle's algorithm and keeps idle connections probed, so a dead server is noticed.
error::Result<void> tune(TcpStream& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Keep-alive is set only if no-delay succeeded, so the single error code reports whichever
    // option failed first.
    if (!ec)
        socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec)
        return common::err(io::io_error(ec));
    // KEEPALIVE_TIME is 120 seconds, so idle is 120; it is set on the native handle, and on
    // failure errno is read at once so no later call can overwrite it.
    const int idle = static_cast<int>(KEEPALIVE_TIME.count());
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        return common::err(
            io::io_error(boost::system::error_code(errno, boost::system::system_category())));
    }
    return {};
}

// One connection to one endpoint on the caller's executor; a connect or tuning failure returns an
// error and the socket is dropped with the coroutine frame.
asio::awaitable<error::Result<TcpStream>> attempt(tcp::endpoint endpoint) {
    TcpStream socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec)
        co_return common::err(io::io_error(ec));
    auto qv_r1 = tune(socket);
    if (!qv_r1)
        co_return common::err(std::move(qv_r1).error());
    co_return std::move(socket);
}

// A TLS server name: an IP literal is checked against the certificate's addresses and sent
// without server-name indication; a DNS name is both sent and checked.
bool is_dns_name(std::string_view name) {
    // 253 is the longest accepted name and 63 the longest label.
    if (name.empty() || name.size() > 253)
        return false;
    // One trailing dot is accepted and dropped; a second one leaves an empty last label and fails.
    if (name.back() == '.')
        name.remove_suffix(1);
    std::size_t start = 0;
    bool last_all_digits = false;
    // The bound allows one pass past the last dot, so "a..b" reaches its empty middle label and
    // fails.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        last_all_digits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool ok =
                digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
            if (!ok)
                return false;
            last_all_digits = last_all_digits && digit;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

// The session is built on the heap because it holds the configuration's context and must not move.
asio::awaitable<error::Result<AsyncStream>> tls_handshake(TcpStream socket, const std::string& host,
                                                          const tls::TlsConfig& config) {
    auto session = std::make_unique<TlsStream>(std::move(socket), config.context());
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM* param = SSL_get0_param(session->native_handle());
        // The parsed address is written back in canonical form for matching against the
        // certificate.
        X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str());
    } else if (is_dns_name(host)) {
        // On failure the OpenSSL error queue supplies the code of the I/O error.
        if (SSL_set_tlsext_host_name(session->native_handle(), host.c_str()) != 1) {
            co_return common::err(io::io_error(boost::system::error_code(
                static_cast<int>(ERR_get_error()), asio::error::get_ssl_category())));
        }
        X509_VERIFY_PARAM* param = SSL_get0_param(session->native_handle());
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
        // A host that is neither an address nor a valid DNS name is reported as a resolution
        // failure.
        co_return common::err(error::Error(error::ErrorKind::DnsResolve{
            fmt::format("could not resolve {}: invalid dns name", common::quote(host))}));
    }
    // With verification off, only the chain and name checks are skipped; the handshake still fails
    // if the server cannot sign for its certificate's key.
    session->set_verify_mode(config.verify_certificates() ? asio::ssl::verify_peer
                                                          : asio::ssl::verify_none);
    auto [handshake_ec] =
        co_await session->async_handshake(asio::ssl::stream_base::client, use_tuple);
    // Handshake failures, including rejected certificates, carry the same backpressure labels as
    // connect failures.
    if (handshake_ec)
        co_return common::err(io::io_error(handshake_ec).with_backpressure_labels());
    // Reached only after a successful handshake, so a failed connection triggers no note.
    tls::note_unverified_connection(config);
    co_return AsyncStream(std::move(session));
}

}  // namespace

error::Result<TcpStream> handle_join(
    common::Result<error::Result<TcpStream>, common::async::JoinError> joined) {
    // A task that ended without a result becomes an Internal error whose text starts with "TCP
    // connect task failure: ".
    if (!joined)
        return common::err(
            internal(fmt::format("TCP connect task failure: {}", joined.error().to_string())));
    // The attempt's own result, which may still be a connect or tuning error.
    return std::move(joined).value();
}

asio::awaitable<error::Result<TcpStream>> tcp_connect(std::vector<tcp::endpoint> addresses) {
    const auto executor = co_await asio::this_coro::executor;
    common::async::TaskSet<error::Result<TcpStream>> attempts;
    std::optional<error::Error> first_error;
    // Records the first error in completion order, which need not be the order of the addresses.
    auto keep = [&first_error](error::Error e) {
        if (!first_error)
            first_error.emplace(std::move(e));
    };
    // Each address starts one attempt, then waits up to CONNECTION_ATTEMPT_DELAY (250 ms) for any
    // running attempt to finish; a timeout moves on to the next address and leaves earlier
    // attempts running.
    for (const tcp::endpoint& endpoint : addresses) {
        attempts.spawn(executor, attempt(endpoint));
        asio::steady_timer delay(executor, CONNECTION_ATTEMPT_DELAY);
        // When every running attempt has failed, the set empties and the next address starts at
        // once: with {refused, good}, the good address does not wait the 250 ms.
        while (!attempts.empty()) {
            // The awaitable "||" completes with whichever side finishes first and cancels the
            // other; index 1 means the timer fired.
            auto first = co_await (attempts.join_next() || delay.async_wait(asio::use_awaitable));
            if (first.index() == 1)
                break;
            auto& finished = std::get<0>(first);
            // join_next gives no value only for an empty set, which the loop condition rules out.
            if (!finished)
                co_return common::err(internal("empty TCP connect task set"));
            auto stream = handle_join(std::move(*finished));
            if (stream)
                co_return stream;
            keep(std::move(stream).error());
        }
    }
    // After the last address starts, the remaining attempts are awaited with no timer until the
    // set is empty.
    while (auto finished = co_await attempts.join_next()) {
        auto stream = handle_join(std::move(*finished));
        if (stream)
            co_return stream;
        keep(std::move(stream).error());
    }
    if (first_error)
        co_return common::err(std::move(*first_error));
    // Reached only for an empty address list, where no attempt ran.
    co_return common::err(internal("connecting to all DNS results failed but no error reported"));
}

asio::awaitable<error::Result<AsyncStream>> AsyncStream::connect(
    ServerAddress address, std::shared_ptr<const tls::TlsConfig> tls_config) {
    const auto executor = co_await asio::this_coro::executor;
    // A Unix address ignores any TLS configuration.
    if (const auto* unix_address = address.as_unix()) {
        UnixStream socket(executor);
        auto [ec] = co_await socket.async_connect(
            asio::local::stream_protocol::endpoint(unix_address->path), use_tuple);
        if (ec)
            co_return common::err(io::io_error(ec));
        co_return AsyncStream(std::move(socket));
    }
    // Any address that is not Unix is taken to be TCP.
    const auto& tcp_address = *address.as_tcp();
    const std::uint16_t port = tcp_address.port.value_or(client::options::DEFAULT_PORT);

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_ec;
    // An IP literal skips the resolver and gives exactly one endpoint.
    const auto ip = asio::ip::make_address(tcp_address.host, literal_ec);
    if (!literal_ec) {
        endpoints.emplace_back(ip, port);
    } else {
        tcp::resolver resolver(executor);
        auto [ec, results] =
            co_await resolver.async_resolve(tcp_address.host, std::to_string(port), use_tuple);
        // "Host not found" results are kept as an empty list, so they turn into the DnsResolve
        // error below instead of an I/O error.
        if (ec && ec != asio::error::host_not_found && ec != asio::error::host_not_found_try_again)
            co_return common::err(io::io_error(ec));
        for (const auto& entry : results)
            endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
        co_return common::err(error::Error(error::ErrorKind::DnsResolve{
            fmt::format("No DNS results for domain {}", address.to_string())}));
    }

    auto socket = co_await tcp_connect(std::move(endpoints));
    // Every TCP connect failure carries the backpressure labels, e.g. a refused port gives an Io
    // error labelled SystemOverloadedError and RetryableError.
    if (!socket)
        co_return common::err(std::move(socket).error().with_backpressure_labels());
    if (!tls_config)
        co_return AsyncStream(std::move(socket).value());
    // The handshake checks the host string as given, not the endpoint it resolved to.
    co_return co_await tls_handshake(std::move(socket).value(), tcp_address.host, *tls_config);
}

namespace {

// Runs one transfer on whichever socket the stream holds; a Null stream moves no bytes. The end
// of the stream reads as zero bytes.
template <class Op>
asio::awaitable<error::Result<std::size_t>> transfer(AsyncStream::Variant& stream, Op op) {
    // Zero-initialised, so a Null stream, which no branch matches, yields zero bytes and no error.
    std::tuple<boost::system::error_code, std::size_t> done{};
    if (auto* tcp_stream = std::get_if<TcpStream>(&stream)) {
        done = co_await op(*tcp_stream);
    } else if (auto* tls_stream = std::get_if<std::unique_ptr<TlsStream>>(&stream)) {
        done = co_await op(**tls_stream);
    } else if (auto* unix_stream = std::get_if<UnixStream>(&stream)) {
        done = co_await op(*unix_stream);
    }
    const auto& [ec, n] = done;
    // End of stream becomes a successful zero count; callers treat zero as the end.
    if (ec == asio::error::eof)
        co_return std::size_t{0};
    if (ec)
        co_return common::err(io::io_error(ec));
    co_return n;
}

}  // namespace

asio::awaitable<error::Result<std::size_t>> AsyncStream::read_some(std::span<std::uint8_t> buffer) {
    // The returned awaitable refers to stream_ and to the caller's buffer, so both must outlive
    // the await.
    return transfer(stream_, [target = asio::buffer(buffer.data(), buffer.size())](auto& s) {
        return s.async_read_some(target, use_tuple);
    });
}

asio::awaitable<error::Result<std::size_t>> AsyncStream::write_all(
    std::span<const std::uint8_t> bytes) {
    return transfer(stream_, [source = asio::buffer(bytes.data(), bytes.size())](auto& s) {
        // async_write keeps writing until every byte is sent or an error occurs.
        return asio::async_write(s, source, use_tuple);
    });
}

BufferedStream::BufferedStream(AsyncStream stream)
    : stream_(std::move(stream)), read_buffer_(BUFFER_SIZE) {
    write_buffer_.reserve(BUFFER_SIZE);
}

asio::awaitable<error::Result<void>> BufferedStream::read_exact(std::span<std::uint8_t> out,
                                                                std::string_view eof_text) {
    // [read_begin_, read_end_) is the unread window of read_buffer_; bytes there are always served
    // before new ones are read, which keeps the stream order.
    while (!out.empty()) {
        if (read_begin_ < read_end_) {
            // With 100 bytes unread and out of size 40, 40 are copied and 60 stay for the next
            // call.
            const std::size_t n = std::min(out.size(), read_end_ - read_begin_);
            std::memcpy(out.data(), read_buffer_.data() + read_begin_, n);
            read_begin_ += n;
            out = out.subspan(n);
            continue;
        }
        // Large reads bypass the buffer.
        const bool direct = out.size() >= BUFFER_SIZE;
        // Reached only with an empty window, so a direct read cannot skip buffered bytes; e.g. out
        // of 10000 reads directly, and if 3000 arrive, the remaining 7000 go through the buffer.
        auto n = co_await stream_.read_some(direct ? out : std::span<std::uint8_t>(read_buffer_));
        if (!n)
            co_return common::err(std::move(n).error());
        // Bytes already copied into out stay there; the caller gets only the error.
        if (*n == 0)
            co_return common::err(io::io_error(io::IoKind::UnexpectedEof, std::string(eof_text)));
        if (direct) {
            out = out.subspan(*n);
        } else {
            // A refill replaces the window entirely, which is safe because it was empty.
            read_begin_ = 0;
            read_end_ = *n;
        }
    }
    co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> BufferedStream::write(std::span<const std::uint8_t> bytes) {
    // Flushes first when the new bytes would overflow, so earlier bytes go out first: 8000
    // buffered plus 500 new flushes the 8000, then buffers the 500.
    if (write_buffer_.size() + bytes.size() > BUFFER_SIZE) {
        auto qv_r2 = co_await flush();
        if (!qv_r2)
            co_return common::err(std::move(qv_r2).error());
    }
    // Payloads of BUFFER_SIZE or more skip the buffer; the flush above has already emptied it
    // whenever it held anything.
    if (bytes.size() >= BUFFER_SIZE) {
        auto n = co_await stream_.write_all(bytes);
        if (!n)
            co_return common::err(std::move(n).error());
        // A short count, e.g. zero from a Null stream, is reported as WriteZero.
        if (*n < bytes.size())
            co_return common::err(
                io::io_error(io::IoKind::WriteZero, "failed to write whole buffer"));
        co_return error::Result<void>{};
    }
    // Buffered bytes are sent only by flush or by a later write that overflows.
    write_buffer_.insert(write_buffer_.end(), bytes.begin(), bytes.end());
    co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> BufferedStream::flush() {
    if (write_buffer_.empty())
        co_return error::Result<void>{};
    auto n = co_await stream_.write_all(write_buffer_);
    // On a write error the buffer is kept for another attempt.
    if (!n)
        co_return common::err(std::move(n).error());
    const bool whole = *n == write_buffer_.size();
    // After a short write the buffer is cleared anyway, so its unsent bytes are not retried.
    write_buffer_.clear();
    if (!whole)
        co_return common::err(io::io_error(io::IoKind::WriteZero, "failed to write whole buffer"));
    co_return error::Result<void>{};
}

}  // namespace vantudb::runtime::stream
