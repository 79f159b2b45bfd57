/*
 * Tests the cluster-time helpers. extract reads a reply's "$clusterTime" member and yields none, a
 * time, or a BSON deserialization error. bson::read<ClusterTime> decodes one value directly.
 * advance keeps a stored value unless a strictly greater timestamp arrives. choose picks between a
 * session's and the topology's values. write appends the member to a command. The helpers raw, at
 * and outcome build the inputs and turn each result into one string, so every table case is a
 * single string comparison.
 */
#include "vantudb/session/cluster_time.hpp"

#include <gtest/gtest.h>

#include "bson/record.hpp"

namespace vantudb::client::session::cluster_time {
namespace {

using bson::Document;
using bson::Timestamp;
using bson::Value;

// Appends entries one at a time in the given order, so a key may repeat, as the "first of two
// members wins" case needs. A failed append fails the test, but the partial buffer is still
// returned.
bson::RawDocumentBuf raw(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    bson::RawDocumentBuf doc;
    for (const auto& [key, value] : entries)
        EXPECT_TRUE(doc.append(key, value));
    return doc;
}

// The signature holds only the signer name. This lets a test tell apart two values with the same
// timestamp, such as at(10, 5, "first") and at(10, 5, "second").
ClusterTime at(std::uint32_t time, std::uint32_t increment, std::string signer = "a") {
    return ClusterTime{Timestamp{time, increment}, Document{{"keyId", std::move(signer)}}};
}

// The outcome of extracting from a reply: "none", the time as "t,i", or the error's message.
std::string outcome(const bson::RawDocumentBuf& reply) {
    auto r = extract(reply.view());
    if (!r.ok()) {
        // Any error kind other than BsonDeserialization gets the "other kind: " prefix, so a wrong
        // kind can never match an expected message.
        const auto* kind = r.error().kind().get_if<error::ErrorKind::BsonDeserialization>();
        return kind != nullptr ? kind->error.message() : "other kind: " + r.error().to_string();
    }
    if (!r.value())
        return "none";
    return std::to_string(r.value()->cluster_time.time) + "," +
           std::to_string(r.value()->cluster_time.increment);
}

// Under extract, a $clusterTime that is not a document (null, a string, an array) counts as absent
// rather than as an error. A document must hold both clusterTime and signature, matched
// case-sensitively. Members besides those two are ignored.
TEST(ClusterTimeTest, ExtractsFromRepliesByTheReadersRules) {
    const Document signature{{"hash", bson::Binary{}}, {"keyId", std::int64_t{1}}};
    const struct {
        const char* name;
        bson::RawDocumentBuf reply;
        std::string expected;
    } cases[] = {
        {"absent", raw({{"ok", 1.0}}), "none"},
        {"null", raw({{"ok", 1.0}, {"$clusterTime", bson::Null{}}}), "none"},
        {"string", raw({{"ok", 1.0}, {"$clusterTime", "soon"}}), "none"},
        {"array is not read here", raw({{"$clusterTime", bson::Array{Value(Timestamp{1, 1})}}}),
         "none"},
        {"both members",
         raw({{"$clusterTime",
               Document{{"clusterTime", Timestamp{10, 5}}, {"signature", signature}}}}),
         "10,5"},
        {"extra member",
         raw({{"$clusterTime", Document{{"x", 1},
                                        {"clusterTime", Timestamp{7, 2}},
                                        {"signature", signature},
                                        {"y", "z"}}}}),
         "7,2"},
        {"first of two members wins",
         raw({{"$clusterTime",
               Document{{"clusterTime", Timestamp{3, 1}}, {"signature", signature}}},
              {"$clusterTime", 5}}),
         "3,1"},
        {"key case matters",
         raw({{"$clusterTime",
               Document{{"ClusterTime", Timestamp{3, 1}}, {"signature", signature}}}}),
         "missing field `clusterTime`"},
        {"no signature", raw({{"$clusterTime", Document{{"clusterTime", Timestamp{1, 1}}}}}),
         "missing field `signature`"},
        {"neither member", raw({{"$clusterTime", Document{{"other", 1}}}}),
         "missing field `clusterTime`"},
        {"integer time",
         raw({{"$clusterTime", Document{{"clusterTime", 5}, {"signature", signature}}}}),
         "expecting Timestamp"},
    };
    // Each case's name goes into the failure message, so a failing row can be identified inside
    // the single test.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.reply), c.expected) << c.name;
    }
}

// A duplicate clusterTime inside the nested document is an error, even though a duplicate
// $clusterTime at the top level is not.
TEST(ClusterTimeTest, ReaderRefusesDuplicatesAndShortArrays) {
    // Repeated keys exist only in raw input, built element by element.
    bson::RawDocumentBuf dup;
    ASSERT_TRUE(dup.append("clusterTime", Timestamp{1, 1}));
    ASSERT_TRUE(dup.append("clusterTime", Timestamp{1, 2}));
    ASSERT_TRUE(dup.append("signature", Document{}));
    bson::DocumentBuilder reply;
    reply.append("ok", 1.0);
    // The raw view is embedded as it is, so both clusterTime entries reach the reader.
    reply.append("$clusterTime", dup.view());
    auto reply_buf = std::move(reply).into_buf();
    ASSERT_TRUE(reply_buf.ok());
    EXPECT_EQ(outcome(reply_buf.value()), "duplicate field `clusterTime`");

    const struct {
        const char* name;
        Value value;
        std::string expected;
    } cases[] = {
        {"short array", Value(bson::Array{Value(Timestamp{1, 1})}),
         "invalid length 1, expected struct ClusterTime with 2 elements"},
        {"integer", Value(5), "invalid type: integer `5`, expected struct ClusterTime"},
        {"timestamp", Value(Timestamp{1, 1}), "missing field `clusterTime`"},
    };
    for (const auto& c : cases) {
        // This calls the reader directly rather than through extract, so arrays and scalars give
        // errors here instead of "none".
        auto r = bson::read<ClusterTime>(bson::BsonRef(c.value));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.expected) << c.name;
    }
    // An array of three elements is accepted, and its first element becomes cluster_time. Only
    // that one field is checked.
    auto pair = bson::read<ClusterTime>(
        bson::BsonRef(Value(bson::Array{Value(Timestamp{4, 4}), Value(Document{}), Value(1)})));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->cluster_time, (Timestamp{4, 4}));
}

TEST(ClusterTimeTest, AdvancesOnlyToStrictlyNewerValues) {
    std::optional<ClusterTime> stored;
    // An empty store takes the first value unconditionally.
    advance(stored, at(10, 5, "first"));
    EXPECT_EQ(stored, at(10, 5, "first"));
    advance(stored, at(10, 4));
    EXPECT_EQ(stored, at(10, 5, "first"));
    advance(stored, at(10, 5, "second"));  // equal timestamp: the stored signature stays
    EXPECT_EQ(stored, at(10, 5, "first"));
    advance(stored, at(11, 0));
    EXPECT_EQ(stored, at(11, 0));
    // Unsigned order: the high bit is a large time, not a negative one.
    advance(stored, at(0x80000000u, 0));
    EXPECT_EQ(stored->cluster_time.time, 0x80000000u);
}

// choose returns one of its pointer arguments. On equal timestamps the second (the topology's)
// wins, and a null side falls back to the other.
TEST(ClusterTimeTest, SendsTheGreaterTheTopologysOnATie) {
    const ClusterTime session = at(10, 5, "session");
    const ClusterTime tie = at(10, 5, "topology");
    const ClusterTime older_one = at(10, 4, "topology");
    EXPECT_EQ(choose(&session, &tie), &tie);
    EXPECT_EQ(choose(&session, &older_one), &session);
    EXPECT_EQ(choose(&older_one, &session), &session);
    EXPECT_EQ(choose(nullptr, &tie), &tie);
    EXPECT_EQ(choose(&session, nullptr), &session);
    EXPECT_EQ(choose(nullptr, nullptr), nullptr);
}

TEST(ClusterTimeTest, WritesTimeThenSignature) {
    bson::DocumentBuilder builder;
    builder.append("ping", 1);
    write(builder, at(9, 3));
    auto written = std::move(builder).into_buf();
    ASSERT_TRUE(written.ok());
    auto expected = bson::RawDocumentBuf::from_document(Document{
        {"ping", 1},
        {"$clusterTime",
         Document{{"clusterTime", Timestamp{9, 3}}, {"signature", Document{{"keyId", "a"}}}}}});
    ASSERT_TRUE(expected.ok());
    // The encoded buffers are compared, including "ping" first and then clusterTime before
    // signature inside the appended member.
    EXPECT_TRUE(written.value().view() == expected.value().view());
}

}  // namespace
}  // namespace vantudb::client::session::cluster_time
