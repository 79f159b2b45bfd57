/*
 * Tests reading command replies: read_reply_head's ok flag and $clusterTime, read_operation_time
 * combined with advance_operation_time, and the error command_error builds from a failed reply.
 * reply builds a RawCommandResponse from keys in the given order, and message_of takes the message
 * from the two parse-error kinds so that the texts can be compared exactly.
 */
#include "vantudb/executor/reply.hpp"

#include <gtest/gtest.h>

namespace vantudb::client::executor {
namespace {

using bson::Document;
using bson::Timestamp;
using bson::Value;
using cmap::conn::command::RawCommandResponse;

RawCommandResponse reply(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    bson::RawDocumentBuf doc;
    // A failed append fails the test rather than silently shortening the reply.
    for (const auto& [key, value] : entries)
        EXPECT_TRUE(doc.append(key, value));
    return RawCommandResponse{client::options::ServerAddress::tcp("a", 1), std::move(doc)};
}

std::string message_of(const error::Error& e) {
    if (const auto* k = e.kind().get_if<error::ErrorKind::InvalidResponse>())
        return k->message;
    if (const auto* k = e.kind().get_if<error::ErrorKind::BsonDeserialization>())
        return k->error.message();
    return e.to_string();
}

TEST(AttemptReplyTest, ReadsOkAndClusterTime) {
    const Document time{{"clusterTime", Timestamp{5, 1}}, {"signature", Document{}}};
    const struct {
        const char* name;
        RawCommandResponse reply;
        std::string expected;  // "ok", "not ok", with "+time" when a cluster time was read
    } cases[] = {
        {"double 1.0", reply({{"ok", 1.0}}), "ok"},
        {"int32 1", reply({{"ok", 1}}), "ok"},
        {"int64 0", reply({{"ok", std::int64_t{0}}}), "not ok"},
        {"half", reply({{"ok", 0.5}}), "expected ok value to be a number, instead got Double(0.5)"},
        {"string", reply({{"ok", "1"}}),
         "expected ok value to be a number, instead got String(\"1\")"},
        {"missing", reply({{"n", 1}}), "missing 'ok' value in response"},
        {"error reply with time", reply({{"ok", 0}, {"$clusterTime", time}}), "not ok+time"},
        {"time without signature",
         reply({{"ok", 1}, {"$clusterTime", Document{{"clusterTime", Timestamp{1, 1}}}}}),
         "missing field `signature`"},
    };
    for (const auto& c : cases) {
        auto head = read_reply_head(c.reply);
        std::string got;
        if (head) {
            got = head->ok ? "ok" : "not ok";
            if (head->cluster_time)
                got += "+time";
        } else {
            got = message_of(head.error());
            // Every parse failure keeps the server's reply attached to the error.
            EXPECT_NE(head.error().server_response(), nullptr) << c.name;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AttemptReplyTest, OperationTimeTakesTheLaterTimestamp) {
    std::optional<Timestamp> stored;
    // stored starts empty and only moves forward: 10,4 is ignored after 10,5, a string
    // operationTime reads without error and leaves it unchanged, and 11,0 replaces 10,5.
    for (const auto& [value, expected] : std::vector<std::pair<Value, std::optional<Timestamp>>>{
             {Value(Timestamp{10, 5}), Timestamp{10, 5}},
             {Value(Timestamp{10, 4}), Timestamp{10, 5}},
             {Value("later"), Timestamp{10, 5}},
             {Value(Timestamp{11, 0}), Timestamp{11, 0}},
         }) {
        auto time = read_operation_time(reply({{"ok", 1}, {"operationTime", value}}));
        ASSERT_TRUE(time.ok());
        if (time.value())
            advance_operation_time(stored, *time.value());
        EXPECT_EQ(stored, expected);
    }
}

TEST(AttemptReplyTest, CommandErrorCarriesLabelsAndTheReply) {
    // code becomes the error's code and errmsg its message, and the reply's error labels and the
    // reply itself stay on the error.
    auto e = command_error(reply({{"ok", 0},
                                  {"code", 391},
                                  {"codeName", "ReauthenticationRequired"},
                                  {"errmsg", "again"},
                                  {"errorLabels", bson::Array{Value("RetryableError")}}}));
    const auto* command = e.kind().get_if<error::ErrorKind::Command>();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->error.code, 391);
    EXPECT_EQ(command->error.message, "again");
    EXPECT_TRUE(e.contains_label("RetryableError"));
    EXPECT_NE(e.server_response(), nullptr);

    // A code of the wrong type cannot be read as a command error. The result is InvalidResponse
    // with the prefixed message, still carrying the reply.
    auto unreadable = command_error(reply({{"ok", 0}, {"code", "x"}}));
    ASSERT_TRUE(unreadable.kind().is<error::ErrorKind::InvalidResponse>());
    EXPECT_TRUE(message_of(unreadable).starts_with("error deserializing command error: "))
        << message_of(unreadable);
    EXPECT_NE(unreadable.server_response(), nullptr);
}

}  // namespace
}  // namespace vantudb::client::executor
