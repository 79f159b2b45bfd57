// The sampling semaphore bounds the sampling queries of every partition and view together, and
// one permit is enough for a whole build. Run under ThreadSanitizer in the concurrency tree.

#include <gtest/gtest.h>

#include "common/async/async.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/tests/memory_service.hpp"

namespace schema_builder {
namespace {

using testing::doc;
using testing::MemoryService;

// Databases of collections cut into several partitions, each partition of several shapes, and
// views that fall back to sampling.
std::shared_ptr<MemoryService> busy_cluster() {
    auto service = std::make_shared<MemoryService>();
    for (int d = 0; d < 3; ++d) {
        const std::string database = "db" + std::to_string(d);
        for (int c = 0; c < 4; ++c) {
            const std::string name = "c" + std::to_string(c);
            testing::StoredCollection stored{testing::collection_entry(name), {}, std::nullopt, {}};
            for (std::int32_t i = 0; i < 200; ++i) {
                bson::Document document{{"_id", i}};
                document.insert("f" + std::to_string(i / 15 % 4),
                                i % 2 == 0 ? bson::Value(i) : bson::Value("s"));
                stored.documents.push_back(std::move(document));
            }
            // 300 MiB: four partitions at the sampled keys.
            stored.stats =
                doc({{"storageStats",
                      doc({{"size", std::int64_t{300LL << 20}}, {"count", std::int64_t{200}}})}});
            stored.sampled_keys = {std::int32_t{50}, std::int32_t{100}, std::int32_t{150}};
            service->add_collection(database, std::move(stored));
        }
        service->add_collection(
            database,
            {testing::view_entry("v", "c0", {doc({{"notAStage", 1}})}), {}, std::nullopt, {}});
    }
    return service;
}

orchestration::result_set::ResultSet build(std::shared_ptr<MemoryService> service,
                                           std::size_t permits) {
    orchestration::BuilderOptions options;
    options.data_service = service;
    options.sampling_semaphore = std::make_shared<common::async::Semaphore>(permits);
    auto runtime = common::async::Runtime::create({.worker_threads = 4}).value();
    return std::move(runtime.block_on(orchestration::build_schema(std::move(options))).value())
        .value();
}

TEST(SamplingSemaphore, BoundsQueriesInFlight) {
    for (std::size_t permits : {1u, 3u}) {
        auto service = busy_cluster();
        auto result = build(service, permits);
        EXPECT_LE(service->max_in_flight(), permits);
        EXPECT_GT(service->sampling_queries(), 0u);
        for (int d = 0; d < 3; ++d) {
            const auto& catalog = result.catalogs.at("db" + std::to_string(d));
            EXPECT_EQ(catalog.size(), 5u) << "every collection and the view got a schema";
        }
    }
}

}  // namespace
}  // namespace schema_builder
