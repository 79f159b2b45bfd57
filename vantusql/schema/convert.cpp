// Conversions between the schema model and the JSON-schema record.

#include "vantusql/schema/convert.hpp"

#include <algorithm>
#include <array>

#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

using json_schema::BsonType;
using json_schema::BsonTypeName;
using Record = json_schema::Schema;

// The type name of each atomic type, in the order of `Atomic`.
constexpr std::array<BsonTypeName, ATOMIC_COUNT> TYPE_NAME_OF_ATOMIC{
    BsonTypeName::MinKey,    BsonTypeName::Null,       BsonTypeName::Int,
    BsonTypeName::Long,      BsonTypeName::Double,     BsonTypeName::Decimal,
    BsonTypeName::Symbol,    BsonTypeName::String,     BsonTypeName::BinData,
    BsonTypeName::Undefined, BsonTypeName::ObjectId,   BsonTypeName::Bool,
    BsonTypeName::Date,      BsonTypeName::Timestamp,  BsonTypeName::Regex,
    BsonTypeName::DbPointer, BsonTypeName::Javascript, BsonTypeName::JavascriptWithScope,
    BsonTypeName::MaxKey,
};

// True when any field that belongs to a particular bsonType is set; try_from rejects these beside
// anyOf or oneOf.
bool has_type_fields(const Record& r) {
    return r.bson_type || r.properties || r.required || r.additional_properties || r.items ||
           r.max_items;
}

// Declared ahead because to_records and to_record call each other for nested unions.
common::Result<Record, Error> to_record(const Schema& schema);

// QV_TRY returns the first member's error, so one unconvertible member fails the whole list.
common::Result<std::vector<Record>, Error> to_records(const SchemaSet& members) {
    std::vector<Record> records;
    records.reserve(members.size());
    for (const Schema& member : members)
        records.push_back(QV_TRY(to_record(member)));
    return records;
}

common::Result<Record, Error> to_record(const Schema& schema) {
    return deeper([&]() -> common::Result<Record, Error> {
        Record record;
        switch (schema.kind()) {
            case SchemaKind::Unsat:
                // An empty anyOf list offers no alternative, which is how a schema that admits
                // nothing is written.
                record.any_of.emplace();
                break;
            case SchemaKind::Missing:
                // Missing has no bsonType of its own, so it cannot be written and the whole
                // conversion fails.
                return common::err(Error::invalid_bson_type("missing"));
            case SchemaKind::Atomic:
                record.bson_type = BsonType::single(
                    TYPE_NAME_OF_ATOMIC[static_cast<std::size_t>(*schema.as_atomic())]);
                break;
            case SchemaKind::Array: {
                const Schema& item = *schema.as_array();
                record.bson_type = BsonType::single(BsonTypeName::Array);
                // An array that can hold nothing is written as maxItems 0; single_type reads
                // maxItems 0 back as an array of unsat, so the pair round-trips.
                if (item.is_unsat()) {
                    record.max_items = 0;
                } else {
                    record.items = json_schema::Items::single(QV_TRY(to_record(item)));
                }
                break;
            }
            case SchemaKind::Document:
                return to_json_schema(*schema.as_document());
            case SchemaKind::AnyOf:
                record.any_of = QV_TRY(to_records(*schema.as_any_of()));
                break;
            // Any leaves the record with no fields set.
            case SchemaKind::Any:
                break;
        }
        return record;
    });
}

// Object hands the whole record to Document::try_from; Array converts a single items record,
// treats any other items form as any items, and without items picks unsat only when max_items is
// 0; every other name must map to an Atomic, else atomic_try_from fails.
common::Result<Schema, Error> single_type(BsonTypeName name, Record record) {
    switch (name) {
        case BsonTypeName::Object: {
            Document document = QV_TRY(Document::try_from(std::move(record)));
            return Schema(std::move(document));
        }
        case BsonTypeName::Array: {
            if (record.items) {
                if (Record* item = record.items->as_single()) {
                    return Schema::array(QV_TRY(Schema::try_from(std::move(*item))));
                }
                return Schema::array(Schema::any());
            }
            return Schema::array(record.max_items == 0u ? Schema::unsat() : Schema::any());
        }
        default:
            return Schema(QV_TRY(atomic_try_from(name)));
    }
}

// The record that admits only `name`, taking over the fields that matter for that type.
Record narrowed_to(BsonTypeName name, Record& record) {
    // Object and array fields are moved, not copied, out of record; every other type gets only its
    // bsonType.
    Record narrowed;
    narrowed.bson_type = BsonType::single(name);
    if (name == BsonTypeName::Object) {
        narrowed.properties = std::move(record.properties);
        narrowed.required = std::move(record.required);
        narrowed.additional_properties = record.additional_properties;
    } else if (name == BsonTypeName::Array) {
        narrowed.items = std::move(record.items);
        narrowed.max_items = record.max_items;
    }
    return narrowed;
}

// Converts each record in turn, stopping at the first error, and gathers the results into one
// union.
common::Result<Schema, Error> alternatives(std::vector<Record> records) {
    std::vector<Schema> members;
    members.reserve(records.size());
    for (Record& record : records)
        members.push_back(QV_TRY(Schema::try_from(std::move(record))));
    return Schema::any_of(SchemaSet::collect(std::move(members)));
}

}  // namespace

// Linear search of the table, where the matching index is the Atomic value; Object and Array have
// no entry, so they reach the error here.
common::Result<Atomic, Error> atomic_try_from(BsonTypeName name) {
    for (std::size_t i = 0; i < TYPE_NAME_OF_ATOMIC.size(); ++i) {
        if (TYPE_NAME_OF_ATOMIC[i] == name)
            return static_cast<Atomic>(i);
    }
    return common::err(Error::cannot_convert_bson_type_to_atomic(name));
}

common::Result<json_schema::Schema, Error> to_json_schema(const Schema& schema) {
    return to_record(schema);
}

common::Result<json_schema::Schema, Error> to_json_schema(const Document& document) {
    Record record;
    record.bson_type = BsonType::single(BsonTypeName::Object);
    // properties is always written, empty for a document with no keys, while required is written
    // only when some key is required.
    auto& properties = record.properties.emplace();
    for (const auto& [key, schema] : document.keys) {
        properties.emplace(key, QV_TRY(to_record(schema)));
    }
    if (!document.required.empty()) {
        record.required.emplace(document.required.begin(), document.required.end());
    }
    // Copied as is, so empty_document comes out with additionalProperties false.
    record.additional_properties = document.additional_properties;
    return record;
}

// Checks run in a fixed order: an empty record is any, then anyOf, then oneOf, then a single
// bsonType, and last a list of names or no bsonType at all.
common::Result<Schema, Error> Schema::try_from(json_schema::Schema record) {
    return deeper([&]() -> common::Result<Schema, Error> {
        if (record.is_empty())
            return Schema::any();
        if (record.any_of) {
            // anyOf may not stand beside oneOf or any type field; oneOf alone is checked next.
            if (record.one_of || has_type_fields(record)) {
                return common::err(Error::invalid_combination_of_fields());
            }
            return alternatives(std::move(*record.any_of));
        }
        if (record.one_of) {
            // The exactly-one condition is not kept: the alternatives become a union.
            if (has_type_fields(record))
                return common::err(Error::invalid_combination_of_fields());
            return alternatives(std::move(*record.one_of));
        }
        if (record.bson_type) {
            if (const BsonTypeName* name = record.bson_type->as_single()) {
                // A single name takes the whole record, fields included.
                return single_type(*name, std::move(record));
            }
        }
        std::vector<BsonTypeName> names;
        if (record.bson_type) {
            // A bsonType that is not a single name is read as a list of names.
            names = *record.bson_type->as_multiple();
        } else {
            // Without "bsonType" every type is allowed, except that undefined never is.
            for (std::size_t i = 0; i < json_schema::BSON_TYPE_NAME_COUNT; ++i) {
                const auto name = static_cast<BsonTypeName>(i);
                if (name != BsonTypeName::Undefined)
                    names.push_back(name);
            }
        }
        // A name given twice converts to the same schema, which the set keeps once; so each
        // name is converted once and may take its fields over.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::vector<Schema> members;
        members.reserve(names.size());
        // For a record with only properties set, the Object member takes those properties and
        // every other member is the bare type.
        for (BsonTypeName name : names) {
            members.push_back(QV_TRY(single_type(name, narrowed_to(name, record))));
        }
        return Schema::any_of(SchemaSet::collect(std::move(members))).simplify();
    });
}

// bsonType is not read here; only properties, required and additionalProperties shape the
// document.
common::Result<Document, Error> Document::try_from(json_schema::Schema record) {
    Document document;
    if (record.properties) {
        std::vector<KeyMap::value_type> entries;
        entries.reserve(record.properties->size());
        for (auto& [key, property] : *record.properties) {
            // Each property converts recursively through Schema::try_from, and the first failure
            // ends the conversion.
            entries.emplace_back(key, QV_TRY(Schema::try_from(std::move(property))));
        }
        document.keys = KeyMap::collect(std::move(entries));
    }
    if (record.required) {
        for (std::string& name : *record.required)
            document.required.insert(std::move(name));
    }
    // An absent additionalProperties allows extra keys, as any_document does.
    document.additional_properties = record.additional_properties.value_or(true);
    return document;
}

}  // namespace vantusql::schema::definitions
