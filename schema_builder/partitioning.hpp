#pragma once
// Cutting a collection into key ranges by its storage size: one partition per started 100 MiB,
// bounded at the keys of randomly sampled documents.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "common/result.hpp"
#include "schema_builder/data_service.hpp"
#include "schema_builder/errors.hpp"

namespace schema_builder::library::partitioning {

using errors::Error;
template <class T>
using Result = common::Result<T, Error>;

namespace partition {

// One key range: [min, max) or, for the last range of a collection, [min, max].
struct Partition {
    bson::Value min;
    bson::Value max;
    bool max_inclusive = false;

    // The "$match" stage of a sampling query: the key range without the excluded keys (and,
    // when there are any, without the documents of the excluded "_id" values) and, with a
    // schema filter, only documents that fail it.
    bson::Document generate_match(const std::string& partition_key,
                                  const std::vector<bson::Value>& excluded_keys,
                                  const std::vector<bson::Value>& excluded_ids,
                                  const std::optional<bson::Document>& schema_filter) const;
};

}  // namespace partition

using partition::Partition;

struct PartitionedCollection {
    std::vector<Partition> partitions;
    std::string partition_key;
    std::optional<bson::Document> hint;
};

inline constexpr double PARTITION_SIZE_BYTES = 104857600.0;  // 100 MiB
// The split reads at most this many bounds per partition asked for, and never fewer than
// MIN_BOUNDS_READ; a cursor that has more is dropped.
inline constexpr std::int64_t MAX_BOUNDS_PER_PARTITION = 4;
inline constexpr std::uint64_t MIN_BOUNDS_READ = 100;

// At most `wanted` of the bounds, in their order, spread evenly over them with the last one
// kept: the bounds of a split whose cursor would have sent more than it reads.
std::vector<bson::Value> keep_evenly(std::vector<bson::Value> bounds, std::uint64_t wanted);

boost::asio::awaitable<Result<PartitionedCollection>> get_partitions(
    data_service::DataService& service, std::string db,
    data_service::CollectionInfo collection_info);

boost::asio::awaitable<Result<std::pair<std::int64_t, std::optional<std::int64_t>>>>
get_size_counts(data_service::DataService& service, std::string db, std::string collection);

std::int64_t get_num_partitions(std::int64_t size);

boost::asio::awaitable<Result<std::pair<bson::Value, bson::Value>>> get_bounds(
    data_service::DataService& service, std::string db, std::string collection,
    std::string partition_key);

boost::asio::awaitable<Result<bson::Value>> get_bound(data_service::DataService& service,
                                                      std::string db, std::string collection,
                                                      std::string partition_key,
                                                      std::int32_t direction);

}  // namespace schema_builder::library::partitioning
