#include "schema_builder/partitioning.hpp"

#include <cmath>
#include <limits>

namespace schema_builder::library::partitioning {

using boost::asio::awaitable;

namespace partition {

bson::Document Partition::generate_match(const std::string& partition_key,
                                         const std::vector<bson::Value>& excluded_keys,
                                         const std::optional<bson::Document>& schema_filter) const {
    bson::Document condition;
    condition.insert("$nin", bson::Array(excluded_keys.begin(), excluded_keys.end()));
    condition.insert("$gte", min);
    condition.insert(max_inclusive ? "$lte" : "$lt", max);
    bson::Document body;
    body.insert(partition_key, std::move(condition));
    if (schema_filter) {
        body.insert("$nor", bson::Array{bson::Value(*schema_filter)});
    }
    bson::Document stage;
    stage.insert("$match", std::move(body));
    return stage;
}

}  // namespace partition

namespace {

// A 32- or 64-bit integer, widened.
std::optional<std::int64_t> integer(const bson::Value& value) {
    if (const auto* i = value.as_int32()) {
        return *i;
    }
    if (const auto* l = value.as_int64()) {
        return *l;
    }
    return std::nullopt;
}

bson::Document single(std::string key, bson::Value value) {
    bson::Document document;
    document.insert(std::move(key), std::move(value));
    return document;
}

}  // namespace

awaitable<Result<std::pair<std::int64_t, std::optional<std::int64_t>>>> get_size_counts(
    data_service::DataService& service, std::string db, std::string collection) {
    std::vector<bson::Document> pipeline{
        single("$collStats", single("storageStats", bson::Document()))};
    auto cursor = co_await service.aggregate(db, collection, std::move(pipeline), std::nullopt);
    if (!cursor.ok()) {
        co_return common::err(Error::data_service(std::move(cursor).error()));
    }
    auto first = co_await (*cursor)->next();
    if (!first.ok()) {
        co_return common::err(Error::data_service(std::move(first).error()));
    }
    if (!*first) {
        co_return common::err(Error::collection_stats(collection));
    }
    const bson::Value* stats_value = (**first).get("storageStats");
    const bson::Document* stats = stats_value ? stats_value->as_document() : nullptr;
    const bson::Value* size_value = stats ? stats->get("size") : nullptr;
    std::optional<std::int64_t> size = size_value ? integer(*size_value) : std::nullopt;
    if (!size) {
        co_return common::err(Error::bson_failure());
    }
    std::optional<std::int64_t> count;
    if (const bson::Value* count_value = stats->get("count")) {
        count = integer(*count_value);
        if (!count) {
            co_return common::err(Error::bson_failure());
        }
    }
    if (*size == 0 || (count && *count == 0)) {
        co_return common::err(Error::empty_collection(collection));
    }
    co_return std::pair(*size, count);
}

std::int64_t get_num_partitions(std::int64_t size) {
    const double parts = std::trunc(static_cast<double>(size) / PARTITION_SIZE_BYTES);
    // Saturating conversion; a negative size gives a negative quotient, as the division says.
    std::int64_t whole;
    if (parts >= 9223372036854775807.0) {
        whole = std::numeric_limits<std::int64_t>::max();
    } else if (parts <= -9223372036854775808.0) {
        whole = std::numeric_limits<std::int64_t>::min();
    } else {
        whole = static_cast<std::int64_t>(parts);
    }
    return whole == std::numeric_limits<std::int64_t>::max() ? whole : whole + 1;
}

awaitable<Result<bson::Value>> get_bound(data_service::DataService& service, std::string db,
                                         std::string collection, std::string partition_key,
                                         std::int32_t direction) {
    std::vector<bson::Document> pipeline{
        single("$sort", single(partition_key, direction)),
        single("$limit", std::int32_t{1}),
        single("$project", single(partition_key, std::int32_t{1})),
    };
    auto cursor = co_await service.aggregate(db, collection, std::move(pipeline), std::nullopt);
    if (!cursor.ok()) {
        co_return common::err(Error::data_service(std::move(cursor).error()));
    }
    auto first = co_await (*cursor)->next();
    if (!first.ok()) {
        co_return common::err(Error::data_service(std::move(first).error()));
    }
    const bson::Value* key = *first ? (**first).get(partition_key) : nullptr;
    if (key == nullptr) {
        co_return common::err(Error::bounds(collection));
    }
    co_return bson::Value(*key);
}

awaitable<Result<std::pair<bson::Value, bson::Value>>> get_bounds(
    data_service::DataService& service, std::string db, std::string collection,
    std::string partition_key) {
    auto min = co_await get_bound(service, db, collection, partition_key, 1);
    if (!min.ok()) {
        co_return common::err(std::move(min).error());
    }
    auto max = co_await get_bound(service, db, collection, partition_key, -1);
    if (!max.ok()) {
        co_return common::err(std::move(max).error());
    }
    co_return std::pair(std::move(*min), std::move(*max));
}

awaitable<Result<PartitionedCollection>> get_partitions(
    data_service::DataService& service, std::string db,
    data_service::CollectionInfo collection_info) {
    const std::string& collection = collection_info.name;
    auto size_counts = co_await get_size_counts(service, db, collection);
    if (!size_counts.ok()) {
        co_return common::err(std::move(size_counts).error());
    }
    const auto [size, count] = *size_counts;
    const std::int64_t n = get_num_partitions(size);

    std::string key;
    std::optional<bson::Document> hint;
    double rate;
    if (collection_info.collection_type == data_service::CollectionType::Timeseries) {
        if (!collection_info.options.timeseries) {
            co_return common::err(Error::no_time_field(collection));
        }
        const auto& series = *collection_info.options.timeseries;
        key = series.time_field;
        if (series.meta_field) {
            bson::Document index;
            index.insert(*series.meta_field, std::int32_t{1});
            index.insert(series.time_field, std::int32_t{1});
            hint = std::move(index);
        }
        rate = 1.0 / static_cast<double>(n);
    } else {
        if (!count) {
            co_return common::err(Error::no_count_field(collection));
        }
        key = "_id";
        hint = single("_id", std::int32_t{1});
        rate = (static_cast<double>(n) / static_cast<double>(*count)) * 2.0;
    }

    auto bounds = co_await get_bounds(service, db, collection, key);
    if (!bounds.ok()) {
        co_return common::err(std::move(bounds).error());
    }
    auto [min, max] = std::move(*bounds);

    PartitionedCollection partitioned{{}, key, hint};
    const auto whole_range = [&] {
        partitioned.partitions.push_back(Partition{std::move(min), std::move(max), true});
    };
    if (n == 1) {
        whole_range();
        co_return partitioned;
    }

    std::vector<bson::Document> pipeline{
        single("$sort", single(key, std::int32_t{1})),
        single("$project", single(key, std::int32_t{1})),
        single("$match", single("$sampleRate", rate)),
    };
    auto cursor = co_await service.aggregate(db, collection, std::move(pipeline), hint);
    if (!cursor.ok()) {
        whole_range();
        co_return partitioned;
    }
    partitioned.partitions.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 16)));
    bson::Value lower = std::move(min);
    for (;;) {
        auto next = co_await (*cursor)->next();
        if (!next.ok()) {
            co_return common::err(Error::data_service(std::move(next).error()));
        }
        if (!*next) {
            break;
        }
        const bson::Value* value = (**next).get(key);
        bson::Value upper = value ? bson::Value(*value) : bson::Value(bson::MaxKey{});
        partitioned.partitions.push_back(Partition{std::move(lower), upper, false});
        lower = std::move(upper);
    }
    partitioned.partitions.push_back(Partition{std::move(lower), std::move(max), true});
    co_return partitioned;
}

}  // namespace schema_builder::library::partitioning
