// The sampling semaphore through the driver against the test server: never more sampling
// queries open than permits, and one permit finishes a build of many partitions and views. Run
// under ThreadSanitizer in the concurrency tree.

#include <gtest/gtest.h>

#include "schema_builder/tests/deployment.hpp"
#include "schema_builder/tests/patterns.hpp"

namespace schema_builder {
namespace {

using testing::Json;

// Two databases of three collections, each declared 300 MiB large (so cut into partitions) and
// of several shapes, and a view per database that can only be sampled.
Json busy_fixture() {
    Json databases = Json::object();
    for (const char* database : {"d0", "d1"}) {
        Json collections = Json::object();
        for (const char* name : {"c0", "c1", "c2"}) {
            Json documents = Json::array();
            for (int i = 0; i < 120; ++i) {
                Json document{{"_id", i}};
                document["f" + std::to_string(i / 10 % 4)] = i % 2 == 0 ? Json(i) : Json("s");
                documents.push_back(std::move(document));
            }
            collections[name] =
                Json{{"documents", std::move(documents)},
                     {"stats", {{"size", {{"$numberLong", "314572800"}}}, {"count", 120}}}};
        }
        // Excluded, so its view has no source schema to derive from and is sampled.
        collections["hidden"] = Json{{"documents", Json::array({Json{{"_id", 1}, {"h", true}}})}};
        collections["v"] =
            Json{{"type", "view"}, {"viewOn", "hidden"}, {"pipeline", Json::array()}};
        databases[database] = Json{{"collections", std::move(collections)}};
    }
    return Json{{"databases", std::move(databases)}};
}

TEST(SamplingSemaphoreAgainstServer, BoundsQueriesInFlight) {
    testing::Deployment deployment(busy_fixture());
    for (std::size_t permits : {1u, 3u}) {
        deployment.reset();
        orchestration::BuilderOptions options;
        options.exclude_list = testing::patterns({"*.hidden"});
        auto result = deployment.build(std::move(options), permits);
        ASSERT_TRUE(result.ok());
        EXPECT_LE(deployment.service().most_in_flight(), permits);
        EXPECT_GT(deployment.service().queries(), 0u);
        for (const char* database : {"d0", "d1"}) {
            EXPECT_EQ(result->catalogs.at(database).size(), 4u) << database;
        }
    }
}

}  // namespace
}  // namespace schema_builder
