// The whole build on the in-memory service: which namespaces are examined, in which order,
// what is sent for them, and what the result set holds afterwards.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <tuple>

#include "common/async/async.hpp"
#include "common/debug.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/tests/memory_service.hpp"
#include "schema_builder/tests/patterns.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_builder {
namespace {

using orchestration::BuilderOptions;
using orchestration::NamespaceType;
using orchestration::result_set::ResultSet;
using testing::doc;
using testing::MemoryService;
using testing::StoredCollection;
using vantusql::schema::definitions::Schema;

using BuildResult = common::Result<ResultSet, orchestration::errors::Error>;

// Runs a whole build on a fresh three-worker runtime with `permits` sampling slots. The trailing
// value() unwraps what block_on returns, leaving the build's own Result for the test to inspect.
BuildResult build(std::shared_ptr<MemoryService> service, BuilderOptions options = {},
                  std::size_t permits = 64) {
    options.data_service = std::move(service);
    options.sampling_semaphore = std::make_shared<common::async::Semaphore>(permits);
    auto runtime = common::async::Runtime::create({.worker_threads = 3}).value();
    return std::move(runtime.block_on(orchestration::build_schema(std::move(options))).value());
}

using testing::patterns;

// Builds n documents with _id 0 to n-1, each followed by the fields of `rest` in order; for
// example, ids(2, {a:1}) gives {_id:0,a:1} and {_id:1,a:1}.
std::vector<bson::Document> ids(std::int32_t n, bson::Document rest = {}) {
    std::vector<bson::Document> out;
    for (std::int32_t i = 0; i < n; ++i) {
        bson::Document d;
        d.insert("_id", i);
        for (const auto& entry : rest)
            d.insert(entry.key, entry.value);
        out.push_back(std::move(d));
    }
    return out;
}

// True when the build marked database.collection as new or changed in this run.
bool changed(const ResultSet& result, const char* database, const char* collection) {
    return result.changed_namespaces.contains({database, collection});
}

// One database with a collection, a time series and views of every kind, beside the system
// databases and a database whose name only looks like one.
std::shared_ptr<MemoryService> cluster() {
    auto service = std::make_shared<MemoryService>();
    // admin, config and local are the system databases; the first test expects only Admin and app
    // to be listed for collections.
    service->add_collection("admin", {testing::collection_entry("users"), ids(3), {}, {}});
    service->add_database("config");
    service->add_database("local");
    // This view is added before its source collection, so the check that views run after
    // collections does not rest on insertion order.
    service->add_collection("app", {testing::view_entry("v_plain", "orders", {}), {}, {}, {}});
    service->add_collection(
        "app",
        {testing::collection_entry("orders"), ids(30, doc({{"a", std::int32_t{1}}})), {}, {}});
    // The stage has no "$" key, so this view is not derived from its source; it is sampled on
    // orders instead.
    service->add_collection(
        "app",
        {testing::view_entry("v_unreadable", "orders", {doc({{"notAStage", 1}})}), {}, {}, {}});
    // The "$out" in its second stage makes pipeline_writes true, so the view is reported as a
    // failure and never sampled.
    service->add_collection(
        "app", {testing::view_entry("v_writes", "orders",
                                    {doc({{"notAStage", 1}}), doc({{"$out", "elsewhere"}})}),
                {},
                {},
                {}});
    // A collection named system.views; the build must never query it.
    service->add_collection("app", {testing::collection_entry("system.views"), ids(2), {}, {}});
    // A hand-built time series entry whose timeField is "t", the field it is partitioned on.
    service->add_collection("app",
                            {doc({{"name", "weather"},
                                  {"type", "timeseries"},
                                  {"options", doc({{"timeseries", doc({{"timeField", "t"}})}})}}),
                             {doc({{"t", std::int32_t{1}}, {"x", 1.5}})},
                             {},
                             {}});
    // Neither document holds a partition key, so sampling skips each one, the batch stays empty,
    // and no schema is stored.
    service->add_collection("app",
                            {testing::collection_entry("empties"), {doc({}), doc({})}, {}, {}});
    // Sampled like v_unreadable, but only empty documents come back, so it also gets no entry.
    service->add_collection("app", {testing::view_entry("v_empties", "empties", {}), {}, {}, {}});
    // Capitalised "Admin" is an ordinary database, not the system one, and is examined.
    service->add_collection("Admin", {testing::collection_entry("c"), ids(2), {}, {}});
    return service;
}

TEST(BuildSchema, ExaminesEveryAdmittedNamespace) {
    auto service = cluster();
    auto result = build(service);
    ASSERT_TRUE(result.ok()) << result.error().to_string();

    // Only databases that are not system databases are listed for their collections.
    auto listed = service->listed_databases();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Admin", "app"}));
    EXPECT_TRUE(service->calls_to("system.views").empty());

    // All 30 orders documents share one shape, so the expected schema is that of a single one.
    const Schema orders = vantusql::schema::schema_for_document(
        doc({{"_id", std::int32_t{0}}, {"a", std::int32_t{1}}}));
    const auto& app = result->catalogs.at("app");
    EXPECT_TRUE(*app.at("orders").schema == orders);
    EXPECT_EQ(app.at("weather").namespace_type, NamespaceType::Collection);
    // A view with an empty pipeline is derived from its source, without a query of its own.
    EXPECT_EQ(app.at("v_plain").namespace_type, NamespaceType::View);
    // Because this view is derived rather than sampled, its schema equals the simplified source
    // schema.
    EXPECT_TRUE(*app.at("v_plain").schema == orders.simplify());
    EXPECT_EQ(app.at("v_unreadable").namespace_type, NamespaceType::View);
    EXPECT_FALSE(app.contains("v_writes"));
    EXPECT_FALSE(app.contains("empties"));
    EXPECT_FALSE(app.contains("v_empties"));  // only empty documents came back
    EXPECT_TRUE(result->catalogs.at("Admin").contains("c"));
    for (const char* name : {"orders", "weather", "v_plain", "v_unreadable"}) {
        EXPECT_TRUE(changed(*result, "app", name)) << name;
    }

    // The unreadable view is sampled on its source: a $sample of 1000 as a 64-bit integer
    // before its own stages, without a hint.
    std::vector<testing::Call> samples;
    // Positions of the first "$sample" call and the last other call in app, used to check that
    // every collection query comes before any view sample.
    std::size_t first_sample = 0;
    std::size_t last_collection_query = 0;
    const auto calls = service->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].database != "app")
            continue;
        // View samples start with "$sample"; the remaining calls in app are treated as collection
        // queries.
        if (calls[i].pipeline.front().begin()->key == "$sample") {
            if (samples.empty())
                first_sample = i;
            samples.push_back(calls[i]);
        } else {
            last_collection_query = i;
        }
    }
    ASSERT_EQ(samples.size(), 2u);  // v_unreadable and v_empties; never v_writes
    EXPECT_LT(last_collection_query, first_sample) << "views start after the collections";
    for (const auto& sample : samples) {
        EXPECT_FALSE(sample.hint.has_value());
        // The sample size must be a 64-bit integer with value 1000, not a 32-bit one.
        const bson::Value* size = sample.pipeline[0].get("$sample")->as_document()->get("size");
        ASSERT_NE(size->as_int64(), nullptr);
        EXPECT_EQ(*size->as_int64(), 1000);
    }
    // One sample runs on orders (v_unreadable) and the other on empties (v_empties); their
    // relative order is not fixed, so the right one is picked by source.
    const auto& unreadable = samples[0].collection == "orders" ? samples[0] : samples[1];
    // The "$sample" stage followed by the view's single stage.
    ASSERT_EQ(unreadable.pipeline.size(), 2u);
    EXPECT_TRUE(unreadable.pipeline[1] == doc({{"notAStage", 1}}));

    // The writing view is reported, not sampled.
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(result->failures[0].collection, "v_writes");
    EXPECT_EQ(result->failures[0].namespace_type, NamespaceType::View);

    // The time series is partitioned on its time field, without a hint.
    for (const auto& call : service->calls_to("weather"))
        EXPECT_FALSE(call.hint.has_value());

    // Only changed namespaces with a catalog entry are collected; v_writes, empties and v_empties
    // have none, which leaves five.
    const auto collected = ResultSet::collect_changed_schemas(std::move(*result));
    EXPECT_EQ(collected.size(), 5u);  // orders, weather, v_plain, v_unreadable, Admin.c
}

TEST(BuildSchema, PatternShapeIsCheckedBeforeTheCluster) {
    struct Case {
        std::initializer_list<const char*> include;
        std::initializer_list<const char*> exclude;
        // Holds the error text expected for an include/exclude pair.
        const char* message;  // empty: accepted
    } cases[] = {
        {{"abc"},
         {"x.y"},
         "The `include_list` contains the following invalid pattern: `abc`. All patterns must be "
         "in `<database_pattern>.<collection_pattern>` format"},
        {{"a.b"},
         {"x"},
         "The `exclude_list` contains the following invalid pattern: `x`. All patterns must be in "
         "`<database_pattern>.<collection_pattern>` format"},
        {{"."}, {"*."}, ""},
    };
    // Listing databases fails in every case, so a pattern pair that passes the shape check
    // surfaces as a DataService error. The first two cases fail with a pattern message instead,
    // showing the shape check runs before any listing.
    for (const Case& c : cases) {
        auto service = std::make_shared<MemoryService>();
        service->fail_database_listing = true;
        BuilderOptions options;
        options.include_list = patterns(c.include);
        options.exclude_list = patterns(c.exclude);
        auto result = build(service, std::move(options));
        ASSERT_FALSE(result.ok());
        // An empty message marks a pair that passes the shape check: "." and "*." both hold a dot.
        if (*c.message) {
            EXPECT_EQ(result.error().to_string(), c.message);
        } else {
            EXPECT_EQ(result.error().kind(), orchestration::errors::Error::Kind::DataService);
        }
    }
}

TEST(BuildSchema, FailuresStayInsideTheirNamespace) {
    auto service = std::make_shared<MemoryService>();
    service->add_collection("refused", {testing::collection_entry("c"), ids(3), {}, {}});
    service->add_collection("ok", {testing::collection_entry("good"), ids(3), {}, {}});
    service->add_collection("ok", {testing::collection_entry("broken"), ids(3), {}, {}});
    service->add_collection("ok", {testing::collection_entry("throws"), ids(3), {}, {}});
    // Only the database "refused" fails its collection listing; the others list normally.
    service->fail_listing = [](const std::string& db) -> std::optional<std::string> {
        return db == "refused" ? std::optional<std::string>("no privilege") : std::nullopt;
    };
    // Every sampling query of "broken" fails; the task of "throws" ends by an exception.
    service->fail_aggregate = [](const testing::Call& call) -> std::optional<std::string> {
        // This throws instead of returning an error, and the build records it as a panicked task
        // for this namespace alone.
        if (call.collection == "throws") {
            throw std::length_error("vector::reserve");
        }
        // Only aggregations whose first stage is "$match" are refused; aggregations that start
        // with other stages still succeed.
        if (call.collection == "broken" && call.pipeline.front().begin()->key == "$match") {
            return "sampling refused";
        }
        return std::nullopt;
    };
    auto result = build(service);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->catalogs.contains("refused"));
    ASSERT_EQ(result->database_failures.size(), 1u);
    EXPECT_EQ(result->database_failures[0].database, "refused");
    // The listing error is wrapped with the DataService prefix and kept as this database's reason.
    EXPECT_EQ(result->database_failures[0].reason,
              "Error in DataService: An invalid argument was provided: no privilege");
    EXPECT_TRUE(result->catalogs.at("ok").contains("good"));
    // No partition gave a schema: no entry, not announced, the failure is kept.
    EXPECT_FALSE(result->catalogs.at("ok").contains("broken"));
    EXPECT_FALSE(changed(*result, "ok", "broken"));
    std::map<std::string, std::string> reasons;
    for (const auto& failure : result->failures)
        reasons[failure.collection] = failure.reason;
    // Only broken and throws fail; good stays unaffected.
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_NE(reasons["broken"].find("sampling refused"), std::string::npos);
    EXPECT_EQ(reasons["throws"], "Internal error: task panicked: vector::reserve");

    // By contrast, when the database listing itself fails, the whole build fails rather than one
    // namespace.
    auto refused = std::make_shared<MemoryService>();
    refused->fail_database_listing = true;
    EXPECT_EQ(build(refused).error().kind(), orchestration::errors::Error::Kind::DataService);
}

// Three partitions, the middle one failing: the other two are united and stored.
TEST(BuildSchema, AFailedPartitionDropsOnlyItsShare) {
    auto service = std::make_shared<MemoryService>();
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    for (std::int32_t i = 0; i < 30; ++i) {
        bson::Document d{{"_id", i}};
        d.insert(i < 10 ? "first" : (i < 20 ? "second" : "third"), true);
        stored.documents.push_back(std::move(d));
    }
    // 200 MiB of storage and 30 documents; with the sampled keys 10 and 20 as inner bounds, the
    // test expects three ranges: _id below 10, 10 up to 20, and 20 upward.
    stored.stats = doc({{"storageStats",
                         doc({{"size", std::int64_t{200LL << 20}}, {"count", std::int64_t{30}}})}});
    stored.sampled_keys = {std::int32_t{10}, std::int32_t{20}};
    service->add_collection("db", std::move(stored));
    // Sampling advances a partition's min to the last key read, so each later query's "$gte" stays
    // inside its own range. That lets "$gte" between 10 and 19 single out the middle partition's
    // queries.
    service->fail_aggregate = [](const testing::Call& call) -> std::optional<std::string> {
        const bson::Value* match = call.pipeline.front().get("$match");
        if (match == nullptr || match->as_document()->get("_id") == nullptr)
            return std::nullopt;
        const bson::Value* gte = match->as_document()->get("_id")->as_document()->get("$gte");
        const std::int32_t* low = gte->as_int32();
        return low != nullptr && *low >= 10 && *low < 20 ? std::optional<std::string>("refused")
                                                         : std::nullopt;
    };
    auto result = build(service);
    ASSERT_TRUE(result.ok());
    // The union of the first and third partitions: documents 10 to 19, the only ones holding
    // "second", were never read.
    const Schema& schema = *result->catalogs.at("db").at("c").schema;
    const auto* document = schema.as_document();
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(document->keys.contains("first"));
    EXPECT_FALSE(document->keys.contains("second"));
    EXPECT_TRUE(document->keys.contains("third"));
    // A partly sampled collection is not counted among the namespace failures.
    EXPECT_TRUE(result->failures.empty());
    // The entry stands, and says what it lacks.
    ASSERT_EQ(result->partly_sampled.size(), 1u);
    const auto& partly = result->partly_sampled[0];
    // One failed partition out of three in db.c, with the refusal as its reason.
    EXPECT_EQ(std::tie(partly.database, partly.collection, partly.failed_partitions,
                       partly.partitions),
              std::make_tuple("db", "c", 1u, 3u));
    EXPECT_NE(partly.reason.find("refused"), std::string::npos) << partly.reason;
}

TEST(BuildSchema, NamespacesOnlyRecordsWithoutSampling) {
    auto service = cluster();
    BuilderOptions options;
    // Lists and classifies namespaces without sampling any of them.
    options.namespaces_only = true;
    options.schema_collection = "schemas";
    auto result = build(service, std::move(options));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(service->calls().empty());  // no aggregation, no stored-schema find
    // Nothing is sampled and no stored schemas are read, so there are no catalogs even though
    // schema_collection is set.
    EXPECT_TRUE(result->catalogs.empty());
    // Every admitted namespace is still marked changed, while system.views is not.
    EXPECT_TRUE(changed(*result, "app", "orders"));
    EXPECT_TRUE(changed(*result, "app", "v_plain"));
    EXPECT_FALSE(changed(*result, "app", "system.views"));
    // The changed namespaces have no catalog entries, so there is nothing to collect.
    EXPECT_TRUE(ResultSet::collect_changed_schemas(std::move(*result)).empty());
}

TEST(BuildSchema, StoredSchemasSeedTheBuild) {
    const Schema sampled = vantusql::schema::schema_for_document(
        doc({{"_id", std::int32_t{0}}, {"a", std::int32_t{1}}}));
    // Produces the JSON-schema form of a schema, as it would be stored in the schemas collection.
    auto json = [](const Schema& schema) {
        return vantusql::json_schema::serialize(
                   vantusql::schema::definitions::to_json_schema(schema).value(),
                   vantusql::json_schema::STACK_RED_ZONE, vantusql::json_schema::STACK_SEGMENT_SIZE)
            .value();
    };
    auto service = std::make_shared<MemoryService>();
    service->add_collection(
        "app", {testing::collection_entry("same"), ids(5, doc({{"a", std::int32_t{1}}})), {}, {}});
    // "same" stores the form wrapped in "$jsonSchema" and "other" stores it bare; the test expects
    // both to be read as seeds.
    service->add_collection(
        "app", {testing::collection_entry("schemas"),
                {doc({{"_id", "same"}, {"schema", doc({{"$jsonSchema", json(sampled)}})}}),
                 doc({{"_id", "other"}, {"schema", json(sampled)}})},
                {},
                {}});
    BuilderOptions options;
    options.schema_collection = "schemas";
    // Keeps the schemas collection itself from being sampled.
    options.exclude_list = patterns({"*.schemas"});
    auto result = build(service, std::move(options));
    ASSERT_TRUE(result.ok());
    // Sampled from the stored schema: the first query already asks only for what it lacks, the
    // result equals it, so the namespace is unchanged.
    const auto same = service->calls_to("same");
    // The first sampling query is the first call whose pipeline starts with "$match".
    const auto first_query = std::find_if(same.begin(), same.end(), [](const testing::Call& c) {
        return c.pipeline.front().begin()->key == "$match";
    });
    ASSERT_NE(first_query, same.end());
    // The stored schema seeds the running schema, so even the first query carries a filter that
    // asks only for documents failing it, under "$nor".
    EXPECT_NE(first_query->pipeline[0].get("$match")->as_document()->get("$nor"), nullptr);
    EXPECT_FALSE(changed(*result, "app", "same"));
    // The sampled schema equals the stored one, so add_schema finds an equal entry and does not
    // mark it changed.
    EXPECT_TRUE(*result->catalogs.at("app").at("same").schema == sampled)
        << common::debug_string(*result->catalogs.at("app").at("same").schema) << " vs "
        << common::debug_string(sampled);
    // A stored schema of a collection that is not sampled again stays, unannounced.
    EXPECT_TRUE(result->catalogs.at("app").contains("other"));
    EXPECT_FALSE(changed(*result, "app", "other"));
}

// The JSON-schema form carries no instability, so an unstable stored entry comes only from a
// caller that seeds the result set itself.
TEST(ProcessCollection, UnstableStoredSchemaIsNotSampled) {
    auto service = std::make_shared<MemoryService>();
    service->add_collection("app", {testing::collection_entry("wobbly"), ids(5), {}, {}});
    Schema unstable = vantusql::schema::schema_for_document(doc({{"x", 1}}));
    // Marks the schema unstable by hand, since a stored JSON-schema form cannot carry this.
    unstable.as_document()->unstable = true;
    auto shared = std::make_shared<orchestration::SharedResultSet>();
    shared->value.catalogs["app"].emplace("wobbly",
                                          orchestration::NamespaceInfoWithSchema{
                                              "app", "wobbly", NamespaceType::Collection,
                                              std::make_shared<const Schema>(std::move(unstable))});
    auto context = std::make_shared<const orchestration::Context>(orchestration::Context{service});
    auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
    // Calls process_collection directly, with a single permit, on a result set seeded with the
    // unstable entry.
    ASSERT_TRUE(
        runtime
            .block_on(orchestration::collection::DatabaseCollections::process_collection(
                "app",
                *library::data_service::CollectionInfo::read(testing::collection_entry("wobbly")),
                context, shared, std::make_shared<common::async::Semaphore>(1), false))
            .ok());
    // An unstable stored schema is not sampled again; no call reaches the service at all.
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(shared->value.unstable_namespaces.contains({"app", "wobbly"}));
    // The namespace is recorded as unstable, not as changed.
    EXPECT_TRUE(shared->value.changed_namespaces.empty());
}

TEST(StoredSchemas, EveryBadDocumentFailsTheFetch) {
    // The cases are: no _id, an ObjectId _id, no schema field, a string schema, and an unknown
    // bsonType; each is tested on its own.
    const bson::Document bad[] = {
        doc({{"schema", doc({})}}),
        doc({{"_id", bson::ObjectId()}, {"schema", doc({})}}),
        doc({{"_id", "c"}}),
        doc({{"_id", "c"}, {"schema", "text"}}),
        doc({{"_id", "c"}, {"schema", doc({{"bsonType", "noSuchType"}})}}),
    };
    // Each bad document gets its own service and runtime, so one case cannot mask another.
    for (const auto& document : bad) {
        MemoryService service;
        service.add_collection("db", {testing::collection_entry("schemas"), {document}, {}, {}});
        auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
        // The trailing value() unwraps what the runtime returns; fetched is the fetch's own
        // Result.
        auto fetched =
            runtime.block_on(orchestration::schema::fetch_initial_schemas(service, "db", "schemas"))
                .value();
        ASSERT_FALSE(fetched.ok());
        // Every case gives the same message, naming the schemas collection even when the document
        // has no usable _id.
        EXPECT_EQ(fetched.error().to_string(), "Initial schema for schemas is not valid");
    }
}

}  // namespace
}  // namespace schema_builder

namespace schema_builder {
namespace {

// A view's lookup into another database reads that database's collection, never the view's own
// collection of the same name.
TEST(ProcessView, SchemasAreGatheredByFullNamespace) {
    using orchestration::NamespaceInfoWithSchema;
    using orchestration::NamespaceType;
    using testing::doc;
    auto service = std::make_shared<testing::MemoryService>();
    auto shared = std::make_shared<orchestration::SharedResultSet>();
    // Seeds a catalog entry holding the schema of one sample document.
    const auto store = [&](const char* database, const char* collection, bson::Document sample) {
        shared->value.catalogs[database].emplace(
            collection,
            NamespaceInfoWithSchema{database, collection, NamespaceType::Collection,
                                    std::make_shared<const vantusql::schema::definitions::Schema>(
                                        vantusql::schema::schema_for_document(sample))});
    };
    store("a", "items", doc({{"k", std::int32_t{1}}}));
    // b.items shares its collection name with a.items and sits in the view's own database; a
    // lookup resolved by collection name alone would pick up its "wrong" field.
    store("b", "items", doc({{"wrong", "text"}}));
    store("b", "src", doc({{"a", std::int32_t{1}}}));
    // Looks up from database a, using the {db, coll} form of "from".
    const bson::Document lookup =
        doc({{"$lookup", doc({{"from", doc({{"db", "a"}, {"coll", "items"}})},
                              {"localField", "a"},
                              {"foreignField", "k"},
                              {"as", "x"}})}});
    auto view =
        *library::data_service::CollectionInfo::read(testing::view_entry("v", "src", {lookup}));
    auto context = std::make_shared<const orchestration::Context>(orchestration::Context{service});
    auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
    // process_view runs with database b, the view's own.
    ASSERT_TRUE(
        runtime
            .block_on(orchestration::collection::DatabaseCollections::process_view(
                "b", view, context, shared, std::make_shared<common::async::Semaphore>(1), false))
            .ok());
    // The schema is derived from stored schemas alone, without any query.
    EXPECT_TRUE(service->calls().empty()) << "derived, not sampled";
    const auto schema = shared->value.lookup("b", "v");
    ASSERT_NE(schema, nullptr);
    // The check is on text: "k" from a.items must appear, and "wrong" from b.items must not.
    const std::string text = common::debug_string(*schema);
    EXPECT_NE(text.find("\"k\""), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

}  // namespace
}  // namespace schema_builder
