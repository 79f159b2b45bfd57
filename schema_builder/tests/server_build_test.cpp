// Whole builds through the driver against the loopback test server: the commands as the server
// received them (element order and number types included), the order in which namespaces are
// processed, and what the result set holds afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "common/debug.hpp"
#include "schema_builder/tests/deployment.hpp"
#include "schema_builder/tests/patterns.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"

namespace schema_builder {
namespace {

using Json = nlohmann::ordered_json;
using orchestration::BuilderOptions;
using orchestration::NamespaceType;
using orchestration::result_set::ResultSet;
using testing::Deployment;
using vantusql::schema::definitions::Schema;

Json int32(int value) {
    return Json{{"$numberInt", std::to_string(value)}};
}
Json int64(long long value) {
    return Json{{"$numberLong", std::to_string(value)}};
}

// The aggregate commands received, in arrival order, with the database and collection named.
std::vector<Json> aggregates(::testing::TestServer& server, std::string_view database = {},
                             std::string_view collection = {}) {
    std::vector<Json> out;
    for (Json& body : server.commands("aggregate")) {
        if ((database.empty() || body["$db"] == database) &&
            (collection.empty() || body["aggregate"] == collection)) {
            out.push_back(std::move(body));
        }
    }
    return out;
}

std::string first_stage(const Json& body) {
    return body["pipeline"][0].begin().key();
}

// The queries of the partition loop: their pipeline starts with "$match".
std::vector<Json> partition_queries(const std::vector<Json>& bodies) {
    std::vector<Json> out;
    std::copy_if(bodies.begin(), bodies.end(), std::back_inserter(out),
                 [](const Json& b) { return first_stage(b) == "$match"; });
    return out;
}

// {"$jsonSchema": ...} of a schema, as the builder would send it.
bson::Document json_schema_filter(const Schema& schema) {
    auto record = vantusql::schema::definitions::to_json_schema(schema);
    auto written =
        vantusql::json_schema::serialize(record.value(), vantusql::json_schema::STACK_RED_ZONE,
                                         vantusql::json_schema::STACK_SEGMENT_SIZE);
    return bson::Document{{"$jsonSchema", written.value()}};
}

// The documents of a collection that do not satisfy the schema, as the server judges them.
std::vector<bson::Document> documents_outside(Deployment& deployment, const std::string& database,
                                              const std::string& collection, const Schema& schema) {
    bson::Document filter{{"$nor", bson::Array{bson::Value(json_schema_filter(schema))}}};
    return deployment.find(database, collection, std::move(filter));
}

class BuildAgainstServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        deployment_ = new Deployment(testing::builder_fixture());
        BuilderOptions options;
        options.schema_collection = "schemas";
        options.exclude_list = testing::patterns({"*.schemas", "shop.hidden"});
        auto built = deployment_->build(std::move(options));
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        result_ = new ResultSet(std::move(*built));
    }
    static void TearDownTestSuite() {
        delete result_;
        delete deployment_;
        result_ = nullptr;
        deployment_ = nullptr;
    }
    void SetUp() override {
        if (result_ == nullptr) {
            GTEST_SKIP() << "the build failed";
        }
    }

    static bool has_schema(const char* database, const char* collection) {
        auto catalog = result_->catalogs.find(database);
        return catalog != result_->catalogs.end() && catalog->second.contains(collection);
    }

    static inline Deployment* deployment_ = nullptr;
    static inline ResultSet* result_ = nullptr;
};

TEST_F(BuildAgainstServer, ExaminesExactlyTheAdmittedNamespaces) {
    for (const char* name :
         {"orders", "changing", "split", "seeded", "weather", "bigOrders", "hiddenView"}) {
        EXPECT_TRUE(has_schema("shop", name)) << name;
    }
    // Excluded, double-underscore, system, unsampleable: no schema.
    for (const char* name :
         {"schemas", "hidden", "__internal", "system.views", "system.buckets.weather", "noindex"}) {
        EXPECT_FALSE(has_schema("shop", name)) << name;
    }
    for (const char* database : {"admin", "config", "local"}) {
        EXPECT_FALSE(result_->catalogs.contains(database)) << database;
    }
    // System databases are never listed or queried; the database listing itself goes to admin.
    for (const Json& message : deployment_->server().messages()) {
        const Json& body = message["body"];
        if (!body.is_object() || body.empty() || body.begin().key() == "listDatabases") {
            continue;
        }
        const std::string db = body.value("$db", "");
        if (db == "config" || db == "local" ||
            (db == "admin" && body.begin().key() != "endSessions" &&
             body.begin().key() != "hello" && body.begin().key() != "isMaster" &&
             body.begin().key() != "ping")) {
            ADD_FAILURE() << "sent to a system database: " << body.dump();
        }
    }
    for (const Json& body : aggregates(deployment_->server())) {
        const std::string collection = body["aggregate"];
        EXPECT_FALSE(collection.starts_with("system.") || collection.starts_with("__"))
            << body.dump();
    }
}

TEST_F(BuildAgainstServer, ListsEachDatabaseWithTheExactCommand) {
    const auto listings = deployment_->server().commands("listCollections");
    ASSERT_EQ(listings.size(), 1u);  // shop only
    const Json& body = listings[0];
    EXPECT_EQ(body["$db"], "shop");
    auto it = body.begin();
    EXPECT_EQ(it.key(), "listCollections");
    EXPECT_EQ(it.value(), (Json{{"$numberDouble", "1.0"}}));
    ++it;
    EXPECT_EQ(it.key(), "authorizedCollections");
    EXPECT_EQ(it.value(), true);
    EXPECT_FALSE(body.contains("filter"));
    EXPECT_FALSE(body.contains("nameOnly"));
}

// A small collection: statistics, two bounds, no split, one inclusive range, and queries that
// ask only for what the schema so far does not describe.
TEST_F(BuildAgainstServer, SmallCollectionQueries) {
    const auto bodies = aggregates(deployment_->server(), "shop", "orders");
    ASSERT_GE(bodies.size(), 4u);
    EXPECT_EQ(bodies[0]["pipeline"], Json::parse(R"([{"$collStats": {"storageStats": {}}}])"));
    EXPECT_FALSE(bodies[0].contains("hint"));
    for (int i : {1, 2}) {
        const int direction = i == 1 ? 1 : -1;
        EXPECT_EQ(bodies[i]["pipeline"], (Json::array({Json{{"$sort", {{"_id", int32(direction)}}}},
                                                       Json{{"$limit", int32(1)}},
                                                       Json{{"$project", {{"_id", int32(1)}}}}})))
            << bodies[i].dump();
        EXPECT_FALSE(bodies[i].contains("hint"));
    }
    for (const Json& body : bodies) {
        EXPECT_EQ(body.dump().find("$sampleRate"), std::string::npos) << body.dump();
    }

    const auto queries = partition_queries(bodies);
    ASSERT_GE(queries.size(), 2u);
    const Json& first = queries[0];
    EXPECT_EQ(
        first["pipeline"],
        (Json::array(
            {Json{{"$match",
                   {{"_id", {{"$nin", Json::array()}, {"$gte", int32(0)}, {"$lte", int32(29)}}}}}},
             Json{{"$sort", {{"_id", int32(1)}}}}, Json{{"$limit", int64(20)}}})));
    EXPECT_EQ(first["hint"], (Json{{"_id", int32(1)}}));
    // The hint is the only option: no batch size, comment, time limit or read concern.
    for (const Json* body : {&first, &bodies[0]}) {
        for (const auto& [key, value] : body->items()) {
            EXPECT_TRUE(key == "aggregate" || key == "pipeline" || key == "cursor" ||
                        key == "hint" || key == "$db" || key == "lsid" ||
                        key == "$readPreference" || key == "$clusterTime")
                << key;
        }
        EXPECT_EQ((*body)["cursor"], Json::object());
    }

    // The next query starts at the last key seen, keeps the inclusive upper bound and leaves out
    // every document that the schema so far describes.
    const Json& match = queries[1]["pipeline"][0]["$match"];
    auto key = match.begin();
    EXPECT_EQ(key.key(), "_id");
    EXPECT_EQ(key.value()["$gte"], int32(19));
    EXPECT_EQ(key.value()["$lte"], int32(29));
    EXPECT_TRUE(key.value()["$nin"].is_array());
    ++key;
    ASSERT_NE(key, match.end());
    EXPECT_EQ(key.key(), "$nor");
    ASSERT_EQ(key.value().size(), 1u);
    EXPECT_TRUE(key.value()[0].contains("$jsonSchema"));
    EXPECT_EQ(queries[1]["pipeline"][2], (Json{{"$limit", int64(20)}}));
    EXPECT_EQ(queries[1]["hint"], (Json{{"_id", int32(1)}}));
}

// A collection declared larger than one partition: the "$sampleRate" split with its hint, then
// ranges that chain from the smallest key to the largest, only the last one inclusive.
TEST_F(BuildAgainstServer, PartitionedCollectionQueries) {
    const auto bodies = aggregates(deployment_->server(), "shop", "split");
    const auto split = std::find_if(bodies.begin(), bodies.end(), [](const Json& b) {
        return b.dump().find("$sampleRate") != std::string::npos;
    });
    ASSERT_NE(split, bodies.end());
    // 150 MiB: two partitions over 200 documents, so 2 / 200 * 2.
    EXPECT_EQ(
        split->at("pipeline"),
        (Json::array({Json{{"$sort", {{"_id", int32(1)}}}}, Json{{"$project", {{"_id", int32(1)}}}},
                      Json{{"$match", {{"$sampleRate", {{"$numberDouble", "0.02"}}}}}}})));
    EXPECT_EQ(split->at("hint"), (Json{{"_id", int32(1)}}));

    // The first query of each partition is the one without a schema filter.
    std::vector<Json> ranges;
    for (const Json& query : partition_queries(bodies)) {
        const Json& match = query["pipeline"][0]["$match"];
        if (!match.contains("$nor")) {
            ranges.push_back(match["_id"]);
        }
    }
    ASSERT_GE(ranges.size(), 2u);
    std::sort(ranges.begin(), ranges.end(), [](const Json& a, const Json& b) {
        return std::stoi(a["$gte"]["$numberInt"].get<std::string>()) <
               std::stoi(b["$gte"]["$numberInt"].get<std::string>());
    });
    EXPECT_EQ(ranges.front()["$gte"], int32(0));
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i]["$nin"], Json::array());
        ASSERT_TRUE(ranges[i].contains("$lt")) << ranges[i].dump();
        EXPECT_FALSE(ranges[i].contains("$lte"));
        EXPECT_EQ(ranges[i]["$lt"], ranges[i + 1]["$gte"]);
    }
    EXPECT_FALSE(ranges.back().contains("$lt"));
    EXPECT_EQ(ranges.back()["$lte"], int32(199));
}

TEST_F(BuildAgainstServer, TimeSeriesIsPartitionedOnItsTimeFieldWithTheMetaHint) {
    const auto queries = partition_queries(aggregates(deployment_->server(), "shop", "weather"));
    ASSERT_FALSE(queries.empty());
    EXPECT_TRUE(queries[0]["pipeline"][0]["$match"].contains("ts"));
    EXPECT_EQ(queries[0]["pipeline"][1], (Json{{"$sort", {{"ts", int32(1)}}}}));
    EXPECT_EQ(queries[0]["hint"], (Json{{"sensor", int32(1)}, {"ts", int32(1)}}));
}

// Views start only after every collection of their database has ended; a view without the
// schemas of its sources samples its source with "$sample" first and no hint; a view that would
// write is never sent.
TEST_F(BuildAgainstServer, ViewsAfterCollectionsAndTheirFallback) {
    const auto all = aggregates(deployment_->server(), "shop");
    std::size_t last_collection = 0;
    std::optional<std::size_t> fallback;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (first_stage(all[i]) == "$sample") {
            fallback = fallback.value_or(i);
        } else {
            last_collection = i;
        }
    }
    ASSERT_TRUE(fallback.has_value());
    EXPECT_GT(*fallback, last_collection);
    const Json& sample = all[*fallback];
    EXPECT_EQ(sample["aggregate"], "hidden");
    EXPECT_EQ(sample["pipeline"], (Json::array({Json{{"$sample", {{"size", int64(1000)}}}},
                                                Json{{"$project", {{"secret", int32(1)}}}}})));
    EXPECT_FALSE(sample.contains("hint"));

    for (const Json& body : all) {
        EXPECT_EQ(body.dump().find("$out"), std::string::npos) << body.dump();
    }
    EXPECT_TRUE(has_schema("shop", "bigOrders"));  // derived: no sample of "orders"
    for (const Json& body : aggregates(deployment_->server(), "shop", "orders")) {
        EXPECT_NE(first_stage(body), "$sample");
    }
}

TEST_F(BuildAgainstServer, StoredSchemaSeedsTheLoop) {
    const auto finds = deployment_->server().commands("find");
    EXPECT_TRUE(std::any_of(finds.begin(), finds.end(), [](const Json& body) {
        return body["find"] == "schemas" && body["$db"] == "shop";
    }));
    const auto queries = partition_queries(aggregates(deployment_->server(), "shop", "seeded"));
    ASSERT_FALSE(queries.empty());
    // The first query already asks only for what the stored schema lacks, and finds nothing.
    EXPECT_TRUE(queries[0]["pipeline"][0]["$match"].contains("$nor"));
    EXPECT_EQ(queries.size(), 1u);
    EXPECT_FALSE(result_->changed_namespaces.contains({"shop", "seeded"}));
    EXPECT_TRUE(has_schema("shop", "seeded"));
}

TEST_F(BuildAgainstServer, CollectionWhosePartitionsAllFailHasNoSchemaButAFailure) {
    EXPECT_FALSE(has_schema("shop", "noindex"));
    const auto failure = std::find_if(
        result_->failures.begin(), result_->failures.end(),
        [](const auto& f) { return f.database == "shop" && f.collection == "noindex"; });
    ASSERT_NE(failure, result_->failures.end());
    EXPECT_EQ(failure->namespace_type, NamespaceType::Collection);
    EXPECT_NE(failure->reason.find("Error in DataService"), std::string::npos) << failure->reason;
}

// Against a replica set the listing carries the default read preference that the client set-up
// chose (the connection strings of these tests name none), as do the queries of the client.
TEST(ReplicaSet, ListingAndQueriesReadWithTheDefaultReadPreference) {
    Deployment deployment(testing::builder_fixture(), {{"topology", "replset"}});
    BuilderOptions options;
    options.include_list = testing::patterns({"shop.orders"});
    auto result = deployment.build(std::move(options));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->catalogs.at("shop").contains("orders"));
    const Json expected = Json::parse(
        R"({"mode": "secondaryPreferred", "tagSets": [{"nodeType": "ANALYTICS"}, {}]})");
    const auto listings = deployment.server().commands("listCollections");
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings[0]["$readPreference"], expected) << listings[0].dump();
    const auto queries = aggregates(deployment.server(), "shop", "orders");
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0]["$readPreference"], expected) << queries[0].dump();
}

// Documents change shape every three documents; the sampled schema describes all of them, as
// the server's own "$jsonSchema" judges it.
TEST(ChangingShapes, SampledSchemaDescribesEveryDocument) {
    Deployment deployment(testing::builder_fixture());
    BuilderOptions options;
    options.include_list = testing::patterns({"shop.changing"});
    auto result = deployment.build(std::move(options));
    ASSERT_TRUE(result.ok());
    const auto& schema = *result->catalogs.at("shop").at("changing").schema;
    EXPECT_FALSE(schema.is_unstable());
    EXPECT_EQ(deployment.find("shop", "changing", {}).size(),
              static_cast<std::size_t>(testing::CHANGING_DOCUMENTS));
    EXPECT_TRUE(documents_outside(deployment, "shop", "changing", schema).empty())
        << common::debug_string(schema);
    const std::size_t queries = deployment.service().queries();
    const std::size_t fetched = deployment.service().documents_fetched();
    EXPECT_LT(fetched, static_cast<std::size_t>(testing::CHANGING_DOCUMENTS));
    std::cout << "changing shapes: " << testing::CHANGING_DOCUMENTS << " documents of "
              << testing::CHANGING_SHAPES << " shapes; " << queries << " queries, " << fetched
              << " documents fetched\n";
    ::testing::Test::RecordProperty("queries", static_cast<int>(queries));
    ::testing::Test::RecordProperty("documents_fetched", static_cast<int>(fetched));
}

// Keys of three types, and measurements that share one time, each with shapes found only in
// documents of one key type or in one unseen measurement: every document is reached, so the
// sampled schema describes each of them, as the server's own "$jsonSchema" judges it.
TEST(UnusualKeys, SampledSchemaDescribesEveryDocument) {
    const Json fixture{{"databases",
                        {{"odd",
                          {{"collections",
                            {{"mixed", testing::mixed_keys_collection()},
                             {"readings", testing::shared_times_collection()}}}}}}}};
    Deployment deployment(fixture);
    auto result = deployment.build({});
    ASSERT_TRUE(result.ok());
    for (const auto& [name, documents] : {std::pair{"mixed", 33u}, std::pair{"readings", 30u}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(result->catalogs.at("odd").contains(name));
        const Schema& schema = *result->catalogs.at("odd").at(name).schema;
        ASSERT_FALSE(schema.is_unsat());
        EXPECT_EQ(deployment.find("odd", name, {}).size(), documents);
        EXPECT_TRUE(documents_outside(deployment, "odd", name, schema).empty())
            << common::debug_string(schema);
    }
}

// 20,000 documents, a few of rare shapes, cut into partitions: every shape is found with fewer
// documents fetched than a random sample of 1,000 would fetch.
TEST(RareShapes, EveryShapeFoundWithFewDocuments) {
    Deployment deployment(testing::rare_shapes_fixture());
    auto result = deployment.build({});
    ASSERT_TRUE(result.ok());
    const auto& schema = *result->catalogs.at("big").at("events").schema;
    EXPECT_TRUE(documents_outside(deployment, "big", "events", schema).empty())
        << common::debug_string(schema);
    EXPECT_LT(deployment.service().documents_fetched(), 1000u);
    const auto splits = aggregates(deployment.server(), "big", "events");
    EXPECT_TRUE(std::any_of(splits.begin(), splits.end(), [](const Json& b) {
        return b.dump().find("$sampleRate") != std::string::npos;
    }));
}

}  // namespace
}  // namespace schema_builder
