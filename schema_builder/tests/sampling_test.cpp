// Partitioning and the partition sampling loop, on the in-memory service: the exact pipelines
// and options handed to the service, with the BSON type of every number.

#include "schema_builder/sampling.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bson/raw.hpp"
#include "common/async/async.hpp"
#include "common/debug.hpp"
#include "schema_builder/partitioning.hpp"
#include "schema_builder/tests/memory_service.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_builder {
namespace {

using library::errors::Error;
using library::partitioning::Partition;
using testing::doc;
using testing::MemoryService;
using testing::StoredCollection;
using vantusql::schema::definitions::Schema;

// Drives one coroutine to the end on its own io_context. spawn queues the work, run() returns once
// nothing is left to do, and the joined result is unwrapped with value(). Each test therefore gets
// its answer synchronously, with no executor shared between tests.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    auto task = common::async::spawn(context.get_executor(), std::move(work));
    context.run();
    return std::move(task.join_blocking()).value();
}

// Same keys, same order, same values and the same BSON types all the way down.
void expect_same(const bson::Document& actual, const bson::Document& expected);

// Types are compared before contents, so Int32 1 against Int64 1 fails here. ASSERT_EQ in a void
// helper returns only from this helper, so the calling test goes on and reports any later
// mismatches too. Documents and arrays are walked element by element in order.
void expect_same_value(const bson::Value& actual, const bson::Value& expected) {
    ASSERT_EQ(actual.type(), expected.type());
    if (const auto* document = expected.as_document()) {
        expect_same(*actual.as_document(), *document);
    } else if (const auto* array = expected.as_array()) {
        // The sizes are asserted equal first, so indexing the actual array with the expected
        // array's indices stays in range.
        ASSERT_EQ(actual.as_array()->size(), array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            expect_same_value((*actual.as_array())[i], (*array)[i]);
        }
    } else {
        // Leaves reach this check only after their types have matched, so == is asked only of
        // values of one BSON type.
        EXPECT_TRUE(actual == expected);
    }
}

// The size check runs first, so iterator a never passes the end of actual. Keys are compared
// pairwise in order, so the same keys in a different order fail.
void expect_same(const bson::Document& actual, const bson::Document& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
        ASSERT_EQ(a->key, e->key);
        expect_same_value(a->value, e->value);
    }
}

// The stages are compared in order, and SCOPED_TRACE tags each failure with the index of the stage
// that differed.
void expect_pipeline(const std::vector<bson::Document>& actual,
                     const std::vector<bson::Document>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(actual[i], expected[i]);
    }
}

// _id is always inserted first and the entries of rest follow in their own order, so the
// order-sensitive comparisons see _id as the first key. For example, id_doc(3, {a: "x"}) gives
// {_id: 3, a: "x"}.
bson::Document id_doc(std::int32_t id, bson::Document rest = {}) {
    bson::Document d;
    d.insert("_id", id);
    for (const auto& entry : rest)
        d.insert(entry.key, entry.value);
    return d;
}

// Builds {storageStats: {size, count}}. The size is a bson::Value, so each test picks its numeric
// type. A nullopt count leaves the key out, which the no-count and time series cases need.
bson::Document stats(bson::Value size, std::optional<bson::Value> count) {
    bson::Document storage;
    storage.insert("size", std::move(size));
    if (count)
        storage.insert("count", std::move(*count));
    return doc({{"storageStats", storage}});
}

// The result of read is dereferenced without a check, so every listing passed here must be one
// that read accepts.
library::data_service::CollectionInfo info(const bson::Document& listing) {
    return *library::data_service::CollectionInfo::read(listing);
}

// 104857600 is 100 × 1024 × 1024. Every expectation fits one partition plus one more for each
// whole 100 MiB of size: 104857599 gives 1, 100 MiB gives 2, 250 MiB gives 3 and 300 MiB gives 4.
TEST(Partitioning, NumberOfPartitions) {
    EXPECT_EQ(library::partitioning::get_num_partitions(1), 1);
    EXPECT_EQ(library::partitioning::get_num_partitions(104857599), 1);
    EXPECT_EQ(library::partitioning::get_num_partitions(104857600), 2);
    EXPECT_EQ(library::partitioning::get_num_partitions(250LL * 1024 * 1024), 3);
    EXPECT_EQ(library::partitioning::get_num_partitions(300LL * 1024 * 1024), 4);
}

// The size is one byte under 100 MiB, so one partition is wanted. The documents are stored as 5,
// 1, 9, so the bounds 1 and 9 must come from sorted queries, not from insertion order. The size is
// Int32 and the count Int64, so mixed integer types are accepted.
TEST(Partitioning, SmallCollectionIsOneRangeWithoutASplit) {
    MemoryService service;
    service.add_collection("db", {testing::collection_entry("c"),
                                  {id_doc(5), id_doc(1), id_doc(9)},
                                  stats(std::int32_t{104857599}, bson::Value(std::int64_t{3})),
                                  {}});
    auto partitioned = run(
        library::partitioning::get_partitions(service, "db", info(testing::collection_entry("c"))));
    ASSERT_TRUE(partitioned.ok());
    ASSERT_EQ(partitioned->partitions.size(), 1u);
    EXPECT_TRUE(partitioned->partitions[0].min == bson::Value(std::int32_t{1}));
    EXPECT_TRUE(partitioned->partitions[0].max == bson::Value(std::int32_t{9}));
    EXPECT_TRUE(partitioned->partitions[0].max_inclusive);
    EXPECT_EQ(partitioned->partition_key, "_id");
    expect_same(*partitioned->hint, doc({{"_id", std::int32_t{1}}}));

    // Exactly three calls are made: the statistics, the smallest key and the largest key. A single
    // range needs no split query, and none of the three calls carries a hint.
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    expect_pipeline(calls[0].pipeline, {doc({{"$collStats", doc({{"storageStats", doc({})}})}})});
    expect_pipeline(calls[1].pipeline, {doc({{"$sort", doc({{"_id", std::int32_t{1}}})}}),
                                        doc({{"$limit", std::int32_t{1}}}),
                                        doc({{"$project", doc({{"_id", std::int32_t{1}}})}})});
    expect_pipeline(calls[2].pipeline, {doc({{"$sort", doc({{"_id", std::int32_t{-1}}})}}),
                                        doc({{"$limit", std::int32_t{1}}}),
                                        doc({{"$project", doc({{"_id", std::int32_t{1}}})}})});
    for (const auto& call : calls)
        EXPECT_FALSE(call.hint.has_value());
}

// 300 MiB asks for 4 partitions. The sampled keys 10, 20 and 30 become the inner bounds, between
// the smallest key 1 and the largest key 40.
TEST(Partitioning, SampledBoundsWithOnlyTheLastInclusive) {
    MemoryService service;
    service.add_collection(
        "db", {testing::collection_entry("c"),
               {id_doc(1), id_doc(40)},
               stats(std::int64_t{300LL * 1024 * 1024}, bson::Value(std::int32_t{1000000})),
               {std::int32_t{10}, std::int32_t{20}, std::int32_t{30}}});
    auto partitioned = run(
        library::partitioning::get_partitions(service, "db", info(testing::collection_entry("c"))));
    ASSERT_TRUE(partitioned.ok());
    // Partition i runs from bounds[i] to bounds[i + 1], and only the last one, ending at 40,
    // includes its max.
    const std::int32_t bounds[] = {1, 10, 20, 30, 40};
    ASSERT_EQ(partitioned->partitions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(partitioned->partitions[i].min == bson::Value(bounds[i]));
        EXPECT_TRUE(partitioned->partitions[i].max == bson::Value(bounds[i + 1]));
        EXPECT_EQ(partitioned->partitions[i].max_inclusive, i == 3);
    }
    // The split query is the last call. Its expected rate 8.0e-6 equals 8 / 1,000,000, twice the 4
    // partitions divided by the count. It also runs with the _id hint, which the bound queries of
    // the previous test did not have.
    const auto split = service.calls().back();
    expect_pipeline(split.pipeline, {doc({{"$sort", doc({{"_id", std::int32_t{1}}})}}),
                                     doc({{"$project", doc({{"_id", std::int32_t{1}}})}}),
                                     doc({{"$match", doc({{"$sampleRate", 8.0e-6}})}})});
    expect_same(*split.hint, doc({{"_id", std::int32_t{1}}}));
}

// Keys of two types: the server compares a bound only with keys of its own type, so every range
// is kept within one type bracket, with the brackets' own smallest and largest keys found by
// queries narrowed with "$type".
TEST(Partitioning, KeysOfSeveralTypesAreCutAtTheTypeBrackets) {
    using V = bson::Value;
    // The _id keys are three Int32 values and three strings. They fall in two type brackets, and
    // no range may span both.
    const std::vector<bson::Document> documents = {
        id_doc(1), id_doc(4), id_doc(9), doc({{"_id", "a"}}), doc({{"_id", "m"}}),
        doc({{"_id", "z"}})};
    // size sets how many partitions are asked for, sampled is what the split query returns, and
    // expected lists {min, max, max_inclusive} for each range.
    struct Case {
        const char* name;
        std::int64_t size;
        std::vector<V> sampled;
        std::vector<Partition> expected;
    } cases[] = {
        {"one range", 100,
         {},
         {{V(std::int32_t{1}), V(std::int32_t{9}), true}, {V("a"), V("z"), true}}},
        {"sampled bounds", 250LL * 1024 * 1024,
         {V(std::int32_t{5}), V("k")},
         {{V(std::int32_t{1}), V(std::int32_t{5}), false},
          {V(std::int32_t{5}), V(std::int32_t{9}), true},
          {V("a"), V("k"), false},
          {V("k"), V("z"), true}}},
    };
    // In "one range" each bracket becomes its own range, closed at its own max: 1..9 and "a".."z".
    // In "sampled bounds" the sample 5 cuts the numbers and "k" cuts the strings. Only the last
    // range of each bracket includes its max.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryService service;
        service.add_collection(
            "db", {testing::collection_entry("c"), documents,
                   stats(c.size, bson::Value(std::int64_t{6})), c.sampled});
        auto partitioned = run(library::partitioning::get_partitions(
            service, "db", info(testing::collection_entry("c"))));
        ASSERT_TRUE(partitioned.ok()) << partitioned.error().to_string();
        ASSERT_EQ(partitioned->partitions.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const Partition& p = partitioned->partitions[i];
            EXPECT_TRUE(p.min == c.expected[i].min && p.max == c.expected[i].max &&
                        p.max_inclusive == c.expected[i].max_inclusive)
                << "partition " << i;
        }
        // After the two bounds: the largest number, the smallest key above the numbers, the
        // largest string.
        const auto calls = service.calls();
        // Calls 0 to 2 are the statistics, the smallest key and the largest key. The bracket
        // queries then start at index 3.
        ASSERT_GE(calls.size(), 6u);
        // These are the $type aliases for the two brackets. The numeric types form one bracket,
        // and string with symbol forms the other.
        const bson::Array numbers{V("int"), V("long"), V("double"), V("decimal")};
        const bson::Array strings{V("string"), V("symbol")};
        // Builds the same sort, limit and project stages as the plain bound queries, with a $type
        // match in front. direction is 1 for the smallest key and -1 for the largest.
        const auto bound = [](const bson::Array& types, std::int32_t direction) {
            return std::vector<bson::Document>{
                doc({{"$match", doc({{"_id", doc({{"$type", types}})}})}}),
                doc({{"$sort", doc({{"_id", direction}})}}), doc({{"$limit", std::int32_t{1}}}),
                doc({{"$project", doc({{"_id", std::int32_t{1}}})}})};
        };
        expect_pipeline(calls[3].pipeline, bound(numbers, -1));
        expect_pipeline(calls[4].pipeline, bound(strings, 1));
        expect_pipeline(calls[5].pipeline, bound(strings, -1));
    }
}

// For a time series the partition key is the timeField t. The hint orders the metaField m before
// t.
TEST(Partitioning, TimeSeriesKeyHintAndMissingKeys) {
    MemoryService service;
    auto listing =
        doc({{"name", "w"},
             {"type", "timeseries"},
             {"options", doc({{"timeseries", doc({{"timeField", "t"}, {"metaField", "m"}})}})}});
    // No count is fine for a time series; a sampled key that is missing gives MaxKey.
    service.add_collection("db", {listing,
                                  {doc({{"t", std::int32_t{1}}}), doc({{"t", std::int32_t{9}}})},
                                  stats(std::int64_t{300LL * 1024 * 1024}, std::nullopt),
                                  {std::int32_t{5}, bson::Value(), std::int32_t{7}}});
    // No count is given, yet partitioning succeeds. The expected rate of 1/4 is then checked on
    // the third stage of the split query.
    auto partitioned = run(library::partitioning::get_partitions(service, "db", info(listing)));
    ASSERT_TRUE(partitioned.ok());
    EXPECT_EQ(partitioned->partition_key, "t");
    expect_same(*partitioned->hint, doc({{"m", std::int32_t{1}}, {"t", std::int32_t{1}}}));
    // The bounds keep the sampled order 5, MaxKey, 7, so the partitions are 1..5, 5..MaxKey,
    // MaxKey..7 and 7..9. The missing sample sits between the two numbers rather than being sorted
    // to the end.
    ASSERT_EQ(partitioned->partitions.size(), 4u);
    EXPECT_TRUE(partitioned->partitions[1].max.is_max_key());
    EXPECT_TRUE(partitioned->partitions[2].min.is_max_key());
    EXPECT_TRUE(partitioned->partitions[3].min == bson::Value(std::int32_t{7}));
    expect_same(service.calls().back().pipeline[2],
                doc({{"$match", doc({{"$sampleRate", 1.0 / 4}})}}));
}

// An ordinary split keeps every key it samples as a bound, however many its partitions would
// need. A cursor that has more than four bounds per partition (100 at least) to send (a stale
// count, a time series' rate, a server that keeps sending) is dropped there, and of the bounds
// read 2n evenly spaced ones are kept, the last range still running to the largest key.
// Negative statistics give the one range of a small collection.
TEST(Partitioning, SplitKeepsItsSampledBoundsUpToTheReadCap) {
    using V = bson::Value;
    // The keys run from 1 to 1000, so every case's partitions start at 1 and end at 1000.
    std::vector<bson::Document> documents;
    std::vector<V> all_keys;
    for (std::int32_t i = 1; i <= 1000; ++i) {
        documents.push_back(id_doc(i));
        all_keys.emplace_back(i);
    }
    // Keys 2 .. k + 1, and the same as bounds.
    const auto keys_from_two = [&](std::size_t k) {
        // The begin offset is cast to long because iterator arithmetic takes a signed difference.
        // Index 1 of all_keys holds key 2.
        return std::vector<V>(all_keys.begin() + 1, all_keys.begin() + 1 + static_cast<long>(k));
    };
    const auto bounds_from_two = [](std::int32_t k) {
        std::vector<std::int32_t> out;
        for (std::int32_t i = 2; i <= k + 1; ++i)
            out.push_back(i);
        return out;
    };
    // bounds are the inner edges expected between the smallest key 1 and the largest key 1000. An
    // empty list means a single range.
    struct Case {
        const char* name;
        std::int64_t size;  // 300 MiB: 4 partitions asked for; 150 MiB: 2
        std::int64_t count;
        std::vector<V> sampled;
        std::vector<std::int32_t> bounds;  // between the smallest and the largest key
    } cases[] = {
        {"as many as needed", 300LL * 1024 * 1024, 1000, {V(10), V(20), V(30)}, {10, 20, 30}},
        {"more than needed, all kept", 300LL * 1024 * 1024, 1000, keys_from_two(8),
         bounds_from_two(8)},
        {"exactly the read cap", 150LL * 1024 * 1024, 1000, keys_from_two(100),
         bounds_from_two(100)},
        // One key past the cap: four of the first 100 read.
        {"one past the read cap", 150LL * 1024 * 1024, 1000, keys_from_two(101), {26, 51, 76, 101}},
        // Only the first 100 keys are read: the last bound is the 100th, not the 1000th.
        {"a stale count", 150LL * 1024 * 1024, 4, all_keys, {25, 50, 75, 100}},
        {"a negative size", -300LL * 1024 * 1024, 1000, all_keys, {}},
        {"a negative count", 300LL * 1024 * 1024, -3, all_keys, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryService service;
        service.add_collection("db", {testing::collection_entry("c"), documents,
                                      stats(c.size, bson::Value(c.count)), c.sampled});
        auto partitioned = run(library::partitioning::get_partitions(
            service, "db", info(testing::collection_entry("c"))));
        ASSERT_TRUE(partitioned.ok()) << partitioned.error().to_string();
        // The edges are 1, then the expected bounds, then 1000. Partition i spans edges i to i +
        // 1, and only the last one, where i + 2 equals edges.size(), includes its max.
        std::vector<std::int32_t> edges{1};
        edges.insert(edges.end(), c.bounds.begin(), c.bounds.end());
        edges.push_back(1000);
        ASSERT_EQ(partitioned->partitions.size(), edges.size() - 1);
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const Partition& p = partitioned->partitions[i];
            EXPECT_TRUE(p.min == V(edges[i]) && p.max == V(edges[i + 1]) &&
                        p.max_inclusive == (i + 2 == edges.size()))
                << "partition " << i;
        }
    }
}

// Each case gives a listing and optional statistics, plus the error kind expected. text is
// compared only when it is not empty.
TEST(Partitioning, Errors) {
    struct Case {
        const char* name;
        bson::Document listing;
        std::optional<bson::Document> stats;
        Error::Kind kind;
        std::string text;  // checked when given
    } cases[] = {
        {"size as double", testing::collection_entry("c"), stats(1.0, bson::Value(std::int64_t{1})),
         Error::Kind::InvalidStats, "the storage statistics hold a size of type Double"},
        {"fractional size", testing::collection_entry("c"),
         stats(2.5, bson::Value(std::int64_t{1})), Error::Kind::InvalidStats,
         "the storage statistics hold a fractional size"},
        {"fractional count", testing::collection_entry("c"),
         stats(std::int32_t{5}, bson::Value(0.5)), Error::Kind::InvalidStats,
         "the storage statistics hold a fractional count"},
        {"count as text", testing::collection_entry("c"), stats(std::int32_t{5}, bson::Value("3")),
         Error::Kind::InvalidStats, "the storage statistics hold a count of type String"},
        {"no size", testing::collection_entry("c"), doc({{"storageStats", doc({})}}),
         Error::Kind::InvalidStats, "the storage statistics hold no size"},
        {"no count", testing::collection_entry("c"), stats(std::int32_t{5}, std::nullopt),
         Error::Kind::NoCountField, ""},
        {"count 0", testing::collection_entry("c"),
         stats(std::int32_t{5}, bson::Value(std::int64_t{0})), Error::Kind::EmptyCollection, ""},
        {"size 0", testing::collection_entry("c"),
         stats(std::int64_t{0}, bson::Value(std::int64_t{3})), Error::Kind::EmptyCollection, ""},
        {"no storageStats", testing::collection_entry("c"), doc({{"x", 1}}),
         Error::Kind::InvalidStats, "the collection statistics hold no storage statistics"},
        {"time series without options", doc({{"name", "c"}, {"type", "timeseries"}}),
         stats(std::int32_t{5}, std::nullopt), Error::Kind::NoTimeField, ""},
    };
    for (auto& c : cases) {
        MemoryService service;
        service.add_collection("db", {c.listing, {id_doc(1)}, c.stats, {}});
        // The CollectionInfo is built by hand from the name "c", with its type taken from the
        // listing's "type" string. Every listing in the table must therefore carry a string
        // "type".
        auto partitioned = run(library::partitioning::get_partitions(
            service, "db",
            library::data_service::CollectionInfo{
                "c",
                *c.listing.get("type")->as_string() == "timeseries"
                    ? library::data_service::CollectionType::Timeseries
                    : library::data_service::CollectionType::Collection,
                {}}));
        ASSERT_FALSE(partitioned.ok()) << c.name;
        EXPECT_EQ(partitioned.error().kind(), c.kind) << c.name;
        if (!c.text.empty())
            EXPECT_EQ(partitioned.error().to_string(), c.text) << c.name;
    }
    // An empty collection with statistics that claim documents: the bound query finds none.
    MemoryService service;
    service.add_collection("db", {testing::collection_entry("c"),
                                  {},
                                  stats(std::int32_t{5}, bson::Value(std::int64_t{3})),
                                  {}});
    // No documents are stored, so the smallest-key query returns nothing and the error kind is
    // Bounds. error() is read without first asserting failure.
    auto partitioned = run(
        library::partitioning::get_partitions(service, "db", info(testing::collection_entry("c"))));
    EXPECT_EQ(partitioned.error().kind(), Error::Kind::Bounds);
}

// Wraps one Partition as a SinglePartition keyed on _id, with the {_id: 1} hint.
library::schema::SinglePartition whole(std::int32_t min, std::int32_t max, bool inclusive) {
    return {"_id", doc({{"_id", std::int32_t{1}}}), Partition{min, max, inclusive}};
}

// All 45 documents share one shape. The range is [1, 46), so its upper bound is exclusive.
TEST(SamplingLoop, UniformRangeTakesTwoQueries) {
    MemoryService service;
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    for (std::int32_t i = 1; i <= 45; ++i)
        stored.documents.push_back(id_doc(i, doc({{"a", "x"}})));
    service.add_collection("db", stored);
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(1, 46, false), nullptr));
    ASSERT_TRUE(schema.ok());
    EXPECT_TRUE(*schema == vantusql::schema::schema_for_document(id_doc(1, doc({{"a", "x"}}))));

    // Two queries in all. The first is unfiltered apart from the range and an empty $nin, and
    // takes an Int64 limit of 20.
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_pipeline(
        calls[0].pipeline,
        {doc({{"$match", doc({{"_id", doc({{"$nin", bson::Array{}},
                                           {"$gte", std::int32_t{1}},
                                           {"$lt", std::int32_t{46}}})}})}}),
         doc({{"$sort", doc({{"_id", std::int32_t{1}}})}}), doc({{"$limit", std::int64_t{20}}})});
    expect_same(*calls[0].hint, doc({{"_id", std::int32_t{1}}}));
    // The second query starts at the 20th key, excludes the 19 keys that taught nothing, and
    // asks only for documents that fail the schema so far.
    const bson::Document& match = *calls[1].pipeline[0].get("$match")->as_document();
    const bson::Document& range = *match.get("_id")->as_document();
    bson::Array excluded;
    for (std::int32_t i = 2; i <= 20; ++i)
        excluded.push_back(i);
    // The $nin list is keys 2 to 20, 19 keys, and $gte is 20. Key 1 is outside the new range
    // anyway.
    expect_same_value(*range.get("$nin"), excluded);
    expect_same_value(*range.get("$gte"), std::int32_t{20});
    const bson::Array& nor = *match.get("$nor")->as_array();
    ASSERT_EQ(nor.size(), 1u);
    EXPECT_EQ(nor[0].as_document()->begin()->key, "$jsonSchema");
}

// Nothing is stored, so nothing is found, and the result is the stored schema, simplified.
TEST(SamplingLoop, StoredSchemaSeedsTheFirstQueryAndLastRangeIsInclusive) {
    MemoryService service;
    service.add_collection("db", {testing::collection_entry("c"), {}, std::nullopt, {}});
    auto stored = std::make_shared<const Schema>(vantusql::schema::schema_for_document(id_doc(1)));
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(1, 9, true), stored));
    ASSERT_TRUE(schema.ok());
    EXPECT_TRUE(*schema == stored->simplify());
    const auto calls = service.calls();
    // An inclusive range writes its upper bound as $lte and never as $lt. The stored schema
    // already produces a $nor filter in the first query.
    const bson::Document& match = *calls[0].pipeline[0].get("$match")->as_document();
    EXPECT_NE(match.get("_id")->as_document()->get("$lte"), nullptr);
    EXPECT_EQ(match.get("_id")->as_document()->get("$lt"), nullptr);
    EXPECT_NE(match.get("$nor"), nullptr);
}

// Documents change shape every few documents, some shapes are rare: the schema found holds
// every document of the collection.
TEST(SamplingLoop, ChangingShapesAreAllFound) {
    // The shape is chosen by (i / 7) % 5, so it changes every 7 ids and repeats every 35. For
    // example, ids 7 to 13 hold a as a string. Id 1733 gives 247 % 5 = 2, a b.c document, and it
    // alone gains the Int64 field "rare".
    MemoryService service;
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    for (std::int32_t i = 0; i < 2000; ++i) {
        bson::Document d = id_doc(i);
        switch ((i / 7) % 5) {
            case 0:
                d.insert("a", std::int32_t{i});
                break;
            case 1:
                d.insert("a", "text");
                break;
            case 2:
                d.insert("b", doc({{"c", true}}));
                break;
            case 3:
                d.insert("a", bson::Array{std::int32_t{1}, 2.5});
                break;
            default:
                d.insert("d", bson::Value());
                break;
        }
        if (i == 1733)
            d.insert("rare", std::int64_t{1});
        stored.documents.push_back(std::move(d));
    }
    service.add_collection("db", stored);
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(0, 1999, true), nullptr));
    ASSERT_TRUE(schema.ok());
    // The derived schema is turned into a JSON schema, and every stored document must pass it. A
    // failure prints the id, the schema and the query count.
    auto record = vantusql::schema::definitions::to_json_schema(*schema);
    auto json_schema =
        vantusql::json_schema::serialize(record.value(), vantusql::json_schema::STACK_RED_ZONE,
                                         vantusql::json_schema::STACK_SEGMENT_SIZE);
    for (const auto& d : stored.documents) {
        ASSERT_TRUE(MemoryService::passes_schema(d, json_schema.value()))
            << "_id " << *d.get("_id")->as_int32() << " " << common::debug_string(*schema)
            << " queries " << service.sampling_queries();
    }
    ::testing::Test::RecordProperty("queries", static_cast<int>(service.sampling_queries()));
    ::testing::Test::RecordProperty("documents", static_cast<int>(service.documents_fetched()));
    std::printf("changing shapes: %zu queries, %zu documents fetched of %zu\n",
                service.sampling_queries(), service.documents_fetched(), stored.documents.size());
    // The loop must fetch fewer than a quarter of the 2000 documents, that is under 500.
    EXPECT_LT(service.documents_fetched(), stored.documents.size() / 4);
}

// A server whose filter lets through documents the model says are described: the loop still
// ends, as soon as a query teaches nothing.
TEST(SamplingLoop, EndsWhenFilterAndModelDisagree) {
    // With ignore_schema_filter the service returns documents whatever the $nor filter says. The
    // second query then brings back only documents the schema already holds, and the loop stops
    // after that query.
    MemoryService service;
    service.ignore_schema_filter = true;
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    for (std::int32_t i = 0; i < 1000; ++i)
        stored.documents.push_back(id_doc(i));
    service.add_collection("db", stored);
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(0, 999, true), nullptr));
    ASSERT_TRUE(schema.ok());
    EXPECT_EQ(service.sampling_queries(), 2u);
}

// Documents nested 100 levels, the most a server stores: the filter that describes them would
// nest deeper than a command may, so it is narrowed, and its queries still reach the one
// document that teaches something after 45 it cannot tell apart.
TEST(SamplingLoop, DocumentsNestedAsDeepAsAServerStoresAreAllSeen) {
    // {leaf} is one level and the loop wraps it 98 more times, to 99. The top-level document with
    // _id makes 100. Only document 45 gains the extra array field.
    const auto deep_document = [](std::int32_t id, bool extra) {
        bson::Document nested = doc({{"leaf", id}});
        for (int level = 2; level < 100; ++level)
            nested = doc({{"n", std::move(nested)}});
        bson::Document document = id_doc(id, doc({{"n", std::move(nested)}}));
        if (extra)
            document.insert("extra", bson::Array{bson::Value(std::int32_t{1})});
        return document;
    };
    MemoryService service;
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    for (std::int32_t i = 0; i < 46; ++i)
        stored.documents.push_back(deep_document(i, i == 45));
    service.add_collection("db", stored);
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(0, 45, true), nullptr));
    ASSERT_TRUE(schema.ok()) << schema.error().to_string();
    using vantusql::schema::schema_for_document;
    // The result must be the union of the plain shape and the shape with extra. This shows that
    // document 45 was fetched despite the narrowed filter.
    EXPECT_TRUE(*schema == Schema::union_(schema_for_document(deep_document(0, false)),
                                          schema_for_document(deep_document(45, true))));
    // Every query, as the command that carries it, is written within the nesting a server takes.
    for (const auto& call : service.calls()) {
        // Each pipeline is wrapped in an aggregate command, which adds levels above the stages.
        // The command is then written as raw BSON, and validate() must accept it.
        bson::Document command = doc({{"aggregate", "c"}});
        command.insert("pipeline", bson::Array(call.pipeline.begin(), call.pipeline.end()));
        auto written = bson::RawDocumentBuf::from_document(command);
        ASSERT_TRUE(written.ok());
        EXPECT_TRUE(written->validate().ok()) << written->validate().error().to_string();
    }
    // At least three queries are needed to reach document 45 past the 45 documents with identical
    // shape.
    EXPECT_GE(service.calls().size(), 3u);
}

TEST(SamplingLoop, FailureInALaterQueryLosesThePartition) {
    MemoryService service;
    StoredCollection stored{testing::collection_entry("c"), {}, std::nullopt, {}};
    // The field changes type every 20 ids: 0-19 Int32, 20-39 string, 40-59 bool, 60-79 double and
    // 80-99 Int64.
    for (std::int32_t i = 0; i < 100; ++i) {
        // Every 20 documents the field takes a new type, so every query teaches something.
        const bson::Value values[] = {i, "s", true, 1.5, std::int64_t{i}};
        stored.documents.push_back(id_doc(i, doc({{"a", values[i / 20]}})));
    }
    service.add_collection("db", stored);
    // The counter is captured by reference and counts every aggregate call, so the third call
    // fails with "boom".
    int count = 0;
    service.fail_aggregate = [&](const testing::Call&) -> std::optional<std::string> {
        return ++count == 3 ? std::optional<std::string>("boom") : std::nullopt;
    };
    auto schema = run(library::schema::derive_schema_for_partition(service, "db", "c",
                                                                   whole(0, 99, true), nullptr));
    // A failure after earlier successful queries still fails the whole partition with DataService;
    // no partial schema is returned.
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error().kind(), Error::Kind::DataService);
}

}  // namespace
}  // namespace schema_builder
