/*
 * Tests how a cursor-opening reply becomes a CursorSpecification: how a namespace string splits
 * into database and collection, the error text for each missing or mistyped required key, and
 * which fields come from the reply and which from the caller's arguments. It also covers when the
 * comment survives, which connection the cursor is tied to, reading atClusterTime from the cursor
 * subdocument, and the duplicate-key rule of extend_raw_document_buf.
 */
#include "vantudb/operation/cursor_opening.hpp"

#include <gtest/gtest.h>

#include "vantudb/operation/tests/op_test_util.hpp"

namespace vantudb::cursor::common {
namespace {

using bson::Array;
using operation::test::description;
using operation::test::Document;
using operation::test::error_of;
using operation::test::raw;
using operation::test::reply;
using operation::test::Value;

// Wraps a cursor subdocument in an ok:1 reply, so each case below only varies what is inside
// "cursor".
Document cursor_reply(Document cursor) {
    return Document{{"cursor", Value(std::move(cursor))}, {"ok", Value(1.0)}};
}

// The fixed arguments (holder:2, batch 10, 5 ms, comment "c") differ from anything in the reply,
// and the reply's source is replier:1, so the tests can see which value each field came from.
error::Result<CursorSpecification> opening_of(const Document& body) {
    return CursorSpecification::make(reply(body), ServerAddress::tcp("holder", 2), 10,
                                     Duration::from_millis(5), Value("c"));
}

TEST(CursorReply, NamespaceSplitsAtTheFirstDot) {
    struct Case {
        const char* ns;
        const char* database;
        const char* collection;
    };
    // Only the first dot splits: "shop.orders.archive" gives database shop and collection
    // orders.archive, and ".orders" gives an empty database name without error.
    for (const Case& c :
         {Case{"shop.orders", "shop", "orders"},
          Case{"shop.orders.archive", "shop", "orders.archive"}, Case{".orders", "", "orders"}}) {
        auto parsed = CursorReply::parse(
            raw(Document{{"id", Value(std::int64_t{7})}, {"ns", Value(c.ns)}}).view());
        ASSERT_TRUE(parsed.ok()) << c.ns;
        EXPECT_EQ(parsed->ns, (CursorNamespace{c.database, c.collection})) << c.ns;
        EXPECT_EQ(parsed->id, 7);
    }
    // With no dot, with nothing after the dot, or with an empty string, the namespace is rejected.
    for (const char* ns : {"shop", "shop.", ""}) {
        auto parsed = CursorReply::parse(
            raw(Document{{"id", Value(std::int64_t{7})}, {"ns", Value(ns)}}).view());
        EXPECT_EQ(error_of(parsed), "InvalidResponse: invalid cursor ns") << ns;
    }
}

TEST(CursorSpecification, RequiredKeysFailWithTheErrorAtKeyForms) {
    const Document good_cursor{
        {"id", Value(std::int64_t{1})}, {"ns", Value("db.c")}, {"firstBatch", Value(Array{})}};
    struct Case {
        Document body;
        const char* message;
    };
    // Each case breaks exactly one key and leaves the others valid, so its message names that key.
    // The type-mismatch messages contain two spaces after the colon, and these strings must keep
    // them.
    const Case cases[] = {
        {Document{{"ok", Value(1.0)}},
         "InvalidResponse: error at key: \"cursor\": value not present"},
        {Document{{"cursor", Value(Array{})}},
         "InvalidResponse: error at key: \"cursor\":  unexpected element type: Array, "
         "expected: EmbeddedDocument"},
        {cursor_reply(Document{{"ns", Value("db.c")}, {"firstBatch", Value(Array{})}}),
         "InvalidResponse: error at key: \"id\": value not present"},
        {cursor_reply(Document{{"id", Value(std::int32_t{1})},
                               {"ns", Value("db.c")},
                               {"firstBatch", Value(Array{})}}),
         "InvalidResponse: error at key: \"id\":  unexpected element type: Int32, expected: "
         "Int64"},
        {cursor_reply(Document{{"id", Value(std::int64_t{1})}, {"firstBatch", Value(Array{})}}),
         "InvalidResponse: error at key: \"ns\": value not present"},
        {cursor_reply(Document{{"id", Value(std::int64_t{1})},
                               {"ns", Value(std::int32_t{3})},
                               {"firstBatch", Value(Array{})}}),
         "InvalidResponse: error at key: \"ns\":  unexpected element type: Int32, expected: "
         "String"},
        // A first reply must carry "firstBatch"; "nextBatch" does not stand in for it.
        {cursor_reply(Document{
             {"id", Value(std::int64_t{1})}, {"ns", Value("db.c")}, {"nextBatch", Value(Array{})}}),
         "InvalidResponse: error at key: \"firstBatch\": value not present"},
        {cursor_reply(Document{{"id", Value(std::int64_t{1})},
                               {"ns", Value("db.c")},
                               {"firstBatch", Value(Document{})}}),
         "InvalidResponse: error at key: \"firstBatch\":  unexpected element type: "
         "EmbeddedDocument, expected: Array"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(opening_of(c.body)), c.message);
    // The same cursor with every key valid opens cleanly, so the failures above come only from the
    // key each case broke.
    EXPECT_TRUE(opening_of(cursor_reply(good_cursor)).ok());
}

TEST(CursorSpecification, KeepsTheReplyWholeAndTheGivenAddress) {
    const Document body = cursor_reply(
        Document{{"id", Value(std::int64_t{0})},
                 {"ns", Value("shop.orders")},
                 {"firstBatch", Value(Array{Value(Document{})})},
                 {"postBatchResumeToken", Value(Document{{"t", Value(std::int32_t{1})}})}});
    auto opening = opening_of(body);
    ASSERT_TRUE(opening.ok()) << error_of(opening);
    // initial_reply holds the whole reply, ok included, not just the cursor subdocument.
    EXPECT_TRUE(opening->initial_reply == raw(body));
    // The address is the one passed in (holder:2), not the reply's source replier:1.
    EXPECT_EQ(opening->info.address, ServerAddress::tcp("holder", 2));
    // An id of 0 is still accepted as an opening, since the first batch may be the only one.
    EXPECT_EQ(opening->info.id, 0);
    EXPECT_EQ(opening->info.ns, (CursorNamespace{"shop", "orders"}));
    EXPECT_EQ(opening->info.batch_size, 10u);
    EXPECT_EQ(opening->info.max_time, Duration::from_millis(5));
    EXPECT_EQ(opening->info.comment, Value("c"));
    // One empty document is not an empty batch.
    EXPECT_FALSE(opening->first_batch_empty);
    // A document token is kept as raw bytes of that document.
    ASSERT_TRUE(opening->post_batch_resume_token.has_value());
    EXPECT_TRUE(opening->post_batch_resume_token->value ==
                raw(Document{{"t", Value(std::int32_t{1})}}));
}

TEST(CursorSpecification, EmptyBatchAndTokensOfOtherTypes) {
    // A postBatchResumeToken that is a string or an Int32 is dropped without error instead of
    // failing the opening.
    for (const Value& token : {Value("text"), Value(std::int32_t{4})}) {
        auto opening = opening_of(cursor_reply(Document{{"id", Value(std::int64_t{3})},
                                                        {"ns", Value("a.b")},
                                                        {"firstBatch", Value(Array{})},
                                                        {"postBatchResumeToken", token}}));
        ASSERT_TRUE(opening.ok()) << error_of(opening);
        // first_batch_empty is true here because firstBatch is an empty array.
        EXPECT_TRUE(opening->first_batch_empty);
        EXPECT_FALSE(opening->post_batch_resume_token.has_value());
    }
}

TEST(CursorSpecification, FromReplyNeedsAHandshakeAndPassesTheCommentToNewServersOnly) {
    const Document body = cursor_reply(Document{
        {"id", Value(std::int64_t{3})}, {"ns", Value("a.b")}, {"firstBatch", Value(Array{})}});
    const std::optional<Value> comment = Value("note");

    // With a null description the call fails before the reply is read, even though the reply is
    // valid.
    EXPECT_EQ(error_of(specification_from_reply(reply(body), nullptr, 1, std::nullopt, comment)),
              "Internal: Stream checked out but not handshaked");

    // Wire version 8 drops the comment, an unknown version drops it as well, and only version 9
    // keeps it.
    const auto old_server = description(8);
    auto old_opening = specification_from_reply(reply(body), &old_server, 1, std::nullopt, comment);
    ASSERT_TRUE(old_opening.ok());
    EXPECT_FALSE(old_opening->info.comment.has_value());

    const auto unknown = description(std::nullopt);
    EXPECT_FALSE(specification_from_reply(reply(body), &unknown, 1, std::nullopt, comment)
                     ->info.comment.has_value());

    const auto new_server = description(9);
    auto new_opening = specification_from_reply(reply(body), &new_server, 1, std::nullopt, comment);
    ASSERT_TRUE(new_opening.ok());
    EXPECT_EQ(new_opening->info.comment, comment);
    // The connection's server holds the cursor, whatever the reply's source says.
    EXPECT_EQ(new_opening->info.address, new_server.server_address);
}

// An empty result comes from a reply with no cursor, a non-document cursor, an Int64
// atClusterTime, or a top-level Timestamp; none of these is an error, and only a Timestamp inside
// the cursor is returned.
TEST(CursorGetAtClusterTime, OnlyATimestampInsideTheCursorCounts) {
    const bson::Timestamp ts{5, 6};
    struct Case {
        Document body;
        std::optional<bson::Timestamp> want;
    };
    const Case cases[] = {
        {Document{{"ok", Value(1.0)}}, std::nullopt},
        {Document{{"cursor", Value(std::int32_t{1})}}, std::nullopt},
        {Document{{"cursor", Value(Document{{"atClusterTime", Value(std::int64_t{5})}})}},
         std::nullopt},
        {Document{{"atClusterTime", Value(ts)}}, std::nullopt},
        {Document{{"cursor", Value(Document{{"atClusterTime", Value(ts)}})}}, ts},
    };
    for (const Case& c : cases) {
        auto at = operation::cursor_get_at_cluster_time(raw(c.body).view());
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(*at, c.want);
    }
}

TEST(ExtendRawDocumentBuf, RefusesKeysOfTheTargetOnlyAndKeepsWhatCameBefore) {
    auto target = raw(Document{{"find", Value("c")}});
    // The source repeats a key: both copies go in, since only the target's keys are refused.
    auto source = bson::RawDocumentBuf();
    ASSERT_TRUE(source.append("limit", Value(std::int64_t{1})).ok());
    ASSERT_TRUE(source.append("limit", Value(std::int64_t{2})).ok());
    ASSERT_TRUE(bson_util::extend_raw_document_buf(target, source).ok());

    auto clash = bson::RawDocumentBuf();
    ASSERT_TRUE(clash.append("skip", Value(std::int64_t{3})).ok());
    ASSERT_TRUE(clash.append("find", Value("d")).ok());
    // The clash error names the key. The "skip" appended before "find" stays in target, as the
    // final comparison shows, so a failed extend leaves a partly extended target.
    EXPECT_EQ(error_of(bson_util::extend_raw_document_buf(target, clash)),
              "Internal: duplicate raw document key \"find\"");

    auto want = bson::RawDocumentBuf();
    ASSERT_TRUE(want.append("find", Value("c")).ok());
    ASSERT_TRUE(want.append("limit", Value(std::int64_t{1})).ok());
    ASSERT_TRUE(want.append("limit", Value(std::int64_t{2})).ok());
    ASSERT_TRUE(want.append("skip", Value(std::int64_t{3})).ok());
    EXPECT_TRUE(target == want);
}

}  // namespace
}  // namespace vantudb::cursor::common
