#pragma once
// A connection to an in-test peer over a Unix socket pair: the peer answers each request it reads
// with replies the test scripts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <functional>

#include "bson/builder.hpp"
#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace vantudb::testing_support {

using cmap::conn::Connection;
using cmap::conn::wire::message::Message;

struct Peer {
    boost::asio::io_context io;
    std::optional<Connection> connection;
    runtime::stream::BufferedStream server;
    std::vector<Message> requests;  // as the peer read them

    Peer() {
        runtime::stream::UnixStream a(io), b(io);
        boost::asio::local::connect_pair(a, b);
        connection.emplace(client::options::ServerAddress::tcp("peer.test", 4000),
                           runtime::stream::AsyncStream(std::move(a)), 7,
                           std::chrono::steady_clock::now());
        server = runtime::stream::BufferedStream(runtime::stream::AsyncStream(std::move(b)));
    }

    // Reads `count` requests and answers each with the replies `answer` gives; then, when
    // `close` is set, closes its end.
    void serve(std::size_t count, std::function<std::vector<Message>(const Message&)> answer,
               bool close = false) {
        boost::asio::co_spawn(
            io,
            [this, count, answer = std::move(answer), close]() -> boost::asio::awaitable<void> {
                for (std::size_t i = 0; i < count; ++i) {
                    auto request = co_await Message::read_from(server, std::nullopt);
                    if (!request)
                        co_return;
                    requests.push_back(*request);
                    for (const Message& reply : answer(*request)) {
                        if (!(co_await reply.write_op_msg_to(server, std::nullopt)))
                            co_return;
                    }
                }
                if (close)
                    server = runtime::stream::BufferedStream();
            },
            boost::asio::detached);
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return run_to_end(io, std::move(work));
    }
};

inline Message reply_message(bson::RawDocumentBuf body, std::uint32_t flags = 0) {
    Message m;
    m.body = std::move(body);
    m.flags = flags;
    return m;
}

// {"ok": 1, ...}: `fill` appends the rest.
inline bson::RawDocumentBuf ok_reply(const std::function<void(bson::DocumentBuilder&)>& fill = {}) {
    bson::DocumentBuilder b;
    b.append("ok", 1.0);
    if (fill)
        fill(b);
    return std::move(b).into_buf().value();
}

// A minimal successful hello reply; `fill` appends more.
inline bson::RawDocumentBuf hello_reply(
    const std::function<void(bson::DocumentBuilder&)>& fill = {}) {
    return ok_reply([&](bson::DocumentBuilder& b) {
        b.append("isWritablePrimary", true);
        b.append("maxBsonObjectSize", std::int32_t{16 * 1024 * 1024});
        b.append("maxMessageSizeBytes", std::int32_t{48'000'000});
        b.append("maxWireVersion", std::int32_t{21});
        if (fill)
            fill(b);
    });
}

inline bson::RawDocumentBuf ping() {
    bson::DocumentBuilder b;
    b.append("ping", std::int32_t{1});
    return std::move(b).into_buf().value();
}

}  // namespace vantudb::testing_support
