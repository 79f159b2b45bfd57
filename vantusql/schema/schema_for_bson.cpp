// The schema of BSON values and documents.

#include "vantusql/schema/schema_for_bson.hpp"

#include <boost/container/small_vector.hpp>
#include <optional>
#include <span>
#include <string>

#include "vantusql/schema/internal.hpp"

namespace vantusql::schema {

using definitions::Access;
using definitions::Atomic;
using definitions::Document;
using definitions::KeyMap;
using definitions::KeyOverlapStats;
using definitions::KeySet;
using definitions::Schema;

namespace {

Atomic atomic_of(bson::ElementType type) {
    switch (type) {
        case bson::ElementType::Double:
            return Atomic::Double;
        case bson::ElementType::String:
            return Atomic::String;
        case bson::ElementType::Binary:
            return Atomic::BinData;
        case bson::ElementType::Undefined:
            return Atomic::Undefined;
        case bson::ElementType::ObjectId:
            return Atomic::ObjectId;
        case bson::ElementType::Boolean:
            return Atomic::Boolean;
        case bson::ElementType::DateTime:
            return Atomic::Date;
        case bson::ElementType::Null:
            return Atomic::Null;
        case bson::ElementType::RegularExpression:
            return Atomic::Regex;
        case bson::ElementType::DbPointer:
            return Atomic::DbPointer;
        case bson::ElementType::JavaScriptCode:
            return Atomic::Javascript;
        case bson::ElementType::Symbol:
            return Atomic::Symbol;
        case bson::ElementType::JavaScriptCodeWithScope:
            return Atomic::JavascriptWithScope;
        case bson::ElementType::Int32:
            return Atomic::Integer;
        case bson::ElementType::Timestamp:
            return Atomic::Timestamp;
        case bson::ElementType::Int64:
            return Atomic::Long;
        case bson::ElementType::Decimal128:
            return Atomic::Decimal;
        case bson::ElementType::MinKey:
            return Atomic::MinKey;
        case bson::ElementType::MaxKey:
            return Atomic::MaxKey;
        case bson::ElementType::EmbeddedDocument:
        case bson::ElementType::Array:
            break;
    }
    return Atomic::Null;  // not reached: containers are handled by the caller
}

// A document schema as sampling makes it: closed, every key required, fresh statistics.
// `elements` are in the document's order; `key_of` gives an element's key and `schema_of` its
// schema. The keys are ordered through an index array first, so that every entry is built
// once, in place; of a repeated key the last element counts.
template <class Element, class KeyOf, class SchemaOf>
Schema sampled_document(const std::span<const Element> elements, KeyOf key_of, SchemaOf schema_of) {
    const std::size_t n = elements.size();
    boost::container::small_vector<std::uint32_t, 32> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = i;
        for (; j > 0 && key_of(elements[i]) < key_of(elements[order[j - 1]]); --j) {
            order[j] = order[j - 1];
        }
        order[j] = static_cast<std::uint32_t>(i);
    }
    std::vector<KeyMap::value_type> entries;
    std::vector<std::string> names;
    entries.reserve(n);
    names.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view key = key_of(elements[order[k]]);
        if (k + 1 < n && key == key_of(elements[order[k + 1]]))
            continue;
        entries.emplace_back(std::string(key), schema_of(elements[order[k]]));
        names.emplace_back(key);
    }
    Document schema;
    schema.keys = Access::adopt_sorted(std::move(entries));
    schema.required = KeySet::from_sorted_unique(std::move(names));
    schema.additional_properties = false;
    schema.key_overlap = KeyOverlapStats{1.0, 0.8, 0};
    return Schema(std::move(schema));
}

// Bytes that turn out malformed while they are read end the whole walk; the public entry
// turns this back into an error value.
struct MalformedInput {
    bson::Error error;
};

template <class T>
T checked(bson::Result<T> result) {
    if (!result.ok())
        throw MalformedInput{std::move(result).error()};
    return std::move(result).value();
}

// Encoded input is held to the nesting limit of the BSON layer's own decoding (the top-level
// document is level 1), so what decodes as an owned value and what is read in place agree.
void check_depth(std::size_t depth) {
    if (depth > bson::MAX_NESTING_DEPTH) {
        throw MalformedInput{bson::Error::malformed("malformed value: nesting deeper than " +
                                                    std::to_string(bson::MAX_NESTING_DEPTH) +
                                                    " levels")};
    }
}

Schema raw_element_schema(const bson::RawElement& element, std::size_t depth);

Schema raw_document_schema(bson::RawDocument document, std::size_t depth) {
    check_depth(depth);
    return definitions::deeper([&] {
        boost::container::small_vector<bson::RawElement, 32> elements;
        for (auto item : document)
            elements.push_back(checked(std::move(item)));
        return sampled_document(
            std::span<const bson::RawElement>(elements),
            [](const bson::RawElement& e) { return e.key(); },
            [depth](const bson::RawElement& e) { return raw_element_schema(e, depth); });
    });
}

Schema raw_element_schema(const bson::RawElement& element, std::size_t depth) {
    switch (element.type()) {
        case bson::ElementType::EmbeddedDocument:
            return raw_document_schema(checked(element.as_document()), depth + 1);
        case bson::ElementType::Array: {
            const bson::RawArray elements = checked(element.as_array());
            check_depth(depth + 1);
            return definitions::deeper([&] {
                std::optional<Schema> running;
                for (auto item : elements) {
                    Schema next = raw_element_schema(checked(std::move(item)), depth + 1);
                    if (running) {
                        definitions::unite_in_place(*running, std::move(next));
                    } else {
                        running = std::move(next);
                    }
                }
                return Schema::array(running ? std::move(*running) : Schema::unsat());
            });
        }
        default:
            return Schema(atomic_of(element.type()));
    }
}

}  // namespace

Schema schema_for_bson(const bson::Value& value) {
    if (const bson::Document* document = value.as_document())
        return schema_for_document(*document);
    if (const bson::Array* elements = value.as_array()) {
        if (elements->empty())
            return Schema::array(Schema::unsat());
        return Schema::array(schema_for_bson_array_elements(*elements));
    }
    return Schema(atomic_of(value.type()));
}

Schema schema_for_bson_array_elements(const bson::Array& elements) {
    return definitions::deeper([&] {
        auto it = elements.begin();
        Schema running = schema_for_bson(*it);
        for (++it; it != elements.end(); ++it) {
            definitions::unite_in_place(running, schema_for_bson(*it));
        }
        return running;
    });
}

Schema schema_for_document(const bson::Document& document) {
    return definitions::deeper([&] {
        return sampled_document(
            std::span<const bson::Document::Entry>(document.begin(), document.end()),
            [](const bson::Document::Entry& e) { return std::string_view(e.key); },
            [](const bson::Document::Entry& e) { return schema_for_bson(e.value); });
    });
}

bson::Result<Schema> schema_for_document(bson::RawDocument document) {
    try {
        return raw_document_schema(document, 1);
    } catch (MalformedInput& malformed) {
        return common::err(std::move(malformed.error));
    }
}

}  // namespace vantusql::schema
