/*
 * A loopback server that answers each OP_MSG request with a body picked by a responder, on one
 * background thread. The constructor binds a port and calls start, which spawns the accept loop
 * and then a thread that runs io_ until the destructor stops it. Each accepted connection gets its
 * own serve coroutine on the same executor. That coroutine reads a request frame, asks the
 * responder for a reply body, and writes it behind a 21-byte header.
 */
#include "canned_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void put_i32(std::uint8_t* out, std::int32_t v) {
    std::memcpy(out, &v, 4);  // little-endian hosts only, as the benchmark machines are
}

// The chosen body goes out behind its own header, without being copied into a message.
asio::awaitable<void> serve(tcp::socket socket, const CannedServer::Responder& respond) {
    std::vector<std::uint8_t> request;
    // Bytes 16 to 20 are the flag bits and the section-0 kind byte; they are zeroed here and never
    // written, so every reply has no flags and one body section.
    std::uint8_t head[21] = {};
    socket.set_option(tcp::no_delay(true));
    try {
        for (;;) {
            std::uint8_t header[16];
            co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
            std::int32_t length;
            std::memcpy(&length, header, 4);
            // The length field counts the 16-byte header too, so only the rest of the message is
            // read into request.
            request.resize(static_cast<std::size_t>(length) - 16);
            co_await asio::async_read(socket, asio::buffer(request), asio::use_awaitable);
            const std::vector<std::uint8_t>& body =
                respond(std::span<const std::uint8_t>(request).subspan(5));
            put_i32(head, static_cast<std::int32_t>(sizeof head + body.size()));
            put_i32(head + 4, 1);
            std::memcpy(head + 8, header + 4, 4);  // responseTo = the request's id
            // 2013 is the OP_MSG opcode.
            put_i32(head + 12, 2013);
            const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body)};
            co_await asio::async_write(socket, message, asio::use_awaitable);
        }
    } catch (...) {
        // The client went away.
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const CannedServer::Responder& respond) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // Each connection runs detached; respond refers to responder_, which lives as long as the
        // server.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), respond), asio::detached);
    }
}

}  // namespace

CannedServer::CannedServer(std::vector<std::uint8_t> reply_body)
    : CannedServer(Responder([body = std::move(reply_body)](std::span<const std::uint8_t>)
                                 -> const std::vector<std::uint8_t>& { return body; })) {}

CannedServer::CannedServer(Responder responder)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      responder_(std::move(responder)) {
    port_ = acceptor_.local_endpoint().port();
    start();
}

void CannedServer::start() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            try {
                co_await accept_loop(acceptor_, responder_);
            } catch (...) {
            }
        },
        asio::detached);
    // The accept coroutine is spawned first so that run has work and does not return at once.
    thread_ = std::thread([this] { io_.run(); });
}

CannedServer::~CannedServer() {
    // stop makes run return so that join can finish; coroutines still pending are left unfinished.
    io_.stop();
    thread_.join();
}

}  // namespace bench
