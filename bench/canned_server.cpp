#include "canned_server.hpp"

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

asio::awaitable<void> serve(tcp::socket socket, const std::vector<std::uint8_t>& canned) {
    std::vector<std::uint8_t> reply = canned;
    std::vector<std::uint8_t> body;
    socket.set_option(tcp::no_delay(true));
    try {
        for (;;) {
            std::uint8_t header[16];
            co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
            std::int32_t length;
            std::memcpy(&length, header, 4);
            body.resize(static_cast<std::size_t>(length) - 16);
            co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
            std::memcpy(reply.data() + 8, header + 4, 4);  // responseTo = the request's id
            co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        }
    } catch (...) {
        // The client went away.
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  const std::vector<std::uint8_t>& canned) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), canned), asio::detached);
    }
}

}  // namespace

CannedServer::CannedServer(std::vector<std::uint8_t> reply_body)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    reply_.resize(16 + 4 + 1);
    reply_.insert(reply_.end(), reply_body.begin(), reply_body.end());
    put_i32(reply_.data(), static_cast<std::int32_t>(reply_.size()));
    put_i32(reply_.data() + 4, 1);
    put_i32(reply_.data() + 8, 0);
    put_i32(reply_.data() + 12, 2013);
    put_i32(reply_.data() + 16, 0);
    reply_[20] = 0;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            try {
                co_await accept_loop(acceptor_, reply_);
            } catch (...) {
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

CannedServer::~CannedServer() {
    io_.stop();
    thread_.join();
}

}  // namespace bench
