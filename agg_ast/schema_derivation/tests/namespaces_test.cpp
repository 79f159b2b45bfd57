/*
 * Checks that get_namespaces_for_pipeline collects the database and collection pairs a pipeline
 * reads, given a default database and an optional starting collection. A table test feeds JSON
 * pipelines through walk, and a second test builds Join stages by hand from their fields. Expected
 * lists are written in sorted order with repeats dropped, as the collection-stage row shows, so
 * each comparison depends on order. A stage that names a database hands it down to its
 * subpipeline, while a Join without a collection adds nothing.
 */
#include "agg_ast/schema_derivation/namespaces.hpp"

#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

using Namespaces = std::vector<ad::Namespace>;

// Copies the returned range into a vector so EXPECT_EQ can compare it with an ordered list;
// "orders" is the default starting collection, and nullopt means the pipeline starts from none.
Namespaces walk(std::string_view json, std::optional<std::string> collection = "orders") {
    const auto found = get_namespaces_for_pipeline(pipeline(json), "shop", std::move(collection));
    // The range constructor keeps the order in which found yields its pairs.
    return {found.begin(), found.end()};
}

TEST(NamespacesForPipeline, Table) {
    struct Case {
        const char* name;
        const char* pipeline;
        std::optional<std::string> collection;
        Namespaces expected;
    };
    // Each row gives a pipeline, a starting collection and the expected pairs; an empty pipeline
    // still reports its starting collection, such as shop.orders, and reports nothing without one.
    const Case cases[] = {
        {"empty with a collection", "[]", "orders", {{"shop", "orders"}}},
        {"empty without a collection", "[]", std::nullopt, {}},
        {"equality lookup",
         R"([{"$lookup": {"from": "items", "localField": "a", "foreignField": "b", "as": "x"}}])",
         "orders",
         {{"shop", "items"}, {"shop", "orders"}}},
        {"equality lookup from a namespace",
         R"([{"$lookup": {"from": {"db": "other", "coll": "items"}, "localField": "a",
             "foreignField": "b", "as": "x"}}])",
         std::nullopt,
         {{"other", "items"}}},
        {"subquery lookup from a namespace takes its database downwards",
         R"([{"$lookup": {"from": {"db": "other", "coll": "items"},
             "pipeline": [{"$unionWith": "extra"}], "as": "x"}}])",
         "orders",
         {{"other", "extra"}, {"other", "items"}, {"shop", "orders"}}},
        {"subquery lookup without from over $documents",
         R"([{"$lookup": {"pipeline": [{"$documents": []}], "as": "x"}}])",
         std::nullopt,
         {}},
        {"subquery lookup without from keeps the database",
         R"([{"$lookup": {"pipeline": [{"$unionWith": "extra"}], "as": "x"}}])",
         std::nullopt,
         {{"shop", "extra"}}},
        {"union with a pipeline and no coll",
         R"([{"$unionWith": {"pipeline": [{"$collection": {"db": "d", "collection": "c"}}]}}])",
         std::nullopt,
         {{"d", "c"}}},
        {"union with neither", R"([{"$unionWith": {}}])", std::nullopt, {}},
        {"union with coll only",
         R"([{"$unionWith": {"coll": "u"}}])",
         std::nullopt,
         {{"shop", "u"}}},
        {"union with coll and pipeline",
         R"([{"$unionWith": {"coll": "u", "pipeline": [{"$graphLookup": {"from": "g",
             "startWith": "$a", "connectFromField": "a", "connectToField": "b", "as": "c"}}]}}])",
         std::nullopt,
         {{"shop", "g"}, {"shop", "u"}}},
        {"facet repeats the collection",
         R"([{"$facet": {"one": [{"$unionWith": "u"}], "two": []}}])",
         "orders",
         {{"shop", "orders"}, {"shop", "u"}}},
        {"rank fusion is not walked",
         R"([{"$rankFusion": {"input": {"pipelines": {"p": [{"$unionWith": "u"}]}}}}])",
         std::nullopt,
         {}},
        {"collection stage as written",
         R"([{"$collection": {"db": "b", "collection": "a"}},
             {"$collection": {"db": "a", "collection": "z"}},
             {"$collection": {"db": "db", "collection": "coll"}},
             {"$collection": {"db": "db", "collection": "c"}},
             {"$collection": {"db": "a", "collection": "z"}}])",
         std::nullopt,
         {{"a", "z"}, {"b", "a"}, {"db", "c"}, {"db", "coll"}}},
    };
    for (const Case& c : cases) {
        // All rows share one assertion, so the trace names the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.pipeline, c.collection), c.expected);
    }
}

TEST(NamespacesForPipeline, JoinAddsItsCollectionOnly) {
    // The $unionWith of "hidden" appears in none of the expected pairs, so whatever this Join's
    // pipeline reads is not reported.
    const ad::Join with_collection{std::nullopt,
                                   "j",
                                   ad::JoinType::Inner,
                                   std::nullopt,
                                   pipeline(R"([{"$unionWith": "hidden"}])"),
                                   std::nullopt};
    ad::Join without_collection = with_collection;
    // Without a collection this Join contributes no pair at all.
    without_collection.collection.reset();
    ad::Join with_database = with_collection;
    // An explicit database replaces the default "shop", giving elsewhere.j.
    with_database.database = "elsewhere";
    std::vector<ad::Stage> stages;
    stages.emplace_back(ad::as<ad::StageKind::Join>, common::Box<ad::Join>(with_collection));
    stages.emplace_back(ad::as<ad::StageKind::Join>, common::Box<ad::Join>(without_collection));
    stages.emplace_back(ad::as<ad::StageKind::Join>, common::Box<ad::Join>(with_database));
    // With no starting collection, only the two Joins that keep a collection add pairs: shop.j and
    // elsewhere.j.
    const auto found = get_namespaces_for_pipeline(std::move(stages), "shop", std::nullopt);
    EXPECT_EQ(Namespaces(found.begin(), found.end()),
              (Namespaces{{"elsewhere", "j"}, {"shop", "j"}}));
}

}  // namespace
}  // namespace schema_derivation::testing
