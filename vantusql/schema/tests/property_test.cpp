// Over generated documents: the JSON-schema filter written from the union schema of a batch
// admits every document of the batch, so the sampling query never asks again for a document
// that the schema already describes.

#include <gtest/gtest.h>

#include <random>

#include "bson/codec.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

using bson::ElementType;
using json_schema::BsonTypeName;
using Record = json_schema::Schema;

// ---- the filter: what the "$jsonSchema" operator admits, for the keywords the record has ----

ElementType element_type_of(BsonTypeName name) {
    // Checks 400 generated batches of BSON documents. For each batch it builds the JSON schema
    // from the union of the documents' schemas, round-trips it through BSON, and requires that it
    // admits each document. admits models the "$jsonSchema" filter for bsonType, properties,
    // additionalProperties, required, maxItems, items, anyOf and oneOf, using element_type_of to
    // map type names to element types. Generator draws documents from a fixed key pool with seeded
    // random values. unstable_anywhere skips batches whose union holds an unstable document at any
    // depth.
    switch (name) {
        case BsonTypeName::Object:
            return ElementType::EmbeddedDocument;
        case BsonTypeName::Array:
            return ElementType::Array;
        case BsonTypeName::Null:
            return ElementType::Null;
        case BsonTypeName::String:
            return ElementType::String;
        case BsonTypeName::Int:
            return ElementType::Int32;
        case BsonTypeName::Double:
            return ElementType::Double;
        case BsonTypeName::Long:
            return ElementType::Int64;
        case BsonTypeName::Decimal:
            return ElementType::Decimal128;
        case BsonTypeName::BinData:
            return ElementType::Binary;
        case BsonTypeName::Undefined:
            return ElementType::Undefined;
        case BsonTypeName::ObjectId:
            return ElementType::ObjectId;
        case BsonTypeName::Bool:
            return ElementType::Boolean;
        case BsonTypeName::Date:
            return ElementType::DateTime;
        case BsonTypeName::Regex:
            return ElementType::RegularExpression;
        case BsonTypeName::DbPointer:
            return ElementType::DbPointer;
        case BsonTypeName::Javascript:
            return ElementType::JavaScriptCode;
        case BsonTypeName::Symbol:
            return ElementType::Symbol;
        case BsonTypeName::JavascriptWithScope:
            return ElementType::JavaScriptCodeWithScope;
        case BsonTypeName::Timestamp:
            return ElementType::Timestamp;
        case BsonTypeName::MinKey:
            return ElementType::MinKey;
        case BsonTypeName::MaxKey:
            return ElementType::MaxKey;
    }
    // Returned only for a value that no case names.
    return ElementType::Null;
}

// Each keyword present in the record is checked in turn, and any failure rejects the value;
// keywords that are absent place no constraint.
bool admits(const Record& record, const bson::Value& value) {
    if (record.bson_type) {
        bool found = false;
        // bsonType is a single name or a list, and the value's element type must match one of
        // them.
        if (const BsonTypeName* single = record.bson_type->as_single()) {
            found = element_type_of(*single) == value.type();
        } else {
            for (BsonTypeName name : *record.bson_type->as_multiple()) {
                found = found || element_type_of(name) == value.type();
            }
        }
        if (!found)
            return false;
    }
    if (const bson::Document* document = value.as_document()) {
        if (record.properties) {
            // Only keys present in the document are checked: a listed key must match its schema,
            // and an unlisted key is rejected only when additionalProperties is explicitly false.
            for (const auto& [key, v] : *document) {
                auto it = record.properties->find(key);
                if (it != record.properties->end() && !admits(it->second, v))
                    return false;
                if (it == record.properties->end() && record.additional_properties == false) {
                    return false;
                }
            }
        } else if (record.additional_properties == false && !document->empty()) {
            return false;
        }
        if (record.required) {
            for (const std::string& name : *record.required) {
                if (!document->contains(name))
                    return false;
            }
        }
    }
    if (const bson::Array* elements = value.as_array()) {
        // maxItems bounds the length, and a single items record applies to every element.
        if (record.max_items && elements->size() > *record.max_items)
            return false;
        if (record.items) {
            if (const Record* item = record.items->as_single()) {
                for (const bson::Value& element : *elements) {
                    if (!admits(*item, element))
                        return false;
                }
            } else {
                const auto& positional = *record.items->as_multiple();
                // A positional items list checks only the positions that both the list and the
                // array have, so extra elements pass unchecked.
                for (std::size_t i = 0; i < elements->size() && i < positional.size(); ++i) {
                    if (!admits(positional[i], (*elements)[i]))
                        return false;
                }
            }
        }
    }
    if (record.any_of) {
        bool any = false;
        for (const Record& alternative : *record.any_of)
            any = any || admits(alternative, value);
        if (!any)
            return false;
    }
    // oneOf needs exactly one match: if two alternatives both admit the value, matching is 2 and
    // it is rejected.
    if (record.one_of) {
        int matching = 0;
        for (const Record& alternative : *record.one_of)
            matching += admits(alternative, value);
        if (matching != 1)
            return false;
    }
    return true;
}

// ---- generated documents ----

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Draws 0 to 5 keys from a pool of eight that includes an empty name and a dotted name, so
    // documents often share keys or lack some.
    bson::Document document(int depth) {
        bson::Document out;
        // A small pool of keys, so that documents overlap, share keys and sometimes miss some.
        static const char* const KEYS[] = {"_id", "a", "b", "c", "name", "", "x.y", "Z"};
        const int count = pick(0, 5);
        for (int i = 0; i < count; ++i)
            out.insert(KEYS[pick(0, 7)], value(depth));
        return out;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

    bson::Value value(int depth) {
        // At depth 0 only the scalar kinds 0 to 11 are drawn; above it, 12 nests a document and 13
        // falls to the default array, each one level shallower, so document(3) nests at most three
        // levels.
        const int kind = pick(0, depth > 0 ? 13 : 11);
        switch (kind) {
            case 0:
                return std::int32_t{pick(-5, 5)};
            case 1:
                return std::int64_t{pick(-5, 5)};
            case 2:
                // Multiples of 0.5 from -2.5 to 2.5.
                return 0.5 * pick(-5, 5);
            case 3:
                return std::string("s").append(std::to_string(pick(0, 3)));
            case 4:
                return bson::Null{};
            case 5:
                return pick(0, 1) == 1;
            case 6:
                return bson::DateTime{pick(0, 1000)};
            case 7:
                return bson::ObjectId{};
            case 8:
                return bson::Decimal128::parse("1.5").value();
            case 9:
                return bson::Binary{static_cast<std::uint8_t>(pick(0, 5)), {1}};
            case 10:
                return bson::Timestamp{1, 2};
            case 11:
                return bson::MinKey{};
            case 12:
                return document(depth - 1);
            default: {
                bson::Array elements;
                const int n = pick(0, 3);
                for (int i = 0; i < n; ++i)
                    elements.push_back(value(depth - 1));
                return elements;
            }
        }
    }

    std::mt19937 random_;
};

// Searches document keys, array items and any-of members recursively, deeper than is_unstable,
// which skips arrays and keys.
bool unstable_anywhere(const Schema& schema) {
    if (const Document* d = schema.as_document()) {
        if (d->unstable)
            return true;
        for (const auto& entry : d->keys) {
            if (unstable_anywhere(entry.second))
                return true;
        }
    }
    if (const Schema* item = schema.as_array())
        return unstable_anywhere(*item);
    if (const SchemaSet* members = schema.as_any_of()) {
        for (const Schema& m : *members) {
            if (unstable_anywhere(m))
                return true;
        }
    }
    return false;
}

TEST(UnionProperty, FilterOfTheUnionAdmitsEveryDocumentOfTheBatch) {
    Generator generate(20240611);
    int checked = 0;
    for (int batch = 0; batch < 400; ++batch) {
        // Batch sizes cycle from 1 to 25.
        const int size = 1 + batch % 25;
        std::vector<bson::Document> documents;
        for (int i = 0; i < size; ++i)
            documents.push_back(generate.document(3));

        // Starts from unsat and folds in each document's schema in turn.
        Schema running = Schema::unsat();
        for (const bson::Document& d : documents) {
            running = Schema::union_(std::move(running), schema_for_document(d));
        }
        // An unstable document schema deliberately gives up the keys it had gathered, so only
        // stable unions promise to describe every document.
        if (unstable_anywhere(running))
            continue;
        ++checked;

        auto record = to_json_schema(running);
        ASSERT_TRUE(record.ok()) << record.error().message();
        // The filter goes to the server as BSON: check the record that comes back from it.
        const auto written = json_schema::serialize(*record, json_schema::STACK_RED_ZONE,
                                                    json_schema::STACK_SEGMENT_SIZE);
        ASSERT_TRUE(written.ok());
        const auto bytes = bson::encode(*written).value();
        auto filter =
            json_schema::deserialize(bson::RawDocument::from_bytes(bytes).value(),
                                     json_schema::STACK_RED_ZONE, json_schema::STACK_SEGMENT_SIZE);
        ASSERT_TRUE(filter.ok());
        // The deserialized record must equal the original, so the filter checked below is the form
        // the server would receive.
        ASSERT_EQ(*filter, *record);

        for (const bson::Document& d : documents) {
            ASSERT_TRUE(admits(*filter, bson::Value(d)))
                << "batch " << batch << "\nschema: " << common::debug_string(running)
                << "\nfilter: " << json_schema::to_json(*filter);
        }
    }
    // The generator must keep most batches stable, or this test proves little.
    EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace vantusql::schema::testing
