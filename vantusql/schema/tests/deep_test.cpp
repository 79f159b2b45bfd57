// Schemas nested far deeper than a thread's stack would allow for plain recursion.

#include <gtest/gtest.h>

#include <cstdint>

#include "common/stack.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// Arrays and documents in turn, `leaf` at the bottom.
Schema deep_schema(const Schema& leaf, int depth) {
    Schema schema = leaf;
    for (int i = 0; i < depth; ++i) {
        if (i % 2 == 0) {
            schema = arr(std::move(schema));
        } else {
            Document d;
            d.keys.insert_or_assign("k", std::move(schema));
            d.required.insert("k");
            schema = Schema(std::move(d));
        }
    }
    return schema;
}

TEST(DeepSchema, WalksAndTheJsonSchemaFormSurviveAnyDepth) {
    constexpr int DEPTH = 100000;
    const Schema deep = deep_schema(INT, DEPTH);
    const Schema other = deep_schema(STRING, DEPTH);

    const Schema copy = deep.clone();
    EXPECT_EQ(copy, deep);
    EXPECT_NE(deep, other);
    EXPECT_TRUE(Schema::cmp(deep, other) < 0);
    EXPECT_EQ(deep.satisfies(other), Satisfaction::Not);
    EXPECT_FALSE(deep.is_unstable());
    EXPECT_EQ(display_text(deep), "object type");
    EXPECT_GT(common::debug_string(deep).size(), static_cast<std::size_t>(DEPTH));

    // Through the JSON-schema record, its BSON form and its JSON text, and back.
    auto record = to_json_schema(deep);
    ASSERT_TRUE(record.ok());
    EXPECT_GT(json_schema::to_json(*record).size(), static_cast<std::size_t>(DEPTH));
    auto written = json_schema::serialize(*record, json_schema::STACK_RED_ZONE,
                                          json_schema::STACK_SEGMENT_SIZE);
    ASSERT_TRUE(written.ok());
    auto read = json_schema::deserialize(*written, json_schema::STACK_RED_ZONE,
                                         json_schema::STACK_SEGMENT_SIZE);
    ASSERT_TRUE(read.ok());
    auto back = Schema::try_from(std::move(*read));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, deep);
}

// Started on a small stack, a moderate depth already needs several fresh segments.
TEST(DeepSchema, CombiningOperationsSurviveDepth) {
    constexpr int DEPTH = 1500;
    constexpr std::size_t SMALL_STACK = 128 * 1024;
    const Schema deep = deep_schema(INT, DEPTH);
    const Schema other = deep_schema(STRING, DEPTH);
    const Schema united = deep_schema(any_of({INT, STRING}), DEPTH);
    common::maybe_grow(SIZE_MAX, SMALL_STACK, [&] {
        EXPECT_EQ(deep.simplify(), deep);
        EXPECT_EQ(deep.intersection(deep), deep);
        EXPECT_EQ(Schema::union_(deep, other), united);
    });
}

// Intersection simplifies each part of its operands once, so data as deep as a server holds
// is intersected in time and memory that grow with the depth alone. The second shape goes
// through the rules for alternatives at every level.
TEST(DeepSchema, IntersectionSurvivesAnyDepth) {
    constexpr int DEPTH = 100000;
    const Schema deep = deep_schema(INT, DEPTH);
    EXPECT_EQ(deep.intersection(deep_schema(any_of({INT, STRING}), DEPTH)), deep);

    // A nullable document at every level: {k: null or {k: null or ...}}.
    Schema nullable = NUL;
    for (int i = 0; i < DEPTH; ++i) {
        Document d;
        d.keys.insert_or_assign("k", std::move(nullable));
        d.required.insert("k");
        std::vector<Schema> members;
        members.push_back(NUL);
        members.emplace_back(std::move(d));
        nullable = Schema::any_of(SchemaSet::collect(std::move(members)));
    }
    EXPECT_EQ(nullable.intersection(nullable), nullable);
}

}  // namespace
}  // namespace vantusql::schema::testing
