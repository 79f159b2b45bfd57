#include "schema_builder/sampling.hpp"

#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_builder::library::schema {

using boost::asio::awaitable;
using errors::Error;

namespace {

bson::Document single(std::string key, bson::Value value) {
    bson::Document document;
    document.insert(std::move(key), std::move(value));
    return document;
}

// {"$jsonSchema": <the running schema's JSON-schema form>}
common::Result<bson::Document, Error> schema_filter(const Schema& running) {
    auto record = vantusql::schema::definitions::to_json_schema(running);
    if (!record.ok()) {
        return common::err(Error::json_schema_failure());
    }
    auto written = vantusql::json_schema::serialize(*record, vantusql::json_schema::STACK_RED_ZONE,
                                                    vantusql::json_schema::STACK_SEGMENT_SIZE);
    if (!written.ok()) {
        return common::err(Error::bson_failure());
    }
    return single("$jsonSchema", std::move(*written));
}

}  // namespace

awaitable<common::Result<Schema, Error>> derive_schema_for_partition(
    data_service::DataService& service, std::string database, std::string collection,
    SinglePartition single_partition, std::shared_ptr<const Schema> stored_schema,
    SamplingStats* stats) {
    const std::string& key = single_partition.partition_key;
    partitioning::Partition& partition = single_partition.partition;
    Schema running = stored_schema ? stored_schema->simplify() : Schema::unsat();
    // A document that teaches nothing is left out of later queries. By its key when the key is
    // "_id"; a time field is shared by many documents, and excluding its value would skip the
    // unseen ones, so those are left out by their "_id".
    const bool key_is_id = key == "_id";
    std::vector<bson::Value> excluded_keys;
    std::vector<bson::Value> excluded_ids;
    bool one_more_done = false;

    for (std::size_t query = 0; query < MAX_QUERIES_PER_PARTITION; ++query) {
        std::optional<bson::Document> filter;
        if (!running.is_unsat()) {
            auto built = schema_filter(running);
            if (!built.ok()) {
                co_return common::err(std::move(built).error());
            }
            filter = std::move(*built);
        }
        std::vector<bson::Document> pipeline{
            partition.generate_match(key, excluded_keys, excluded_ids, filter),
            single("$sort", single(key, std::int32_t{1})),
            single("$limit", SAMPLE_LIMIT),
        };
        auto cursor = co_await service.aggregate(database, collection, std::move(pipeline),
                                                 single_partition.hint);
        if (stats != nullptr) {
            ++stats->queries;
        }
        if (!cursor.ok()) {
            co_return common::err(Error::data_service(std::move(cursor).error()));
        }
        Schema batch = Schema::unsat();
        bool batch_empty = true;
        // A server that ignores "$limit" would have the loop read without end: after the
        // documents asked for, the cursor is dropped, as at any early end.
        for (std::int64_t read = 0; read < SAMPLE_LIMIT; ++read) {
            auto next = co_await (*cursor)->next();
            if (!next.ok()) {
                co_return common::err(Error::data_service(std::move(next).error()));
            }
            if (!*next) {
                break;
            }
            if (stats != nullptr) {
                ++stats->documents;
            }
            const bson::Document& document = **next;
            const bson::Value* value = document.get(key);
            if (value == nullptr) {
                continue;
            }
            partition.min = *value;
            Schema before = batch;
            batch =
                Schema::union_(std::move(batch), vantusql::schema::schema_for_document(document));
            if (batch == before) {
                if (key_is_id) {
                    excluded_keys.push_back(*value);
                } else if (const bson::Value* id = document.get("_id")) {
                    excluded_ids.push_back(*id);
                }
            }
            batch_empty = false;
        }
        if (batch_empty) {
            co_return running;
        }
        Schema before = running;
        running = Schema::union_(std::move(running), std::move(batch));
        // A query that teaches nothing ends the loop as an empty one would: where the server's
        // filter and the model disagree, asking again would bring the same documents forever.
        if (running == before) {
            co_return running;
        }
        if (running.is_unstable()) {
            if (one_more_done) {
                co_return running;
            }
            one_more_done = true;
        }
    }
    co_return running;
}

bool pipeline_writes(const std::vector<bson::Document>& pipeline) {
    for (const bson::Document& stage : pipeline) {
        if (stage.empty()) {
            continue;
        }
        const std::string& first = stage.begin()->key;
        if (first == "$out" || first == "$merge") {
            return true;
        }
    }
    return false;
}

awaitable<common::Result<std::optional<Schema>, Error>> derive_schema_for_view(
    data_service::DataService& service, std::string database, data_service::CollectionInfo view) {
    std::vector<bson::Document> pipeline;
    pipeline.reserve(view.options.pipeline.size() + 1);
    pipeline.push_back(single("$sample", single("size", VIEW_SAMPLE_SIZE)));
    for (bson::Document& stage : view.options.pipeline) {
        pipeline.push_back(std::move(stage));
    }
    auto cursor = co_await service.aggregate(std::move(database), view.options.view_on,
                                             std::move(pipeline), std::nullopt);
    if (!cursor.ok()) {
        co_return common::err(Error::data_service(std::move(cursor).error()));
    }
    std::optional<Schema> accumulated;
    for (;;) {
        auto next = co_await (*cursor)->next();
        if (!next.ok()) {
            if (!accumulated) {
                co_return common::err(Error::data_service(std::move(next).error()));
            }
            break;
        }
        if (!*next) {
            break;
        }
        Schema schema = vantusql::schema::schema_for_document(**next);
        accumulated = accumulated ? Schema::union_(std::move(*accumulated), std::move(schema))
                                  : std::move(schema);
    }
    co_return std::move(accumulated);
}

}  // namespace schema_builder::library::schema
