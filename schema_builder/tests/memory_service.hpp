/*
 * Simulates the data service in memory for the builder's tests: databases and collections are
 * registered with add_database and add_collection, and every list, aggregate and find call is
 * served from those stores. aggregate logs the call, yields to the executor, consults the optional
 * failure hook, then picks its answer from the shape of the pipeline's first stages. Every answer
 * is handed out through a Cursor that yields before each document. Cursors of sampling queries
 * raise a shared in-flight counter whose peak is kept, so tests can check how many sampling
 * queries overlap. Registration, listings and the call log sit behind one mutex, the counters are
 * atomics, and the hooks and flags are plain members read without the lock.
 */
#pragma once
// An in-memory data service for the builder's tests. It answers exactly the pipelines the
// builder sends (storage statistics, bound queries, the "$sampleRate" split, the sampling
// "$match", the view "$sample") over documents held in memory, records every call, and counts
// sampling queries in flight.
//
// The sampling filter is evaluated for real: the "$jsonSchema" of a "$nor" is read back into the
// JSON-schema record of the schema model and each document is validated against it as a server
// validates "$jsonSchema" (bsonType, properties, required, additionalProperties, items,
// maxItems, anyOf, oneOf). The test server does the same in Python; this stands in for it until
// the builder runs over the driver.

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schema_builder/data_service.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_builder::testing {

using library::data_service::CursorPtr;
using library::data_service::DriverError;
using library::data_service::DriverResult;
using vantusql::schema::definitions::Schema;

inline bson::Document doc(std::initializer_list<bson::Document::Entry> entries) {
    return bson::Document(entries);
}

// The order of the key values the fixtures use: MinKey, numbers, strings, MaxKey.
inline int compare_values(const bson::Value& a, const bson::Value& b) {
    // Types rank MinKey 0, numbers 1, strings 2, anything else 3 and MaxKey 4. Values of different
    // rank compare by rank alone, so the string "b" sorts after the number 7.
    const auto rank = [](const bson::Value& v) {
        if (v.is_min_key())
            return 0;
        if (v.as_int32() || v.as_int64() || v.as_double())
            return 1;
        if (v.as_string())
            return 2;
        if (v.is_max_key())
            return 4;
        return 3;
    };
    // Int32 and Int64 are widened to double, so int32 3 and double 3.0 compare equal. This is only
    // called for rank 1, where the value is one of the three number types.
    const auto number = [](const bson::Value& v) -> double {
        if (auto* i = v.as_int32())
            return *i;
        if (auto* l = v.as_int64())
            return static_cast<double>(*l);
        return *v.as_double();
    };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    if (ra == 1) {
        const double x = number(a), y = number(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (ra == 2)
        return a.as_string()->compare(*b.as_string()) < 0
                   ? -1
                   : (*a.as_string() == *b.as_string() ? 0 : 1);
    // Values of rank 0, 3 or 4 compare equal to others of the same rank, so two MinKeys are equal
    // and so are any two documents.
    return 0;
}

// One logged request. find logs an empty pipeline and no hint.
struct Call {
    std::string database;
    std::string collection;
    std::vector<bson::Document> pipeline;
    std::optional<bson::Document> hint;
};

struct StoredCollection {
    bson::Document listing;  // the listCollections entry
    std::vector<bson::Document> documents;
    std::optional<bson::Document> stats;    // the $collStats reply; default from the documents
    std::vector<bson::Value> sampled_keys;  // what the $sampleRate split returns
};

class MemoryService final : public library::data_service::DataService {
  public:
    // Fails the aggregation when it returns a message.
    std::function<std::optional<std::string>(const Call&)> fail_aggregate;
    // Asked once per database. A returned message fails that list_collections before the database
    // is added to listed_.
    std::function<std::optional<std::string>(const std::string&)> fail_listing;
    // When set, list_database_names fails instead of listing.
    bool fail_database_listing = false;
    // A server whose filter lets everything through (filter and model disagreeing).
    bool ignore_schema_filter = false;

    // order_ keeps each database's first registration, and list_database_names returns that order.
    // Collections keep insertion order per database. The listing must carry a string "name", which
    // becomes the lookup key.
    void add_collection(const std::string& database, StoredCollection collection) {
        std::lock_guard lock(mutex_);
        if (std::find(order_.begin(), order_.end(), database) == order_.end()) {
            order_.push_back(database);
        }
        const std::string name(*collection.listing.get("name")->as_string());
        databases_[database].push_back({name, std::move(collection)});
    }
    // Registers a database with no collections so that it is listed; registering it again changes
    // nothing.
    void add_database(const std::string& database) {
        std::lock_guard lock(mutex_);
        if (std::find(order_.begin(), order_.end(), database) == order_.end()) {
            order_.push_back(database);
            databases_[database];
        }
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Filters one snapshot of the log, taking the lock once through calls().
    std::vector<Call> calls_to(const std::string& collection) const {
        std::vector<Call> out;
        for (auto& call : calls()) {
            if (call.collection == collection)
                out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> listed_databases() const {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    // These counters are atomics and are read without the mutex.
    std::size_t sampling_queries() const { return sampling_queries_; }
    std::size_t documents_fetched() const { return documents_fetched_; }
    std::size_t max_in_flight() const { return max_in_flight_; }

    // The yield comes first, so the caller suspends as it would on a real round trip.
    boost::asio::awaitable<DriverResult<std::vector<std::string>>> list_database_names() override {
        co_await yield();
        if (fail_database_listing) {
            co_return common::err(DriverError::invalid_argument("listing refused"));
        }
        std::lock_guard lock(mutex_);
        co_return order_;
    }

    // For an unknown database the answer is empty, and databases_[database] adds an empty entry
    // there without touching order_. Entries that CollectionInfo::read rejects are dropped from
    // the answer.
    boost::asio::awaitable<DriverResult<std::vector<library::data_service::CollectionInfo>>>
    list_collections(std::string database) override {
        co_await yield();
        if (fail_listing) {
            if (auto message = fail_listing(database)) {
                co_return common::err(DriverError::invalid_argument(*message));
            }
        }
        std::vector<library::data_service::CollectionInfo> out;
        std::lock_guard lock(mutex_);
        listed_.push_back(database);
        for (auto& [name, stored] : databases_[database]) {
            if (auto info = library::data_service::CollectionInfo::read(stored.listing)) {
                out.push_back(std::move(*info));
            }
        }
        co_return out;
    }

    boost::asio::awaitable<DriverResult<CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) override {
        // The call is logged before the yield and before the failure hook, so failed aggregations
        // still appear in calls().
        Call call{database, collection, pipeline, hint};
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        co_await yield();
        if (fail_aggregate) {
            if (auto message = fail_aggregate(call)) {
                co_return common::err(DriverError::invalid_argument(*message));
            }
        }
        // The pipeline must have at least one stage. Any pipeline whose first stage is $match or
        // $sample counts as sampling, which includes bound queries that open with a "$type"
        // $match: its documents add to documents_fetched_ and its cursor counts as in flight.
        const std::string& first = pipeline.front().begin()->key;
        const bool sampling = first == "$match" || first == "$sample";
        auto result = answer(database, collection, pipeline);
        if (sampling) {
            ++sampling_queries_;
            documents_fetched_ += result.size();
        }
        co_return CursorPtr(new Cursor(this, std::move(result), sampling));
    }

    // Yields before logging, then hands back every stored document of the collection, or none when
    // the collection is unknown. Its cursor never counts as a sampling query.
    boost::asio::awaitable<DriverResult<CursorPtr>> find(std::string database,
                                                         std::string collection,
                                                         bson::Document) override {
        co_await yield();
        Call call{database, collection, {}, std::nullopt};
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        std::vector<bson::Document> documents;
        if (auto* stored = lookup(database, collection))
            documents = stored->documents;
        co_return CursorPtr(new Cursor(this, std::move(documents), false));
    }

  private:
    class Cursor final : public library::data_service::Cursor {
      public:
        // Raises max_in_flight_ to the current count. On a failed exchange compare_exchange_weak
        // reloads seen, and the loop ends once the peak is at least now; with two sampling cursors
        // alive, the peak becomes 2.
        Cursor(MemoryService* service, std::vector<bson::Document> documents, bool sampling)
            : service_(service), documents_(std::move(documents)), sampling_(sampling) {
            if (sampling_) {
                const std::size_t now = ++service_->in_flight_;
                std::size_t seen = service_->max_in_flight_.load();
                while (now > seen && !service_->max_in_flight_.compare_exchange_weak(seen, now)) {
                }
            }
        }
        // The slot is released only when the cursor is destroyed, so a query stays in flight until
        // the builder drops its cursor, not when it reads its last document.
        ~Cursor() override {
            if (sampling_)
                --service_->in_flight_;
        }
        // Each document costs one yield. After the last one an empty optional marks the end, and
        // every later call returns it again.
        boost::asio::awaitable<DriverResult<std::optional<bson::Document>>> next() override {
            co_await yield();
            if (position_ == documents_.size())
                co_return std::optional<bson::Document>();
            co_return std::optional<bson::Document>(documents_[position_++]);
        }

      private:
        MemoryService* service_;
        std::vector<bson::Document> documents_;
        std::size_t position_ = 0;
        bool sampling_;
    };

    // Posts a resumption to the coroutine's own executor and waits for it, so the caller suspends
    // once and work already queued runs first.
    static boost::asio::awaitable<void> yield() {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::deferred);
    }

    // The pointer into databases_ is returned after the lock is released. When a name is
    // registered twice, the first collection with that name wins.
    StoredCollection* lookup(const std::string& database, const std::string& collection) {
        std::lock_guard lock(mutex_);
        auto db = databases_.find(database);
        if (db == databases_.end())
            return nullptr;
        for (auto& [name, stored] : db->second) {
            if (name == collection)
                return &stored;
        }
        return nullptr;
    }

    // Only these eleven element types can satisfy a bsonType; any other type, MinKey for one,
    // fails every bsonType.
    static bool type_is(const bson::Value& value, vantusql::json_schema::BsonTypeName name) {
        using N = vantusql::json_schema::BsonTypeName;
        switch (value.type()) {
            case bson::ElementType::Double:
                return name == N::Double;
            case bson::ElementType::String:
                return name == N::String;
            case bson::ElementType::EmbeddedDocument:
                return name == N::Object;
            case bson::ElementType::Array:
                return name == N::Array;
            case bson::ElementType::Boolean:
                return name == N::Bool;
            case bson::ElementType::Null:
                return name == N::Null;
            case bson::ElementType::Int32:
                return name == N::Int;
            case bson::ElementType::Int64:
                return name == N::Long;
            case bson::ElementType::ObjectId:
                return name == N::ObjectId;
            case bson::ElementType::DateTime:
                return name == N::Date;
            case bson::ElementType::Decimal128:
                return name == N::Decimal;
            default:
                return false;
        }
    }

    // The "$type" name of the key types the fixtures use.
    static std::string type_name(const bson::Value& value) {
        switch (value.type()) {
            case bson::ElementType::Int32:
                return "int";
            case bson::ElementType::Int64:
                return "long";
            case bson::ElementType::Double:
                return "double";
            case bson::ElementType::String:
                return "string";
            case bson::ElementType::MinKey:
                return "minKey";
            case bson::ElementType::MaxKey:
                return "maxKey";
            default:
                return "other";
        }
    }

    // Checks the keywords in turn and returns false at the first one that rejects. bsonType comes
    // first: a single name must match, or any one of several. Documents then check required and
    // each field against its property. Arrays then check maxItems and a single-schema items. anyOf
    // and oneOf come last.
    static bool validates(const bson::Value& value, const vantusql::json_schema::Schema& record) {
        if (record.bson_type) {
            bool any = false;
            if (auto* one = record.bson_type->as_single())
                any = type_is(value, *one);
            if (auto* many = record.bson_type->as_multiple()) {
                for (auto name : *many)
                    any = any || type_is(value, name);
            }
            if (!any)
                return false;
        }
        if (const bson::Document* document = value.as_document()) {
            if (record.required) {
                for (auto& name : *record.required) {
                    if (!document->contains(name))
                        return false;
                }
            }
            // A field with no property schema fails only when additional_properties compares equal
            // to false; otherwise unknown fields pass.
            for (const auto& entry : *document) {
                const vantusql::json_schema::Schema* property = nullptr;
                if (record.properties) {
                    auto found = record.properties->find(entry.key);
                    if (found != record.properties->end())
                        property = &found->second;
                }
                if (property != nullptr) {
                    if (!validates(entry.value, *property))
                        return false;
                } else if (record.additional_properties == false) {
                    return false;
                }
            }
        }
        if (const bson::Array* array = value.as_array()) {
            if (record.max_items && array->size() > *record.max_items)
                return false;
            // Only the single-schema form of items is checked; elements are validated recursively.
            if (record.items) {
                if (auto* item = record.items->as_single()) {
                    for (auto& element : *array) {
                        if (!validates(element, *item))
                            return false;
                    }
                }
            }
        }
        if (record.any_of) {
            bool any = false;
            for (auto& member : *record.any_of)
                any = any || validates(value, member);
            if (!any)
                return false;
        }
        // oneOf needs exactly one match: int32 5 against oneOf [{bsonType int}, {bsonType [int,
        // long]}] matches both members and fails.
        if (record.one_of) {
            int count = 0;
            for (auto& member : *record.one_of)
                count += validates(value, member) ? 1 : 0;
            if (count != 1)
                return false;
        }
        return true;
    }

  public:
    // Whether a document passes a "$jsonSchema" filter's schema.
    static bool passes_schema(const bson::Document& document, const bson::Document& json_schema) {
        // The filter's "$jsonSchema" document is first read back into the schema model's record,
        // with the library's stack limits.
        auto record =
            vantusql::json_schema::deserialize(json_schema, vantusql::json_schema::STACK_RED_ZONE,
                                               vantusql::json_schema::STACK_SEGMENT_SIZE);
        return validates(bson::Value(document), record.value());
    }

  private:
    // Chooses the reply from the pipeline's shape, in the order below. An unknown collection
    // yields no documents for any pipeline.
    std::vector<bson::Document> answer(const std::string& database, const std::string& collection,
                                       const std::vector<bson::Document>& pipeline) {
        StoredCollection* stored = lookup(database, collection);
        std::vector<bson::Document> none;
        if (stored == nullptr)
            return none;
        const auto& first = *pipeline.front().begin();
        if (first.key == "$collStats") {
            if (stored->stats)
                return {*stored->stats};
            // The default statistics count 16 bytes per top-level field: two documents of three
            // fields each give size 96 and count 2.
            std::int64_t size = 0;
            for (auto& d : stored->documents)
                size += static_cast<std::int64_t>(d.size()) * 16;
            return {doc({{"storageStats",
                          doc({{"size", size},
                               {"count", static_cast<std::int64_t>(stored->documents.size())}})}})};
        }
        if (first.key == "$sample") {
            // Returns the first size documents in stored order, not a random pick, so replies are
            // repeatable. size must be an int64.
            const auto size = *first.value.as_document()->get("size")->as_int64();
            std::vector<bson::Document> out(
                stored->documents.begin(),
                stored->documents.begin() + std::min<std::size_t>(size, stored->documents.size()));
            return out;
        }
        // A bound query, on the keys of some "$type" names when it starts with such a "$match".
        std::vector<std::string> types;
        std::size_t at = 0;
        // A bound query is an optional $match of {key: {$type: [...]}}, then $sort, $limit and one
        // more stage. With the $match there are 4 stages and at becomes 1.
        if (first.key == "$match" && pipeline.size() == 4) {
            const auto& condition = *first.value.as_document()->begin()->value.as_document();
            if (const bson::Value* names = condition.get("$type")) {
                for (const bson::Value& name : *names->as_array())
                    types.push_back(*name.as_string());
                at = 1;
            }
        }
        // Picks the extreme key among documents that have the key and, under a $type filter, whose
        // type_name is listed. With keys 5, "a" and MinKey, direction 1 gives MinKey and direction
        // -1 gives "a".
        if (pipeline[at].begin()->key == "$sort" && pipeline.size() == at + 3 &&
            pipeline[at + 1].begin()->key == "$limit") {
            const auto& sort = *pipeline[at].begin()->value.as_document()->begin();
            const int direction = *sort.value.as_int32();
            std::vector<bson::Document> keyed;
            for (auto& d : stored->documents) {
                const bson::Value* key = d.get(sort.key);
                if (key != nullptr &&
                    (at == 0 || std::find(types.begin(), types.end(), type_name(*key)) != types.end()))
                    keyed.push_back(d);
            }
            // No document carries the key, so the reply is empty.
            if (keyed.empty())
                return none;
            // Only a strictly better key replaces best, so on ties the earliest stored document is
            // kept.
            auto best = keyed.front();
            for (auto& d : keyed) {
                const int c = compare_values(*d.get(sort.key), *best.get(sort.key));
                if ((direction > 0 && c < 0) || (direction < 0 && c > 0))
                    best = d;
            }
            bson::Document projected;
            // Only the sort key is returned, as the query's projection would.
            projected.insert(sort.key, *best.get(sort.key));
            return {projected};
        }
        // Each sampled key becomes a one-field document under the sort key; a null entry becomes
        // an empty document.
        if (first.key == "$sort") {  // the $sampleRate split
            const std::string key = first.value.as_document()->begin()->key;
            std::vector<bson::Document> out;
            for (auto& v : stored->sampled_keys) {
                bson::Document d;
                if (!v.is_null())
                    d.insert(key, v);
                out.push_back(std::move(d));
            }
            return out;
        }
        // The sampling query: $match, $sort, $limit.
        const bson::Document& body = *first.value.as_document();
        const auto& key_entry = *body.begin();
        const bson::Document& condition = *key_entry.value.as_document();
        const bson::Value* nor = body.get("$nor");
        std::vector<bson::Document> matched;
        for (auto& d : stored->documents) {
            const bson::Value* v = d.get(key_entry.key);
            if (v == nullptr)
                continue;
            bool keep = true;
            // With $gte 10, $lt 20 and $nin [15], the keys 10 and 19 are kept while 15 and 20 are
            // dropped.
            for (auto& excluded : *condition.get("$nin")->as_array()) {
                if (compare_values(*v, excluded) == 0)
                    keep = false;
            }
            if (compare_values(*v, *condition.get("$gte")) < 0)
                keep = false;
            if (auto* lt = condition.get("$lt"); lt && compare_values(*v, *lt) >= 0)
                keep = false;
            if (auto* lte = condition.get("$lte"); lte && compare_values(*v, *lte) > 0)
                keep = false;
            // The $nor holds one $jsonSchema, so documents that already fit the schema are dropped
            // and only those it does not yet describe come back. ignore_schema_filter keeps them
            // all.
            if (keep && nor && !ignore_schema_filter) {
                const bson::Document& schema =
                    *nor->as_array()->front().as_document()->get("$jsonSchema")->as_document();
                if (passes_schema(d, schema))
                    keep = false;
            }
            if (keep)
                matched.push_back(d);
        }
        // The sort is stable, so equal keys keep their stored order.
        std::stable_sort(matched.begin(), matched.end(), [&](auto& a, auto& b) {
            return compare_values(*a.get(key_entry.key), *b.get(key_entry.key)) < 0;
        });
        // The $limit must sit in the third stage as an int64.
        const auto limit = *pipeline[2].get("$limit")->as_int64();
        if (matched.size() > static_cast<std::size_t>(limit))
            matched.resize(limit);
        return matched;
    }

    // The mutex guards order_, databases_, calls_ and listed_.
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, std::vector<std::pair<std::string, StoredCollection>>> databases_;
    std::vector<Call> calls_;
    std::vector<std::string> listed_;
    std::atomic<std::size_t> sampling_queries_{0};
    std::atomic<std::size_t> documents_fetched_{0};
    // The number of sampling cursors currently alive; max_in_flight_ keeps its peak.
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> max_in_flight_{0};
};

// Builds listCollections entries in the shape that CollectionInfo::read accepts.
inline bson::Document collection_entry(const std::string& name) {
    return doc({{"name", name}, {"type", "collection"}});
}

inline bson::Document view_entry(const std::string& name, const std::string& view_on,
                                 bson::Array pipeline) {
    return doc({{"name", name},
                {"type", "view"},
                {"options", doc({{"viewOn", view_on}, {"pipeline", std::move(pipeline)}})}});
}

}  // namespace schema_builder::testing
