// The schema of BSON values and documents, owned and encoded.

#include "vantusql/schema/schema_for_bson.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bson/codec.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

using bson::Value;

// The schema of a value, computed from the owned value and from its encoded bytes.
Schema schema_of(const Value& value) {
    // The owned path works on the decoded value.
    const Schema owned = schema_for_bson(value);
    // The value is wrapped under key "v" so that a whole document is encoded; the raw path then
    // reads it back from those bytes.
    const auto bytes = bson::encode(bson::Document{{"v", value}}).value();
    auto raw = schema_for_document(bson::RawDocument::from_bytes(bytes).value());
    EXPECT_TRUE(raw.ok());
    // The raw result is dereferenced only when it is ok, so a failure shows up as one failed
    // expectation and not as a crash.
    if (raw.ok()) {
        // Both paths must give the same schema for the value.
        EXPECT_EQ(*raw->get_key("v"), owned);
        // A single document read from bytes has FRESH statistics because no union has been counted
        // yet.
        EXPECT_EQ(raw->as_document()->key_overlap, FRESH);
    }
    return owned;
}

TEST(SchemaForBson, Scalars) {
    // One value per atomic kind. Two binary subtypes both map to BinData, and NaN values of both
    // double and decimal keep their numeric kind.
    const std::vector<std::pair<Value, Atomic>> cases = {
        {1.5, Atomic::Double},
        {std::numeric_limits<double>::quiet_NaN(), Atomic::Double},
        {"text", Atomic::String},
        {bson::Binary{0x80, {1, 2}}, Atomic::BinData},
        {bson::Binary{bson::BinarySubtype::Uuid, std::vector<std::uint8_t>(16)}, Atomic::BinData},
        {bson::Undefined{}, Atomic::Undefined},
        {bson::ObjectId{}, Atomic::ObjectId},
        {true, Atomic::Boolean},
        {bson::DateTime{0}, Atomic::Date},
        {bson::Null{}, Atomic::Null},
        {bson::Regex{"a.*", "im"}, Atomic::Regex},
        {bson::DbPointer{"db.c", bson::ObjectId{}}, Atomic::DbPointer},
        {bson::JavaScriptCode{"f()"}, Atomic::Javascript},
        {bson::Symbol{"s"}, Atomic::Symbol},
        {bson::JavaScriptCodeWithScope{"f()", bson::Document{{"x", bson::Array{}}}},
         Atomic::JavascriptWithScope},
        {std::int32_t{1}, Atomic::Integer},
        {bson::Timestamp{0, 0}, Atomic::Timestamp},
        {std::int64_t{1}, Atomic::Long},
        {bson::Decimal128::parse("NaN").value(), Atomic::Decimal},
        {bson::MinKey{}, Atomic::MinKey},
        {bson::MaxKey{}, Atomic::MaxKey},
    };
    for (const auto& [value, atomic] : cases) {
        // The message prints the debug text of the expected schema.
        EXPECT_EQ(schema_of(value), Schema(atomic)) << common::debug_string(Schema(atomic));
    }
}

TEST(SchemaForBson, Arrays) {
    // An empty array has the item schema UNSAT. Mixed elements unite into an any_of, and inner
    // arrays unite their items: [[1], ["x"]] gives arr(arr(any_of({INT, STRING}))), not a union of
    // two array schemas.
    const std::vector<std::pair<Value, Schema>> cases = {
        {bson::Array{}, arr(UNSAT)},
        {bson::Array{bson::Value(bson::Array{})}, arr(arr(UNSAT))},
        {bson::Array{std::int32_t{1}, std::int32_t{2}}, arr(INT)},
        {bson::Array{std::int32_t{1}, "x"}, arr(any_of({INT, STRING}))},
        {bson::Array{bson::Array{}, std::int32_t{1}}, arr(any_of({INT, arr(UNSAT)}))},
        {bson::Array{bson::Array{std::int32_t{1}}, bson::Array{"x"}},
         arr(arr(any_of({INT, STRING})))},
    };
    for (const auto& [value, schema] : cases)
        EXPECT_EQ(schema_of(value), schema);
    // The element fold alone, over no elements: the item schema of an empty array.
    EXPECT_EQ(schema_for_bson_array_elements(bson::Array{}), UNSAT);

    // Element documents unite as sampled documents do: one union counted.
    const Schema elements = schema_of(bson::Array{bson::Document{{"a", std::int32_t{1}}},
                                                  bson::Document{{"b", std::int32_t{1}}}});
    // as_array yields the item schema, which here is the document union of the two elements.
    const Document& d = *elements.as_array()->as_document();
    // The keys {a} and {b} share nothing: mean 0.0, threshold 0.8 and one union, as in the
    // disjoint case of the union tests.
    EXPECT_EQ(d.key_overlap, (KeyOverlapStats{0.0, 0.8, 1}));
    // A key is required only if every element has it, and neither key is in both.
    EXPECT_TRUE(d.required.empty());
}

TEST(SchemaForBson, Documents) {
    EXPECT_EQ(schema_of(bson::Document{}), doc({}));
    // The owned-document overload returns a Schema directly, where the raw overload returns a
    // result that must be checked.
    const Schema empty = schema_for_document(bson::Document{});
    EXPECT_EQ(empty.as_document()->key_overlap, FRESH);
    EXPECT_FALSE(empty.as_document()->additional_properties);

    const Schema nested = schema_of(bson::Document{
        {"b", bson::Null{}},
        {"a", bson::Document{{"y", std::int64_t{2}}, {"x", bson::Array{}}}},
    });
    // Every key of a sampled document is required, at each level, and the empty array inside gives
    // arr(UNSAT).
    EXPECT_EQ(nested, doc({{"a", doc({{"x", arr(UNSAT)}, {"y", LONG}}, {"x", "y"})}, {"b", NUL}},
                          {"a", "b"}));
    EXPECT_EQ(nested.get_key("a")->as_document()->key_overlap, FRESH);
    const auto& keys = nested.as_document()->keys;
    // Keys come out in sorted order: "a" is first although "b" was written first.
    EXPECT_EQ(keys.begin()->first, "a");
}

TEST(SchemaForBson, EncodedDocumentsWithRepeatsAndFaults) {
    bson::RawDocumentBuf repeated;
    ASSERT_TRUE(repeated.append("a", std::int32_t{1}).ok());
    ASSERT_TRUE(repeated.append("a", "x").ok());
    auto schema = schema_for_document(repeated.view());
    ASSERT_TRUE(schema.ok());
    // With a repeated key, the later value alone decides the schema (STRING), not a union of both.
    EXPECT_EQ(*schema, doc({{"a", STRING}}, {"a"}));

    // A nested document whose length runs past its element fails instead of reading on.
    std::vector<std::uint8_t> bytes =
        bson::encode(bson::Document{{"d", bson::Document{{"k", std::int32_t{1}}}}}).value();
    // The offset skips the 4-byte outer length, the 1-byte type tag and the 2 bytes of key "d"
    // plus its terminator, which lands on the nested length.
    bytes[4 + 1 + 2] = 0x7F;  // the nested document's length prefix
    auto broken = bson::RawDocument::from_bytes(bytes);
    // from_bytes still accepts the buffer, so the bad nested length has to be caught while the
    // schema is built.
    ASSERT_TRUE(broken.ok());
    EXPECT_FALSE(schema_for_document(*broken).ok());
}

TEST(SchemaForBson, EncodedNestingIsBoundedLikeDecoding) {
    // Nested arrays and documents in turn, `levels` levels with the top-level document.
    auto nested = [](std::size_t levels) {
        bson::Value value = std::int32_t{1};
        for (std::size_t i = 1; i < levels; ++i) {
            if (i % 2) {
                value = bson::Array{std::move(value)};
            } else {
                value = bson::Document{{"k", std::move(value)}};
            }
        }
        return bson::encode(bson::Document{{"k", std::move(value)}}).value();
    };
    // At the limit, decoding and the raw schema walk both succeed; one level more makes both fail,
    // so the walk uses the same bound as decoding.
    const auto deepest = nested(bson::MAX_NESTING_DEPTH);
    EXPECT_TRUE(bson::decode(deepest).ok());
    EXPECT_TRUE(schema_for_document(bson::RawDocument::from_bytes(deepest).value()).ok());

    const auto too_deep = nested(bson::MAX_NESTING_DEPTH + 1);
    EXPECT_FALSE(bson::decode(too_deep).ok());
    auto refused = schema_for_document(bson::RawDocument::from_bytes(too_deep).value());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "malformed value: nesting deeper than 200 levels");
}

}  // namespace
}  // namespace vantusql::schema::testing
