#pragma once
// A loopback server that answers every OP_MSG request with the same canned reply, so that the
// server costs almost nothing in the driver's benchmarks. One thread, one io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

class CannedServer {
  public:
    // `reply_body`: the BSON body of the canned OP_MSG reply.
    explicit CannedServer(std::vector<std::uint8_t> reply_body);
    ~CannedServer();

    std::uint16_t port() const { return port_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::uint8_t> reply_;  // the whole reply message, responseTo patched per request
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench
