// The fixture class against the real server process, with a hand-built hello and no driver.
#include "testing/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_i32(Bytes& out, std::int32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    }
}

std::int32_t get_i32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                     static_cast<std::uint32_t>(p[3]) << 24);
}

// {hello: 1 (int32), $db: "admin"}
Bytes hello_document() {
    Bytes doc;
    put_i32(doc, 0);
    doc.push_back(0x10);
    for (char c : std::string("hello"))
        doc.push_back(static_cast<std::uint8_t>(c));
    doc.push_back(0);
    put_i32(doc, 1);
    doc.push_back(0x02);
    for (char c : std::string("$db"))
        doc.push_back(static_cast<std::uint8_t>(c));
    doc.push_back(0);
    put_i32(doc, 6);
    for (char c : std::string("admin"))
        doc.push_back(static_cast<std::uint8_t>(c));
    doc.push_back(0);
    doc.push_back(0);
    const auto size = static_cast<std::int32_t>(doc.size());
    std::memcpy(doc.data(), &size, 4);
    return doc;
}

Bytes op_msg(const Bytes& body, std::int32_t request_id) {
    Bytes msg;
    put_i32(msg, static_cast<std::int32_t>(16 + 4 + 1 + body.size()));
    put_i32(msg, request_id);
    put_i32(msg, 0);
    put_i32(msg, 2013);
    put_i32(msg, 0);
    msg.push_back(0);
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

class RawSocket {
  public:
    RawSocket(const std::string& address, std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawSocket() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const Bytes& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }
    Bytes receive(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                return {};
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    // One reply: header fields and the body document's bytes.
    struct Reply {
        std::int32_t response_to = 0;
        std::int32_t op_code = 0;
        Bytes body;
    };
    std::optional<Reply> reply() {
        const Bytes header = receive(16);
        if (header.empty())
            return std::nullopt;
        Reply r;
        r.response_to = get_i32(header.data() + 8);
        r.op_code = get_i32(header.data() + 12);
        const Bytes rest = receive(static_cast<std::size_t>(get_i32(header.data())) - 16);
        r.body.assign(rest.begin() + 5, rest.end());
        return r;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// The int32 or double value of a top-level key of a BSON document (enough for these checks).
std::optional<double> number_field(const Bytes& doc, const std::string& key) {
    std::size_t pos = 4;
    while (pos < doc.size() && doc[pos] != 0) {
        const std::uint8_t type = doc[pos++];
        const std::string name(reinterpret_cast<const char*>(doc.data() + pos));
        pos += name.size() + 1;
        std::size_t length = 0;
        switch (type) {
            case 0x01:
                length = 8;
                break;
            case 0x02:
                length = 4 + static_cast<std::size_t>(get_i32(doc.data() + pos));
                break;
            case 0x03:
            case 0x04:
                length = static_cast<std::size_t>(get_i32(doc.data() + pos));
                break;
            case 0x07:
                length = 12;
                break;
            case 0x08:
                length = 1;
                break;
            case 0x09:
            case 0x11:
            case 0x12:
                length = 8;
                break;
            case 0x10:
                length = 4;
                break;
            default:
                return std::nullopt;
        }
        if (name == key) {
            if (type == 0x10)
                return get_i32(doc.data() + pos);
            if (type == 0x01) {
                double d;
                std::memcpy(&d, doc.data() + pos, 8);
                return d;
            }
            if (type == 0x08)
                return doc[pos];
            return std::nullopt;
        }
        pos += length;
    }
    return std::nullopt;
}

TEST(TestServer, AnswersAHandBuiltHelloAndRecordsIt) {
    auto server = testing::TestServer::start({.fixture = "basic"});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.host(), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.uri("app:secret"),
              "vantudb://app:secret@127.0.0.1:" + std::to_string(server.port()) + "/");

    RawSocket socket("127.0.0.1", server.port());
    ASSERT_TRUE(socket.connected());
    socket.send(op_msg(hello_document(), 41));
    const auto reply = socket.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response_to, 41);
    EXPECT_EQ(reply->op_code, 2013);
    EXPECT_EQ(number_field(reply->body, "ok"), 1.0);
    EXPECT_EQ(number_field(reply->body, "isWritablePrimary"), 1.0);
    EXPECT_EQ(number_field(reply->body, "maxWireVersion"), 25.0);

    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["requestId"], 41);
    EXPECT_EQ(messages[0]["body"].dump(), R"({"hello":{"$numberInt":"1"},"$db":"admin"})");
    EXPECT_EQ(server.commands("hello").size(), 1u);
}

TEST(TestServer, ControlsAReplicaSetAndItsFailures) {
    auto server = testing::TestServer::start({.fixture = "basic", .topology = "replset"});
    const auto hosts = server.hosts();
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[1], "127.0.0.2:" + std::to_string(server.port()));
    EXPECT_EQ(server.uri(),
              "vantudb://" + hosts[0] + "," + hosts[1] + "," + hosts[2] + "/?replicaSet=rs0");

    EXPECT_EQ(server.step_down(hosts[2]), hosts[2]);
    RawSocket third("127.0.0.3", server.port());
    third.send(op_msg(hello_document(), 1));
    auto reply = third.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(number_field(reply->body, "isWritablePrimary"), 1.0);

    server.fail({{"command", "hello"}, {"member", hosts[2]}, {"action", "close"}});
    RawSocket again("127.0.0.3", server.port());
    again.send(op_msg(hello_document(), 2));
    EXPECT_FALSE(again.reply());  // closed without a reply

    EXPECT_THROW(server.control({{"op", "noSuchOperation"}}), std::runtime_error);
}

TEST(TestServer, StopsWhenDestroyed) {
    std::uint16_t port = 0;
    {
        auto server = testing::TestServer::start(
            {.config = {{"dns", {{"records", nlohmann::json::array()}}}}});
        port = server.port();
        EXPECT_NE(server.dns_port(), 0);
        auto moved = std::move(server);
        EXPECT_EQ(moved.port(), port);
    }
    RawSocket socket("127.0.0.1", port);
    EXPECT_FALSE(socket.connected());
}

}  // namespace
