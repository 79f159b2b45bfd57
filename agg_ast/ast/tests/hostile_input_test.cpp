// Inputs built to make an ordered-trial reader slow: a form that fails late on a nested value
// and is followed by a form that reads the same value again. Reading each of these must stay
// polynomial in the depth (2^40 reads would never finish), and give the same result as
// reading them form by form.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;

// `levels` copies of `open`, then `core`, then `levels` copies of `close`.
std::string nest(std::size_t levels, std::string_view open, std::string_view core,
                 std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i)
        out += open;
    out += core;
    for (std::size_t i = 0; i < levels; ++i)
        out += close;
    return out;
}

constexpr std::size_t LEVELS = 40;

TEST(HostileInput, MalformedOperatorsNestedDeeply) {
    // Each level fails its named-argument form only after reading the level below; an operator
    // that does not read is no expression, so neither is any level above it.
    const std::string filter = nest(LEVELS, R"({"$filter": {"input": )", "1", "}}");
    auto e = read_bson<Expression>(bson_value(filter));
    EXPECT_FALSE(e.ok());

    // A refused "$cond" falls through to the positional "$cond", which reads it again.
    const std::string cond = nest(LEVELS, R"({"$cond": {"if": )", "1", "}}");
    e = read_bson<Expression>(bson_value(cond));
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(common::debug_string(e.value()).starts_with(
        R"x(UntaggedOperator(UntaggedOperator { op: Cond, args: [Document({"if": UntaggedOperator()x"));

    // A record read through an expression fails after reading everything.
    const std::string top_n = nest(LEVELS, R"({"$topN": {"sortBy": )", "1", R"(, "n": "$k"}})");
    EXPECT_FALSE(read_bson<Expression>(bson_value(top_n)).ok());

    // A sub-pipeline read before a later key fails the operator.
    const std::string subquery = nest(
        LEVELS / 2, R"({"$subquery": {"pipeline": [{"$project": {"a": )", "1", R"(}}], "db": 5}})");
    EXPECT_FALSE(read_bson<Expression>(bson_value(subquery)).ok());
    // The same under operators that read: each level reads its sub-pipeline once per form.
    const std::string readable =
        nest(LEVELS / 2, R"({"$subquery": {"pipeline": [{"$project": {"a": )", "1",
             R"(}}], "db": "d"}})");
    e = read_bson<Expression>(bson_value(readable));
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.value().is(ExpressionKind::TaggedOperator));
}

TEST(HostileInput, LookupsNestedInSubPipelines) {
    // The concise form fails on "localField" after reading the whole sub-pipeline, and the
    // sub-query form reads it again.
    const std::string lookup = nest(LEVELS / 2, R"({"$lookup": {"as": "x", "pipeline": [)",
                                    R"({"$limit": 1})", R"(], "localField": 5}})");
    auto stage = read_bson<Stage>(bson_value(lookup));
    ASSERT_TRUE(stage.ok());
    EXPECT_TRUE(stage.value().get<StageKind::Lookup>().is(LookupKind::Subquery));

    // The same with a stage that does not read at the bottom: every level fails.
    const std::string broken = nest(LEVELS / 2, R"({"$lookup": {"as": "x", "pipeline": [)",
                                    R"({"$limit": "ten"})", R"(], "localField": 5}})");
    stage = read_bson<Stage>(bson_value(broken));
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error().message(), "data did not match any variant of untagged enum Stage");
}

TEST(HostileInput, FiltersNestedInFilters) {
    // Every level tries each form of a predicate on an "$expr" whose operator fails late.
    const std::string filter = nest(
        LEVELS / 2, R"({"$match": {"$expr": {"$subqueryExists": {"pipeline": [)",
        R"({"$match": {"$or": [{"a": 1}, {"b": {"$elemMatch": {"c": 2}}}]}})", R"(], "db": 5}}}})");
    EXPECT_FALSE(read_bson<Stage>(bson_value(filter)).ok());
    const std::string readable =
        nest(LEVELS / 2, R"({"$match": {"$expr": {"$subqueryExists": {"pipeline": [)",
             R"({"$match": {"$or": [{"a": 1}, {"b": {"$elemMatch": {"c": 2}}}]}})",
             R"(], "db": "d"}}}})");
    EXPECT_TRUE(read_bson<Stage>(bson_value(readable)).ok());
}

// A large value under many levels of filters that the reader tries form by form. The texts of
// the errors of the forms that fail must not be built (each would print the whole value), so
// the nested read costs about what reading the same value flat costs. The bound is a ratio to
// the flat read measured in the same run, the best of a few rounds of each, so that a busy
// machine slows both alike; without the fix the ratio is several times the bound.
TEST(HostileInput, LargeValueUnderNestedFiltersReadsInLinearTime) {
    constexpr std::size_t LEVELS_OF_FILTERS = 60;  // two levels of nesting each, under the limit
    bson::Array large;
    for (std::int32_t i = 0; i < 200000; ++i) {
        if (i % 2 == 0)
            large.emplace_back(i);
        else
            large.emplace_back("item " + std::to_string(i));
    }
    const auto in = [&] { return bson::Document{{"$in", bson::Value(large)}}; };
    bson::Document flat_filter{{"a", bson::Value(in())}};
    bson::Document nested_filter{{"a", bson::Value(in())}};
    for (std::size_t i = 0; i < LEVELS_OF_FILTERS; ++i) {
        bson::Document element{{"$elemMatch", bson::Value(std::move(nested_filter))}};
        nested_filter = bson::Document{{"a", bson::Value(std::move(element))}};
    }
    const bson::Document flat{{"$match", bson::Value(std::move(flat_filter))}};
    const bson::Document nested{{"$match", bson::Value(std::move(nested_filter))}};

    using Clock = std::chrono::steady_clock;
    const auto seconds_to_read = [](const bson::Document& stage) {
        const auto start = Clock::now();
        const bool ok = read_stage(stage).ok();
        const std::chrono::duration<double> took = Clock::now() - start;
        EXPECT_TRUE(ok);
        return took.count();
    };
    double best_flat = 1e9;
    double best_nested = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_flat = std::min(best_flat, seconds_to_read(flat));
        best_nested = std::min(best_nested, seconds_to_read(nested));
    }
    EXPECT_LT(best_nested, 20 * best_flat)
        << "flat " << best_flat << " s, nested " << best_nested << " s";
}

}  // namespace
}  // namespace agg_ast::definitions
