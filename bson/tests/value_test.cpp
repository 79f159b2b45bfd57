/*
 * Unit tests that fix the behaviour of Value and Document. They check that equality keeps the
 * exact type and width, that doubles compare as IEEE numbers, and that typed accessors answer only
 * for their own alternative. They also check that documents keep insertion order but compare
 * without it, that large documents agree across insert, remove, copy and move, and that very deep
 * trees built by nested_arrays can be destroyed, copied, compared and encoded.
 */
#include "bson/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bson/codec.hpp"
#include "bson/document.hpp"

namespace bson {
namespace {

TEST(Value, KeepsWidthAndTypeInEquality) {
    EXPECT_NE(Value(std::int32_t{1}), Value(std::int64_t{1}));
    EXPECT_NE(Value(std::int32_t{1}), Value(1.0));
    EXPECT_NE(Value(std::int64_t{1}), Value(1.0));
    // A plain int literal must select the Int32 constructor, not Double or Int64.
    EXPECT_EQ(Value(1), Value(std::int32_t{1}));
    EXPECT_EQ(Value(1).type(), ElementType::Int32);
    EXPECT_EQ(Value(std::int64_t{1}).type(), ElementType::Int64);
    EXPECT_EQ(Value("x").type(), ElementType::String);
    EXPECT_EQ(Value().type(), ElementType::Null);
    // Unit-like types with no payload still differ when their element types differ.
    EXPECT_NE(Value(Null{}), Value(Undefined{}));
    EXPECT_NE(Value(MinKey{}), Value(MaxKey{}));
    EXPECT_NE(Value(JavaScriptCode{"x"}), Value(Symbol{"x"}));
    EXPECT_NE(Value("x"), Value(Symbol{"x"}));
}

TEST(Value, DoublesCompareAsNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is unequal to itself, and 0.0 equals -0.0.
    EXPECT_NE(Value(nan), Value(nan));
    EXPECT_EQ(Value(0.0), Value(-0.0));
    Array with_nan{Value(nan)};
    // The NaN inside the array makes the array unequal to itself, because arrays compare element
    // by element.
    EXPECT_NE(Value(with_nan), Value(with_nan));
}

TEST(Value, TypedAccessorsAnswerOnlyForTheirType) {
    const Value regex(Regex{"^a", "i"});
    ASSERT_NE(regex.as_regex(), nullptr);
    EXPECT_EQ(regex.as_regex()->pattern, "^a");
    EXPECT_EQ(regex.as_string(), nullptr);
    EXPECT_EQ(regex.type(), ElementType::RegularExpression);

    const Value i(std::int32_t{7});
    ASSERT_NE(i.as_int32(), nullptr);
    EXPECT_EQ(*i.as_int32(), 7);
    EXPECT_EQ(i.as_int64(), nullptr);

    Value doc(Document{{"a", 1}});
    // The non-const as_document returns a mutable pointer into the held document, so the insert
    // changes the Value in place.
    doc.as_document()->insert("b", 2);
    EXPECT_EQ(doc.as_document()->size(), 2u);
}

TEST(Value, StaysSmall) {
    // Regex, DbPointer and JavaScriptCodeWithScope are boxed on the heap, which keeps each Value
    // within this bound.
    EXPECT_LE(sizeof(Value), 40u);
}

TEST(Document, InsertKeepsFirstPositionAndLastValue) {
    Document doc;
    EXPECT_FALSE(doc.insert("a", 1).has_value());
    doc.insert("b", 2);
    // Re-inserting "a" returns the old value 1, leaves "a" at position 0 and stores 3.
    auto previous = doc.insert("a", 3);
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(*previous, Value(1));
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin()->key, "a");
    EXPECT_EQ(*doc.get("a"), Value(3));
    EXPECT_TRUE(doc.equal_ordered(Document{{"a", 3}, {"b", 2}}));
}

TEST(Document, RemoveKeepsOrderOfTheRest) {
    Document doc{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(doc.remove("b"), std::optional<Value>(Value(2)));
    EXPECT_FALSE(doc.remove("b").has_value());
    EXPECT_TRUE(doc.equal_ordered(Document{{"a", 1}, {"c", 3}}));
}

TEST(Document, EqualityIgnoresOrderButEqualOrderedDoesNot) {
    const Document ab{{"a", 1}, {"b", Document{{"x", 1}, {"y", 2}}}};
    // The nested document's order also differs, and == ignores it at every level.
    const Document ba{{"b", Document{{"y", 2}, {"x", 1}}}, {"a", 1}};
    EXPECT_EQ(ab, ba);
    EXPECT_FALSE(ab.equal_ordered(ba));
    EXPECT_EQ(Value(ab), Value(ba));
    EXPECT_NE(ab, (Document{{"a", 1}}));
    EXPECT_NE(ab, (Document{{"a", 1}, {"c", 2}}));
    // Arrays stay positional.
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
    // Order inside nested documents of arrays counts for equal_ordered.
    const Document nested1{{"k", Array{Document{{"x", 1}, {"y", 2}}}}};
    const Document nested2{{"k", Array{Document{{"y", 2}, {"x", 1}}}}};
    EXPECT_EQ(nested1, nested2);
    EXPECT_FALSE(nested1.equal_ordered(nested2));
}

TEST(Document, LargeDocumentsStayConsistentAcrossInsertRemoveAndCopy) {
    // Past the size where the hash index takes over: lookups, replacement and removal must agree
    // with the linear form.
    Document doc;
    // After these three loops, multiples of 3 are removed, other even keys hold -i and odd keys
    // hold i (for example k4 is -4, k5 is 5, k6 is absent).
    for (int i = 0; i < 1000; ++i)
        doc.insert("k" + std::to_string(i), i);
    for (int i = 0; i < 1000; i += 2)
        doc.insert("k" + std::to_string(i), -i);
    for (int i = 0; i < 1000; i += 3)
        doc.remove("k" + std::to_string(i));
    const Document copy = doc;
    for (int i = 0; i < 1000; ++i) {
        const Value* v = copy.get("k" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(v, nullptr) << i;
        } else {
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(*v, Value(i % 2 == 0 ? -i : i)) << i;
        }
    }
    // k0 was removed as a multiple of 3, so k1 becomes the first entry.
    EXPECT_EQ(copy.begin()->key, "k1");
    EXPECT_EQ(copy, doc);
    Document moved = std::move(doc);
    EXPECT_EQ(moved, copy);
    moved.insert("new", 1);
    // An insert into the moved-to document appends at the end, so its index still works after the
    // move.
    EXPECT_EQ((moved.end() - 1)->key, "new");
}

TEST(Document, TypedGettersNameKeyAndTypes) {
    const Document doc{{"id", 5}, {"ns", "a.b"}};
    EXPECT_EQ(doc.get_i32("id").value(), 5);
    EXPECT_EQ(doc.get_str("ns").value(), "a.b");
    // The exact text is checked, including the key and both the actual and the expected type
    // names.
    EXPECT_EQ(doc.get_i64("id").error().to_string(),
              "error at key: \"id\":  unexpected element type: Int32, expected: Int64");
    EXPECT_EQ(doc.get_document("cursor").error().to_string(),
              "error at key: \"cursor\": value not present");
    // A missing key and a wrong type both produce an error, and a type mismatch reports the
    // ValueAccess kind.
    EXPECT_EQ(doc.get_i64("id").error().kind(), ErrorKind::ValueAccess);
}

// Builds depth levels, each a two-element array of the previous tree and 1: depth 2 gives [[[],
// 1], 1].
Value nested_arrays(std::size_t depth) {
    Value v = Array{};
    for (std::size_t i = 0; i < depth; ++i) {
        Array outer;  // not an initializer list, which would copy the whole tree each time
        outer.push_back(std::move(v));
        outer.push_back(1);
        v = std::move(outer);
    }
    return v;
}

TEST(Value, DestroysVeryDeepValuesWithoutRecursion) {
    // Far deeper than any stack could follow one frame per level.
    Value deep = nested_arrays(100'000);
    Document doc;
    doc.insert("deep", std::move(deep));
    JavaScriptCodeWithScope code{"f", {}};
    // A code-with-scope's scope counts as a container, so it is taken apart the same way.
    code.scope.insert("d", nested_arrays(100'000));
    Value scoped = std::move(code);
    // Both die here.
}

TEST(Value, CopiesComparesAndEncodesDeepValuesBuiltInCode) {
    // Deeper than the thread's stack could follow one frame per level.
    Document doc;
    doc.insert("deep", nested_arrays(60'000));
    const Document copy = doc;
    EXPECT_EQ(copy, doc);
    EXPECT_TRUE(copy.equal_ordered(doc));
    // Copy, == and equal_ordered recurse through common::grow_stack, and encoding succeeds at this
    // depth.
    auto bytes = encode(doc);
    ASSERT_TRUE(bytes.ok());
    // 60,000 levels is far past MAX_NESTING_DEPTH (200), so decoding the same bytes fails.
    EXPECT_FALSE(decode(*bytes).ok());  // decoding guards the depth of what comes in
}

}  // namespace
}  // namespace bson
