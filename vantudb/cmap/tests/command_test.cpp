// Commands as messages: the field order, flags, redaction, the event document and the reply
// readers.

#include "vantudb/cmap/conn/command.hpp"

#include <gtest/gtest.h>

#include "bson/builder.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace {

using vantudb::cmap::conn::command::Command;
using vantudb::cmap::conn::command::RawCommandResponse;
using vantudb::cmap::conn::wire::message::Message;
using vantudb::testing_support::message_of;

bson::RawDocumentBuf hello_body(bool speculative, std::string_view first = "hello",
                                std::string_view key = "speculativeAuthenticate") {
    bson::DocumentBuilder b;
    b.append(first, std::int32_t{1});
    if (speculative) {
        auto s = b.begin_document(key);
        s.append("mechanism", "SCRAM-SHA-256");
    }
    return std::move(b).into_buf().value();
}

std::vector<std::string> keys(const bson::RawDocumentBuf& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc)
        out.emplace_back(e->key());
    return out;
}

TEST(Command, NewRawConvertsToItsBodyAndDatabase) {
    auto message = Message::try_from(Command::new_raw("hello", "admin", hello_body(false))).value();
    EXPECT_EQ(keys(message.body), (std::vector<std::string>{"hello", "$db"}));
    EXPECT_EQ(message.body.get_str("$db").value(), "admin");
    EXPECT_EQ(message.flags, 0u);
    EXPECT_EQ(message.response_to, 0);
    EXPECT_TRUE(message.document_sequences.empty());
    EXPECT_FALSE(message.request_id);
}

TEST(Command, AttachedFieldsFollowTheBodyInTheirFixedOrder) {
    Command c = Command::new_raw("find", "db", hello_body(false, "find"));
    c.recovery_token = bson::Document{{"r", bson::Value(std::int32_t{1})}};
    c.autocommit = false;
    c.start_transaction = true;
    c.txn_number = 5;
    c.cluster_time = vantudb::operation::ClusterTime{bson::Timestamp{1, 2}, bson::Document{}};
    c.lsid = bson::Document{{"id", bson::Value(std::int32_t{1})}};
    c.server_api = vantudb::client::options::ServerApi{};
    c.exhaust_allowed = true;
    c.write_concern = vantudb::concern::WriteConcern{};  // empty: not written
    auto message = Message::try_from(c).value();
    EXPECT_EQ(
        keys(message.body),
        (std::vector<std::string>{"find", "$db", "lsid", "$clusterTime", "apiVersion", "txnNumber",
                                  "startTransaction", "autocommit", "recoveryToken"}));
    EXPECT_EQ(message.body.get_i64("txnNumber").value(), 5);
    EXPECT_EQ(message.flags, 0x10000u);
    auto time = message.body.get_document("$clusterTime").value();
    std::vector<std::string> time_keys;
    for (const auto& e : time)
        time_keys.emplace_back(e->key());
    EXPECT_EQ(time_keys, (std::vector<std::string>{"clusterTime", "signature"}));

    c.write_concern->journal = true;
    auto with_j = Message::try_from(c).value();
    EXPECT_EQ(keys(with_j.body).back(), "recoveryToken");
    EXPECT_TRUE(with_j.body.get_document("writeConcern").ok());
}

TEST(Command, Redaction) {
    struct Case {
        const char* name;
        bson::RawDocumentBuf body;
        bool redacted;
    };
    const std::vector<Case> cases{
        {"saslStart", hello_body(false, "saslStart"), true},
        {"find", hello_body(false, "find"), false},
        {"x", hello_body(true), true},
        {"x", hello_body(true, "hello", "speculativeauthenticate"), false},
        {"x", hello_body(true, "isMaster"), true},
        {"x", hello_body(false), false},
        {"COPYDB", hello_body(false, "copydb"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command::new_raw(c.name, "admin", c.body).should_redact(), c.redacted);
    }
}

TEST(Command, EventDocumentCarriesSequencesAsArrays) {
    Command c = Command::new_raw("insert", "db", hello_body(false, "insert"));
    c.document_sequences.push_back({"documents", {hello_body(false, "a"), hello_body(false, "b")}});
    auto doc = Message::try_from(c).value().get_command_document();
    ASSERT_EQ(doc.size(), 3u);
    const bson::Value* docs = doc.get("documents");
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(docs->as_array(), nullptr);
    EXPECT_EQ(docs->as_array()->size(), 2u);
}

TEST(RawCommandResponse, ReadersReportTheirOwnKinds) {
    RawCommandResponse reply{vantudb::client::options::ServerAddress::tcp("a", 1),
                             hello_body(false, "ok")};
    auto body = reply.body<vantudb::operation::CommandErrorBody>();
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().kind().is<vantudb::error::ErrorKind::InvalidResponse>());
    EXPECT_EQ(message_of(body.error()), "missing field `code`");

    auto auth = reply.auth_response_body<vantudb::operation::CommandErrorBody>("SCRAM-SHA-256");
    ASSERT_FALSE(auth.ok());
    EXPECT_TRUE(auth.error().kind().is<vantudb::error::ErrorKind::Authentication>());
    EXPECT_EQ(message_of(auth.error()), "SCRAM-SHA-256 failure: invalid server response");
}

}  // namespace
