#pragma once
// Connection: one open stream to one server and what the driver knows about it. It carries one
// request and one reply at a time, except that a reply with moreToCome makes the server send
// further replies unasked, which must be read with receive_message before anything is sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "common/async/broadcast.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/cmap/conn/wire/message.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/stream/stream.hpp"

namespace vantudb::cmap::conn {

using client::options::ServerAddress;
using command::Command;
using command::RawCommandResponse;
using stream_description::StreamDescription;
using wire::message::Message;

// The receiving end of a pool's broadcast that interrupts in-use connections.
using CancellationReceiver = common::async::BroadcastReceiver<std::monostate>;

class Connection {
  public:
    Connection(ServerAddress address, runtime::stream::AsyncStream stream, std::uint32_t id,
               std::chrono::steady_clock::time_point time_created);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    boost::asio::awaitable<error::Result<RawCommandResponse>> send_message(Message message);
    // Converts the command first; a conversion failure leaves the connection untouched.
    boost::asio::awaitable<error::Result<RawCommandResponse>> send_message(Command command);
    // As send_message, abandoned (and the connection marked) when the pool broadcasts a
    // cancellation first. A closed broadcast does not cancel.
    boost::asio::awaitable<error::Result<RawCommandResponse>> send_message_with_cancellation(
        Message message, CancellationReceiver* cancellation);
    boost::asio::awaitable<error::Result<RawCommandResponse>> send_message_with_cancellation(
        Command command, CancellationReceiver* cancellation);
    // Reads the next reply of a streaming exchange.
    boost::asio::awaitable<error::Result<RawCommandResponse>> receive_message();

    error::Result<const StreamDescription*> stream_description() const;
    // Moves the live state into a new value; this one keeps an empty stream.
    Connection take();

    std::uint32_t id;
    std::optional<std::int64_t> server_id;
    ServerAddress address;
    std::chrono::steady_clock::time_point time_created;
    std::optional<StreamDescription> description;
    std::optional<error::Error> error;
    bool command_executing = false;
    bool more_to_come = false;
    std::uint32_t oidc_token_gen_id = 0;

  private:
    std::optional<std::int32_t> size_limit() const;
    boost::asio::awaitable<error::Result<RawCommandResponse>> read_reply();
    boost::asio::awaitable<error::Result<RawCommandResponse>> exchange(Message message);

    runtime::stream::BufferedStream stream_;
};

}  // namespace vantudb::cmap::conn
