// Stages that read other collections or run nested pipelines.

#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

// Both fixtures are closed documents whose keys are all required. ORDER is the flowing input in
// most tests below, and ITEM is the foreign collection read by name.
const Schema ITEM = doc({{"sku", STRING}, {"qty", INT}}, {"sku", "qty"});
const Schema ORDER = doc({{"_id", INT}, {"item", STRING}}, {"_id", "item"});

// Namespaces are keyed by database and collection. "items" exists in both "db" and "other" with
// different schemas, so an expected output shows which database a name resolved against.
NamespaceSchemas namespaces() {
    return {
        {{"db", "items"}, ITEM},
        {{"db", "orders"}, ORDER},
        {{"other", "items"}, doc({{"name", STRING}}, {"name"})},
    };
}

// Builds an expected output by adding a required key at a dotted path, creating the documents the
// path passes through, for example "d.depth" gives d a required depth. It then simplifies so the
// result compares equal to derived schemas.
Schema with_key(Schema schema, const char* path, Schema value) {
    insert_required_key_into_document(schema, std::move(value), split_path(path));
    return schema.simplify();
}

// $collection discards the flowing ORDER schema, and the output is exactly the schema registered
// for db.items.
TEST(Collection, ReplacesTheFlowingSchema) {
    EXPECT_SCHEMA(
        derive(R"([{"$collection": {"db": "db", "collection": "items"}}])", ORDER, namespaces()),
        ITEM);
    // The unknown database makes the stage fail, and the state's result set schema must still be
    // ORDER afterwards: a failing stage leaves the state as it was.
    ResultSetState state = state_over(ORDER, namespaces());
    auto result =
        derive_schema(stage(R"({"$collection": {"db": "nodb", "collection": "items"}})"), state);
    EXPECT_DERIVE_ERROR(result, "Unknown reference in current context: nodb.items");
    EXPECT_EQ(state.result_set_schema, ORDER);
}

// Neither schema holds "nope", yet the stage derives. The join fields do not shape the output,
// which only gains a required array of foreign documents under "as".
TEST(Lookup, EqualityForm) {
    EXPECT_SCHEMA(derive(R"([{"$lookup": {"from": "items", "localField": "nope",
                           "foreignField": "nope", "as": "joined"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "joined", arr(ITEM)));
    // A namespace resolves against its own database; a dotted "as" nests.
    EXPECT_SCHEMA(derive(R"([{"$lookup": {"from": {"db": "other", "coll": "items"},
                           "localField": "a", "foreignField": "b", "as": "x.y"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "x.y", arr(doc({{"name", STRING}}, {"name"}))));
    // A bare "from" name is qualified with the current database, so the error names db.nothing.
    EXPECT_DERIVE_ERROR(derive(R"([{"$lookup": {"from": "nothing", "localField": "a",
                                 "foreignField": "b", "as": "x"}}])",
                               ORDER, namespaces()),
                        "Unknown reference in current context: db.nothing");
}

// Each subquery form adds a required array under "as", holding whatever the inner pipeline
// derives.
TEST(Lookup, SubqueryForms) {
    // Without from, the pipeline starts from a closed empty document.
    EXPECT_SCHEMA(derive(R"([{"$lookup": {"pipeline": [{"$documents": [{"k": 1}]}],
                           "as": "x"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "x", arr(doc({{"k", INT}}, {"k"}))));
    // Let variables are derived from the outer documents and seen inside only.
    EXPECT_SCHEMA(derive(R"([{"$lookup": {"from": "items", "let": {"it": "$item"},
                           "pipeline": [{"$set": {"outer": "$$it"}}], "as": "x"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "x", arr(with_key(ITEM, "outer", STRING))));
    // The concise form: local and foreign fields play no part.
    EXPECT_SCHEMA(derive(R"([{"$lookup": {"from": "items", "localField": "a",
                           "foreignField": "b", "pipeline": [{"$count": "n"}], "as": "x"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "x", arr(doc({{"n", INTEGRAL_SCHEMA}}, {"n"}))));
    // A let variable hides an outer one of the same name, inside the pipeline only.
    ResultSetState state = state_over(ORDER, namespaces());
    // The outer v is a DATE. The let binds v to $_id, an INT, so "in" is INT inside the pipeline
    // while "out" after the stage sees DATE again.
    state.variables.emplace("v", DATE);
    auto result = derive_schema_for_pipeline(
        pipeline(R"([{"$lookup": {"let": {"v": "$_id"}, "pipeline": [{"$set": {"in": "$$v"}}],
                     "as": "x"}}, {"$set": {"out": "$$v"}}])"),
        std::nullopt, state);
    EXPECT_SCHEMA(result,
                  with_key(with_key(ORDER, "x", arr(doc({{"in", INT}}, {"in"}))), "out", DATE));
    // Only the outer variable remains, so the let binding did not leak into the state.
    EXPECT_EQ(state.variables.size(), 1u);
    // Errors of a let expression and of the pipeline end the stage.
    EXPECT_DERIVE_ERROR(
        derive(R"([{"$lookup": {"let": {"v": "$$nope"}, "pipeline": [], "as": "x"}}])", ORDER),
        "Unknown reference in current context: nope");
    // An inner stage's error is reported as the $lookup's own error.
    EXPECT_DERIVE_ERROR(
        derive(R"([{"$lookup": {"pipeline": [{"$project": {}}], "as": "x"}}])", ORDER),
        "Invalid $project stage: must have at least one field");
}

// Whether given as a string or an object, $unionWith unites the flowing schema with the other
// collection's schema, or with the output of its pipeline run over that collection.
TEST(UnionWith, Forms) {
    EXPECT_SCHEMA(derive(R"([{"$unionWith": "items"}])", ORDER, namespaces()),
                  Schema::union_(ORDER, ITEM));
    EXPECT_SCHEMA(derive(R"([{"$unionWith": {"coll": "items"}}])", ORDER, namespaces()),
                  Schema::union_(ORDER, ITEM));
    EXPECT_SCHEMA(derive(R"([{"$unionWith": {"coll": "items", "pipeline": [{"$count": "n"}]}}])",
                         ORDER, namespaces()),
                  Schema::union_(ORDER, doc({{"n", INTEGRAL_SCHEMA}}, {"n"})));
    // Only a pipeline: it starts from Any.
    EXPECT_SCHEMA(derive(R"([{"$unionWith": {"pipeline": [{"$limit": 1}]}}])", ORDER), ANY);
    // An empty object names neither a collection nor a pipeline, so it is refused for lack of
    // arguments.
    EXPECT_DERIVE_ERROR(derive(R"([{"$unionWith": {}}])", ORDER),
                        "Not enough arguments for expression: $unionWith");
    // No namespaces are supplied here, so even a known name cannot resolve.
    EXPECT_DERIVE_ERROR(derive(R"([{"$unionWith": "items"}])", ORDER),
                        "Unknown reference in current context: db.items");
}

// Only other.items is registered while the current database stays "db".
TEST(UnionWith, NamespacesAreKeyedByDatabaseToo) {
    // "items" of database "other" is not read when the view is in "db", and the other way round.
    ResultSetState state = state_over(ORDER, {{{"other", "items"}, STRING}});
    // The lookup is keyed by db.items, so the entry under "other" is not used.
    EXPECT_DERIVE_ERROR(
        derive_schema_for_pipeline(pipeline(R"([{"$unionWith": "items"}])"), std::nullopt, state),
        "Unknown reference in current context: db.items");
    state = state_over(ORDER, namespaces());
    // Switching the current database makes the same bare name resolve to other.items, whose schema
    // holds "name".
    state.current_db = "other";
    EXPECT_SCHEMA(
        derive_schema_for_pipeline(pipeline(R"([{"$unionWith": "items"}])"), std::nullopt, state),
        Schema::union_(ORDER, doc({{"name", STRING}}, {"name"})));
}

// Every facet pipeline starts from ORDER. The output is one closed document with one required
// array per facet, and no facets give an empty document.
TEST(Facet, EachFacetFromTheIncomingSchema) {
    EXPECT_SCHEMA(
        derive(R"([{"$facet": {"counted": [{"$count": "n"}], "kept": [{"$limit": 1}]}}])", ORDER),
        doc({{"counted", arr(doc({{"n", INTEGRAL_SCHEMA}}, {"n"}))}, {"kept", arr(ORDER)}},
            {"counted", "kept"}));
    EXPECT_SCHEMA(derive(R"([{"$facet": {}}])", ORDER), doc({}));
    // One failing facet fails the whole stage, even when the others derive.
    EXPECT_DERIVE_ERROR(
        derive(R"([{"$facet": {"a": [{"$limit": 1}], "b": [{"$unionWith": {}}]}}])", ORDER),
        "Not enough arguments for expression: $unionWith");
}

// depthField is inserted into each foreign document at its dotted path as a LONG, while the joined
// array sits under "as" in ORDER.
TEST(GraphLookup, ArrayOfForeignDocuments) {
    EXPECT_SCHEMA(derive(R"([{"$graphLookup": {"from": "items", "startWith": "$item",
                           "connectFromField": "sku", "connectToField": "sku", "as": "tree",
                           "depthField": "d.depth"}}])",
                         ORDER, namespaces()),
                  with_key(ORDER, "tree", arr(with_key(ITEM, "d.depth", LONG))));
    EXPECT_DERIVE_ERROR(derive(R"([{"$graphLookup": {"from": "nothing", "startWith": "$item",
                                 "connectFromField": "a", "connectToField": "b", "as": "t"}}])",
                               ORDER, namespaces()),
                        "Unknown reference in current context: db.nothing");
}

// detail and score_details spell out the expected scoreDetails value. Only inputPipelineName and
// rank are required in each detail entry.
TEST(RankFusion, UnitesItsInputPipelines) {
    const Schema detail = doc({{"inputPipelineName", STRING},
                               {"rank", INT},
                               {"weight", INT},
                               {"value", DECIMAL},
                               {"details", arr(ANY)}},
                              {"inputPipelineName", "rank"});
    const Schema score_details =
        doc({{"value", DECIMAL}, {"description", STRING}, {"details", arr(detail)}},
            {"value", "description"});
    // Both inner pipelines keep ORDER, so their union is ORDER, and scoreDetails is added to it as
    // a required key.
    EXPECT_SCHEMA(derive(R"([{"$rankFusion": {"input": {"pipelines": {
                           "a": [{"$limit": 1}], "b": [{"$skip": 1}]}}, "scoreDetails": true}}])",
                         ORDER),
                  with_key(ORDER, "scoreDetails", score_details));
    // Not one document: no score details.
    EXPECT_SCHEMA(derive(R"([{"$rankFusion": {"input": {"pipelines": {
                           "a": [{"$limit": 1}], "b": [{"$replaceWith": 5}]}},
                           "scoreDetails": true}}])",
                         ORDER),
                  Schema::union_(ORDER, INT));
    // With no input pipelines nothing is united, so the output is UNSAT whichever scoreDetails
    // value is given.
    for (const char* details : {"true", "false"}) {
        SCOPED_TRACE(details);
        EXPECT_SCHEMA(derive(std::string(R"([{"$rankFusion": {"input": {"pipelines": {}},
                               "scoreDetails": )") +
                                 details + "}}]",
                             ORDER),
                      UNSAT);
    }
}

// A $lookup and $facet nested as deep as the readers allow derives, and each level adds one
// array around the level below.
TEST(NestedPipelines, DeepLookupAndFacetChain) {
    // The JSON is built inside out from the innermost $count. Even levels wrap the text in $lookup
    // and odd levels in $facet, and both put the inner output under "x" as an array.
    std::string json = R"([{"$count": "n"}])";
    constexpr int LEVELS = 20;
    for (int level = 0; level < LEVELS; ++level) {
        json = level % 2 == 0 ? R"([{"$lookup": {"pipeline": )" + json + R"(, "as": "x"}}])"
                              : R"([{"$facet": {"x": )" + json + "}}]";
    }
    auto result = derive(json, ORDER);
    ASSERT_TRUE(result.ok()) << outcome(result);
    const Schema* level = &result.value();
    int depth = 0;
    // The walk descends through "x" arrays until a level is not a document or has no "x". It must
    // count exactly LEVELS wrappings and end at the $count output.
    while (const auto* document = level->as_document()) {
        const Schema* x = document->keys.get("x");
        if (!x)
            break;
        ASSERT_NE(x->as_array(), nullptr);
        level = x->as_array();
        ++depth;
    }
    EXPECT_EQ(depth, LEVELS);
    EXPECT_EQ(*level, doc({{"n", INTEGRAL_SCHEMA}}, {"n"}));
}

}  // namespace
}  // namespace schema_derivation::testing
