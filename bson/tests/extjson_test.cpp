/*
 * Checks the mapping between typed values and their extended JSON wrapper documents in both
 * directions. wrap_extended_json turns each typed value into a "$"-keyed document and returns
 * nothing for plain values. unwrap_extended_json turns wrappers back into values, also inside
 * documents and arrays. The tests pin the exact shape of some wrappers, the string and relaxed
 * forms that unwrapping accepts, which documents stay ordinary, and which malformed wrappers must
 * be errors instead of passing through as documents.
 */
#include "bson/extjson.hpp"

#include <gtest/gtest.h>

namespace bson {
namespace {

TEST(ExtendedJson, EveryTypedValueRoundTripsThroughItsWrapper) {
    // Every value here has a wrapper, and the set covers edge values: a negative date, a timestamp
    // whose time is the largest 32-bit value, empty and user-defined binaries, and a scope that
    // holds another typed value.
    const Value typed[] = {
        ObjectId::parse_hex("5f0a1b2c3d4e5f60718293a4").value(),
        DateTime{-62135596800000},
        Timestamp{0xFFFFFFFF, 7},
        Binary{BinarySubtype::Uuid, {1, 2, 3}},
        Binary{BinarySubtype::Generic, {}},
        Binary{0x80, {0xFF}},
        Regex{"^a", "i"},
        JavaScriptCode{"f()"},
        JavaScriptCodeWithScope{"f()", Document{{"x", ObjectId()}}},
        Symbol{"s"},
        DbPointer{"db.c", ObjectId()},
        Undefined{},
        MinKey{},
        MaxKey{},
        Decimal128::parse("-1.5E+3").value(),
    };
    for (const Value& value : typed) {
        const auto wrapper = wrap_extended_json(value);
        ASSERT_TRUE(wrapper.has_value()) << element_type_name(value.type());
        auto back = unwrap_extended_json(Value(*wrapper));
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, value) << element_type_name(value.type());
        // Inside documents and arrays as well.
        auto nested = unwrap_extended_json(Value(Document{{"k", Array{Value(*wrapper)}}}));
        EXPECT_EQ(*nested, Value(Document{{"k", Array{value}}}));
    }
    // Plain documents already express these types, so no wrapper is made for them.
    for (const Value& plain : {Value(1.5), Value("s"), Value(true), Value(Null{}), Value(1),
                               Value(std::int64_t{1}), Value(Document{}), Value(Array{})}) {
        EXPECT_FALSE(wrap_extended_json(plain).has_value());
    }
}

TEST(ExtendedJson, WrapperShapes) {
    EXPECT_EQ(*wrap_extended_json(ObjectId::parse_hex("5f0a1b2c3d4e5f60718293a4").value()),
              (Document{{"$oid", "5f0a1b2c3d4e5f60718293a4"}}));
    EXPECT_EQ(*wrap_extended_json(DateTime{5}),
              (Document{{"$date", Document{{"$numberLong", "5"}}}}));
    // The bytes 01 02 03 are AQID in base64, and the subtype is written as a string.
    EXPECT_EQ(*wrap_extended_json(Binary{4, {1, 2, 3}}),
              (Document{{"$binary", Document{{"base64", "AQID"}, {"subType", "4"}}}}));
    EXPECT_EQ(*wrap_extended_json(Undefined{}), (Document{{"$undefined", true}}));
}

// Each wrapper must unwrap to the value beside it. These include numbers given as strings, a
// non-finite double, a UUID string read into 16 bytes of subtype Uuid, and a $date holding a plain
// 64-bit integer.
TEST(ExtendedJson, ReadsNumberAndUuidWrappers) {
    const std::pair<Document, Value> cases[] = {
        {{{"$numberInt", "-42"}}, Value(-42)},
        {{{"$numberLong", "9223372036854775807"}}, Value(std::int64_t{9223372036854775807})},
        {{{"$numberDouble", "-1.5"}}, Value(-1.5)},
        {{{"$numberDouble", "-Infinity"}}, Value(-std::numeric_limits<double>::infinity())},
        {{{"$numberDecimal", "1.23E+5"}}, Value(Decimal128::parse("1.23E+5").value())},
        {{{"$uuid", "00112233-4455-6677-8899-aabbccddeeff"}},
         Value(Binary{BinarySubtype::Uuid,
                      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                       0xdd, 0xee, 0xff}})},
        {{{"$date", std::int64_t{12}}}, Value(DateTime{12})},
        // A wrapper key among other keys is an ordinary document.
        {{{"$oid", "xyz"}, {"other", 1}}, Value(Document{{"$oid", "xyz"}, {"other", 1}})},
        {{{"$foo", 1}}, Value(Document{{"$foo", 1}})},
    };
    for (const auto& [wrapper, expected] : cases) {
        auto r = unwrap_extended_json(Value(wrapper));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, expected);
    }
}

// Each wrapper key stands alone but holds a value of the wrong type, out of range, of the wrong
// length or badly spelled, so unwrapping must fail. 2147483648 is one past the largest Int32.
TEST(ExtendedJson, MalformedWrappersAreErrors) {
    const Document cases[] = {
        {{"$oid", "xyz"}},
        {{"$oid", 5}},
        {{"$numberInt", "2147483648"}},
        {{"$numberLong", "1.5"}},
        {{"$numberDouble", "abc"}},
        {{"$numberDecimal", "1E+9999"}},
        {{"$numberDecimalBytes", Binary{0, {1, 2}}}},
        {{"$date", "2020-01-01"}},
        {{"$timestamp", Document{{"t", -1}, {"i", 0}}}},
        {{"$binary", Document{{"base64", "A"}, {"subType", "00"}}}},
        {{"$uuid", "001122334455-6677-8899-aabbccddeeff"}},
        {{"$undefined", false}},
        {{"$maxKey", 2}},
    };
    for (const auto& wrapper : cases) {
        EXPECT_FALSE(unwrap_extended_json(Value(wrapper)).ok()) << wrapper.begin()->key;
    }
}

}  // namespace
}  // namespace bson
