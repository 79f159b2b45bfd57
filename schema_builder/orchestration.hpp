#pragma once
// The schema builder: `build_schema` lists the databases, filters their namespaces and gives
// every admitted collection (sampled partition by partition) and view (derived from its
// pipeline, or sampled) a schema in the shared result set.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/result.hpp"
#include "schema_builder/data_service.hpp"
#include "schema_builder/errors.hpp"
#include "schema_builder/namespace_filter.hpp"
#include "schema_builder/partitioning.hpp"
#include "schema_builder/result_set.hpp"

namespace schema_builder::orchestration {

using library::data_service::CollectionInfo;
using library::data_service::DataService;

// Shared by every task of one build.
struct Context {
    std::shared_ptr<DataService> data_service;
};

struct BuilderOptions {
    collection::PatternList include_list;
    collection::PatternList exclude_list;
    std::optional<std::string> schema_collection;
    // The cluster, reached only through this service.
    std::shared_ptr<DataService> data_service;
    std::shared_ptr<common::async::Semaphore> sampling_semaphore;
    bool namespaces_only = false;
};

// The result set while the build runs: behind an asynchronous read-write lock, never held
// across a cluster query.
struct SharedResultSet {
    common::async::AsyncRwLock lock;
    result_set::ResultSet value;
};

// How many collection and view tasks (of all databases together), and how many database tasks,
// one build runs at a time. A namespace waiting for its turn is only its listing entry, a small
// record, where a started task would hold its frames and its queries in flight; the cluster's load
// stays bounded by the sampling semaphore and the connection pool, both far below these.
inline constexpr std::size_t NAMESPACE_TASKS = 128;
inline constexpr std::size_t DATABASE_TASKS = 64;

// Names of databases that are never examined.
bool is_skipped_database(std::string_view name);

boost::asio::awaitable<common::Result<result_set::ResultSet, errors::Error>> build_schema(
    BuilderOptions options);

namespace collection {

struct DatabaseCollections {
    std::string database;
    std::vector<CollectionInfo> views;
    std::vector<CollectionInfo> collections;
    std::vector<CollectionInfo> timeseries;

    // Lists the database and keeps the admitted entries, sorted by kind.
    static boost::asio::awaitable<common::Result<DatabaseCollections, errors::Error>> create(
        std::string database, const PatternList& include_list, const PatternList& exclude_list,
        const IncludePatternParts& include_parts, DataService& service);

    static common::Result<DatabaseCollections, errors::Error> separate_collection_types(
        std::string database, std::vector<CollectionInfo> entries, const PatternList& include_list,
        const PatternList& exclude_list, const IncludePatternParts& include_parts);

    // Every collection and time-series collection, then every view, each as a task of its own
    // once it gets one of the build's `task_slots` (NAMESPACE_TASKS of them).
    boost::asio::awaitable<void> process_collections(
        std::shared_ptr<const Context> context, std::shared_ptr<SharedResultSet> result_set,
        std::shared_ptr<common::async::Semaphore> sampling_semaphore, bool namespaces_only,
        std::shared_ptr<common::async::Semaphore> task_slots) const;

    static boost::asio::awaitable<void> process_collection(
        std::string database, CollectionInfo info, std::shared_ptr<const Context> context,
        std::shared_ptr<SharedResultSet> result_set,
        std::shared_ptr<common::async::Semaphore> sampling_semaphore, bool namespaces_only);

    static boost::asio::awaitable<void> process_view(
        std::string database, CollectionInfo view, std::shared_ptr<const Context> context,
        std::shared_ptr<SharedResultSet> result_set,
        std::shared_ptr<common::async::Semaphore> sampling_semaphore, bool namespaces_only);
};

}  // namespace collection

namespace schema {

// The partitions of one collection that could not be sampled.
struct PartitionFailures {
    std::size_t failed = 0;
    std::size_t partitions = 0;
    std::string first_reason;  // in partition order
};

// The union of the schemas of the partitions that were sampled; nothing when none was (or there
// were no partitions). The failed ones are counted in `failures`.
boost::asio::awaitable<std::optional<Schema>> derive_schema_for_partitions(
    std::shared_ptr<const Context> context, std::string database, std::string collection,
    library::partitioning::PartitionedCollection partitioned, SharedSchema stored_schema,
    std::shared_ptr<common::async::Semaphore> sampling_semaphore, PartitionFailures* failures);

// The stored schemas of one database's schema collection.
boost::asio::awaitable<common::Result<std::pair<std::string, result_set::Catalog>, errors::Error>>
fetch_initial_schemas(DataService& service, std::string database, std::string schema_collection);

boost::asio::awaitable<void> fallback_view_task(DataService& service, std::string database,
                                                CollectionInfo view, NamespaceInfo info,
                                                std::shared_ptr<SharedResultSet> result_set);

}  // namespace schema

}  // namespace schema_builder::orchestration
