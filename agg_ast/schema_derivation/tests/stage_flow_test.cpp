// Stages over the flowing documents.

#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

using vantusql::schema::definitions::ANY_DOCUMENT;
using vantusql::schema::definitions::Document;

const Schema OID{Atomic::ObjectId};
const Schema LONG_OR_NULL = any_of({LONG, NUL});

// _id and a required, b optional, tags an array of strings.
Schema orders() {
    return doc({{"_id", OID}, {"a", INT}, {"b", STRING}, {"tags", arr(STRING)}},
               {"_id", "a", "tags"});
}

DeriveResult derive_stage(std::string_view json, Schema input) {
    ResultSetState state = state_over(std::move(input));
    return derive_schema(stage(json), state);
}

TEST(FlowStages, UnchangedStagesReturnTheirInputAsIs) {
    // Not simplified: the stage returns a copy, only the driver simplifies.
    const Schema input = doc({{"a", any_of({INT})}}, {"a"});
    for (const char* json : {
             R"({"$limit": 5})",
             R"({"$skip": 5})",
             R"({"$sort": {"a": -1}})",
             R"({"$sample": {"size": 3}})",
             R"({"$redact": "$$PRUNE"})",
             R"({"$search": {"index": "i", "text": {}}})",
             R"({"$vectorSearch": 3})",
         }) {
        SCOPED_TRACE(json);
        EXPECT_SCHEMA(derive_stage(json, input), input);
    }
}

TEST(FlowStages, SearchMetaIgnoresItsInput) {
    const Schema expected =
        doc({{"count", doc({{"lowerBound", LONG}, {"total", LONG}})}}, {"count"});
    EXPECT_EQ(SEARCH_META.get(), expected);
    EXPECT_SCHEMA(derive_stage(R"({"$searchMeta": "$x"})", orders()), expected);
    EXPECT_SCHEMA(derive_stage(R"({"$searchMeta": {}})", ANY), expected);
}

TEST(FlowStages, RefusedStagesCarryTheirDebugText) {
    for (const char* json : {
             R"({"$join": {"joinType": "inner", "pipeline": []}})",
             R"({"$join": ["d", "c", "inner", null, [], null]})",
             R"({"$geoNear": {"near": [1, 2], "distanceField": "d"}})",
         }) {
        SCOPED_TRACE(json);
        const ad::Stage refused = stage(json);
        EXPECT_DERIVE_ERROR(
            derive_stage(json, orders()),
            "Cannot derive schema for unsupported stage: " + common::debug_string(refused));
    }
    ad::EquiJoin join{std::nullopt, "c", ad::JoinType::Left, "a", "b", "out"};
    ResultSetState state = state_over(orders());
    auto result = derive_schema(ad::Stage(ad::as<ad::StageKind::EquiJoin>, join), state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(common::debug_string(result.error()),
              "InvalidStage(EquiJoin(EquiJoin { database: None, collection: Some(\"c\"), "
              "join_type: Left, local_field: \"a\", foreign_field: \"b\", as_var: \"out\" }))");
}

TEST(FlowStages, CountReplacesTheDocuments) {
    EXPECT_SCHEMA(derive(R"([{"$count": "n"}])", orders()), doc({{"n", INTEGRAL_SCHEMA}}, {"n"}));
    // The name is one key, never a path.
    EXPECT_SCHEMA(derive(R"([{"$count": "a.b"}])", ANY), doc({{"a.b", INTEGRAL_SCHEMA}}, {"a.b"}));
}

TEST(FlowStages, Documents) {
    EXPECT_SCHEMA(derive(R"([{"$documents": []}])", orders()),
                  any_of({MISSING, ANY_DOCUMENT.get()}));
    EXPECT_SCHEMA(
        derive(R"([{"$documents": [{"a": 1}, {"a": "x", "b": true}]}])", ANY),
        Schema::union_(doc({{"a", INT}}, {"a"}), doc({{"a", STRING}, {"b", BOOL}}, {"a", "b"})));
    // An entry "$literal" holding an empty document is no field; any other operator entry is
    // no field either, and not known.
    EXPECT_SCHEMA(derive(R"([{"$documents": [{"$literal": {}, "a": 1}]}])", ANY),
                  doc({{"a", INT}}, {"a"}));
    EXPECT_DERIVE_ERROR(derive(R"([{"$documents": [{"$literal": {"a": 1}}]}])", ANY),
                        "Cannot derive schema for unsupported operator: $literal");
    EXPECT_DERIVE_ERROR(derive(R"([{"$documents": [{"$mergeObjects": [{"a": 1}]}]}])", ANY),
                        "Cannot derive schema for unsupported operator: $mergeObjects");
    // The expression form yields the expression's schema as it is.
    EXPECT_SCHEMA(derive(R"([{"$documents": "$tags"}])", orders()), arr(STRING));
}

TEST(FlowStages, ReplaceRoot) {
    const Schema input = doc({{"sub", doc({{"x", INT}}, {"x"})}}, {"sub"});
    EXPECT_SCHEMA(derive(R"([{"$replaceWith": "$sub"}])", input), doc({{"x", INT}}, {"x"}));
    EXPECT_SCHEMA(derive(R"([{"$replaceRoot": {"newRoot": "$sub"}}])", input),
                  doc({{"x", INT}}, {"x"}));
    // No check that the new root is a document.
    EXPECT_SCHEMA(derive(R"([{"$replaceWith": 5}])", input), INT);
}

TEST(FlowStages, SortByCount) {
    EXPECT_SCHEMA(derive(R"([{"$sortByCount": "$a"}])", orders()),
                  doc({{"_id", INT}, {"count", INTEGRAL_SCHEMA}}, {"_id", "count"}));
    // Documents without the field are counted under a null "_id": {_id: null, count: 2}.
    EXPECT_SCHEMA(
        derive(R"([{"$sortByCount": "$b"}])", orders()),
        doc({{"_id", any_of({NUL, STRING})}, {"count", INTEGRAL_SCHEMA}}, {"_id", "count"}));
}

TEST(FlowStages, Group) {
    ResultSetState state = state_over(orders());
    EXPECT_SCHEMA(
        derive_schema_for_pipeline(pipeline(R"([{"$group": {"_id": "$b"}}])"), std::nullopt, state),
        doc({{"_id", any_of({STRING, NUL})}}, {"_id"}));
    EXPECT_FALSE(state.accumulator_context);
    // "_id" replaces an aggregation of that name; missing becomes null everywhere.
    EXPECT_SCHEMA(derive(R"([{"$group": {"_id": "$a", "x": "$b", "y": 1}}])", orders()),
                  doc({{"_id", INT}, {"x", any_of({STRING, NUL})}, {"y", INT}}, {"_id", "x", "y"}));
    EXPECT_DERIVE_ERROR(derive(R"([{"$group": {"_id": "$$nope"}}])", orders()),
                        "Unknown reference in current context: nope");
}

TEST(FlowStages, Unwind) {
    struct Case {
        const char* stage;
        Schema input;
        Schema expected;
    };
    const Schema tags = doc({{"tags", arr(STRING)}, {"k", INT}}, {"tags", "k"});
    const Case cases[] = {
        {R"({"$unwind": "$tags"})", tags, doc({{"tags", STRING}, {"k", INT}}, {"tags", "k"})},
        {R"({"$unwind": {"path": "$tags", "includeArrayIndex": "i"}})", tags,
         doc({{"tags", STRING}, {"k", INT}, {"i", LONG}}, {"tags", "k", "i"})},
        // Preserve: the input without the field united with the unwound field alone.
        {R"({"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}})", tags,
         Schema::union_(doc({{"k", INT}}, {"k"}), doc({{"tags", STRING}}, {"tags"}))},
        {R"({"$unwind": {"path": "$tags", "includeArrayIndex": "i",
             "preserveNullAndEmptyArrays": true}})",
         tags,
         [] {
             Schema s = Schema::union_(doc({{"k", INT}}, {"k"}), doc({{"tags", STRING}}, {"tags"}));
             insert_required_key_into_document(s, LONG_OR_NULL, split_path("i"));
             return s.simplify();
         }()},
        // A member that is no array makes the index nullable.
        {R"({"$unwind": {"path": "$t", "includeArrayIndex": "i"}})",
         doc({{"t", any_of({arr(INT), STRING})}}, {"t"}),
         doc({{"t", any_of({INT, STRING})}, {"i", LONG_OR_NULL}}, {"t", "i"})},
        // Without preserve an optional field is never missing afterwards.
        {R"({"$unwind": "$t"})", doc({{"t", arr(INT)}}), doc({{"t", INT}}, {"t"})},
        // Preserve keeps a document whose path is missing, with a null index.
        {R"({"$unwind": {"path": "$t.x", "includeArrayIndex": "i",
             "preserveNullAndEmptyArrays": true}})",
         doc({{"t", INT}}, {"t"}), doc({{"t", INT}, {"i", LONG_OR_NULL}}, {"t", "i"})},
        // Preserve unwinds once: {t: [[1]]} gives {t: [1]}.
        {R"({"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": true}})",
         doc({{"t", arr(arr(INT))}}, {"t"}), doc({{"t", arr(INT)}})},
        // A path that is not in the schema adds no index.
        {R"({"$unwind": {"path": "$nope", "includeArrayIndex": "i"}})", tags, tags},
        // Only field references count: the promoted input, simplified back.
        {R"({"$unwind": {"path": "$$v", "includeArrayIndex": "i"}})", doc({{"tags", arr(STRING)}}),
         doc({{"tags", arr(STRING)}})},
        // Through a nested path whose parent may be a document or null.
        {R"({"$unwind": "$p.q"})",
         doc({{"p", any_of({NUL, doc({{"q", arr(INT)}}, {"q"})})}}, {"p"}),
         doc({{"p", doc({{"q", INT}}, {"q"})}}, {"p"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        EXPECT_SCHEMA(derive(std::string("[") + c.stage + "]", c.input), c.expected);
    }
}

TEST(FlowStages, Buckets) {
    EXPECT_SCHEMA(derive(R"([{"$bucket": {"groupBy": "$a", "boundaries": [0, 10]}}])", orders()),
                  doc({{"_id", INT}, {"count", INTEGRAL_SCHEMA}}, {"_id", "count"}));
    EXPECT_SCHEMA(
        derive(R"([{"$bucket": {"groupBy": "$a", "boundaries": [0, 10], "default": "other",
                    "output": {"firstB": "$b", "_id": true}}}])",
               orders()),
        doc({{"_id", any_of({INT, STRING})}, {"firstB", any_of({STRING, NUL})}},
            {"_id", "firstB"}));
    EXPECT_SCHEMA(derive(R"([{"$bucketAuto": {"groupBy": "$a", "buckets": 4}}])", orders()),
                  doc({{"_id", doc({{"min", INT}, {"max", INT}}, {"min", "max"})},
                       {"count", INTEGRAL_SCHEMA}},
                      {"_id", "count"}));
    EXPECT_DERIVE_ERROR(
        derive(R"([{"$bucketAuto": {"groupBy": "$a", "buckets": 4, "output": {"x": "$$nope"}}}])",
               orders()),
        "Unknown reference in current context: nope");
}

TEST(FlowStages, AddFieldsAndUnset) {
    const Schema input = doc({{"a", doc({{"x", INT}}, {"x"})}, {"n", INT}}, {"a", "n"});
    // A written document is a set of nested fields: over a document it merges, through an
    // array it reaches each element ({a: [1, {}]} becomes {a: [{b: 1}, {b: 1}]}).
    EXPECT_SCHEMA(derive(R"([{"$addFields": {"a": {"b": "$n"}}}])", input),
                  doc({{"a", doc({{"b", INT}, {"x", INT}}, {"b", "x"})}, {"n", INT}}, {"a", "n"}));
    EXPECT_SCHEMA(derive(R"([{"$addFields": {"a": {"b": "$n"}}}])",
                         doc({{"a", arr(any_of({INT, doc({})}))}, {"n", INT}}, {"a", "n"})),
                  doc({{"a", arr(doc({{"b", INT}}, {"b"}))}, {"n", INT}}, {"a", "n"}));
    // Anything else replaces.
    EXPECT_SCHEMA(derive(R"([{"$set": {"a": 5}}])", input),
                  doc({{"a", INT}, {"n", INT}}, {"a", "n"}));
    // A new nested path is created required; every entry reads the stage's input, so a later
    // entry does not see an earlier one ("$c.d" is missing: {n: 1} gives {c: {d: 1}, n: 1}).
    EXPECT_SCHEMA(derive(R"([{"$set": {"c.d": "$n", "e": "$c.d"}}])", input),
                  doc({{"a", doc({{"x", INT}}, {"x"})}, {"c", doc({{"d", INT}}, {"d"})}, {"n", INT}},
                      {"a", "c", "n"}));
    EXPECT_SCHEMA(derive(R"([{"$set": {"n": "x", "m": "$n"}}])", input),
                  doc({{"a", doc({{"x", INT}}, {"x"})}, {"m", INT}, {"n", STRING}}, {"a", "m", "n"}));
    EXPECT_SCHEMA(derive(R"([{"$unset": "a.x"}])", input),
                  doc({{"a", doc({})}, {"n", INT}}, {"a", "n"}));
    EXPECT_SCHEMA(derive(R"([{"$unset": ["a", "n", "zz"]}])", input), doc({}));
}

TEST(FlowStages, SetWindowFields) {
    ResultSetState state = state_over(orders());
    EXPECT_SCHEMA(derive_schema_for_pipeline(
                      pipeline(R"([{"$setWindowFields": {"output": {"w.b": {"$first": "$b"}}}}])"),
                      std::nullopt, state),
                  [] {
                      Schema expected = promote_missing(orders());
                      Schema b = any_of({STRING, NUL});
                      insert_required_key_into_document(expected, b, split_path("w.b"));
                      return expected.simplify();
                  }());
    EXPECT_FALSE(state.accumulator_context);
}

TEST(FlowStages, Densify) {
    const Schema input = doc({{"t", DATE}, {"p", STRING}, {"q", INT}}, {"t", "p"});
    EXPECT_SCHEMA(
        derive(R"([{"$densify": {"field": "t", "partitionByFields": ["p", "zz"],
                    "range": {"step": 1, "bounds": "full"}}}])",
               input),
        Schema::document_union(input, doc({{"t", DATE}, {"p", STRING}}, {"t", "p"})).simplify());
}

TEST(FlowStages, Fill) {
    const Schema input =
        doc({{"a", any_of({INT, NUL})}, {"b", any_of({STRING, MISSING})}}, {"a", "b"});
    EXPECT_SCHEMA(
        derive(R"([{"$fill": {"output": {"a": {"method": "linear"}, "b": {"value": 0},
                   "c": {"value": true}}}}])",
               input),
        doc({{"a", any_of({NUL, INT, DOUBLE})}, {"b", any_of({STRING, INT})}, {"c", BOOL}},
            {"a", "b", "c"}));
    EXPECT_DERIVE_ERROR(derive(R"([{"$fill": {"output": {"x.y": {"method": "locf"}}}}])", input),
                        "Unknown reference in current context: x.y");
}

TEST(FlowStages, MatchNarrowsThePromotedInput) {
    const Schema input = doc({{"a", any_of({INT, STRING})}, {"b", STRING}}, {"a"});
    ResultSetState state = state_over(input);
    auto result = derive_schema(stage(R"({"$match": {"a": {"$type": "string"}}})"), state);
    ASSERT_TRUE(result.ok()) << outcome(result);
    // The stage returns what it left in the state: promoted, then narrowed.
    EXPECT_EQ(result.value(), state.result_set_schema);
    EXPECT_EQ(get_schema_for_path(result.value(), split_path("a"))->simplify(), STRING);
    EXPECT_EQ(get_schema_for_path(result.value(), split_path("b"))->simplify(),
              any_of({STRING, MISSING}));
    // The first failing predicate ends the stage.
    EXPECT_FALSE(derive(R"([{"$match": {"$expr": {"$eq": ["$$nope", 1]}, "a": 1}}])", input).ok());
}

}  // namespace
}  // namespace schema_derivation::testing

namespace schema_derivation::testing {
namespace {

// A path as long as a field name allows, built by $set and then unwound: every step walks the
// path once, so this finishes at once instead of walking it once per prefix.
// Each stage's schema admits what the server really outputs; the comment names an output
// document the earlier rule rejected.
TEST(FlowStages, OutputsAdmitEveryRealDocument) {
    struct Case {
        const char* pipeline;
        Schema input;
        Schema expected;
    };
    const Schema values = doc({{"v", INT}, {"d", DOUBLE}, {"t", STRING}}, {"v", "d", "t"});
    const Schema nested = doc({{"a", doc({{"x", INT}}, {"x"})}, {"n", INT}}, {"a", "n"});
    const Case cases[] = {
        // {_id: null, f: ["x"]}: an accumulator takes the array whole.
        {R"([{"$group": {"_id": null, "f": {"$first": "$tags"}}}])", orders(),
         doc({{"_id", NUL}, {"f", arr(STRING)}}, {"_id", "f"})},
        // {_id: null, s: 0, a: null}: $sum of no number is 0, $avg leaves arrays out.
        {R"([{"$group": {"_id": null, "s": {"$sum": "$zz"}, "a": {"$avg": "$tags"}}}])", orders(),
         doc({{"_id", NUL}, {"s", INT}, {"a", NUL}}, {"_id", "s", "a"})},
        // {_id: 0, count: 1}: a bucket is named by its lower boundary.
        {R"([{"$bucket": {"groupBy": "$d", "boundaries": [0, 10]}}])", values,
         doc({{"_id", INT}, {"count", INTEGRAL_SCHEMA}}, {"_id", "count"})},
        // {_id: 0, f: ["x"]}: bucket outputs are accumulators.
        {R"([{"$bucket": {"groupBy": "$a", "boundaries": [0, 10],
             "output": {"f": {"$first": "$tags"}}}}])",
         orders(), doc({{"_id", INT}, {"f", arr(STRING)}}, {"_id", "f"})},
        // {_id: {min: 1.0, max: 1.6}, count: 1}: a granularity rounds to doubles.
        {R"([{"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": "R5"}}])", values,
         doc({{"_id", doc({{"min", any_of({INT, DOUBLE})}, {"max", any_of({INT, DOUBLE})}},
                          {"min", "max"})},
              {"count", INTEGRAL_SCHEMA}},
             {"_id", "count"})},
        // {t: "x", i: null}: a value that is no array is unwound with a null index.
        {R"([{"$unwind": {"path": "$t", "includeArrayIndex": "i"}}])", values,
         doc({{"v", INT}, {"d", DOUBLE}, {"t", STRING}, {"i", LONG_OR_NULL}},
             {"v", "d", "t", "i"})},
        // {p: {q: "x", r: 1}}: every document the path may cross.
        {R"([{"$unwind": "$p.q"}])",
         doc({{"p", any_of({doc({{"q", arr(INT)}}, {"q"}),
                            doc({{"q", arr(STRING)}, {"r", INT}}, {"q", "r"})})}},
             {"p"}),
         doc({{"p", doc({{"q", any_of({INT, STRING})}, {"r", INT}}, {"q"})}}, {"p"})},
        // {n: 1}: $redact pruned the embedded document.
        {R"([{"$redact": "$$DESCEND"}])", nested,
         doc({{"a", doc({{"x", INT}}, {"x"})}, {"n", INT}}, {"n"})},
        // {v: 0.5}: the steps of a double.
        {R"([{"$densify": {"field": "v", "range": {"step": 0.5, "bounds": [0, 2]}}}])",
         doc({{"v", INT}}, {"v"}), doc({{"v", any_of({INT, LONG, DOUBLE})}}, {"v"})},
        // {a: null}: nothing before it to carry forward.
        {R"([{"$fill": {"sortBy": {"v": 1}, "output": {"a": {"method": "locf"}}}}])",
         doc({{"a", any_of({INT, NUL})}}, {"a"}), doc({{"a", any_of({NUL, INT})}}, {"a"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        EXPECT_SCHEMA(derive(c.pipeline, c.input), c.expected);
    }
}

TEST(FlowStages, LongPathsCostOneWalk) {
    std::string path = "p";
    for (int i = 0; i < 50'000; ++i)
        path += ".p";
    const std::string json = R"([{"$set": {")" + path + R"(": [1]}}, {"$unwind": {"path": "$)" +
                             path + R"(", "includeArrayIndex": "i"}}])";
    auto result = derive(json, doc({}));
    ASSERT_TRUE(result.ok()) << outcome(result);
    const Schema* level = &result.value();
    for (int i = 0; i <= 50'000; ++i) {
        ASSERT_NE(level->as_document(), nullptr) << i;
        level = level->get_key("p");
        ASSERT_NE(level, nullptr) << i;
    }
    EXPECT_EQ(*level, INT);
    EXPECT_EQ(*result.value().get_key("i"), LONG);
}

}  // namespace
}  // namespace schema_derivation::testing
