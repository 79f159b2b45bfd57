#include "schema_builder/sampling.hpp"

#include <algorithm>

#include "common/stack.hpp"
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

using Record = vantusql::json_schema::Schema;
using vantusql::json_schema::BsonTypeName;

struct SchemaFilter {
    bson::Document filter;
    bool cut;  // narrowed to fit a command
};

// The command that carries the filter nests it six levels down (the command, "pipeline", the
// stage, "$match", "$nor", the filter), and a server takes no command nested deeper than
// bson::MAX_NESTING_DEPTH levels.
constexpr std::size_t FILTER_RECORD_DEPTH = bson::MAX_NESTING_DEPTH - 6;

// The types other than documents and arrays that a record admits whatever its other fields say;
// none where that is not plain (exactly-one alternatives, alternatives beside type fields).
std::vector<BsonTypeName> scalar_types(const Record& record) {
    std::vector<BsonTypeName> names;
    if (record.one_of) {
        return names;
    }
    if (record.any_of) {
        if (record.bson_type || record.properties || record.required ||
            record.additional_properties || record.items || record.max_items) {
            return names;
        }
        for (const Record& alternative : *record.any_of) {
            for (BsonTypeName name : scalar_types(alternative)) {
                if (std::find(names.begin(), names.end(), name) == names.end()) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }
    if (!record.bson_type) {
        return names;
    }
    if (const BsonTypeName* one = record.bson_type->as_single()) {
        names.push_back(*one);
    } else {
        for (BsonTypeName name : *record.bson_type->as_multiple()) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    std::erase_if(names, [](BsonTypeName name) {
        return name == BsonTypeName::Object || name == BsonTypeName::Array;
    });
    return names;
}

// The record that admits what `record` admits apart from documents and arrays, two levels deep
// at most. Admitting nothing takes a document that must hold a field and may hold none (servers
// refuse an empty "anyOf").
Record scalars_of(const Record& record) {
    Record scalars;
    std::vector<BsonTypeName> names = scalar_types(record);
    if (names.size() == 1) {
        scalars.bson_type = vantusql::json_schema::BsonType::single(names.front());
    } else if (!names.empty()) {
        scalars.bson_type = vantusql::json_schema::BsonType::multiple(std::move(names));
    } else {
        scalars.bson_type = vantusql::json_schema::BsonType::single(BsonTypeName::Object);
        scalars.required = std::vector<std::string>{"_"};
        scalars.additional_properties = false;
    }
    return scalars;
}

// Brings `record` within `depth` levels, in place: where it nests deeper, a record is narrowed to
// its scalar types, so that the filter admits no document the schema does not describe and a
// document with deeper parts is always asked for. False when not even that fits (fewer than two
// levels); `cut` is set when anything was narrowed. Narrowing keeps a record's scalar types, so a
// record whose inner records failed to fit is narrowed from what it holds then.
bool fit(Record& record, std::size_t depth, bool& cut) {
    return common::grow_stack([&]() -> bool {
        const bool nests = (record.bson_type && record.bson_type->as_multiple()) ||
                           record.properties || record.required || record.items || record.any_of ||
                           record.one_of;
        if (nests && depth < 2) {
            return false;
        }
        bool inner_fits = true;
        const auto fit_child = [&](Record& child, std::size_t levels) {
            inner_fits = inner_fits && depth > levels && fit(child, depth - levels, cut);
        };
        if (record.properties) {
            for (auto& [name, child] : *record.properties) {
                fit_child(child, 2);
            }
        }
        if (record.items) {
            if (Record* one = record.items->as_single()) {
                fit_child(*one, 1);
            } else {
                for (Record& child : *record.items->as_multiple()) {
                    fit_child(child, 2);
                }
            }
        }
        if (record.any_of) {
            for (Record& child : *record.any_of) {
                fit_child(child, 2);
            }
        }
        // Narrowing an exactly-one alternative could let through what two of them admit: they
        // are kept whole or not at all.
        if (record.one_of && inner_fits) {
            for (const Record& child : *record.one_of) {
                Record copy = child;
                bool copy_cut = false;
                if (depth < 3 || !fit(copy, depth - 2, copy_cut) || copy_cut) {
                    inner_fits = false;
                    break;
                }
            }
        }
        if (!inner_fits) {
            cut = true;
            record = scalars_of(record);
        }
        return true;
    });
}

// {"$jsonSchema": <the running schema's JSON-schema form, within what a command may nest>}
common::Result<SchemaFilter, Error> schema_filter(const Schema& running) {
    auto record = vantusql::schema::definitions::to_json_schema(running);
    if (!record.ok()) {
        return common::err(Error::json_schema_failure());
    }
    bool cut = false;
    fit(*record, FILTER_RECORD_DEPTH, cut);
    auto written = vantusql::json_schema::serialize(*record, vantusql::json_schema::STACK_RED_ZONE,
                                                    vantusql::json_schema::STACK_SEGMENT_SIZE);
    if (!written.ok()) {
        return common::err(Error::bson_failure());
    }
    return SchemaFilter{single("$jsonSchema", std::move(*written)), cut};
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
        bool filter_cut = false;
        if (!running.is_unsat()) {
            auto built = schema_filter(running);
            if (!built.ok()) {
                co_return common::err(std::move(built).error());
            }
            filter = std::move(built->filter);
            filter_cut = built->cut;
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
        // The documents of this query that are not excluded yet, as the excluded lists hold them.
        std::vector<bson::Value> batch_keys;
        std::vector<bson::Value> batch_ids;
        std::int64_t read = 0;
        // A server that ignores "$limit" would have the loop read without end: after the
        // documents asked for, the cursor is dropped, as at any early end.
        for (; read < SAMPLE_LIMIT; ++read) {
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
            const bool taught = !(batch == before);
            if (key_is_id) {
                (taught ? batch_keys : excluded_keys).push_back(*value);
            } else if (const bson::Value* id = document.get("_id")) {
                (taught ? batch_ids : excluded_ids).push_back(*id);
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
        // A filter narrowed to fit a command asks for every document with deeper parts, so
        // documents it cannot tell apart may stand before one that teaches something: after a
        // full batch, its documents are excluded too and the loop goes on past them.
        if (running == before) {
            if (!filter_cut || read < SAMPLE_LIMIT) {
                co_return running;
            }
            std::move(batch_keys.begin(), batch_keys.end(), std::back_inserter(excluded_keys));
            std::move(batch_ids.begin(), batch_ids.end(), std::back_inserter(excluded_ids));
            continue;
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
    // A server that ignores the sample's size would have this read without end: after the
    // documents asked for, the cursor is dropped.
    for (std::int64_t read = 0; read < VIEW_SAMPLE_SIZE; ++read) {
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
