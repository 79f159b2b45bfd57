// Connections: one exchange at a time, the streaming moreToCome mode, what failures leave behind,
// the size limit, cancellation by the pool, take(), and the stream description.

#include <gtest/gtest.h>

#include "common/async/broadcast.hpp"
#include "vantudb/cmap/conn/generation.hpp"
#include "vantudb/cmap/tests/peer.hpp"

namespace {

using namespace vantudb::testing_support;
using vantudb::cmap::conn::Command;
using vantudb::cmap::conn::StreamDescription;
using vantudb::cmap::conn::wire::message::MORE_TO_COME;
using K = vantudb::error::ErrorKind;

Command ping_command() {
    return Command::new_raw("ping", "admin", ping());
}

TEST(Connection, StreamingRepliesBlockSendingUntilRead) {
    Peer peer;
    peer.serve(1, [](const Message&) {
        return std::vector<Message>{reply_message(ok_reply(), MORE_TO_COME),
                                    reply_message(ok_reply())};
    });
    auto& c = *peer.connection;
    ASSERT_TRUE(peer.run(c.send_message(ping_command())).ok());
    EXPECT_TRUE(c.more_to_come);

    auto refused = peer.run(c.send_message(ping_command()));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().kind().is<K::Internal>());
    EXPECT_EQ(message_of(refused.error()),
              "attempted to send a new message to peer.test:4000 but moreToCome bit was set");
    EXPECT_FALSE(c.error);
    EXPECT_FALSE(c.command_executing);

    ASSERT_TRUE(peer.run(c.receive_message()).ok());
    EXPECT_FALSE(c.more_to_come);
    auto again = peer.run(c.receive_message());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(message_of(again.error()),
              "attempted to stream response from connection to peer.test:4000 but moreToCome bit "
              "was not set");
    EXPECT_EQ(peer.requests.size(), 1u);
}

TEST(Connection, AReadFailureClearsTheExecutingFlagAndMarksTheConnection) {
    Peer peer;
    peer.serve(
        1, [](const Message&) { return std::vector<Message>{}; }, /*close=*/true);
    auto& c = *peer.connection;
    auto r = peer.run(c.send_message(ping_command()));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<K::Io>());
    EXPECT_FALSE(c.command_executing);
    ASSERT_TRUE(c.error);

    // The peer is gone: the next write fails and leaves the flag set.
    auto w = peer.run(c.send_message(ping_command()));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(c.command_executing);
}

TEST(Connection, ACommandThatCannotBeConvertedLeavesTheConnectionUnmarked) {
    Peer peer;
    // A length and terminator that hold, around an element type that does not exist.
    auto bad = bson::RawDocumentBuf::from_bytes({8, 0, 0, 0, 0x20, 'a', 0, 0}).value();
    auto r = peer.run(peer.connection->send_message(Command::new_raw("x", "admin", bad)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<K::BsonSerialization>());
    EXPECT_FALSE(peer.connection->error);
    EXPECT_FALSE(peer.connection->command_executing);
}

TEST(Connection, TheServersLimitAppliesOnceHandshaken) {
    Peer peer;
    auto& c = *peer.connection;
    StreamDescription d{c.address};
    d.max_message_size_bytes = 40;
    c.description = d;
    Command big = Command::new_raw("ping", "admin", ok_reply([](bson::DocumentBuilder& b) {
                                       b.append("pad", std::string(40, 'x'));
                                   }));
    auto r = peer.run(c.send_message(big));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(message_of(r.error()).starts_with("Message length ")) << message_of(r.error());
    EXPECT_TRUE(message_of(r.error()).ends_with(" over maximum 40"));
}

TEST(Connection, APoolCancellationInterruptsTheExchange) {
    // Sent before the exchange: it wins at once.
    {
        Peer peer;
        auto [sender, receiver] = common::async::broadcast<std::monostate>(4);
        ASSERT_TRUE(sender.send(std::monostate{}).ok());
        auto r =
            peer.run(peer.connection->send_message_with_cancellation(ping_command(), &receiver));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().kind().is<K::ConnectionPoolCleared>());
        EXPECT_EQ(message_of(r.error()),
                  "Connection to peer.test:4000 interrupted due to server monitor timeout");
        ASSERT_TRUE(peer.connection->error);
    }
    // Sent while the reply is awaited (the peer never answers).
    {
        Peer peer;
        auto [sender, receiver] = common::async::broadcast<std::monostate>(4);
        peer.serve(1, [&sender](const Message&) {
            (void)sender.send(std::monostate{});
            return std::vector<Message>{};
        });
        auto r =
            peer.run(peer.connection->send_message_with_cancellation(ping_command(), &receiver));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().kind().is<K::ConnectionPoolCleared>());
    }
    // A closed broadcast lets the send finish.
    {
        Peer peer;
        auto receiver = [] {
            auto [sender, receiver] = common::async::broadcast<std::monostate>(4);
            return std::move(receiver);
        }();
        peer.serve(1,
                   [](const Message&) { return std::vector<Message>{reply_message(ok_reply())}; });
        auto r =
            peer.run(peer.connection->send_message_with_cancellation(ping_command(), &receiver));
        EXPECT_TRUE(r.ok());
    }
}

TEST(Connection, TakeMovesTheLiveStateAndLeavesAnEmptyShell) {
    Peer peer;
    peer.serve(1, [](const Message&) { return std::vector<Message>{reply_message(ok_reply())}; });
    auto& shell = *peer.connection;
    shell.server_id = 12;
    shell.description = StreamDescription{shell.address};
    shell.description->max_message_size_bytes = 1000;
    auto live = shell.take();
    EXPECT_EQ(live.id, 7u);
    EXPECT_EQ(live.server_id, 12);
    EXPECT_TRUE(live.description);
    EXPECT_FALSE(shell.description);
    EXPECT_TRUE(peer.run(live.send_message(ping_command())).ok());
    auto empty = peer.run(shell.send_message(ping_command()));
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().kind().is<K::Io>());
}

TEST(StreamDescription, FromHelloReply) {
    struct Case {
        const char* name;
        std::function<void(bson::DocumentBuilder&)> fill;
        vantudb::hello::ServerType type;
    };
    using T = vantudb::hello::ServerType;
    const std::vector<Case> cases{
        {"router", [](auto& b) { b.append("msg", "isdbgrid"); }, T::Vantus},
        {"standalone", [](auto&) {}, T::Standalone},
        {"ghost", [](auto& b) { b.append("isreplicaset", true); }, T::RsGhost},
        {"primary", [](auto& b) { b.append("setName", "rs"); }, T::RsPrimary},
        {"hidden", [](auto& b) { b.append("setName", "rs").append("hidden", true); }, T::RsOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = vantudb::hello::into_hello_reply(
            {vantudb::client::options::ServerAddress::tcp("a", 1), hello_reply(c.fill)});
        ASSERT_TRUE(reply.ok()) << reply.error().to_string();
        auto d = StreamDescription::from_hello_reply(*reply);
        EXPECT_EQ(d.initial_server_type, c.type);
        EXPECT_EQ(d.max_write_batch_size, 100'000);
    }
    // A server may not announce more than 48,000,000 bytes per message.
    auto huge = vantudb::hello::into_hello_reply(
        {vantudb::client::options::ServerAddress::tcp("a", 1), ok_reply([](auto& b) {
             b.append("maxBsonObjectSize", std::int32_t{1});
             b.append("maxMessageSizeBytes", std::int32_t{2'000'000'000});
             b.append("logicalSessionTimeoutMinutes", std::int32_t{30});
         })});
    ASSERT_TRUE(huge.ok());
    auto d = StreamDescription::from_hello_reply(*huge);
    EXPECT_EQ(d.max_message_size_bytes, 48'000'000);
    EXPECT_EQ(d.logical_session_timeout, std::chrono::minutes(30));
}

}  // namespace

namespace {

TEST(ConnectionGeneration, StaleOnlyAgainstAPoolOfTheSameKind) {
    using vantudb::cmap::conn::ConnectionGeneration;
    using vantudb::cmap::conn::PoolGeneration;
    const bson::ObjectId a{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    const bson::ObjectId b{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
    const PoolGeneration plain{std::uint32_t{2}};
    const PoolGeneration balanced{std::map<bson::ObjectId, std::uint32_t>{{a, 3}}};
    struct Case {
        const char* name;
        ConnectionGeneration connection;
        PoolGeneration pool;
        bool stale;
    };
    const Case cases[] = {
        {"plain, same number", {ConnectionGeneration::Normal{2}}, plain, false},
        {"plain, older number", {ConnectionGeneration::Normal{1}}, plain, true},
        {"balanced, same number", {ConnectionGeneration::LoadBalanced{a, 3}}, balanced, false},
        {"balanced, older number", {ConnectionGeneration::LoadBalanced{a, 2}}, balanced, true},
        {"balanced, service unknown to pool, 0",
         {ConnectionGeneration::LoadBalanced{b, 0}},
         balanced,
         false},
        {"balanced, service unknown to pool, 1",
         {ConnectionGeneration::LoadBalanced{b, 1}},
         balanced,
         true},
        {"plain against balanced pool", {ConnectionGeneration::Normal{7}}, balanced, false},
        {"balanced against plain pool", {ConnectionGeneration::LoadBalanced{a, 7}}, plain, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.connection.is_stale(c.pool), c.stale) << c.name;
}

}  // namespace
