// Reading and writing the JSON-schema record as BSON.

#include "vantusql/json_schema/bson_form.hpp"

#include <array>
#include <limits>
#include <string>

#include "bson/record.hpp"

namespace vantusql::json_schema {

namespace {

using bson::ElementType;

// The record's keys, in declaration order.
enum class Field : std::uint8_t {
    BsonType,
    Properties,
    Required,
    AdditionalProperties,
    Items,
    MaxItems,
    AnyOf,
    OneOf,
};
// Eight keys fit the eight bits of the std::uint8_t `seen` mask in `Reader::field`, and the
// enumerators above are the indexes into this array, so both lists must keep the same order; for
// example, Field::Items is 4 and FIELD_KEYS[4] is "items".
constexpr std::array<std::string_view, 8> FIELD_KEYS{
    "bsonType", "properties", "required", "additionalProperties",
    "items",    "maxItems",   "anyOf",    "oneOf",
};

// Each call to `record` reads one level of the record, and `nested` re-enters `record` for every
// child record, so the red zone and segment size carried here apply at every depth.
class Reader {
  public:
    Reader(std::size_t red_zone, std::size_t segment_size)
        : red_zone_(red_zone), segment_size_(segment_size) {}

    // Each record gets its own `seen` mask, so the same key may appear once in every nested record
    // without counting as a repeat.
    bson::Result<Schema> record(bson::DocRef document) {
        Schema schema;
        std::uint8_t seen = 0;
        QV_TRY(document.for_each([&](std::string_view key, const bson::BsonRef& value) {
            return field(schema, seen, key, value);
        }));
        return schema;
    }

  private:
    bson::Result<void> field(Schema& schema, std::uint8_t& seen, std::string_view key,
                             const bson::BsonRef& value) {
        // A linear scan over the eight keys; for example, "items" stops at index 4, giving bit 1u
        // << 4 = 16.
        std::size_t index = 0;
        while (index < FIELD_KEYS.size() && FIELD_KEYS[index] != key)
            ++index;
        if (index == FIELD_KEYS.size())
            return {};  // not a field of the record
        const auto bit = static_cast<std::uint8_t>(1u << index);
        if (seen & bit)
            return common::err(bson::duplicate_field(key));
        // The bit is set before the null test, so a null followed by a real value under the same
        // key still fails as a repeat.
        seen |= bit;
        // The field's optional stays empty, exactly as if the key had not been given.
        if (value.is_null())
            return {};
        switch (static_cast<Field>(index)) {
            case Field::BsonType:
                schema.bson_type = QV_TRY(bson_type(value));
                break;
            case Field::Properties:
                schema.properties = QV_TRY(properties(value));
                break;
            case Field::Required:
                schema.required = QV_TRY(names(value));
                break;
            case Field::AdditionalProperties:
                // Only a BSON Boolean is accepted; an integer 0 or 1 fails here.
                if (value.type() != ElementType::Boolean) {
                    return common::err(bson::invalid_type(value, "a boolean"));
                }
                schema.additional_properties = value.boolean();
                break;
            case Field::Items:
                schema.items = QV_TRY(items(value));
                break;
            case Field::MaxItems:
                schema.max_items = QV_TRY(max_items(value));
                break;
            case Field::AnyOf:
                schema.any_of = QV_TRY(records(value));
                break;
            case Field::OneOf:
                schema.one_of = QV_TRY(records(value));
                break;
        }
        return {};
    }

    // A nested record, read on a fresh stack segment when this one runs low.
    bson::Result<Schema> nested(const bson::BsonRef& value) {
        // An array given where one record is expected fails here too.
        if (value.type() != ElementType::EmbeddedDocument) {
            return common::err(bson::invalid_type(value, "a JSON schema document"));
        }
        // Every recursion of the reader passes through this call, which is what bounds stack use
        // however deep the records nest.
        return common::maybe_grow(red_zone_, segment_size_,
                                  [&] { return record(value.document()); });
    }

    bson::Result<BsonTypeName> type_name(const bson::BsonRef& value) {
        if (value.type() != ElementType::String) {
            return common::err(bson::invalid_type(value, "a BSON type name"));
        }
        const std::string_view text = QV_TRY(value.str());
        // Matching against the document names is exact; for example, "binData" parses, while
        // "bindata" fails with invalid_value.
        if (auto name = parse_bson_type_name(text))
            return *name;
        return common::err(bson::invalid_value(value.unexpected(), "a BSON type name"));
    }

    bson::Result<BsonType> bson_type(const bson::BsonRef& value) {
        // A plain string gives the single form, so "int" and ["int"] read into different values
        // and are written back in their own shapes.
        if (value.type() == ElementType::String)
            return BsonType::single(QV_TRY(type_name(value)));
        if (value.type() != ElementType::Array) {
            return common::err(bson::invalid_type(value, "a BSON type name or an array of them"));
        }
        // An empty array gives an empty list rather than an absent field, and repeated names are
        // kept in order.
        std::vector<BsonTypeName> list;
        QV_TRY(value.array().for_each([&](const bson::BsonRef& element) -> bson::Result<void> {
            list.push_back(QV_TRY(type_name(element)));
            return {};
        }));
        return BsonType::multiple(std::move(list));
    }

    bson::Result<Properties> properties(const bson::BsonRef& value) {
        if (value.type() != ElementType::EmbeddedDocument) {
            return common::err(bson::invalid_type(value, "a document of JSON schemas"));
        }
        // Being an ordered map, the properties come out sorted by name, whatever order the input
        // had.
        Properties map;
        QV_TRY(value.document().for_each(
            [&](std::string_view key, const bson::BsonRef& v) -> bson::Result<void> {
                // A name repeated inside "properties" is not rejected; insert_or_assign keeps the
                // record read last.
                map.insert_or_assign(std::string(key), QV_TRY(nested(v)));
                return {};
            }));
        return map;
    }

    bson::Result<std::vector<std::string>> names(const bson::BsonRef& value) {
        if (value.type() != ElementType::Array) {
            return common::err(bson::invalid_type(value, "an array of strings"));
        }
        std::vector<std::string> list;
        QV_TRY(value.array().for_each([&](const bson::BsonRef& element) -> bson::Result<void> {
            // Every element must be a string; for example, ["a", 1] fails at the second element.
            // Repeated names are kept.
            if (element.type() != ElementType::String) {
                return common::err(bson::invalid_type(element, "a string"));
            }
            list.emplace_back(QV_TRY(element.str()));
            return {};
        }));
        return list;
    }

    bson::Result<std::vector<Schema>> records(const bson::BsonRef& value) {
        if (value.type() != ElementType::Array) {
            return common::err(bson::invalid_type(value, "an array of JSON schemas"));
        }
        std::vector<Schema> list;
        QV_TRY(value.array().for_each([&](const bson::BsonRef& element) -> bson::Result<void> {
            list.push_back(QV_TRY(nested(element)));
            return {};
        }));
        return list;
    }

    bson::Result<Items> items(const bson::BsonRef& value) {
        // A document gives the single form and an array the list form, so {} and [{}] stay
        // distinct.
        if (value.type() == ElementType::EmbeddedDocument) {
            return Items::single(QV_TRY(nested(value)));
        }
        if (value.type() == ElementType::Array)
            return Items::multiple(QV_TRY(records(value)));
        // Null never reaches this line, because `field` returns before dispatching on a null.
        return common::err(bson::invalid_type(value, "a JSON schema or an array of JSON schemas"));
    }

    bson::Result<std::uint32_t> max_items(const bson::BsonRef& value) {
        // Both integer widths widen into std::int64_t, so one range check covers them; a Double is
        // rejected even when it is whole.
        std::int64_t n = 0;
        if (value.type() == ElementType::Int32) {
            n = value.i32();
        } else if (value.type() == ElementType::Int64) {
            n = value.i64();
        } else {
            return common::err(bson::invalid_type(value, "u32"));
        }
        // Accepts 0 through 4294967295; for example, an Int32 of -1 or an Int64 of 4294967296
        // fails with invalid_value.
        if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
            return common::err(bson::invalid_value(value.unexpected(), "u32"));
        }
        return static_cast<std::uint32_t>(n);
    }

    std::size_t red_zone_;
    std::size_t segment_size_;
};

// ---- writing ----

class Writer {
  public:
    // Mirrors Reader: `record` writes one level, and `nested` re-enters it through maybe_grow for
    // every child record.
    Writer(std::size_t red_zone, std::size_t segment_size)
        : red_zone_(red_zone), segment_size_(segment_size) {}

    // Keys are inserted in FIELD_KEYS order and absent fields are skipped, so a record with no
    // field writes an empty document.
    bson::Document record(const Schema& schema) {
        bson::Document out;
        if (schema.bson_type) {
            // The single form writes a string and the list form an array, even one with a single
            // element, so the shape that was read comes back.
            if (const BsonTypeName* name = schema.bson_type->as_single()) {
                out.insert("bsonType", std::string(bson_type_name_text(*name)));
            } else {
                bson::Array list;
                for (BsonTypeName name : *schema.bson_type->as_multiple()) {
                    list.emplace_back(std::string(bson_type_name_text(name)));
                }
                out.insert("bsonType", std::move(list));
            }
        }
        if (schema.properties) {
            bson::Document properties;
            // Map order puts the properties in byte order of their names.
            for (const auto& [key, value] : *schema.properties)
                properties.insert(key, nested(value));
            out.insert("properties", std::move(properties));
        }
        if (schema.required) {
            bson::Array list(schema.required->begin(), schema.required->end());
            out.insert("required", std::move(list));
        }
        // Presence is tested, not the value, so false is still written.
        if (schema.additional_properties) {
            out.insert("additionalProperties", *schema.additional_properties);
        }
        if (schema.items) {
            if (const Schema* single = schema.items->as_single()) {
                out.insert("items", nested(*single));
            } else {
                out.insert("items", records(*schema.items->as_multiple()));
            }
        }
        if (schema.max_items)
            out.insert("maxItems", std::int64_t{*schema.max_items});
        if (schema.any_of)
            out.insert("anyOf", records(*schema.any_of));
        if (schema.one_of)
            out.insert("oneOf", records(*schema.one_of));
        return out;
    }

  private:
    bson::Document nested(const Schema& schema) {
        return common::maybe_grow(red_zone_, segment_size_, [&] { return record(schema); });
    }

    bson::Array records(const std::vector<Schema>& list) {
        bson::Array out;
        // Each element goes through `nested`, so deep lists also pass the stack check.
        out.reserve(list.size());
        for (const Schema& schema : list)
            out.emplace_back(nested(schema));
        return out;
    }

    std::size_t red_zone_;
    std::size_t segment_size_;
};

}  // namespace

bson::Result<Schema> deserialize(const bson::Value& value, std::size_t red_zone,
                                 std::size_t segment_size) {
    // Anything other than an embedded document fails before a Reader is made; a document is handed
    // on to the Document overload.
    if (value.type() != ElementType::EmbeddedDocument) {
        return common::err(bson::invalid_type(value, "a JSON schema document"));
    }
    return deserialize(*value.as_document(), red_zone, segment_size);
}

bson::Result<Schema> deserialize(const bson::Document& document, std::size_t red_zone,
                                 std::size_t segment_size) {
    // A fresh Reader per call, so no state outlives one read.
    return Reader(red_zone, segment_size).record(document);
}

bson::Result<Schema> deserialize(bson::RawDocument document, std::size_t red_zone,
                                 std::size_t segment_size) {
    return Reader(red_zone, segment_size).record(document);
}

bson::Result<bson::Document> serialize(const Schema& schema, std::size_t red_zone,
                                       std::size_t segment_size) {
    // No step of Writer returns an error, so the result carries the written document.
    return Writer(red_zone, segment_size).record(schema);
}

}  // namespace vantusql::json_schema
