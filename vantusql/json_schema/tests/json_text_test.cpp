// The compact JSON text of the record.

#include <gtest/gtest.h>

#include "vantusql/json_schema/json_schema.hpp"

namespace vantusql::json_schema {
namespace {

// Builds a schema whose only field is one bsonType name, the usual leaf of the cases below.
Schema named(BsonTypeName name) {
    Schema s;
    s.bson_type = BsonType::single(name);
    return s;
}

// to_json writes fields in a fixed order, not the order they were set: the all case assigns them
// backwards and still expects bsonType first and oneOf last.
TEST(JsonText, WritesPresentFieldsInDeclarationOrder) {
    EXPECT_EQ(to_json(Schema()), "{}");

    Schema closed = named(BsonTypeName::Object);
    closed.properties.emplace();
    closed.properties->emplace("a", named(BsonTypeName::Int));
    closed.required = std::vector<std::string>{"a"};
    closed.additional_properties = false;
    EXPECT_EQ(to_json(closed),
              R"({"bsonType":"object","properties":{"a":{"bsonType":"int"}},"required":["a"],)"
              R"("additionalProperties":false})");

    Schema all;
    all.one_of = std::vector<Schema>{Schema()};
    all.any_of = std::vector<Schema>{named(BsonTypeName::BinData), Schema()};
    // The largest maxItems prints as a plain integer, with no exponent or sign.
    all.max_items = 4294967295u;
    all.items = Items::multiple({named(BsonTypeName::Null)});
    all.additional_properties = true;
    // An empty required list and an empty properties map are present, so they are written as []
    // and {} rather than omitted.
    all.required = std::vector<std::string>{};
    all.properties = Properties{};
    all.bson_type = BsonType::multiple({BsonTypeName::Array, BsonTypeName::JavascriptWithScope});
    EXPECT_EQ(to_json(all),
              R"({"bsonType":["array","javascriptWithScope"],"properties":{},"required":[],)"
              R"("additionalProperties":true,"items":[{"bsonType":"null"}],)"
              R"("maxItems":4294967295,"anyOf":[{"bsonType":"binData"},{}],"oneOf":[{}]})");

    Schema single_items = named(BsonTypeName::Array);
    single_items.items = Items::single(Schema());
    EXPECT_EQ(to_json(single_items), R"({"bsonType":"array","items":{}})");
}

TEST(JsonText, PropertiesInByteOrderAndEscaped) {
    Schema s;
    s.properties.emplace();
    for (const char* key : {"b", "a", "Z", "quote\"back\\slash", "tab\tnl\nbell\x07", "é"}) {
        s.properties->emplace(key, Schema());
    }
    s.required = std::vector<std::string>{"bad\xff", "\x1f\b\f\r"};
    EXPECT_EQ(to_json(s),
              "{\"properties\":{\"Z\":{},\"a\":{},\"b\":{},"
              "\"quote\\\"back\\\\slash\":{},\"tab\\tnl\\nbell\\u0007\":{},"
              "\"\xc3\xa9\":{}},\"required\":[\"bad\xef\xbf\xbd\","
              "\"\\u001f\\b\\f\\r\"]}");
}

}  // namespace
}  // namespace vantusql::json_schema
