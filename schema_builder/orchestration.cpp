/*
 * Builds a result set of namespace schemas from a data service. build_schema lists the databases,
 * may load stored schemas from a named collection in each, and then runs one task per database.
 * Each database task lists and filters its collections and runs one task per collection or
 * time-series collection. Only after all of those have ended does it run one task per view, so
 * view derivation can read the collection schemas already stored. All tasks write into one
 * SharedResultSet behind its lock, recording failures there as report entries; two semaphores
 * bound how many database and namespace tasks exist at once, and a third from the options bounds
 * sampling.
 */
#include "schema_builder/orchestration.hpp"

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "agg_ast/ast/read.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/namespaces.hpp"
#include "schema_builder/sampling.hpp"
#include "vantusql/json_schema/bson_form.hpp"

namespace schema_builder::orchestration {

using boost::asio::awaitable;
using common::async::JoinHandle;
using common::async::Semaphore;

namespace {

// Starts a task on the current runtime (each task on a strand of its own), or on the caller's
// executor outside one.
template <class T>
awaitable<JoinHandle<T>> spawn_task(awaitable<T> work) {
    if (auto runtime = common::async::RuntimeHandle::try_current()) {
        co_return runtime->spawn(std::move(work));
    }
    co_return common::async::spawn(co_await boost::asio::this_coro::executor, std::move(work));
}

// Runs a task's work while it holds its slot.
awaitable<void> holding(common::async::SemaphorePermit slot, awaitable<void> work) {
    // The permit is a parameter, so this coroutine's frame holds it until work has completed. That
    // is what lets a slot bound the number of running tasks.
    co_await std::move(work);
}

// One of the slots, waiting in turn; none when there are no slots (the semaphore is never closed
// while a build runs).
awaitable<common::async::SemaphorePermit> take_slot(Semaphore* slots) {
    // With no semaphore the task runs without a slot, and nothing bounds it.
    if (slots == nullptr) {
        co_return common::async::SemaphorePermit();
    }
    auto slot = co_await slots->acquire();
    // A failed acquire also yields an empty permit, so the caller goes on unbounded rather than
    // stopping.
    co_return slot.ok() ? std::move(*slot) : common::async::SemaphorePermit();
}

// Why a namespace or a database was not examined, as its report page shows it: what the
// cluster answered, without the driver's debugging details.
std::string failure_reason(const vantudb::error::Error& driver) {
    return "Error in DataService: " + driver.kind().to_string();
}

std::string failure_reason(const library::errors::Error& error) {
    // A library error that wraps a driver error is reported by the driver error's kind; any other
    // is reported by its full text.
    if (const auto* driver = error.driver_error())
        return failure_reason(*driver);
    return error.to_string();
}

// A task that ended by an exception: a fault of this tool, reported where its work was lost.
std::string failure_reason(const common::async::JoinError& error) {
    return "Internal error: " + error.to_string();
}

awaitable<void> record_failure(SharedResultSet& shared, NamespaceInfo info, std::string reason) {
    // If the write lock cannot be taken, the failure is dropped without notice; each recorder
    // below does the same.
    auto guard = co_await shared.lock.write();
    if (!guard.ok()) {
        co_return;
    }
    shared.value.failures.push_back(
        result_set::NamespaceFailure{std::move(info.database), std::move(info.collection),
                                     info.namespace_type, std::move(reason)});
}

awaitable<void> record_database_failure(SharedResultSet& shared, std::string database,
                                        std::string reason) {
    auto guard = co_await shared.lock.write();
    if (guard.ok()) {
        shared.value.database_failures.push_back(
            result_set::DatabaseFailure{std::move(database), std::move(reason)});
    }
}

awaitable<void> record_changed(SharedResultSet& shared, std::string database,
                               std::string collection) {
    auto guard = co_await shared.lock.write();
    if (guard.ok()) {
        shared.value.changed_namespaces.emplace(std::move(database), std::move(collection));
    }
}

awaitable<void> store_schema(SharedResultSet& shared, NamespaceInfoWithSchema entry) {
    auto guard = co_await shared.lock.write();
    if (guard.ok()) {
        shared.value.add_schema(std::move(entry));
    }
}

}  // namespace

bool is_skipped_database(std::string_view name) {
    // Compared exactly and case-sensitively. These databases are dropped before any fetch or
    // listing.
    return name == "admin" || name == "config" || name == "local" || name == "system";
}

namespace schema {

// Samples each partition as its own task, then joins them in spawn order and unions their schemas.
// A partition whose task threw or whose derivation failed adds Schema::unsat() to the union and is
// counted, keeping only the first reason. With 4 partitions where the 2nd and 4th fail, failures
// holds partitions = 4, failed = 2 and the 2nd's reason.
awaitable<std::optional<Schema>> derive_schema_for_partitions(
    std::shared_ptr<const Context> context, std::string database, std::string collection,
    library::partitioning::PartitionedCollection partitioned, SharedSchema stored_schema,
    std::shared_ptr<Semaphore> sampling_semaphore, PartitionFailures* failures) {
    using PartitionResult = common::Result<Schema, library::errors::Error>;
    std::vector<JoinHandle<PartitionResult>> tasks;
    tasks.reserve(partitioned.partitions.size());
    for (auto& partition : partitioned.partitions) {
        library::schema::SinglePartition single{partitioned.partition_key, partitioned.hint,
                                                std::move(partition)};
        // Everything is passed by value and nothing is captured. A coroutine's frame keeps copies
        // of its parameters, while captures belong to the lambda object, which dies at the end of
        // this iteration while the task may still run.
        auto task = [](std::shared_ptr<const Context> context, std::string database,
                       std::string collection, library::schema::SinglePartition single,
                       SharedSchema stored,
                       std::shared_ptr<Semaphore> semaphore) -> awaitable<PartitionResult> {
            // Each partition waits for a sampling permit shared with all other sampling in the
            // build; a failed acquire counts as this partition's failure.
            auto permit = co_await semaphore->acquire();
            if (!permit.ok()) {
                co_return common::err(library::errors::Error::bson_failure());
            }
            co_return co_await library::schema::derive_schema_for_partition(
                *context->data_service, std::move(database), std::move(collection),
                std::move(single), std::move(stored));
        };
        tasks.push_back(co_await spawn_task(task(context, database, collection, std::move(single),
                                                 stored_schema, sampling_semaphore)));
    }
    PartitionFailures counted;
    counted.partitions = tasks.size();
    const auto count_failure = [&counted](std::string reason) {
        // failed++ == 0 holds only for the first failure, so later reasons are dropped.
        if (counted.failed++ == 0) {
            counted.first_reason = std::move(reason);
        }
    };
    std::optional<Schema> combined;
    bool any_succeeded = false;
    for (auto& task : tasks) {
        auto joined = co_await task.join();
        Schema schema = Schema::unsat();
        if (!joined.ok()) {
            count_failure(failure_reason(joined.error()));
        } else if (!joined->ok()) {
            count_failure(failure_reason(joined->error()));
        } else {
            any_succeeded = true;
            schema = std::move(**joined);
        }
        // The first result becomes combined as it is; each later one is unioned into it.
        combined =
            combined ? Schema::union_(std::move(*combined), std::move(schema)) : std::move(schema);
    }
    // Filled whether or not any partition succeeded, so the caller has a reason even when no
    // schema comes back.
    if (failures != nullptr) {
        *failures = std::move(counted);
    }
    // A collection none of whose partitions could be sampled has no schema, not `Unsat`.
    if (!any_succeeded) {
        co_return std::nullopt;
    }
    co_return combined;
}

// Reads every document of schema_collection in database. Each must carry a string "_id", used as
// the collection name, and a document "schema" that is either the schema or wraps it in
// "$jsonSchema". A document that fails these checks, or whose schema cannot be deserialized and
// converted, fails the whole fetch with InvalidInitialSchema naming the collection.
awaitable<common::Result<std::pair<std::string, result_set::Catalog>, errors::Error>>
fetch_initial_schemas(DataService& service, std::string database, std::string schema_collection) {
    const auto invalid = [&] {
        return common::err(
            errors::Error::with_text(errors::Error::Kind::InvalidInitialSchema, schema_collection));
    };
    auto cursor = co_await service.find(database, schema_collection, bson::Document());
    if (!cursor.ok()) {
        co_return common::err(errors::Error::data_service(std::move(cursor).error()));
    }
    std::map<std::string, Schema> schemas;
    for (;;) {
        auto next = co_await (*cursor)->next();
        if (!next.ok()) {
            co_return common::err(errors::Error::data_service(std::move(next).error()));
        }
        if (!*next) {
            break;
        }
        bson::Document& document = **next;
        auto id = document.remove("_id");
        if (!id || id->as_string() == nullptr) {
            co_return invalid();
        }
        auto schema_value = document.remove("schema");
        if (!schema_value || schema_value->as_document() == nullptr) {
            co_return invalid();
        }
        const bson::Document& schema_document = *schema_value->as_document();
        const bson::Document* source = &schema_document;
        if (const bson::Value* inner = schema_document.get("$jsonSchema");
            inner != nullptr && inner->as_document() != nullptr) {
            source = inner->as_document();
        }
        auto record =
            vantusql::json_schema::deserialize(*source, vantusql::json_schema::STACK_RED_ZONE,
                                               vantusql::json_schema::STACK_SEGMENT_SIZE);
        if (!record.ok()) {
            co_return invalid();
        }
        auto schema = Schema::try_from(std::move(*record));
        if (!schema.ok()) {
            co_return invalid();
        }
        // A repeated "_id" replaces the earlier schema, so the last document read wins.
        schemas.insert_or_assign(*id->as_string(), std::move(*schema));
    }
    // Every stored entry is typed Collection.
    result_set::Catalog catalog;
    for (auto& [name, schema] : schemas) {
        catalog.emplace(name,
                        NamespaceInfoWithSchema{database, name, NamespaceType::Collection,
                                                std::make_shared<const Schema>(std::move(schema))});
    }
    // The database name comes back with its catalog so the joiner can key catalogs by it.
    co_return std::pair(std::move(database), std::move(catalog));
}

// Samples a view on the server when its schema cannot be derived from its pipeline. A sampling
// error is recorded as the view's failure; a view that yields no schema is left out, with no
// failure recorded.
awaitable<void> fallback_view_task(DataService& service, std::string database, CollectionInfo view,
                                   NamespaceInfo info,
                                   std::shared_ptr<SharedResultSet> result_set) {
    // Sampling runs the view's stages on the server: a stage that writes would change data.
    if (library::schema::pipeline_writes(view.options.pipeline)) {
        std::string reason =
            "The view's pipeline writes to a collection ($out or $merge), so it is not sampled";
        co_await record_failure(*result_set, std::move(info), std::move(reason));
        co_return;
    }
    auto sampled = co_await library::schema::derive_schema_for_view(service, std::move(database),
                                                                    std::move(view));
    if (!sampled.ok()) {
        std::string reason = failure_reason(sampled.error());
        co_await record_failure(*result_set, std::move(info), std::move(reason));
        co_return;
    }
    std::optional<Schema>& schema = *sampled;
    // No schema: nothing is stored and no failure is recorded.
    if (!schema) {
        co_return;
    }
    // Only empty documents came back: nothing worth storing.
    if (const auto* document = schema->as_document();
        document != nullptr && document->keys.empty() && !document->additional_properties) {
        co_return;
    }
    NamespaceInfoWithSchema entry{std::move(info.database), std::move(info.collection),
                                  info.namespace_type,
                                  std::make_shared<const Schema>(std::move(*schema))};
    co_await store_schema(*result_set, std::move(entry));
}

}  // namespace schema

namespace collection {

// Sorts a database's listing into views, time-series and plain collections, keeping admitted
// entries in listing order. The first pattern error aborts the whole database and discards what
// was already sorted.
common::Result<DatabaseCollections, errors::Error> DatabaseCollections::separate_collection_types(
    std::string database, std::vector<CollectionInfo> entries, const PatternList& include_list,
    const PatternList& exclude_list, const IncludePatternParts& include_parts) {
    DatabaseCollections sorted{std::move(database), {}, {}, {}};
    for (CollectionInfo& entry : entries) {
        auto admitted =
            admit_namespace(sorted.database, entry.name, include_list, exclude_list, include_parts);
        if (!admitted.ok()) {
            return common::err(errors::Error::namespace_pattern(std::move(admitted).error()));
        }
        if (!*admitted) {
            continue;
        }
        switch (entry.collection_type) {
            case library::data_service::CollectionType::View:
                sorted.views.push_back(std::move(entry));
                break;
            case library::data_service::CollectionType::Timeseries:
                sorted.timeseries.push_back(std::move(entry));
                break;
            case library::data_service::CollectionType::Collection:
                sorted.collections.push_back(std::move(entry));
                break;
        }
    }
    return sorted;
}

// A listing failure becomes a data service error, which the database task in build_schema records
// as a database failure.
awaitable<common::Result<DatabaseCollections, errors::Error>> DatabaseCollections::create(
    std::string database, const PatternList& include_list, const PatternList& exclude_list,
    const IncludePatternParts& include_parts, DataService& service) {
    auto entries = co_await service.list_collections(database);
    if (!entries.ok()) {
        co_return common::err(errors::Error::data_service(std::move(entries).error()));
    }
    co_return separate_collection_types(std::move(database), std::move(*entries), include_list,
                                        exclude_list, include_parts);
}

awaitable<void> DatabaseCollections::process_collections(
    std::shared_ptr<const Context> context, std::shared_ptr<SharedResultSet> result_set,
    std::shared_ptr<Semaphore> sampling_semaphore, bool namespaces_only,
    std::shared_ptr<Semaphore> task_slots) const {
    struct Started {
        JoinHandle<void> task;
        NamespaceInfo info;
    };
    // Joined in the order they started: those at the front that have ended, or with `all` every
    // one. A task that ends by an exception has lost its namespace's work: the namespace is
    // reported as failed with it, never left out silently.
    std::deque<Started> started;
    // The lambda captures by reference but is awaited at once on every use, so started and
    // result_set outlive each call.
    const auto join_started = [&](bool all) -> awaitable<void> {
        while (!started.empty() && (all || started.front().task.is_finished())) {
            Started done = std::move(started.front());
            started.pop_front();
            auto joined = co_await done.task.join();
            if (!joined.ok()) {
                std::string reason = failure_reason(joined.error());
                co_await record_failure(*result_set, std::move(done.info), std::move(reason));
            }
        }
    };
    // A namespace becomes a task only when it gets a slot; until then it is its listing entry.
    for (const auto* list : {&collections, &timeseries}) {
        for (const CollectionInfo& info : *list) {
            // The slot is taken before spawning, so while every slot is in use this loop waits
            // here and creates no further task. The slots are shared with every other database's
            // tasks.
            auto slot = co_await take_slot(task_slots.get());
            started.push_back(
                {co_await spawn_task(holding(
                     std::move(slot), process_collection(database, info, context, result_set,
                                                         sampling_semaphore, namespaces_only))),
                 NamespaceInfo{database, info.name, NamespaceType::Collection}});
            // Drains tasks that have already ended, so their failures are recorded early, without
            // blocking on one still running.
            co_await join_started(false);
        }
    }
    // Here every task is joined, even one still running, and each that threw is recorded.
    co_await join_started(true);
    // Views start only now, so their derivation sees this database's collection schemas.
    for (const CollectionInfo& view : views) {
        auto slot = co_await take_slot(task_slots.get());
        started.push_back({co_await spawn_task(holding(
                               std::move(slot), process_view(database, view, context, result_set,
                                                             sampling_semaphore, namespaces_only))),
                           NamespaceInfo{database, view.name, NamespaceType::View}});
        co_await join_started(false);
    }
    co_await join_started(true);
}

// Samples one collection; with namespaces_only it only records the namespace as changed. A stored
// schema marked unstable stops sampling: the namespace is recorded as unstable and nothing else
// happens. Otherwise the stored schema, if any, is handed to each partition's derivation.
awaitable<void> DatabaseCollections::process_collection(
    std::string database, CollectionInfo info, std::shared_ptr<const Context> context,
    std::shared_ptr<SharedResultSet> result_set, std::shared_ptr<Semaphore> sampling_semaphore,
    bool namespaces_only) {
    if (namespaces_only) {
        co_await record_changed(*result_set, database, info.name);
        co_return;
    }
    SharedSchema stored;
    {
        // The read lock is held only for the lookup and released before any sampling.
        auto guard = co_await result_set->lock.read();
        if (!guard.ok()) {
            co_return;
        }
        stored = result_set->value.lookup(database, info.name);
    }
    if (stored && stored->is_unstable()) {
        auto guard = co_await result_set->lock.write();
        if (guard.ok()) {
            result_set->value.unstable_namespaces.emplace(database, info.name);
        }
        co_return;
    }
    std::string name = info.name;
    auto partitioned =
        co_await library::partitioning::get_partitions(*context->data_service, database, info);
    if (!partitioned.ok()) {
        // An empty collection has nothing to describe; any other failure is reported with it.
        if (partitioned.error().kind() != library::errors::Error::Kind::EmptyCollection) {
            NamespaceInfo failed{database, name, NamespaceType::Collection};
            co_await record_failure(*result_set, std::move(failed),
                                    failure_reason(partitioned.error()));
        }
        co_return;
    }
    schema::PartitionFailures failures;
    auto schema = co_await schema::derive_schema_for_partitions(
        context, database, name, std::move(*partitioned), stored, sampling_semaphore, &failures);
    // No partition could be sampled, so the namespace fails with the first partition's reason.
    if (!schema) {
        NamespaceInfo failed{database, name, NamespaceType::Collection};
        co_await record_failure(*result_set, std::move(failed), std::move(failures.first_reason));
        co_return;
    }
    NamespaceInfoWithSchema entry{database, name, NamespaceType::Collection,
                                  std::make_shared<const Schema>(std::move(*schema))};
    // The schema and its partly-sampled entry are written under one write lock, so a reader never
    // sees one without the other.
    auto guard = co_await result_set->lock.write();
    if (!guard.ok()) {
        co_return;
    }
    result_set->value.add_schema(std::move(entry));
    // The schema stands for the partitions that were sampled; the report says so.
    if (failures.failed != 0) {
        result_set->value.partly_sampled.push_back(
            result_set::PartlySampled{std::move(database), std::move(name), failures.failed,
                                      failures.partitions, std::move(failures.first_reason)});
    }
}

// Derives a view's schema from its pipeline and the schemas already stored for the namespaces it
// reads. It falls back to sampling the view when a stage cannot be read, when none of those
// namespaces has a stored schema, or when derivation fails.
awaitable<void> DatabaseCollections::process_view(std::string database, CollectionInfo view,
                                                  std::shared_ptr<const Context> context,
                                                  std::shared_ptr<SharedResultSet> result_set,
                                                  std::shared_ptr<Semaphore> sampling_semaphore,
                                                  bool namespaces_only) {
    // Held for the task's whole life, whichever path it takes.
    auto permit = co_await sampling_semaphore->acquire();
    if (!permit.ok()) {
        co_return;
    }
    NamespaceInfo info{database, view.name, NamespaceType::View};
    // Checked only after acquiring, so a namespaces_only view still waits for a sampling permit.
    if (namespaces_only) {
        co_await record_changed(*result_set, database, view.name);
        co_return;
    }
    // Returns the awaitable without awaiting it. database, view and info are copied into
    // fallback_view_task's by-value parameters at call time, so the fallback owns its data.
    const auto fallback = [&]() -> awaitable<void> {
        return schema::fallback_view_task(*context->data_service, database, view, info, result_set);
    };

    std::vector<agg_ast::definitions::Stage> stages;
    stages.reserve(view.options.pipeline.size());
    for (const bson::Document& document : view.options.pipeline) {
        auto stage = agg_ast::definitions::read_stage(document);
        if (!stage.ok()) {
            co_await fallback();
            co_return;
        }
        stages.push_back(std::move(*stage));
    }
    const auto namespaces =
        schema_derivation::get_namespaces_for_pipeline(stages, database, view.options.view_on);

    // Keyed by full namespace: a view never borrows another database's collection of the same
    // name.
    std::map<agg_ast::definitions::Namespace, SharedSchema> gathered;
    {
        auto guard = co_await result_set->lock.read();
        if (!guard.ok()) {
            co_return;
        }
        for (const auto& ns : namespaces) {
            if (SharedSchema schema = result_set->value.lookup(ns.database, ns.collection)) {
                gathered.emplace(ns, std::move(schema));
            }
        }
    }
    // Namespaces without a stored schema are simply absent from gathered; if none has one,
    // derivation has nothing to start from.
    if (gathered.empty()) {
        co_await fallback();
        co_return;
    }
    auto namespace_schemas = std::make_shared<schema_derivation::NamespaceSchemas>();
    for (const auto& [ns, schema] : gathered) {
        // Cloned because the stored schemas are shared and const, while derivation works on copies
        // of its own.
        namespace_schemas->emplace(ns, schema->clone());
    }
    auto state = schema_derivation::ResultSetState::make(database, std::move(namespace_schemas));
    auto derived =
        schema_derivation::derive_schema_for_pipeline(stages, view.options.view_on, state);
    if (!derived.ok()) {
        co_await fallback();
        co_return;
    }
    NamespaceInfoWithSchema entry{database, view.name, NamespaceType::View,
                                  std::make_shared<const Schema>(std::move(*derived))};
    co_await store_schema(*result_set, std::move(entry));
}

}  // namespace collection

// Every include and exclude pattern must contain a ".", because the "__" test splits include
// patterns there. The first pattern without one ends the build before anything is listed, and the
// error names its list.
awaitable<common::Result<result_set::ResultSet, errors::Error>> build_schema(
    BuilderOptions options) {
    for (const auto& [list, name] : {std::pair{&options.include_list, "include_list"},
                                     std::pair{&options.exclude_list, "exclude_list"}}) {
        for (const glob::Pattern& pattern : *list) {
            if (pattern.as_str().find('.') == std::string::npos) {
                co_return common::err(
                    errors::Error::invalid_pattern_format(name, pattern.as_str()));
            }
        }
    }
    DataService& service = *options.data_service;
    auto listed = co_await service.list_database_names();
    if (!listed.ok()) {
        co_return common::err(errors::Error::data_service(std::move(listed).error()));
    }
    std::vector<std::string> databases;
    for (std::string& name : *listed) {
        if (!is_skipped_database(name)) {
            databases.push_back(std::move(name));
        }
    }

    auto shared = std::make_shared<SharedResultSet>();
    // Stored schemas are loaded only when a schema collection is named and schemas are to be
    // derived. Each database is fetched as its own task.
    if (options.schema_collection && !options.namespaces_only) {
        using Fetched = common::Result<std::pair<std::string, result_set::Catalog>, errors::Error>;
        std::vector<JoinHandle<Fetched>> fetches;
        for (const std::string& database : databases) {
            fetches.push_back(
                co_await spawn_task([](std::shared_ptr<DataService> service, std::string database,
                                       std::string collection) -> awaitable<Fetched> {
                    co_return co_await schema::fetch_initial_schemas(*service, std::move(database),
                                                                     std::move(collection));
                }(options.data_service, database, *options.schema_collection)));
        }
        bool all_fetched = true;
        for (auto& fetch : fetches) {
            auto joined = co_await fetch.join();
            // A fetch that threw or failed marks the whole load as failed, but the remaining
            // fetches are still joined.
            if (!joined.ok() || !joined->ok()) {
                all_fetched = false;
                continue;
            }
            auto [database, catalog] = std::move(**joined);
            shared->value.catalogs.insert_or_assign(std::move(database), std::move(catalog));
        }
        // One failed fetch discards every stored schema.
        if (!all_fetched) {
            shared->value.catalogs.clear();
        }
    }

    auto context = std::make_shared<const Context>(Context{options.data_service});
    // Computed per build: every build may bring its own include list.
    auto include_parts = std::make_shared<const collection::IncludePatternParts>(
        collection::include_pattern_parts(options.include_list));
    // Namespace slots are shared by all databases, so NAMESPACE_TASKS bounds namespace tasks
    // across the build, not per database. A database task keeps its own slot while it waits for
    // these.
    auto task_slots = std::make_shared<Semaphore>(NAMESPACE_TASKS);
    auto database_slots = std::make_shared<Semaphore>(DATABASE_TASKS);
    std::vector<std::pair<JoinHandle<void>, std::string>> tasks;
    for (const std::string& database : databases) {
        // By-value parameters, for the same frame-ownership reason as above; each database task
        // gets its own copy of both pattern lists.
        auto task = [](std::string database, collection::PatternList include_list,
                       collection::PatternList exclude_list,
                       std::shared_ptr<const collection::IncludePatternParts> include_parts,
                       std::shared_ptr<const Context> context,
                       std::shared_ptr<SharedResultSet> result_set,
                       std::shared_ptr<Semaphore> semaphore, bool namespaces_only,
                       std::shared_ptr<Semaphore> task_slots) -> awaitable<void> {
            auto sorted = co_await collection::DatabaseCollections::create(
                database, include_list, exclude_list, *include_parts, *context->data_service);
            if (!sorted.ok()) {
                // A database whose listing failed is reported, not left out; one abandoned for
                // an include pattern that cannot serve it is left out, as the patterns ask.
                if (const auto* driver = sorted.error().driver_error()) {
                    co_await record_database_failure(*result_set, std::move(database),
                                                     failure_reason(*driver));
                }
                co_return;
            }
            co_await sorted->process_collections(std::move(context), std::move(result_set),
                                                 std::move(semaphore), namespaces_only,
                                                 std::move(task_slots));
        };
        // A database waits for its turn as its name.
        auto slot = co_await take_slot(database_slots.get());
        // The name is kept beside the handle so a task that throws can still be reported against
        // its database.
        tasks.emplace_back(
            co_await spawn_task(holding(
                std::move(slot),
                task(database, options.include_list, options.exclude_list, include_parts, context,
                     shared, options.sampling_semaphore, options.namespaces_only, task_slots))),
            database);
    }
    // Joined in listing order; a database task that threw is recorded as that database's failure.
    for (auto& [task, database] : tasks) {
        auto joined = co_await task.join();
        if (!joined.ok()) {
            co_await record_database_failure(*shared, std::move(database),
                                             failure_reason(joined.error()));
        }
    }
    // Every task has ended; the lock keeps a straggling reference (a task frame not yet torn
    // down) from seeing the value move.
    auto guard = co_await shared->lock.write();
    (void)guard;
    co_return std::move(shared->value);
}

}  // namespace schema_builder::orchestration
