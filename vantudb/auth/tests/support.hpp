/*
 * Test fixtures for authentication. Login builds the authenticator from its options, wraps it to
 * skip speculation when asked, then connects to an address and runs the real handshake over the
 * new stream. Peer joins a client Connection to an in-process server end over a Unix socket pair.
 * Its serving coroutine reads each request, records it and writes back whatever document the
 * test's callback returns. ScopedEnv sets environment variables for one scope and puts back their
 * previous values or absence.
 */
#pragma once
// Helpers of the authentication tests: a connection handshaken against the loopback test server,
// and a scripted peer for replies the test server does not give.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bson/builder.hpp"
#include "vantudb/auth/auth.hpp"
#include "vantudb/cmap/establish/handshake.hpp"
#include "vantudb/stream/tests/test_support.hpp"
#include "vantudb/stream/tls.hpp"

namespace vantudb::client::auth::test {

using cmap::conn::Connection;
using cmap::conn::wire::message::Message;
using testing_support::message_of;
using testing_support::run_to_end;

// Lets the dispatcher run without the speculative first message, as the explicit exchange.
class NoSpeculation final : public cmap::establish::Authenticator {
  public:
    // Keeps the real authenticator and forwards stream authentication to it unchanged.
    explicit NoSpeculation(std::shared_ptr<cmap::establish::Authenticator> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<error::Result<std::optional<ClientFirst>>> speculative_first(
        const Credential&) override {
        // Succeeds with an empty optional, so the handshake carries no speculative authentication
        // and the full exchange must run afterwards.
        co_return std::optional<ClientFirst>();
    }
    boost::asio::awaitable<error::Result<void>> authenticate_stream(
        Connection& connection, const Credential& credential, std::optional<FirstRound> round,
        const std::optional<options::resolver_config::ResolverConfig>& resolver) override {
        co_return co_await inner_->authenticate_stream(connection, credential, std::move(round),
                                                       resolver);
    }

  private:
    std::shared_ptr<cmap::establish::Authenticator> inner_;
};

struct Login {
    boost::asio::io_context io;
    std::shared_ptr<const runtime::tls::TlsConfig> tls;
    bool speculative = true;
    AuthenticateOptions options;

    // Opens a connection to host:port and runs the handshake with the credential.
    error::Result<Connection> open(const options::ServerAddress& address,
                                   const Credential& credential) {
        // Must be set before make_authenticator reads the options; TLS counts as on exactly when a
        // TLS configuration is supplied.
        options.tls = tls != nullptr;
        std::shared_ptr<cmap::establish::Authenticator> authenticator = make_authenticator(options);
        if (!speculative)
            authenticator = std::make_shared<NoSpeculation>(authenticator);
        cmap::establish::handshake::Handshaker handshaker(
            cmap::establish::handshake::HandshakerOptions{std::nullopt, false, std::nullopt,
                                                          nullptr, authenticator});
        // run_to_end drives io until the coroutine finishes and returns its result. The lambda
        // captures by reference, which holds because run_to_end returns only after the coroutine
        // completes.
        return run_to_end(io, [&]() -> boost::asio::awaitable<error::Result<Connection>> {
            auto stream = co_await runtime::stream::AsyncStream::connect(address, tls);
            if (!stream)
                co_return common::err(std::move(stream).error());
            // The new connection gets id 1 and the current time as its creation time.
            Connection connection(address, std::move(stream).value(), 1,
                                  std::chrono::steady_clock::now());
            // A handshake error is returned, and the connection is destroyed with the coroutine
            // frame.
            auto reply = co_await handshaker.handshake(connection, &credential, nullptr);
            if (!reply)
                co_return common::err(std::move(reply).error());
            co_return std::move(connection);
        }());
    }
};

// A connection whose other end answers each request with the document `answer` gives.
struct Peer {
    boost::asio::io_context io;
    // Optional so that run can reset it, which closes the client's end of the pair.
    std::optional<Connection> connection;
    runtime::stream::BufferedStream server;
    // Every decoded request body, in arrival order, for tests to inspect after the run.
    std::vector<bson::Document> requests;

    Peer() {
        runtime::stream::UnixStream a(io), b(io);
        // The two sockets are connected before they are wrapped. The client side then gets a
        // TCP-looking address for labelling and connection id 7.
        boost::asio::local::connect_pair(a, b);
        connection.emplace(options::ServerAddress::tcp("peer.test", 4000),
                           runtime::stream::AsyncStream(std::move(a)), 7,
                           std::chrono::steady_clock::now());
        server = runtime::stream::BufferedStream(runtime::stream::AsyncStream(std::move(b)));
    }

    // Only spawns the loop. It runs once io runs, inside run, so serve must be called before run.
    void serve(std::function<bson::Document(const bson::Document&)> answer) {
        boost::asio::co_spawn(
            io,
            [this, answer = std::move(answer)]() -> boost::asio::awaitable<void> {
                for (;;) {
                    auto request = co_await Message::read_from(server, std::nullopt);
                    // A failed read, such as one after the client's end closes, ends the loop.
                    if (!request)
                        co_return;
                    requests.push_back(request->body.to_document().value());
                    Message reply;
                    // The reply's response_to echoes the request id, or 0 when the request has
                    // none.
                    reply.response_to = request->request_id.value_or(0);
                    reply.body =
                        bson::RawDocumentBuf::from_document(answer(requests.back())).value();
                    if (!(co_await reply.write_op_msg_to(server, std::nullopt)))
                        co_return;
                }
            },
            boost::asio::detached);
    }

    // Runs the work, then closes the client's end so that the peer stops.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        // self and work are parameters of the coroutine lambda rather than captures. Parameters
        // are moved into the coroutine frame, while captures would live in the temporary closure
        // that is destroyed before the coroutine runs.
        return run_to_end(io,
                          [](Peer* self, boost::asio::awaitable<T> w) -> boost::asio::awaitable<T> {
                              auto out = co_await std::move(w);
                              // Resetting after the work finishes closes the client socket, so the
                              // serving loop's next read fails and io runs out of work.
                              self->connection.reset();
                              co_return out;
                          }(this, std::move(work)));
    }
};

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // Records the old value, or its absence, before changing it. A null value in the list
            // means the variable is unset for the scope.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    // Restores every saved name, setting the old value or unsetting it when it had none.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantudb::client::auth::test
