/*
 * Checks the exact text that debug_string produces for every kind of bson Value, for a bare list
 * of values, for an ElementType, for the indented multi-line form, and for raw documents. Each
 * expectation compares a whole string, so any change to quoting, spacing, nesting or number and
 * date formatting in the formatter fails here.
 */
#include "bson/debug.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bson/builder.hpp"

namespace bson {
namespace {

using common::debug_string;

TEST(Debug, OneLineFormOfEveryType) {
    // The same id is reused in the DbPointer case, so both expectations must show the same
    // lowercase hex.
    const ObjectId id = ObjectId::parse_hex("5f0a1b2c3d4e5f60718293a4").value();
    // Each Value is built by implicit conversion from the left-hand literal. In the DateTime
    // cases, 1500 ms prints as 1.5 seconds past the epoch and -1 prints the last millisecond of
    // 1969. The year-10000 value and the int64 minimum print as raw millisecond counts instead of
    // dates, while year 1 still prints as a date.
    const std::pair<Value, const char*> cases[] = {
        {1.0, "Double(1.0)"},
        {"a\"b", "String(\"a\\\"b\")"},
        {Document{{"a", 1}}, "Document({\"a\": Int32(1)})"},
        {Array{1, Null{}}, "Array([Int32(1), Null])"},
        {Binary{4, {1, 2, 3}}, "Binary(0x4, AQID)"},
        {Undefined{}, "Undefined"},
        {id, "ObjectId(\"5f0a1b2c3d4e5f60718293a4\")"},
        {true, "Boolean(true)"},
        {DateTime{1500}, "DateTime(1970-01-01 0:00:01.5 +00:00:00)"},
        {DateTime{-1}, "DateTime(1969-12-31 23:59:59.999 +00:00:00)"},
        {DateTime{253402300800000}, "DateTime(253402300800000)"},  // year 10000
        {DateTime{std::numeric_limits<std::int64_t>::min()}, "DateTime(-9223372036854775808)"},
        {DateTime{-62135596800000}, "DateTime(0001-01-01 0:00:00.0 +00:00:00)"},
        {Null{}, "Null"},
        {Regex{"^a", "i"}, "Regex { pattern: \"^a\", options: \"i\" }"},
        {DbPointer{"db.c", id},
         "DbPointer { namespace: \"db.c\", id: ObjectId(\"5f0a1b2c3d4e5f60718293a4\") }"},
        {JavaScriptCode{"f()"}, "JavaScriptCode(\"f()\")"},
        {Symbol{"s"}, "Symbol(\"s\")"},
        {JavaScriptCodeWithScope{"f()", Document{}},
         "JavaScriptCodeWithScope { code: \"f()\", scope: Document({}) }"},
        {-5, "Int32(-5)"},
        {Timestamp{1, 2}, "Timestamp { time: 1, increment: 2 }"},
        {std::int64_t{5}, "Int64(5)"},
        {Decimal128::parse("1.23E+5").value(), "Decimal128(1.23E+5)"},
        {MinKey{}, "MinKey"},
        {MaxKey{}, "MaxKey"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(debug_string(value), expected);
    // A list of values is a plain list, not an Array value.
    EXPECT_EQ(debug_string(Array{1, 2}), "[Int32(1), Int32(2)]");
    // An ElementType prints as its bare name, with no parentheses.
    EXPECT_EQ(debug_string(ElementType::Int64), "Int64");
}

// In the pretty form each nesting level indents four more spaces and every entry ends with a
// comma. A scalar such as Int32 also opens onto its own lines, while an empty Document stays on
// one line.
TEST(Debug, MultiLineForm) {
    const Value v = Document{{"a", Array{1}}, {"b", Document{}}};
    EXPECT_EQ(debug_string(v, true),
              "Document({\n"
              "    \"a\": Array([\n"
              "        Int32(\n"
              "            1,\n"
              "        ),\n"
              "    ]),\n"
              "    \"b\": Document({}),\n"
              "})");
}

TEST(Debug, RawDocumentsShowTheirElementsOrTheirBytes) {
    DocumentBuilder b;
    // The duplicate key "a" is kept in order, and the expected text shows both entries.
    b.append("a", 1).append("a", "x");
    // The nested document "d" is never closed explicitly, yet it still appears in the output with
    // its "k" entry.
    b.begin_document("d").append("k", true);
    // into_buf is called on an rvalue, so the builder is consumed here.
    const RawDocumentBuf buf = std::move(b).into_buf().value();
    EXPECT_EQ(debug_string(buf),
              "RawDocument({\"a\": Int32(1), \"a\": String(\"x\"), \"d\": Document({\"k\": "
              "Boolean(true)})})");
    // from_bytes must accept these bytes for the test to reach the fallback, where the elements
    // cannot be shown and the raw bytes print as uppercase hex.
    const std::vector<std::uint8_t> bad = {9, 0, 0, 0, 0x08, 'a', 0, 2, 0};
    EXPECT_EQ(debug_string(RawDocument::from_bytes(bad).value()),
              "RawDocument { data: \"090000000861000200\" }");
}

}  // namespace
}  // namespace bson
