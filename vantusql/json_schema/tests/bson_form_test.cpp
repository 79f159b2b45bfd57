// Reading and writing the record as BSON, owned and raw.

#include "vantusql/json_schema/bson_form.hpp"

#include <gtest/gtest.h>

#include "bson/codec.hpp"

namespace vantusql::json_schema {
namespace {

using bson::Document;
using bson::Value;

// Tests that a Schema reads the same from an owned BSON Document and from its encoded raw bytes,
// that malformed records and repeated known keys are refused, that writing emits only present
// fields in a fixed order, and that very deep nesting round-trips. read, read_both and write wrap
// deserialize and serialize with the same STACK_RED_ZONE and STACK_SEGMENT_SIZE arguments. Most
// cases go through read_both, so each check covers both input forms at once.
bson::Result<Schema> read(const Document& document) {
    return deserialize(document, STACK_RED_ZONE, STACK_SEGMENT_SIZE);
}

// Reads the encoded form too, and checks that both agree.
Schema read_both(const Document& document) {
    // A failed owned read is recorded without stopping the test, so the raw read still runs and
    // both messages appear.
    auto owned = read(document);
    EXPECT_TRUE(owned.ok()) << owned.error().message();
    // The raw reader sees the same record as encoded bytes, so any difference between the two
    // readers shows up in the comparison below.
    auto bytes = bson::encode(document).value();
    auto raw = deserialize(bson::RawDocument::from_bytes(bytes).value(), STACK_RED_ZONE,
                           STACK_SEGMENT_SIZE);
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    // On either failure an empty Schema is returned, so later expectations fail on their own
    // values and never dereference an error.
    if (!owned.ok() || !raw.ok())
        return Schema();
    // Both readers must agree field for field, not just both succeed.
    EXPECT_EQ(*owned, *raw);
    return *owned;
}

// Every schema these tests build is expected to serialize without error.
Document write(const Schema& schema) {
    return serialize(schema, STACK_RED_ZONE, STACK_SEGMENT_SIZE).value();
}

TEST(BsonForm, ReadsFields) {
    // An empty record and one whose only known key is null both read as an empty schema, so a null
    // bsonType counts as absent and the unknown key title is ignored.
    EXPECT_TRUE(read_both(Document{}).is_empty());
    EXPECT_TRUE(read_both(Document{{"bsonType", bson::Null{}}, {"title", "x"}}).is_empty());

    // Each case pairs a bsonType value with the BsonType it must read as; an empty list and a
    // repeated name are kept as written, neither refused nor deduplicated.
    const struct {
        Value bson_type;
        BsonType expected;
    } type_cases[] = {
        {"int", BsonType::single(BsonTypeName::Int)},
        {bson::Array{"int", "string"},
         BsonType::multiple({BsonTypeName::Int, BsonTypeName::String})},
        {bson::Array{}, BsonType::multiple({})},
        {bson::Array{"null", "null"}, BsonType::multiple({BsonTypeName::Null, BsonTypeName::Null})},
    };
    for (const auto& c : type_cases) {
        EXPECT_EQ(read_both(Document{{"bsonType", c.bson_type}}).bson_type, c.expected);
    }

    // A document under items reads as the single form and an array as the multiple form, even when
    // that array is empty.
    Schema items_single = read_both(Document{{"items", Document{}}});
    ASSERT_TRUE(items_single.items && items_single.items->as_single());
    EXPECT_TRUE(items_single.items->as_single()->is_empty());
    EXPECT_EQ(read_both(Document{{"items", bson::Array{}}}).items, Items::multiple({}));
    EXPECT_EQ(read_both(Document{{"items", bson::Array{Document{}, Document{}}}}).items,
              Items::multiple({Schema(), Schema()}));

    // maxItems accepts either integer width: 0 as int32, and 4294967295 as int64, the largest
    // value that fits the unsigned 32-bit field.
    EXPECT_EQ(read_both(Document{{"maxItems", std::int32_t{0}}}).max_items, 0u);
    EXPECT_EQ(read_both(Document{{"maxItems", std::int64_t{4294967295}}}).max_items, 4294967295u);

    // Properties written b then a give a map of two entries, and a required list with a repeat
    // keeps both its order and its duplicate.
    Schema full = read_both(Document{
        {"oneOf", bson::Array{Document{{"bsonType", "long"}}}},
        {"additionalProperties", false},
        {"properties", Document{{"b", Document{}}, {"a", Document{{"anyOf", bson::Array{}}}}}},
        {"required", bson::Array{"b", "a", "b"}},
    });
    ASSERT_TRUE(full.properties);
    EXPECT_EQ(full.properties->size(), 2u);
    EXPECT_EQ(full.properties->at("a").any_of, std::vector<Schema>{});
    EXPECT_EQ(full.required, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(full.additional_properties, false);
    ASSERT_TRUE(full.one_of);
    EXPECT_EQ((*full.one_of)[0].bson_type, BsonType::single(BsonTypeName::Long));
}

// Each case must fail in both the owned and the raw reader: names are matched case-sensitively,
// maxItems must be an integer from 0 to 4294967295, and an error nested inside alternatives fails
// the whole record.
TEST(BsonForm, RefusesMalformedRecords) {
    const std::vector<std::pair<const char*, Document>> cases = {
        {"name in another case", Document{{"bsonType", "Int"}}},
        {"unknown name", Document{{"bsonType", "integer"}}},
        {"number as type", Document{{"bsonType", std::int32_t{1}}}},
        {"non-name in a list", Document{{"bsonType", bson::Array{"int", std::int32_t{1}}}}},
        {"number for required", Document{{"required", std::int32_t{1}}}},
        {"non-string required", Document{{"required", bson::Array{"a", true}}}},
        {"string for properties", Document{{"properties", "a"}}},
        {"non-record property", Document{{"properties", Document{{"a", std::int32_t{1}}}}}},
        {"number for additionalProperties", Document{{"additionalProperties", std::int32_t{1}}}},
        {"string for items", Document{{"items", "x"}}},
        {"negative maxItems", Document{{"maxItems", std::int32_t{-1}}}},
        {"too large maxItems", Document{{"maxItems", std::int64_t{4294967296}}}},
        {"float maxItems", Document{{"maxItems", 1.0}}},
        {"non-record alternative", Document{{"anyOf", bson::Array{"x"}}}},
        {"null alternative", Document{{"oneOf", bson::Array{bson::Null{}}}}},
        {"deep failure",
         Document{{"anyOf", bson::Array{Document{{"items", Document{{"bsonType", "Int"}}}}}}}},
    };
    for (const auto& [name, document] : cases) {
        EXPECT_FALSE(read(document).ok()) << name;
        auto bytes = bson::encode(document).value();
        EXPECT_FALSE(deserialize(bson::RawDocument::from_bytes(bytes).value(), STACK_RED_ZONE,
                                 STACK_SEGMENT_SIZE)
                         .ok())
            << name;
    }
    // A top-level value that is not a document is refused as well.
    EXPECT_FALSE(deserialize(Value("x"), STACK_RED_ZONE, STACK_SEGMENT_SIZE).ok());
}

TEST(BsonForm, RefusesARepeatedKey) {
    // An owned Document cannot hold the same key twice here, so the record is built byte by byte
    // with RawDocumentBuf.
    bson::RawDocumentBuf twice;
    ASSERT_TRUE(twice.append("required", bson::Array{"a"}).ok());
    ASSERT_TRUE(twice.append("required", bson::Array{"b"}).ok());
    auto result = deserialize(twice.view(), STACK_RED_ZONE, STACK_SEGMENT_SIZE);
    ASSERT_FALSE(result.ok());
    // The message names the repeated key in backquotes.
    EXPECT_EQ(result.error().message(), "duplicate field `required`");

    // An unknown key may repeat.
    bson::RawDocumentBuf unknown;
    ASSERT_TRUE(unknown.append("title", "a").ok());
    ASSERT_TRUE(unknown.append("title", "b").ok());
    // A repeated title is accepted because unknown keys are skipped, not tracked for duplicates.
    EXPECT_TRUE(deserialize(unknown.view(), STACK_RED_ZONE, STACK_SEGMENT_SIZE).ok());
}

TEST(BsonForm, WritesPresentFieldsInOrder) {
    // A default Schema writes an empty document: absent fields are omitted rather than written as
    // null.
    EXPECT_TRUE(write(Schema()).empty());

    // Fields are set in roughly the reverse of the expected output, so the check shows serialize
    // follows its own order and sorts property keys, and maxItems is written as int64 even when it
    // is 0.
    Schema s;
    s.one_of = std::vector<Schema>{Schema()};
    s.max_items = 0;
    s.items = Items::multiple({Schema()});
    s.additional_properties = true;
    s.required = std::vector<std::string>{"b", "a"};
    s.properties = Properties{{"b", Schema()}, {"a", Schema()}};
    s.bson_type = BsonType::multiple({BsonTypeName::Object, BsonTypeName::Array});
    s.any_of = std::vector<Schema>{};
    const Document expected{
        {"bsonType", bson::Array{"object", "array"}},
        {"properties", Document{{"a", Document{}}, {"b", Document{}}}},
        {"required", bson::Array{"b", "a"}},
        {"additionalProperties", true},
        {"items", bson::Array{Document{}}},
        {"maxItems", std::int64_t{0}},
        {"anyOf", bson::Array{}},
        {"oneOf", bson::Array{Document{}}},
    };
    const Document written = write(s);
    // equal_ordered also compares key order, which plain equality would not check.
    EXPECT_TRUE(written.equal_ordered(expected));
    EXPECT_EQ(read_both(written), s);

    // A single type and a single items schema are written as a plain string and a plain document,
    // not as one-element arrays.
    Schema single;
    single.bson_type = BsonType::single(BsonTypeName::Array);
    single.items = Items::single(Schema());
    EXPECT_TRUE(
        write(single).equal_ordered(Document{{"bsonType", "array"}, {"items", Document{}}}));
}

TEST(BsonForm, HandlesRecordsOfAnyDepth) {
    // 100000 levels of array items, each wrapping the previous, so write, read, equality, copying,
    // to_json and destruction all have to cope with that depth without running out of thread
    // stack.
    constexpr int DEPTH = 100000;
    Schema deep;
    for (int i = 0; i < DEPTH; ++i) {
        Schema outer;
        outer.bson_type = BsonType::single(BsonTypeName::Array);
        outer.items = Items::single(std::move(deep));
        // Moving outer into deep each round leaves deep as the outermost level.
        deep = std::move(outer);
    }
    const Document written = write(deep);
    auto back = read(written);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, deep);
    const Schema copy = deep;
    EXPECT_EQ(copy, deep);
    // Only the lengths of the two texts are compared, which keeps this check to a single integer
    // comparison.
    EXPECT_EQ(to_json(copy).size(), to_json(deep).size());
}

}  // namespace
}  // namespace vantusql::json_schema
