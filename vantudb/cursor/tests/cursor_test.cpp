/*
 * Tests for stream::Batch::parse and raw_batch::RawBatchCursor, driven by replies the helpers
 * build in memory. open() makes a cursor from an opening reply. get_more_reply() passes a
 * nextBatch reply through a GetMore's response handler. step() turns one advance() into a short
 * text, so each test compares a sequence of strings. The cursor's calls run in this order:
 * advance() hands out buffered documents, then asks for a getMore; the test answers through
 * complete_get_more() with a reply or an error; take_kill() gives a kill request at most once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <system_error>

#include "vantudb/cursor/batch.hpp"
#include "vantudb/cursor/raw_batch.hpp"
#include "vantudb/operation/tests/op_test_util.hpp"

namespace vantudb::cursor {
namespace {

using bson::Array;
using client::options::ServerAddress;
using operation::test::Document;
using operation::test::error_of;
using operation::test::kind_and_message;
using operation::test::raw;
using operation::test::reply;
using operation::test::Value;

// The pinned connection's handle; the test sees when the cursor lets it go.
using Pin = std::shared_ptr<int>;
using Cursor = raw_batch::RawBatchCursor<Pin>;

// Every cursor here is opened on this address, and step() checks that each getMore request still
// names it.
const ServerAddress SECONDARY = ServerAddress::tcp("secondary", 27019);

// A one-field document {n: n}; step() and the decode test read the number back through
// get_i32("n").
Document doc(std::int32_t n) {
    return Document{{"n", Value(n)}};
}

// Keeps the given order; docs({}) is an empty array.
Array docs(std::initializer_list<std::int32_t> ns) {
    Array out;
    for (std::int32_t n : ns)
        out.emplace_back(doc(n));
    return out;
}

// Builds {cursor: {id, ns, <batch_key>: batch}, ok: 1.0}. The batch is a Value rather than an
// Array, so a test can put a non-array or mixed items under the batch key.
Document cursor_body(const char* batch_key, Value batch, std::int64_t id,
                     const char* ns = "shop.orders") {
    return Document{
        {"cursor",
         Value(Document{{"id", Value(id)}, {"ns", Value(ns)}, {batch_key, std::move(batch)}})},
        {"ok", Value(1.0)}};
}

// Any pin given is handed to the cursor; the tests then watch its use_count and pin_state to see
// when the cursor lets it go.
Cursor open(Array first, std::int64_t id, std::optional<Pin> pin = std::nullopt) {
    auto opening = common::CursorSpecification::make(
        reply(cursor_body("firstBatch", Value(std::move(first)), id)), SECONDARY, 2, std::nullopt,
        std::nullopt);
    EXPECT_TRUE(opening.ok());
    return Cursor(std::move(opening).value(), std::move(pin));
}

// The GetMore itself is built with id 1 and namespace shop.orders, but the tests show the cursor
// takes the reply's id and ns (for example "getMore id=6" after a reply with id 6).
error::Result<results::GetMoreResult> get_more_reply(Array next, std::int64_t id,
                                                     const char* ns = "shop.orders") {
    operation::get_more::GetMore op(
        common::CursorInformation{.ns = {"shop", "orders"}, .address = SECONDARY, .id = 1});
    return op.handle_response(reply(cursor_body("nextBatch", Value(std::move(next)), id, ns)));
}

// A command error with only its code set; sdam_code() returns that code.
error::Error command_error(std::int32_t code) {
    return error::Error(error::ErrorKind::Command{error::CommandError{.code = code}});
}

// An Io kind, which Error::is_network_error counts as a network error.
error::Error network_error() {
    return error::Error(
        error::ErrorKind::from(error::IoError(std::make_error_code(std::errc::connection_reset))));
}

// What one advance gives, as a short text: "n=1", "getMore id=5", "end" or the error.
std::string step(Cursor& cursor) {
    auto s = cursor.advance();
    if (auto* next = std::get_if<raw_batch::NextDocument>(&s))
        return "n=" + std::to_string(*next->document.get_i32("n"));
    if (auto* more = std::get_if<raw_batch::NeedGetMore<Pin>>(&s)) {
        EXPECT_EQ(more->info->address, SECONDARY);
        return "getMore id=" + std::to_string(more->info->id) + (more->pin ? " pinned" : "");
    }
    if (std::holds_alternative<raw_batch::End>(s))
        return "end";
    // Any other outcome must be the error alternative; std::get throws if it is not.
    return kind_and_message(std::get<error::Error>(s));
}

TEST(CursorBatch, MalformedBatches) {
    struct Case {
        Document body;
        const char* error;
    };
    // Each case breaks the reply one level deeper: no cursor key, a cursor that is not a document,
    // no batch key, a batch that is not an array, then an item that is not a document.
    const Case cases[] = {
        {Document{{"ok", Value(1.0)}}, "InvalidResponse: missing cursor subdocument"},
        {Document{{"cursor", Value(std::int32_t{1})}},
         "InvalidResponse: missing cursor subdocument"},
        {Document{{"cursor", Value(Document{{"id", Value(std::int64_t{1})}})}},
         "InvalidResponse: missing firstBatch/nextBatch"},
        {cursor_body("nextBatch", Value(std::int32_t{5}), 1),
         "InvalidResponse: invalid firstBatch/nextBatch"},
        {cursor_body("nextBatch", Value(Array{Value(doc(1)), Value(std::int32_t{5})}), 1),
         "InvalidResponse: invalid cursor batch item"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(stream::Batch::parse(raw(c.body))), c.error);

    // With both keys the first batch counts.
    Document both = cursor_body("firstBatch", Value(docs({1})), 1);
    // nextBatch is added after firstBatch in the same subdocument, yet remaining() is 1, so parse
    // reads firstBatch and ignores nextBatch.
    both.get("cursor")->as_document()->insert("nextBatch", Value(docs({2, 3})));
    auto batch = stream::Batch::parse(raw(both));
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->remaining(), 1u);
    EXPECT_EQ(*batch->pop_front()->get_i32("n"), 1);
}

TEST(RawBatchCursor, PagesAcrossEmptyAndNonEmptyBatchesAndEndsWithoutFurtherWork) {
    Cursor cursor = open(docs({1}), 5);
    EXPECT_EQ(step(cursor), "n=1");
    EXPECT_EQ(step(cursor), "getMore id=5");
    // An empty batch with a live cursor asks again at once.
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply({}, 5)));
    EXPECT_EQ(step(cursor), "getMore id=5");
    // The reply's id 6 and namespace shop.moved replace the cursor's earlier ones; the next
    // request and info() both show them.
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply(docs({2, 3}), 6, "shop.moved")));
    EXPECT_EQ(step(cursor), "n=2");
    EXPECT_EQ(step(cursor), "n=3");
    EXPECT_EQ(step(cursor), "getMore id=6");
    EXPECT_EQ(cursor.info().ns, (common::CursorNamespace{"shop", "moved"}));
    // Id 0 ends the cursor once its batch is drained. Repeated advances keep returning "end", and
    // there is nothing to kill.
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply(docs({4}), 0)));
    EXPECT_EQ(step(cursor), "n=4");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(step(cursor), "end");
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_FALSE(cursor.take_kill());
}

TEST(RawBatchCursor, AnOpeningReplyWithIdZeroNeedsNothingMore) {
    // With id 0 the cursor counts as exhausted right after opening, yet its two buffered documents
    // still come out, and the pin gives no kill.
    Cursor cursor = open(docs({1, 2}), 0, std::make_shared<int>(0));
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(step(cursor), "n=1");
    EXPECT_EQ(step(cursor), "n=2");
    EXPECT_EQ(step(cursor), "end");
    EXPECT_FALSE(cursor.take_kill());

    // An empty first batch with a live id goes straight to a getMore.
    Cursor empty = open({}, 7);
    EXPECT_EQ(step(empty), "getMore id=7");
}

TEST(RawBatchCursor, CursorGoneCodesEndTheCursorAndReleaseThePin) {
    // Each code gets a fresh pinned cursor, so no state carries over between iterations.
    for (std::int32_t code : {43, 237}) {
        auto pin = std::make_shared<int>(0);
        Cursor cursor = open({}, 5, pin);
        EXPECT_EQ(step(cursor), "getMore id=5 pinned");
        // complete_get_more hands the error back to the caller, and also ends the cursor for these
        // codes.
        auto e = cursor.complete_get_more(::common::err(command_error(code)));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->sdam_code(), code);
        EXPECT_EQ(step(cursor), "end");
        // A count of 1 means only the test's own copy of the pin is left.
        EXPECT_EQ(pin.use_count(), 1) << "the cursor still holds the pinned connection";
        EXPECT_FALSE(cursor.take_kill());
    }
}

TEST(RawBatchCursor, NetworkErrorsInvalidateAPinnedConnectionOnly) {
    auto pin = std::make_shared<int>(0);
    Cursor pinned = open({}, 5, pin);
    EXPECT_EQ(step(pinned), "getMore id=5 pinned");
    // A network error on a pinned cursor marks the pin Invalid and ends the cursor with no kill,
    // since that connection cannot be used again.
    EXPECT_TRUE(pinned.complete_get_more(::common::err(network_error())));
    EXPECT_EQ(pinned.pin_state(), Cursor::PinState::Invalid);
    EXPECT_EQ(step(pinned), "end");
    EXPECT_FALSE(pinned.take_kill());

    Cursor unpinned = open({}, 5);
    EXPECT_EQ(step(unpinned), "getMore id=5");
    EXPECT_TRUE(unpinned.complete_get_more(::common::err(network_error())));
    // Without a pin the same error leaves the cursor live, and it asks again with the same id.
    EXPECT_EQ(step(unpinned), "getMore id=5");

    // Any other error leaves the cursor as it was.
    EXPECT_TRUE(unpinned.complete_get_more(::common::err(command_error(11600))));
    EXPECT_EQ(step(unpinned), "getMore id=5");
}

TEST(RawBatchCursor, ABadBatchIsDroppedWholeAndNothingEarlierIsLost) {
    Cursor cursor = open(docs({1, 2}), 5);
    EXPECT_EQ(step(cursor), "n=1");
    EXPECT_EQ(step(cursor), "n=2");
    EXPECT_EQ(step(cursor), "getMore id=5");
    Array bad = docs({3});
    bad.emplace_back(std::int32_t{5});
    // A bad batch gives no error from complete_get_more. Its parse error comes out of the next
    // advance, and the cursor then asks again with id 5; documents 1 and 2 were already handed
    // out.
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply(std::move(bad), 5)));
    EXPECT_EQ(step(cursor), "InvalidResponse: invalid cursor batch item");
    EXPECT_EQ(step(cursor), "getMore id=5");
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply(docs({4}), 0)));
    EXPECT_EQ(step(cursor), "n=4");
    EXPECT_EQ(step(cursor), "end");
}

TEST(RawBatchCursor, AnEarlyDropKillsOnceOnTheCursorsOwnServer) {
    auto pin = std::make_shared<int>(0);
    Cursor cursor = open(docs({1}), 5, pin);
    EXPECT_EQ(step(cursor), "n=1");
    EXPECT_EQ(step(cursor), "getMore id=5 pinned");
    // The cursor is dropped while document 2 is still buffered under the live id 8, so a kill is
    // due.
    EXPECT_FALSE(cursor.complete_get_more(get_more_reply(docs({2}), 8, "shop.moved")));

    auto kill = cursor.take_kill();
    ASSERT_TRUE(kill.has_value());
    // The second take_kill is empty: a kill is handed out at most once.
    EXPECT_FALSE(cursor.take_kill());
    EXPECT_EQ(kill->pin, pin);

    // The latest id and namespace, and the server every getMore went to.
    EXPECT_EQ(kill->info.id, 8);
    EXPECT_EQ(kill->info.ns, (common::CursorNamespace{"shop", "moved"}));
    EXPECT_EQ(kill->info.address, SECONDARY);
}

// A document of the given elements (type, key, value bytes), encoded by hand so that it can
// hold bytes that are not BSON.
std::vector<std::uint8_t> encoded(
    std::initializer_list<std::tuple<std::uint8_t, std::string, std::vector<std::uint8_t>>>
        elements) {
    // Four placeholder bytes for the total size, then per element: type byte, key bytes, a 0
    // terminator and the value bytes as given. A final 0 closes the document.
    std::vector<std::uint8_t> out(4, 0);
    for (const auto& [type, key, value] : elements) {
        out.push_back(type);
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0);
        out.insert(out.end(), value.begin(), value.end());
    }
    out.push_back(0);
    // The size counts the whole buffer, including its own four bytes and the final 0, and is
    // written lowest byte first. encoded({}) gives 5 bytes: 5, 0, 0, 0, 0.
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(size >> (8 * i));
    return out;
}

TEST(RawBatchCursor, DecodeReportsABadDocumentAsDeserializationAndGoesOn) {
    // A string whose bytes are not UTF-8: the batch's walk steps over it, decoding refuses it.
    const std::vector<std::uint8_t> bad{0x0E, 0, 0, 0, 0x02, 's', 0, 0x02, 0, 0, 0, 0xFF, 0, 0};
    // A nested document whose int32 runs past its end: the reply's structure does not check (it
    // did not come through the wire reader), so its documents are decoded with every frame
    // checked, and this one is refused alone all the same.
    const auto broken = encoded({{0x03, "d", {0x0A, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0}}});
    // The serialized bytes of doc(n), used as good entries on either side of each bad one.
    auto bytes = [](std::int32_t n) {
        return bson::RawDocumentBuf::from_document(doc(n)).value().into_bytes();
    };
    struct Case {
        std::vector<std::uint8_t> document;
        bool structure_checked;
        std::string error;
    };
    // Each case places one bad document between two good ones, to show that decode refuses only
    // the bad one.
    for (const Case& c : {
             Case{bad, true,
                  "BsonDeserialization: error at key \"s\": malformed value: invalid UTF-8 "
                  "string"},
             Case{broken, false,
                  "BsonDeserialization: error at key \"d\": error at key \"a\": malformed "
                  "value: value exceeds the remaining bytes"},
         }) {
        // A cursor subdocument holding a firstBatch of three entries keyed "0", "1", "2", and an
        // eight-byte id.
        const auto body = encoded({{0x03, "cursor",
                                    encoded({{0x04, "firstBatch",
                                              encoded({{0x03, "0", bytes(1)},
                                                       {0x03, "1", c.document},
                                                       {0x03, "2", bytes(3)}})},
                                             {0x12, "id", std::vector<std::uint8_t>(8, 0)}})}});
        auto batch = stream::Batch::parse(bson::RawDocumentBuf::from_bytes(body).value());
        ASSERT_TRUE(batch.ok());
        // The flag differs between the two cases, as the cases' own comments explain, and decode
        // is passed that same flag.
        EXPECT_EQ(batch->structure_checked(), c.structure_checked);
        std::vector<std::string> seen;
        // pop_front runs until the batch is empty. A failed decode is recorded and the loop goes
        // on, so "n=3" still appears after the error.
        while (auto document = batch->pop_front()) {
            auto decoded = raw_batch::decode(*document, batch->structure_checked());
            seen.push_back(decoded ? "n=" + std::to_string(*decoded->get_i32("n"))
                                   : kind_and_message(decoded.error()));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"n=1", c.error, "n=3"}));
    }

    // The batch's items are checked one by one: one that is no document drops the batch.
    const auto mixed = encoded(
        {{0x03, "cursor",
          encoded({{0x04, "firstBatch",
                    encoded({{0x03, "0", bad}, {0x10, "1", std::vector<std::uint8_t>{5, 0, 0, 0}}})}})}});
    // Here parse fails as a whole, because the non-document item is checked when the batch is
    // parsed, not when decode runs.
    EXPECT_EQ(error_of(stream::Batch::parse(bson::RawDocumentBuf::from_bytes(mixed).value())),
              "InvalidResponse: invalid cursor batch item");

    // A good reply decodes to its documents.
    auto good = stream::Batch::parse(raw(cursor_body("firstBatch", Value(docs({1, 2})), 0)));
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(good->structure_checked());
    EXPECT_TRUE(raw_batch::decode(*good->pop_front(), true)->equal_ordered(doc(1)));
    EXPECT_TRUE(raw_batch::decode(*good->pop_front(), true)->equal_ordered(doc(2)));
}

}  // namespace
}  // namespace vantudb::cursor
