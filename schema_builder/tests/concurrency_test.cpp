// The sampling semaphore bounds the sampling queries of every partition and view together, and
// one permit is enough for a whole build; a build starts only so many namespace and database
// tasks at a time. Run under ThreadSanitizer in the concurrency tree.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "common/async/async.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/tests/memory_service.hpp"

namespace schema_builder {
namespace {

using testing::doc;
using library::data_service::DriverResult;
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

// Holds every statistics query (the first query of a collection task) at a gate that opens when
// more are held than `limit`, or when none has come for a while; records the most held at once,
// which is the number of collection tasks that were started and not yet ended.
class GatedService final : public library::data_service::DataService {
  public:
    GatedService(std::shared_ptr<MemoryService> inner, std::size_t limit)
        : inner_(std::move(inner)), limit_(limit) {}

    std::size_t max_held() const {
        std::lock_guard lock(mutex_);
        return max_held_;
    }

    boost::asio::awaitable<DriverResult<std::vector<std::string>>> list_database_names() override {
        return inner_->list_database_names();
    }
    boost::asio::awaitable<DriverResult<std::vector<library::data_service::CollectionInfo>>>
    list_collections(std::string database) override {
        return inner_->list_collections(std::move(database));
    }
    boost::asio::awaitable<DriverResult<library::data_service::CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) override {
        if (pipeline.front().begin()->key == "$collStats")
            co_await wait_at_gate();
        co_return co_await inner_->aggregate(std::move(database), std::move(collection),
                                             std::move(pipeline), std::move(hint));
    }
    boost::asio::awaitable<DriverResult<library::data_service::CursorPtr>> find(
        std::string database, std::string collection, bson::Document filter) override {
        return inner_->find(std::move(database), std::move(collection), std::move(filter));
    }

  private:
    using Clock = std::chrono::steady_clock;

    boost::asio::awaitable<void> wait_at_gate() {
        std::size_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = generation_;
            max_held_ = std::max(max_held_, ++held_);
            last_arrival_ = Clock::now();
            if (held_ > limit_)
                open_locked();
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (generation_ != generation)
                    co_return;
                if (Clock::now() - last_arrival_ > std::chrono::milliseconds(300)) {
                    open_locked();
                    co_return;
                }
            }
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    void open_locked() {
        held_ = 0;
        ++generation_;
    }

    std::shared_ptr<MemoryService> inner_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t max_held_ = 0;
    std::size_t generation_ = 0;
    Clock::time_point last_arrival_ = Clock::now();
};

// Namespaces beyond the build's task slots wait as listing entries: never more collection tasks
// run at once than there are slots, over one database or over many, and every collection still
// gets its schema.
TEST(TaskSlots, BoundTheTasksStartedAtOnce) {
    struct Case {
        int databases;
        int collections_per_database;
        std::size_t most_at_once;
    };
    using orchestration::DATABASE_TASKS;
    using orchestration::NAMESPACE_TASKS;
    for (const Case& c : {Case{1, static_cast<int>(NAMESPACE_TASKS) * 2 + 10, NAMESPACE_TASKS},
                          Case{static_cast<int>(DATABASE_TASKS) + 10, 1, DATABASE_TASKS}}) {
        auto memory = std::make_shared<MemoryService>();
        for (int d = 0; d < c.databases; ++d) {
            for (int i = 0; i < c.collections_per_database; ++i) {
                memory->add_collection("db" + std::to_string(d),
                                       {testing::collection_entry("c" + std::to_string(i)),
                                        {doc({{"_id", std::int32_t{i}}, {"a", std::int32_t{1}}})},
                                        std::nullopt,
                                        {}});
            }
        }
        auto gated = std::make_shared<GatedService>(memory, c.most_at_once);
        orchestration::BuilderOptions options;
        options.data_service = gated;
        options.sampling_semaphore = std::make_shared<common::async::Semaphore>(64);
        auto runtime = common::async::Runtime::create({.worker_threads = 4}).value();
        auto result =
            std::move(runtime.block_on(orchestration::build_schema(std::move(options))).value())
                .value();
        EXPECT_EQ(gated->max_held(), c.most_at_once)
            << c.databases << " databases of " << c.collections_per_database;
        std::size_t schemas = 0;
        for (const auto& [database, catalog] : result.catalogs)
            schemas += catalog.size();
        EXPECT_EQ(schemas, static_cast<std::size_t>(c.databases * c.collections_per_database));
    }
}

}  // namespace
}  // namespace schema_builder
