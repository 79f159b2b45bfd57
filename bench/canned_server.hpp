#pragma once
// A loopback server that answers every OP_MSG request with a canned reply (the same one, or one
// chosen per request from prepared bodies), so that the server costs almost nothing in the
// driver's benchmarks. One thread, one io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace bench {

class CannedServer {
  public:
    // `reply_body`: the BSON body of the canned OP_MSG reply.
    explicit CannedServer(std::vector<std::uint8_t> reply_body);

    // The reply body for one request body (OP_MSG section 0), chosen per request; it must stay
    // valid until the next call. Called on the server's one thread.
    using Responder =
        std::function<const std::vector<std::uint8_t>&(std::span<const std::uint8_t> request)>;
    explicit CannedServer(Responder responder);
    ~CannedServer();

    std::uint16_t port() const { return port_; }

  private:
    void start();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Responder responder_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bench
