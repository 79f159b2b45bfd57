#pragma once
// Sampling: the partition loop that asks only for documents the schema so far does not
// describe, and the random sample of a view.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "schema_builder/data_service.hpp"
#include "schema_builder/errors.hpp"
#include "schema_builder/partitioning.hpp"
#include "vantusql/schema/definitions.hpp"

namespace schema_builder::library::schema {

using vantusql::schema::definitions::Schema;

struct SinglePartition {
    std::string partition_key;
    std::optional<bson::Document> hint;
    partitioning::Partition partition;
};

// Documents asked for per query.
inline constexpr std::int64_t SAMPLE_LIMIT = 20;
// A partition stops after this many queries even if each brought something new.
inline constexpr std::size_t MAX_QUERIES_PER_PARTITION = 10'000;
// Source documents drawn for a view that is sampled.
inline constexpr std::int64_t VIEW_SAMPLE_SIZE = 1000;

// What one partition's loop cost.
struct SamplingStats {
    std::size_t queries = 0;
    std::size_t documents = 0;
};

boost::asio::awaitable<common::Result<Schema, errors::Error>> derive_schema_for_partition(
    data_service::DataService& service, std::string database, std::string collection,
    SinglePartition partition, std::shared_ptr<const Schema> stored_schema,
    SamplingStats* stats = nullptr);

// Whether a pipeline holds a stage that writes: a document whose first key is "$out" or
// "$merge".
bool pipeline_writes(const std::vector<bson::Document>& pipeline);

// The union of the schemas of a random sample of the view's source documents run through the
// view's stages, of at most VIEW_SAMPLE_SIZE documents however many the server sends; nothing
// when it returns no document. A cursor that fails after some documents gives the union of
// those; the aggregation's failure, or the cursor's before any document, is the error.
boost::asio::awaitable<common::Result<std::optional<Schema>, errors::Error>>
derive_schema_for_view(data_service::DataService& service, std::string database,
                       data_service::CollectionInfo view);

}  // namespace schema_builder::library::schema
