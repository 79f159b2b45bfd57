/*
 * Wraps one buffered stream to a server in a Connection that sends an OP_MSG and reads its reply.
 * It tracks the moreToCome bit, so that streamed replies are read with receive_message before
 * another send. Read, write and interruption errors are kept in its error field.
 * send_message_with_cancellation races the exchange against the pool's cancellation broadcast.
 * StreamDescription::from_hello_reply turns a handshake reply into the limits that reads and
 * writes use.
 */
#include "vantudb/cmap/conn/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantudb::cmap::conn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

error::Error internal(std::string message) {
    return error::Error(error::ErrorKind::Internal{std::move(message)});
}

// Completes when the pool broadcasts a cancellation (or the receiver missed some); never when
// the broadcast closes, so that the send then runs on alone.
asio::awaitable<void> cancelled(CancellationReceiver& receiver) {
    // A value or a lagged error both end the wait, since a lagged receiver has missed at least one
    // broadcast; only a closed broadcast takes the branch below.
    auto received = co_await receiver.recv();
    if (!received && received.error().kind == common::async::BroadcastError::Kind::closed) {
        // A timer set to the largest time point does not fire, so this arm never completes and the
        // race in send_message_with_cancellation is decided by the exchange alone.
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
    }
}

}  // namespace

StreamDescription StreamDescription::from_hello_reply(const hello::HelloReply& reply) {
    const hello::HelloCommandResponse& r = reply.command_response;
    StreamDescription d{reply.server_address};
    d.initial_server_type = hello::server_type_from_hello_response(r);
    d.max_wire_version = r.max_wire_version;
    d.min_wire_version = r.min_wire_version;
    d.sasl_supported_mechs = r.sasl_supported_mechs;
    // Converted from minutes to seconds, so 30 becomes 1800 seconds; left empty when the reply
    // omits it.
    if (r.logical_session_timeout_minutes)
        d.logical_session_timeout = std::chrono::minutes(*r.logical_session_timeout_minutes);
    d.max_bson_object_size = r.max_bson_object_size;
    d.max_write_batch_size = r.max_write_batch_size.value_or(100'000);
    // Clamped so that a large announcement cannot raise the read limit: 100,000,000 becomes
    // 48,000,000, while 40,000,000 is kept.
    d.max_message_size_bytes =
        std::min(r.max_message_size_bytes, stream_description::MAX_ANNOUNCED_MESSAGE_SIZE_BYTES);
    d.hello_ok = r.hello_ok.value_or(false);
    d.service_id = r.service_id;
    return d;
}

Connection::Connection(ServerAddress address, runtime::stream::AsyncStream stream, std::uint32_t id,
                       std::chrono::steady_clock::time_point time_created)
    : id(id), address(std::move(address)), time_created(time_created), stream_(std::move(stream)) {}

std::optional<std::int32_t> Connection::size_limit() const {
    if (description)
        return description->max_message_size_bytes;
    return std::nullopt;
}

// command_executing is cleared whether or not the read succeeds. On failure the error is kept on
// the connection. On success more_to_come is taken from this reply's flags, so the last reply of a
// stream, lacking the bit, clears it.
asio::awaitable<error::Result<RawCommandResponse>> Connection::read_reply() {
    auto reply = co_await Message::read_from(stream_, size_limit());
    command_executing = false;
    if (!reply) {
        error = reply.error();
        co_return common::err(std::move(reply).error());
    }
    more_to_come = (reply->flags & wire::message::MORE_TO_COME) != 0;
    co_return RawCommandResponse{address, std::move(reply->body)};
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::exchange(Message message) {
    // While replies announced by moreToCome are still due, a new request is refused, since its
    // reply could not be told apart from the streamed ones.
    if (more_to_come) {
        co_return common::err(internal(fmt::format(
            "attempted to send a new message to {} but moreToCome bit was set", address)));
    }
    command_executing = true;
    auto written = co_await message.write_op_msg_to(stream_, size_limit());
    if (!written) {
        error = written.error();
        co_return common::err(std::move(written).error());
    }
    co_return co_await read_reply();
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::send_message(Message message) {
    return exchange(std::move(message));
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::send_message(Command command) {
    return send_message_with_cancellation(std::move(command), nullptr);
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::send_message_with_cancellation(
    Command command, CancellationReceiver* cancellation) {
    auto message = Message::try_from(std::move(command));
    if (!message)
        co_return common::err(std::move(message).error());
    co_return co_await send_message_with_cancellation(std::move(message).value(), cancellation);
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::send_message_with_cancellation(
    Message message, CancellationReceiver* cancellation) {
    if (cancellation == nullptr)
        co_return co_await exchange(std::move(message));
    // A cancellation already waiting wins over the send.
    auto pending = cancellation->try_recv();
    // A queued value or a lagged error means a cancellation was already broadcast, so the send is
    // skipped entirely and the interruption error below is returned.
    const bool waiting =
        pending.ok() || pending.error().kind == common::async::BroadcastError::Kind::lagged;
    if (!waiting) {
        // With the broadcast closed no cancellation can come, so the exchange runs unraced; any
        // other error kind leads to the race.
        if (pending.error().kind == common::async::BroadcastError::Kind::closed)
            co_return co_await exchange(std::move(message));
        // The || operator yields a variant: index 0 means cancelled finished first and the
        // exchange was cancelled, and index 1 carries the exchange's own result, success or
        // failure alike.
        auto first = co_await (cancelled(*cancellation) || exchange(std::move(message)));
        if (first.index() == 1)
            co_return std::move(std::get<1>(first));
    }
    auto interrupted = error::Error(error::ErrorKind::ConnectionPoolCleared{
        fmt::format("Connection to {} interrupted due to server monitor timeout", address)});
    error = interrupted;
    co_return common::err(std::move(interrupted));
}

asio::awaitable<error::Result<RawCommandResponse>> Connection::receive_message() {
    if (!more_to_come) {
        co_return common::err(internal(fmt::format(
            "attempted to stream response from connection to {} but moreToCome bit was not set",
            address)));
    }
    command_executing = true;
    co_return co_await read_reply();
}

// The pointer refers into this connection's description and is meaningful only while that stays
// set; take clears it.
error::Result<const StreamDescription*> Connection::stream_description() const {
    if (!description)
        return common::err(internal("Stream checked out but not handshaked"));
    return &*description;
}

Connection Connection::take() {
    Connection live(address, runtime::stream::AsyncStream(), id, time_created);
    // The buffers may hold part of a reply; they move with the stream.
    live.stream_ = std::exchange(stream_, runtime::stream::BufferedStream());
    live.server_id = server_id;
    live.command_executing = command_executing;
    // description and error are moved out and reset here, so this value then fails
    // stream_description and carries no error.
    live.description = std::exchange(description, std::nullopt);
    live.error = std::exchange(error, std::nullopt);
    return live;
}

}  // namespace vantudb::cmap::conn
