/*
 * Cuts one collection into key ranges that can be sampled one by one. get_partitions reads the
 * storage size and document count through $collStats and turns the size into a partition count n.
 * It then finds the smallest and largest key and reads about 2n keys through a sorted $sampleRate
 * aggregation, to serve as the cut points between consecutive ranges. When the keys fall into
 * several of the server's type brackets, bracket_ranges finds each bracket's own key range and
 * split_at_brackets cuts every range at those brackets. Partition::generate_match turns one range
 * into the $match stage that selects its documents.
 */
#include "schema_builder/partitioning.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace schema_builder::library::partitioning {

using boost::asio::awaitable;

namespace partition {

// Builds one $match stage: the key lies in [min, max] or [min, max) and is none of
// `excluded_keys`, the `_id` is none of `excluded_ids` when any are given, and, when a schema
// filter is given, the document must not match it, through a one-element $nor.
bson::Document Partition::generate_match(const std::string& partition_key,
                                         const std::vector<bson::Value>& excluded_keys,
                                         const std::vector<bson::Value>& excluded_ids,
                                         const std::optional<bson::Document>& schema_filter) const {
    bson::Document condition;
    // The $nin is written even for an empty list, which then excludes nothing.
    condition.insert("$nin", bson::Array(excluded_keys.begin(), excluded_keys.end()));
    condition.insert("$gte", min);
    // Only the last range of a collection, or the top part of a range cut at brackets, is
    // inclusive at the top, so consecutive ranges share no key.
    condition.insert(max_inclusive ? "$lte" : "$lt", max);
    bson::Document body;
    body.insert(partition_key, std::move(condition));
    if (!excluded_ids.empty()) {
        bson::Document ids;
        ids.insert("$nin", bson::Array(excluded_ids.begin(), excluded_ids.end()));
        body.insert("_id", std::move(ids));
    }
    if (schema_filter) {
        body.insert("$nor", bson::Array{bson::Value(*schema_filter)});
    }
    bson::Document stage;
    stage.insert("$match", std::move(body));
    return stage;
}

}  // namespace partition

namespace {

// The type brackets of the server's comparisons, in its sort order, each with the "$type" names
// of its types: "$gte" and "$lt" compare a key only with a bound of its own bracket.
constexpr std::string_view BRACKET_TYPES[][4] = {
    {"minKey"},    {"undefined"},  {"null"},      {"int", "long", "double", "decimal"},
    {"string", "symbol"},          {"object"},    {"array"},
    {"binData"},   {"objectId"},   {"bool"},      {"date"},
    {"timestamp"}, {"regex"},      {"dbPointer"}, {"javascript"},
    {"javascriptWithScope"},       {"maxKey"},
};

// Maps a value to its row of BRACKET_TYPES, so the two must keep the same order. MaxKey, and any
// type the switch does not name, fall through to the last bracket, 16.
std::size_t bracket_of(const bson::Value& value) {
    switch (value.type()) {
        case bson::ElementType::MinKey:
            return 0;
        case bson::ElementType::Undefined:
            return 1;
        case bson::ElementType::Null:
            return 2;
        case bson::ElementType::Int32:
        case bson::ElementType::Int64:
        case bson::ElementType::Double:
        case bson::ElementType::Decimal128:
            return 3;
        case bson::ElementType::String:
        case bson::ElementType::Symbol:
            return 4;
        case bson::ElementType::EmbeddedDocument:
            return 5;
        case bson::ElementType::Array:
            return 6;
        case bson::ElementType::Binary:
            return 7;
        case bson::ElementType::ObjectId:
            return 8;
        case bson::ElementType::Boolean:
            return 9;
        case bson::ElementType::DateTime:
            return 10;
        case bson::ElementType::Timestamp:
            return 11;
        case bson::ElementType::RegularExpression:
            return 12;
        case bson::ElementType::DbPointer:
            return 13;
        case bson::ElementType::JavaScriptCode:
            return 14;
        case bson::ElementType::JavaScriptCodeWithScope:
            return 15;
        case bson::ElementType::MaxKey:
            break;
    }
    return 16;
}

// The "$type" names of the brackets `from` to `to`.
bson::Array bracket_type_names(std::size_t from, std::size_t to) {
    // Concatenates the names of every bracket in the inclusive range. The unused slots of a row
    // are empty and skipped, so brackets 3 to 4 give int, long, double, decimal, string and
    // symbol.
    bson::Array names;
    for (std::size_t bracket = from; bracket <= to; ++bracket) {
        for (std::string_view name : BRACKET_TYPES[bracket]) {
            if (!name.empty()) {
                names.push_back(bson::Value(name));
            }
        }
    }
    return names;
}

// The smallest and the largest key of one type bracket.
struct BracketRange {
    std::size_t bracket;
    bson::Value first;
    bson::Value last;
};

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

// A size or count of the storage statistics: a 32- or 64-bit integer, else what is wrong with it.
Result<std::int64_t> statistic(const bson::Value& value, std::string_view name) {
    // Integers of either width pass. A finite, fractional double is reported as fractional; any
    // other value is reported by its type name.
    if (auto whole = integer(value)) {
        return *whole;
    }
    const double* number = value.as_double();
    if (number != nullptr && std::isfinite(*number) && std::trunc(*number) != *number) {
        return common::err(
            Error::invalid_stats(fmt::format("the storage statistics hold a fractional {}", name)));
    }
    return common::err(
        Error::invalid_stats(fmt::format("the storage statistics hold a {} of type {}", name,
                                         bson::element_type_name(value.type()))));
}

bson::Document single(std::string key, bson::Value value) {
    bson::Document document;
    document.insert(std::move(key), std::move(value));
    return document;
}

}  // namespace

// Reads the storage statistics of one collection with a single $collStats stage and returns its
// size, together with its document count when the statistics hold one.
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
    // An aggregation that returns no document is reported as missing statistics for the
    // collection.
    if (!*first) {
        co_return common::err(Error::collection_stats(collection));
    }
    const bson::Value* stats_value = (**first).get("storageStats");
    const bson::Document* stats = stats_value ? stats_value->as_document() : nullptr;
    if (stats == nullptr) {
        co_return common::err(
            Error::invalid_stats("the collection statistics hold no storage statistics"));
    }
    const bson::Value* size_value = stats->get("size");
    if (size_value == nullptr) {
        co_return common::err(Error::invalid_stats("the storage statistics hold no size"));
    }
    auto size = statistic(*size_value, "size");
    if (!size.ok()) {
        co_return common::err(std::move(size).error());
    }
    // The count is optional here; get_partitions requires it only for collections that are not
    // time series.
    std::optional<std::int64_t> count;
    if (const bson::Value* count_value = stats->get("count")) {
        auto read = statistic(*count_value, "count");
        if (!read.ok()) {
            co_return common::err(std::move(read).error());
        }
        count = *read;
    }
    // An empty collection is an error, not a single range, so get_partitions returns before
    // sending any bound query.
    if (*size == 0 || (count && *count == 0)) {
        co_return common::err(Error::empty_collection(collection));
    }
    co_return std::pair(*size, count);
}

// Gives one partition per PARTITION_SIZE_BYTES of size, plus one. A size of 2.5 times
// PARTITION_SIZE_BYTES truncates to 2 and gives 3; any size from zero to just below one unit gives
// 1.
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
    // The +1 is skipped at the maximum so that the result cannot overflow.
    return whole == std::numeric_limits<std::int64_t>::max() ? whole : whole + 1;
}

namespace {

// The smallest (direction 1) or largest (-1) key, among the keys of the given "$type" names
// when there are any; nothing when no document has such a key.
awaitable<Result<std::optional<bson::Value>>> bound_query(data_service::DataService& service,
                                                          const std::string& db,
                                                          const std::string& collection,
                                                          const std::string& partition_key,
                                                          std::int32_t direction,
                                                          std::optional<bson::Array> types) {
    std::vector<bson::Document> pipeline;
    // With `types`, documents whose key is of another type, or that lack the key, are filtered out
    // before the sort, so the first result is the extreme among those types only.
    if (types) {
        pipeline.push_back(
            single("$match", single(partition_key, single("$type", std::move(*types)))));
    }
    pipeline.push_back(single("$sort", single(partition_key, direction)));
    pipeline.push_back(single("$limit", std::int32_t{1}));
    pipeline.push_back(single("$project", single(partition_key, std::int32_t{1})));
    auto cursor = co_await service.aggregate(db, collection, std::move(pipeline), std::nullopt);
    if (!cursor.ok()) {
        co_return common::err(Error::data_service(std::move(cursor).error()));
    }
    auto first = co_await (*cursor)->next();
    if (!first.ok()) {
        co_return common::err(Error::data_service(std::move(first).error()));
    }
    // No document, or a first document without the key, both give an empty optional; each caller
    // decides whether that is an error.
    const bson::Value* key = *first ? (**first).get(partition_key) : nullptr;
    if (key == nullptr) {
        co_return std::optional<bson::Value>();
    }
    co_return std::optional<bson::Value>(*key);
}

// The key range of every type bracket present from `min` to `max`, in bracket order: two
// queries per bracket, only for a collection whose keys are of several types.
awaitable<Result<std::vector<BracketRange>>> bracket_ranges(data_service::DataService& service,
                                                            const std::string& db,
                                                            const std::string& collection,
                                                            const std::string& partition_key,
                                                            bson::Value min, const bson::Value& max) {
    // Example: integer keys 1 to 100 and string keys "a" to "z", so min is 1 and max is "z". The
    // first pass finds 100 as the largest integer and records bracket 3 from 1 to 100. The
    // smallest key of brackets 4 to 4 is then "a", so the second pass records bracket 4 from "a"
    // to "z". It stops there, having reached the bracket of max.
    std::vector<BracketRange> ranges;
    const std::size_t last_bracket = bracket_of(max);
    bson::Value first = std::move(min);
    for (;;) {
        const std::size_t bracket = bracket_of(first);
        // A bracket's upper end is its largest key among the bracket's own types. Finding none is
        // a bounds error, since `first` came from a query as a key of that bracket.
        auto last = co_await bound_query(service, db, collection, partition_key, -1,
                                         bracket_type_names(bracket, bracket));
        if (!last.ok()) {
            co_return common::err(std::move(last).error());
        }
        if (!*last) {
            co_return common::err(Error::bounds(collection));
        }
        ranges.push_back(BracketRange{bracket, std::move(first), std::move(**last)});
        if (bracket >= last_bracket) {
            break;
        }
        // The next bracket starts at the smallest key of any later bracket up to max's, which
        // skips brackets that hold no keys.
        auto next = co_await bound_query(service, db, collection, partition_key, 1,
                                         bracket_type_names(bracket + 1, last_bracket));
        if (!next.ok()) {
            co_return common::err(std::move(next).error());
        }
        // A server that answers outside the brackets asked for ends the walk.
        if (!*next || bracket_of(**next) <= bracket) {
            break;
        }
        first = std::move(**next);
    }
    co_return ranges;
}

// Ranges whose bounds lie in different type brackets are cut at the brackets: a range from an
// integer to a string would reach no document at all, as the server compares each key with the
// bounds of its own bracket only.
std::vector<Partition> split_at_brackets(std::vector<Partition> partitions,
                                         const std::vector<BracketRange>& ranges) {
    // A partition inside one bracket is kept as it is. One spanning brackets low to high becomes
    // one partition per bracket found between them. The low part runs from the partition's min to
    // that bracket's largest key, and each middle bracket covers its whole range, both inclusive.
    // The high part runs from its bracket's smallest key to the partition's max, keeping the
    // partition's own inclusivity there.
    std::vector<Partition> out;
    out.reserve(partitions.size() + ranges.size());
    for (Partition& partition : partitions) {
        const std::size_t low = bracket_of(partition.min);
        const std::size_t high = bracket_of(partition.max);
        if (low == high) {
            out.push_back(std::move(partition));
            continue;
        }
        for (const BracketRange& range : ranges) {
            if (range.bracket < low || range.bracket > high) {
                continue;
            }
            if (range.bracket == high) {
                // An exclusive max equal to the bracket's smallest key would leave the high part
                // empty, so it is dropped. With the ranges traced in bracket_ranges, [50, "m")
                // becomes [50, 100] and ["a", "m"), while [50, "a") becomes only [50, 100].
                if (partition.max_inclusive || !(range.first == partition.max)) {
                    out.push_back(Partition{range.first, partition.max, partition.max_inclusive});
                }
            } else {
                out.push_back(Partition{range.bracket == low ? partition.min : range.first,
                                        range.last, true});
            }
        }
    }
    return out;
}

}  // namespace

// Thins `bounds` to `wanted` entries spread evenly, always ending with the last; with no more than
// `wanted` bounds, all of them are returned. For 10 bounds and 4 wanted, j·10/4 gives 2, 5, 7 and
// 10, so positions 1, 4, 6 and 9 are kept. Since m exceeds wanted, each quotient is at least 1
// before the subtraction, and a `wanted` of zero keeps none.
std::vector<bson::Value> keep_evenly(std::vector<bson::Value> bounds, std::uint64_t wanted) {
    const std::uint64_t m = bounds.size();
    if (m <= wanted) {
        return bounds;
    }
    // Every (m / wanted)-th bound, the last one included: for j = 1 to wanted, the one at
    // position ⌊j·m/wanted⌋ − 1.
    std::vector<bson::Value> kept;
    kept.reserve(static_cast<std::size_t>(wanted));
    for (std::uint64_t j = 1; j <= wanted; ++j) {
        // The product is computed in 128 bits, since j·m can pass 64 bits for large counts.
        const auto at = static_cast<std::uint64_t>(static_cast<unsigned __int128>(j) * m / wanted);
        kept.push_back(std::move(bounds[static_cast<std::size_t>(at - 1)]));
    }
    return kept;
}

// One end of the whole key range: direction 1 gives the smallest key and -1 the largest. A
// collection with no such key is a bounds error.
awaitable<Result<bson::Value>> get_bound(data_service::DataService& service, std::string db,
                                         std::string collection, std::string partition_key,
                                         std::int32_t direction) {
    auto bound =
        co_await bound_query(service, db, collection, partition_key, direction, std::nullopt);
    if (!bound.ok()) {
        co_return common::err(std::move(bound).error());
    }
    if (!*bound) {
        co_return common::err(Error::bounds(collection));
    }
    co_return std::move(**bound);
}

// The smallest key is queried first; if that query fails, its error is returned and the second
// query is never sent.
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
    // A time series is cut on its time field. When it has a meta field, the hint names a {meta,
    // time} index.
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
        // A time series needs no count: its rate samples 1/n of its documents, so the number of
        // keys read grows with the collection's document count rather than staying near 2n.
        rate = 1.0 / static_cast<double>(n);
    } else {
        if (!count) {
            co_return common::err(Error::no_count_field(collection));
        }
        key = "_id";
        hint = single("_id", std::int32_t{1});
        // Other collections are cut on _id, with a rate that expects 2n sampled documents. A count
        // of 1,000,000 and n = 5 give a rate of 10 / 1,000,000, which is about 10 keys.
        rate = (static_cast<double>(n) / static_cast<double>(*count)) * 2.0;
    }

    auto bounds = co_await get_bounds(service, db, collection, key);
    if (!bounds.ok()) {
        co_return common::err(std::move(bounds).error());
    }
    auto [min, max] = std::move(*bounds);
    std::vector<BracketRange> brackets;
    // Brackets are only looked up when min and max differ in bracket. Otherwise, since brackets
    // follow the sort order, every key between them lies in that one bracket.
    if (bracket_of(min) != bracket_of(max)) {
        auto found = co_await bracket_ranges(service, db, collection, key, min, max);
        if (!found.ok()) {
            co_return common::err(std::move(found).error());
        }
        brackets = std::move(*found);
    }

    PartitionedCollection partitioned{{}, key, hint};
    // Both lambdas capture by reference. whole_range moves min and max out, so it is called at
    // most once, and only on paths that return right after it.
    const auto finish = [&] {
        if (!brackets.empty()) {
            partitioned.partitions =
                split_at_brackets(std::move(partitioned.partitions), brackets);
        }
    };
    const auto whole_range = [&] {
        partitioned.partitions.push_back(Partition{std::move(min), std::move(max), true});
        finish();
    };
    // Negative statistics (a partition count below 1, or a negative rate) give one range, as a
    // small collection does.
    if (n <= 1 || (count && *count < 0)) {
        whole_range();
        co_return partitioned;
    }

    // Sorting before the $sampleRate match returns the sampled keys in ascending order, which the
    // ranges built below rely on.
    std::vector<bson::Document> pipeline{
        single("$sort", single(key, std::int32_t{1})),
        single("$project", single(key, std::int32_t{1})),
        single("$match", single("$sampleRate", rate)),
    };
    auto cursor = co_await service.aggregate(db, collection, std::move(pipeline), hint);
    // A failed aggregation is not an error: the collection is then sampled as one range. A failure
    // while reading the cursor, below, is an error.
    if (!cursor.ok()) {
        whole_range();
        co_return partitioned;
    }
    // The rate asks for about 2n documents, and each one read becomes a bound. A stale count, a
    // time series' rate or a server that keeps sending would turn any number of documents into
    // bounds: past MAX_BOUNDS_PER_PARTITION bounds per partition asked for, the cursor is dropped
    // and 2n evenly spaced bounds of those read are kept. The last range still runs to the
    // largest key.
    const std::int64_t asked =
        std::min(n, std::numeric_limits<std::int64_t>::max() / MAX_BOUNDS_PER_PARTITION);
    // Reading stops at `most` keys, which is at least MIN_BOUNDS_READ; `asked` was capped so that
    // multiplying it by MAX_BOUNDS_PER_PARTITION cannot overflow.
    const std::uint64_t most = std::max<std::uint64_t>(
        MIN_BOUNDS_READ, static_cast<std::uint64_t>(asked * MAX_BOUNDS_PER_PARTITION));
    std::vector<bson::Value> keys;
    // The reservation is capped at 65,536 keys, however large `most` is.
    keys.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, 1 << 16)));
    bool more = false;
    while (true) {
        auto next = co_await (*cursor)->next();
        if (!next.ok()) {
            co_return common::err(Error::data_service(std::move(next).error()));
        }
        if (!*next) {
            break;
        }
        // A document arriving once `most` keys are held marks the cursor as having more, and that
        // document itself is discarded.
        if (keys.size() == most) {
            more = true;
            break;
        }
        const bson::Value* value = (**next).get(key);
        // A sampled document without the key gets MaxKey as its bound.
        keys.push_back(value ? bson::Value(*value) : bson::Value(bson::MaxKey{}));
    }
    cursor->reset();
    if (more) {
        keys = keep_evenly(std::move(keys), static_cast<std::uint64_t>(asked) * 2);
    }

    // Each key read closes one range and opens the next. For example, min 1, keys 40 and 80 and
    // max 120 give [1, 40), [40, 80) and [80, 120]. Upper bounds are exclusive, so no document
    // falls into two ranges, and only the last range includes max.
    partitioned.partitions.reserve(keys.size() + 1);
    bson::Value lower = std::move(min);
    for (bson::Value& upper : keys) {
        partitioned.partitions.push_back(Partition{std::move(lower), upper, false});
        lower = std::move(upper);
    }
    partitioned.partitions.push_back(Partition{std::move(lower), std::move(max), true});
    // Cutting at brackets runs last, over the complete list of ranges.
    finish();
    co_return partitioned;
}

}  // namespace schema_builder::library::partitioning
