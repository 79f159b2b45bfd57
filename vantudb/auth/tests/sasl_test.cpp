// The SASL commands' shapes and the reading of their replies.

#include "vantudb/auth/sasl.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantudb::client::auth::sasl {
namespace {

// Builds a reply that parses: conversationId int32 1, done true and the two-byte payload {1, 2} as
// binary subtype 0. The extra entries are inserted after these, so each test adds "ok" and error
// fields on top of a valid base.
bson::Document reply(std::initializer_list<bson::Document::Entry> extra) {
    bson::Document d{
        {"conversationId", std::int32_t{1}}, {"done", true}, {"payload", bson::Binary{0, {1, 2}}}};
    for (const auto& [key, value] : extra)
        d.insert(key, value);
    return d;
}

// Collects the top-level keys in their stored order, so a test checks both which fields a command
// has and their order.
std::vector<std::string> keys(const bson::RawDocumentBuf& body) {
    std::vector<std::string> out;
    for (const auto& element : body)
        out.emplace_back(element->key());
    return out;
}

TEST(SaslTest, CommandShapes) {
    for (AuthMechanism m : {AuthMechanism::ScramSha1, AuthMechanism::ScramSha256,
                            AuthMechanism::Plain, AuthMechanism::VantuDbAws}) {
        auto command = SaslStart{"$external", m, {7}, std::nullopt}.into_command();
        // Only the two SCRAM mechanisms are expected to carry an "options" field; PLAIN and the
        // AWS mechanism are not.
        const bool scram = m == AuthMechanism::ScramSha1 || m == AuthMechanism::ScramSha256;
        EXPECT_EQ(command.name, "saslStart");
        EXPECT_EQ(command.target_db, "$external");
        // The command name comes first, then mechanism and payload, and "options" last when it is
        // present.
        std::vector<std::string> expected{"saslStart", "mechanism", "payload"};
        if (scram)
            expected.push_back("options");
        EXPECT_EQ(keys(command.body), expected);
        // Converts the raw body to a document so values can be read by key; value() expects the
        // conversion to succeed.
        const auto body = command.body.to_document().value();
        EXPECT_EQ(*body.get("mechanism")->as_string(), m.name());
        if (scram) {
            EXPECT_EQ(*body.get("options"),
                      bson::Value(bson::Document{{"skipEmptyExchange", true}}));
        }
    }
    // The conversation id goes back in the type it came in.
    for (bson::Value id :
         {bson::Value("x"), bson::Value(std::int64_t{5}), bson::Value(bson::Document{{"a", 1}})}) {
        // An empty payload vector is still expected in the body, as a subtype 0 binary with no
        // bytes.
        auto command = SaslContinue{"admin", id, {}, std::nullopt}.into_command();
        EXPECT_EQ(keys(command.body),
                  (std::vector<std::string>{"saslContinue", "conversationId", "payload"}));
        const auto body = command.body.to_document().value();
        EXPECT_EQ(body.get("conversationId")->type(), id.type());
        EXPECT_EQ(*body.get("payload")->as_binary(), (bson::Binary{0, {}}));
    }
}

TEST(SaslTest, ReplyReading) {
    // Each case pairs a refused reply with the text expected after "PLAIN failure: ". A
    // non-integral, NaN or string "ok" is malformed. An "ok" other than 1 reports a string errmsg,
    // and otherwise the generic "Authentication failure". A missing conversationId, a non-boolean
    // done, a payload of subtype 4 or a missing payload are also malformed.
    const std::pair<bson::Document, std::string> refused[] = {
        {reply({{"ok", 1.5}}), "invalid server response"},
        {reply({{"ok", std::nan("")}}), "invalid server response"},
        {reply({{"ok", "1"}}), "invalid server response"},
        {reply({{"ok", 0}, {"errmsg", "bad"}}), "bad"},
        {reply({{"ok", 0}}), "Authentication failure"},
        {reply({{"ok", 2}, {"errmsg", 3}}), "Authentication failure"},
        {bson::Document{{"done", true}, {"payload", bson::Binary{0, {}}}},
         "invalid server response"},
        {bson::Document{{"conversationId", 1}, {"done", 1}, {"payload", bson::Binary{0, {}}}},
         "invalid server response"},
        {bson::Document{{"conversationId", 1}, {"done", true}, {"payload", bson::Binary{4, {}}}},
         "invalid server response"},
        {bson::Document{{"conversationId", 1}, {"done", true}}, "invalid server response"},
    };
    for (const auto& [document, reason] : refused) {
        auto parsed = SaslResponse::parse("PLAIN", document);
        ASSERT_FALSE(parsed);
        // get_if yields a pointer to the Authentication kind; the mechanism name passed to parse
        // becomes the prefix of every message.
        EXPECT_EQ(parsed.error().kind().get_if<error::ErrorKind::Authentication>()->message,
                  "PLAIN failure: " + reason);
    }
    // A missing "ok", a double 1.0 and an int64 1 are all accepted as success.
    for (const bson::Document& document :
         {reply({}), reply({{"ok", 1.0}}), reply({{"ok", std::int64_t{1}}})}) {
        auto parsed = SaslResponse::parse("PLAIN", document);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->payload, (std::vector<std::uint8_t>{1, 2}));
        EXPECT_TRUE(parsed->done);
    }
}

TEST(SaslTest, ServerRefusalKeepsTheCommandErrorAsSource) {
    auto parsed =
        SaslResponse::parse("SCRAM", reply({{"ok", 0},
                                            {"errmsg", "Authentication failed."},
                                            {"code", 18},
                                            {"codeName", "AuthenticationFailed"},
                                            {"errorLabels", bson::Array{bson::Value("Lbl")}}}));
    ASSERT_FALSE(parsed);
    const error::Error& e = parsed.error();
    // The reply's errorLabels are kept on the source command error, not on the authentication
    // error returned to the caller.
    EXPECT_TRUE(e.labels().empty());
    ASSERT_NE(e.source(), nullptr);
    const auto* command = e.source()->kind().get_if<error::ErrorKind::Command>();
    ASSERT_NE(command, nullptr);
    // The server's code (18 here) survives in the source error's command details.
    EXPECT_EQ(command->error.code, 18);
    EXPECT_TRUE(e.source()->labels().contains("Lbl"));
}

}  // namespace
}  // namespace vantudb::client::auth::sasl
