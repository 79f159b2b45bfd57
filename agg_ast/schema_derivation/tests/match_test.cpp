// Narrowing by match filters: field operators, logical forms, "$jsonSchema", and filters that
// pass through the negative normal form first, as the $match stage applies them.

#include <gtest/gtest.h>

#include <cmath>

#include "agg_ast/schema_derivation/tests/expression_fixture.hpp"

namespace schema_derivation::testing {
namespace {

namespace nn = negative_normalize;

// The flowing schema after the filter (normalised first), or the error's text.
std::string narrowed(std::string_view filter, Schema input) {
    ResultSetState state = state_over(std::move(input));
    const ad::MatchExpression predicate =
        nn::get_negative_normal_form(agg_ast::testing::read_value<ad::MatchExpression>(filter));
    MatchResult result = match_derive_schema(predicate, state);
    if (!result.ok())
        return "error: " + result.error().message();
    return common::debug_string(state.result_set_schema);
}

Schema one(std::string_view key, Schema s) {
    return doc({{std::string(key), std::move(s)}}, {std::string(key)});
}

struct MatchCase {
    std::string_view filter;
    Schema input;     // the schema of the field "a"
    Schema expected;  // the schema of "a" afterwards
};

void expect_narrows(std::initializer_list<MatchCase> cases) {
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(narrowed(c.filter, one("a", c.input)),
                  common::debug_string(one("a", c.expected)));
    }
}

TEST(MatchField, EqualityRangeAndSetOperators) {
    const Schema scalar_mix = any_of({NUL, INT, DOUBLE, STRING});
    const Schema double_dec = any_of({DOUBLE, DEC});
    expect_narrows({
        {R"({"a": {"$eq": 5}})", scalar_mix, any_of({INT, DOUBLE})},
        {R"({"a": 5.0})", scalar_mix, any_of({INT, DOUBLE})},
        {R"({"a": {"$eq": {"#dec": "5"}}})", scalar_mix, any_of({INT, DOUBLE})},
        {R"({"a": {"$eq": 5.5}})", scalar_mix, DOUBLE},
        {R"({"a": {"$eq": null}})", any_of({MISSING, NUL, INT}), any_of({MISSING, NUL})},
        {R"({"a": {"$gte": null}})", any_of({MISSING, NUL, INT}), any_of({MISSING, NUL})},
        {R"({"a": {"$gt": null}})", any_of({MISSING, NUL, INT}), NUL},
        {R"({"a": {"$lt": "m"}})", scalar_mix, STRING},
        {R"({"a": {"$in": [1, "x"]}})", scalar_mix, any_of({INT, DOUBLE, STRING})},
        {R"({"a": {"$ne": null}})", any_of({MISSING, NUL, INT}), INT},
        {R"({"a": {"$ne": "x"}})", scalar_mix, scalar_mix},
        {R"({"a": {"$ne": 5}})", scalar_mix, scalar_mix},
        {R"({"a": {"$nin": [null, 1]}})", any_of({MISSING, NUL, INT}), INT},
        {R"({"a": {"$exists": false}})", any_of({MISSING, INT}), MISSING},
        {R"({"a": {"$exists": true}})", any_of({MISSING, INT}), INT},
        // Undefined is false to the server and true to a reading by truthiness: no narrowing.
        {R"({"a": {"$exists": {"#undefined": 1}}})", any_of({MISSING, INT}),
         any_of({MISSING, INT})},
        {R"({"a": {"$type": "string"}})", scalar_mix, STRING},
        {R"({"a": {"$type": ["string", "int"]}})", scalar_mix, any_of({INT, STRING})},
        {R"({"a": {"$type": 2}})", scalar_mix, scalar_mix},
        // A list with a type code names more than its strings: no narrowing.
        {R"({"a": {"$type": ["string", 16]}})", scalar_mix, scalar_mix},
        {R"({"a": {"$size": 3}})", any_of({STRING, arr(INT)}), arr(INT)},
        {R"({"a": {"$mod": [2, 0]}})", scalar_mix, any_of({INT, DOUBLE})},
        {R"({"a": {"$bitsAllSet": 3}})", any_of({INT, STRING, BINDATA}), any_of({INT, BINDATA})},
        {R"({"a": {"$all": [1, 2]}})", any_of({STRING, arr(any_of({INT, STRING}))}),
         arr(any_of({INT, STRING}))},
        {R"({"a": {"$geoWithin": {}}})", any_of({STRING, arr(DOUBLE)}), arr(DOUBLE)},
        // A legacy point {lng: 1, lat: 2} and a GeoJSON polygon are documents of other shapes.
        {R"({"a": {"$geoWithin": {}}})", any_of({STRING, doc({{"lng", INT}, {"lat", INT}})}),
         doc({{"lng", INT}, {"lat", INT}})},
        {R"({"a": {"$eq": 5}})", double_dec, double_dec},
    });
}

// The match language compares an array field element by element: an array passes when one
// element does, whatever the others hold, so it stays whole ({a: [5, "x"]} passes {a: 5}); an
// array none of whose elements can pass is dropped.
TEST(MatchField, ArrayFieldsStayWhole) {
    const Schema mixed = any_of({STRING, arr(any_of({INT, STRING}))});
    const Schema list = arr(any_of({INT, STRING}));
    expect_narrows({
        {R"({"a": 5})", mixed, list},
        {R"({"a": {"$gt": "m"}})", mixed, mixed},
        {R"({"a": {"$in": [1]}})", mixed, list},
        {R"({"a": {"$type": "int"}})", mixed, list},
        {R"({"a": {"$mod": [2, 1]}})", mixed, list},
        // {a: [3]} passes.
        {R"({"a": {"$bitsAllSet": 1}})", any_of({STRING, arr(INT)}), arr(INT)},
        {R"({"a": 5})", any_of({INT, arr(STRING)}), INT},
        {R"({"a": {"$type": "array"}})", any_of({INT, arr(STRING)}), arr(STRING)},
        {R"({"a": [1, 2]})", any_of({INT, arr(STRING)}), arr(STRING)},
    });
    EXPECT_EQ(narrowed(R"({"a": 5})", doc({{"a", ANY}}, {"a"})),
              common::debug_string(one("a", any_of({INT, LONG, DOUBLE, DEC, arr(ANY)}))));
}

// Literals match by the server's comparison: numbers of every type by value, texts and symbols
// alike, null with undefined, ranges within the literal's kind; each row once lost the values
// noted beside it.
TEST(MatchField, LiteralsMatchByValue) {
    const Schema numbers = any_of({INT, LONG, DOUBLE, DEC});
    const Schema SYMBOL{Atomic::Symbol};
    const Schema scalars = any_of({MISSING, NUL, UNDEF, INT, DOUBLE, STRING, SYMBOL, REGEX, DATE});
    expect_narrows({
        // 5 > 2.5.
        {R"({"a": {"$gt": 2.5}})", scalars, any_of({INT, DOUBLE})},
        {R"({"a": {"$lte": {"#dec": "0.5"}}})", numbers, numbers},
        // "abc" matches /b/, and the symbol "x" equals "x".
        {R"({"a": {"$in": [{"#regex": ["b", ""]}]}})", scalars, any_of({STRING, SYMBOL, REGEX})},
        {R"({"a": {"#regex": ["b", ""]}})", scalars, any_of({STRING, SYMBOL, REGEX})},
        {R"({"a": "x"})", scalars, any_of({STRING, SYMBOL})},
        {R"({"a": {"$lt": "m"}})", scalars, any_of({STRING, SYMBOL})},
        // Undefined equals null.
        {R"({"a": null})", scalars, any_of({MISSING, NUL, UNDEF})},
        {R"({"a": {"$in": [null]}})", scalars, any_of({MISSING, NUL, UNDEF})},
        {R"({"a": {"$gte": null}})", scalars, any_of({MISSING, NUL, UNDEF})},
        // Every value lies above MinKey and below MaxKey, an absent one too.
        {R"({"a": {"$gt": {"#minKey": 1}}})", scalars, scalars},
        {R"({"a": {"$lte": {"#maxKey": 1}}})", scalars, scalars},
        {R"({"a": {"$lt": {"#minKey": 1}}})", any_of({MIN_KEY, INT}), MIN_KEY},
        // {x: 1.0} equals {x: 1}, {x: "y"} is above it.
        {R"({"a": {"$eq": {"x": 1}}})", doc({{"x", any_of({DOUBLE, STRING})}}, {"x"}),
         doc({{"x", DOUBLE}}, {"x"})},
        {R"({"a": {"$gt": {"x": 1}}})", doc({{"x", any_of({DOUBLE, STRING})}}, {"x"}),
         doc({{"x", any_of({DOUBLE, STRING})}}, {"x"})},
        {R"({"a": {"$in": [{"x": [1, null]}]}})", doc({{"x", arr(any_of({LONG, UNDEF, STRING}))}}),
         doc({{"x", arr(any_of({LONG, UNDEF}))}}, {"x"})},
        // {} equals {}, and {x: {}} equals {x: {}}.
        {R"({"a": {"$eq": {}}})", doc({{"x", INT}}), doc({{"x", INT}})},
        {R"({"a": {"$eq": {"x": {}}}})", doc({{"x", doc({{"y", INT}})}}),
         doc({{"x", doc({{"y", INT}})}}, {"x"})},
        // [5] holds 5, and 5 equals 5 and 5.0; no single value equals both 1 and 2.
        {R"({"a": {"$all": [5]}})", any_of({INT, STRING, arr(INT)}), any_of({INT, arr(INT)})},
        {R"({"a": {"$all": [5, 5.0]}})", any_of({INT, STRING}), INT},
        {R"({"a": {"$all": [1, "x"]}})", any_of({INT, STRING, arr(INT)}), UNSAT},
        {R"({"a": {"$all": [{"$elemMatch": {"$gt": 1}}]}})", any_of({INT, arr(INT)}), arr(INT)},
        {R"({"a": {"$all": []}})", any_of({INT, arr(INT)}), any_of({INT, arr(INT)})},
    });
}

// A condition below a field that may hold something other than a document, as the $match stage
// derives it: where the path reaches no value it is missing, so such an alternative stays when a
// missing value passes. Each row once lost the values noted beside it.
TEST(MatchField, PathsThroughOtherValues) {
    struct Case {
        const char* filter;
        Schema input;
        Schema expected;
    };
    const Schema x_int_or_string = doc({{"x", any_of({INT, STRING})}}, {"x"});
    const Case cases[] = {
        // {b: 5} passes: b.x is missing, not 0.
        {R"({"b.x": {"$ne": 0}})", doc({{"b", LONG}}), doc({{"b", LONG}})},
        {R"({"b.x": {"$exists": false}})", doc({{"b", any_of({LONG, doc({{"x", INT}})})}}, {"b"}),
         doc({{"b", any_of({LONG, doc({})})}}, {"b"})},
        {R"({"b.x": 5})", doc({{"b", any_of({LONG, x_int_or_string})}}, {"b"}),
         doc({{"b", doc({{"x", INT}}, {"x"})}}, {"b"})},
        // {b: [{x: 5}, {x: "y"}]} passes.
        {R"({"b.x": 5})", doc({{"b", arr(x_int_or_string)}}, {"b"}),
         doc({{"b", arr(x_int_or_string)}}, {"b"})},
        {R"({"b.x": 5})", doc({{"b", any_of({arr(INT), x_int_or_string})}}, {"b"}),
         doc({{"b", doc({{"x", INT}}, {"x"})}}, {"b"})},
        // {b: [1, 2]} has no b.x; {b: [7]} has b.0.
        {R"({"b.x": {"$exists": false}})", doc({{"b", arr(INT)}}, {"b"}),
         doc({{"b", arr(INT)}}, {"b"})},
        {R"({"b.0": 7})", doc({{"b", arr(INT)}}, {"b"}), doc({{"b", arr(INT)}}, {"b"})},
        // {b: 3} and {b: [{x: 1}]} pass.
        {R"({"b.x": {"$in": [1, null]}})", doc({{"b", ANY}}, {"b"}),
         doc({{"b", any_of({MIN_KEY,
                            NUL,
                            INT,
                            LONG,
                            DOUBLE,
                            DEC,
                            Schema(Atomic::Symbol),
                            STRING,
                            BINDATA,
                            UNDEF,
                            OID,
                            BOOL,
                            DATE,
                            TS,
                            REGEX,
                            Schema(Atomic::DbPointer),
                            Schema(Atomic::Javascript),
                            Schema(Atomic::JavascriptWithScope),
                            MAX_KEY,
                            arr(ANY),
                            doc({{"x", any_of({NUL, UNDEF, INT, LONG, DOUBLE, DEC, arr(ANY)})}}, {},
                                true)})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_SCHEMA(derive(std::string(R"([{"$match": )") + c.filter + "}]", c.input),
                      c.expected.simplify());
    }
}

TEST(MatchLogical, AndOrNotAndJsonSchema) {
    const Schema input = doc({{"a", any_of({INT, STRING})}, {"b", any_of({NUL, INT})}}, {"a", "b"});
    EXPECT_EQ(narrowed(R"({"$and": [{"a": 1}, {"b": {"$ne": null}}]})", input),
              common::debug_string(doc({{"a", INT}, {"b", INT}}, {"a", "b"})));
    EXPECT_EQ(narrowed(R"({"$or": [{"a": "x"}, {"a": 1}]})", input), common::debug_string(input));
    EXPECT_EQ(narrowed(R"({"$or": []})", input), common::debug_string(UNSAT));
    EXPECT_EQ(narrowed(R"({"a": {"$not": {"$type": "string"}}})", input),
              common::debug_string(doc({{"a", INT}, {"b", any_of({NUL, INT})}}, {"a", "b"})));
    EXPECT_EQ(narrowed(R"({"a": {"$not": {"$type": "string", "$size": 1}}})", input),
              common::debug_string(input));
    {
        ResultSetState state = state_over(input);
        ASSERT_TRUE(
            match_derive_schema(
                agg_ast::testing::read_value<ad::MatchExpression>(
                    R"({"$jsonSchema": {"bsonType": "object", "properties": {"a": {"bsonType": "int"}}}})"),
                state)
                .ok());
        EXPECT_EQ(field_of(state, "a"), INT);
    }
    EXPECT_EQ(narrowed(R"({"$jsonSchema": "x"})", input), "error: Invalid JsonSchema");
    EXPECT_EQ(narrowed(R"({"$jsonSchema": {"bsonType": "nonsense"}})", input),
              "error: Invalid JsonSchema");
    // Conditions the model cannot express change nothing.
    EXPECT_EQ(narrowed(R"({"$where": "true"})", input), common::debug_string(input));
    EXPECT_EQ(narrowed(R"({"a": {"$regex": "x"}})", input), common::debug_string(input));
}

// Only true complements narrow under negation; a negated range or bit test also passes other
// types and absent fields, so it narrows nothing.
TEST(MatchLogical, NegationsNarrowOnlyByComplements) {
    const Schema input = any_of({MISSING, NUL, INT, STRING});
    expect_narrows({
        {R"({"a": {"$not": {"$gt": 5}}})", input, input},
        {R"({"a": {"$not": {"$bitsAllSet": 1}}})", input, input},
        {R"({"$nor": [{"a": {"$lt": 5}}]})", input, input},
        {R"({"a": {"$not": {"$eq": null}}})", input, any_of({INT, STRING})},
        {R"({"a": {"$not": {"$nin": ["x"]}}})", input, STRING},
        {R"({"$nor": [{"a": {"$exists": true}}]})", input, MISSING},
        {R"({"$nor": [{"a": {"$in": [null]}}, {"a": {"$type": "string"}}]})", input, INT},
        // {a: "x"} fails the schema, so it passes the "$nor".
        {R"({"$nor": [{"$jsonSchema": {"properties": {"a": {"bsonType": "int"}}}}]})", input,
         input},
        {R"({"a": {"$exists": ""}})", input, input},
    });
}

// Filters on a variable (as $filter's condition narrows its element) narrow the binding.
TEST(MatchField, VariableReferences) {
    ResultSetState state = state_over(fields());
    state.variables.insert_or_assign("v", doc({{"a", any_of({INT, STRING})}}, {"a"}));
    state.variables.insert_or_assign("w", any_of({NUL, INT}));
    const auto apply = [&](std::string name, std::string_view ops) {
        ad::MatchField field =
            agg_ast::testing::read_value<ad::MatchField>(R"({"x": )" + std::string(ops) + "}");
        field.field = ad::Ref::variable(std::move(name));
        ASSERT_TRUE(match_derive_schema(field, state).ok());
    };
    apply("v.a", R"({"$type": "int"})");
    EXPECT_EQ(state.variables.at("v"), doc({{"a", INT}}, {"a"}));
    apply("w", R"({"$ne": null})");
    EXPECT_EQ(state.variables.at("w"), INT);
    // An inequality looks the whole dotted name up: nothing is bound under "v.a".
    state.variables.insert_or_assign("v", doc({{"a", any_of({NUL, INT})}}, {"a"}));
    apply("v.a", R"({"$ne": null})");
    EXPECT_EQ(state.variables.at("v"), doc({{"a", any_of({NUL, INT})}}, {"a"}));
}

TEST(MatchLiterals, SchemasOfOperands) {
    EXPECT_EQ(schema_for_match_bson_literal(bson::Value(std::int64_t{3}), false), numeric());
    EXPECT_EQ(schema_for_match_bson_literal(bson::Value(std::nan("")), false),
              any_of({DOUBLE, DEC}));
    EXPECT_EQ(schema_for_match_bson_literal(bson::Value(bson::Null{}), false), NUL);
    EXPECT_EQ(schema_for_match_bson_literal(bson::Value(bson::Null{}), true), nullish());
    EXPECT_EQ(schema_for_match_bson_literal(agg_ast::testing::bson_value("[1]"), true), arr(ANY));
    EXPECT_EQ(schema_for_array_bson_values(agg_ast::testing::bson_value("[]"), true),
              Schema::any_of({}));
    EXPECT_EQ(schema_for_array_bson_values(bson::Value("x"), true), ANY);
    EXPECT_EQ(schema_for_type_expr(bson::Value("nonsense")), ANY);
}

}  // namespace
}  // namespace schema_derivation::testing
