// The schema of BSON values and documents.

#include "vantusql/schema/schema_for_bson.hpp"

#include <optional>
#include <span>
#include <string>

#include "vantusql/schema/internal.hpp"
#include "vantusql/schema/raw_reading.hpp"

namespace vantusql::schema {

using definitions::Atomic;
using definitions::Schema;

namespace raw_reading {

// Maps each scalar BSON element type to its atomic schema type. Embedded documents and arrays are
// not atomic and fall through.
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

// Throws instead of returning, so a read that is too deep unwinds every nesting level to the catch
// in `schema_for_document`. A depth equal to `bson::MAX_NESTING_DEPTH` is still allowed.
void check_depth(std::size_t depth) {
    if (depth > bson::MAX_NESTING_DEPTH) {
        throw MalformedInput{bson::Error::too_deep()};
    }
}

// Every element is read before any schema is built. A malformed element anywhere in this document
// therefore throws before any of its keys is processed.
void collect(bson::RawDocument document, Elements& elements) {
    for (const auto& item : document) {
        if (!item)
            throw MalformedInput{item.error()};
        elements.push_back(*item);
    }
}

namespace {

// `depth` counts nesting levels, with the top document at 1. It is checked before any byte of this
// document is read.
Schema document_schema(bson::RawDocument document, std::size_t depth) {
    check_depth(depth);
    return definitions::deeper([&] {
        Elements elements;
        collect(document, elements);
        const std::span<const bson::RawElement> all(elements);
        const auto key_of = [](const bson::RawElement& e) { return e.key(); };
        // Encoded and decoded documents go through the same `sampled_document`, given the same
        // span of entries, their key order, a key projection and a value schema. Only the
        // projection and the value schema differ between the two paths.
        return sampled_document(all, key_order(all, key_of), key_of,
                                [depth](const bson::RawElement& e) {
                                    // Most values are scalars, whose schema needs no more reading.
                                    if (!is_container(e.type()))
                                        return Schema(atomic_of(e.type()));
                                    return element_schema(e, depth);
                                });
    });
}

}  // namespace

// `depth` is that of the document or array holding the element. Containers add one for their
// contents.
Schema element_schema(const bson::RawElement& element, std::size_t depth) {
    switch (element.type()) {
        case bson::ElementType::EmbeddedDocument:
            return document_schema(checked(element.as_document()), depth + 1);
        case bson::ElementType::Array: {
            const bson::RawArray elements = checked(element.as_array());
            // Arrays are bounded by depth the same way as embedded documents.
            check_depth(depth + 1);
            return definitions::deeper([&] {
                // `running` stays empty until the first element. Later elements are united into it
                // left to right, in place.
                std::optional<Schema> running;
                for (const auto& item : elements) {
                    if (!item)
                        throw MalformedInput{item.error()};
                    Schema next = element_schema(*item, depth + 1);
                    if (running) {
                        definitions::unite_in_place(*running, std::move(next));
                    } else {
                        running = std::move(next);
                    }
                }
                // An encoded empty array gives Array(Unsat), the same result as for decoded
                // arrays.
                return Schema::array(running ? std::move(*running) : Schema::unsat());
            });
        }
        default:
            return Schema(atomic_of(element.type()));
    }
}

}  // namespace raw_reading

// Documents and arrays recurse into their contents, and scalars map directly to atomic types.
Schema schema_for_bson(const bson::Value& value) {
    if (const bson::Document* document = value.as_document())
        return schema_for_document(*document);
    if (const bson::Array* elements = value.as_array())
        return Schema::array(schema_for_bson_array_elements(*elements));
    return Schema(raw_reading::atomic_of(value.type()));
}

Schema schema_for_bson_array_elements(const bson::Array& elements) {
    // No element is no value at all, the identity of the union; an empty array is thus
    // Array(Unsat).
    if (elements.empty())
        return Schema::unsat();
    // The first element seeds the union, so no identity value is needed for the fold.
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
    // Decoded documents pass through no depth check. Only `deeper` wraps their recursion.
    return definitions::deeper([&] {
        const std::span<const bson::Document::Entry> entries(document.begin(), document.end());
        const auto key_of = [](const bson::Document::Entry& e) { return std::string_view(e.key); };
        return raw_reading::sampled_document(
            entries, raw_reading::key_order(entries, key_of), key_of,
            [](const bson::Document::Entry& e) { return schema_for_bson(e.value); });
    });
}

// MalformedInput thrown at any nesting level becomes an error result here, and other exceptions
// propagate. The top document starts at depth 1.
bson::Result<Schema> schema_for_document(bson::RawDocument document) {
    try {
        return raw_reading::document_schema(document, 1);
    } catch (raw_reading::MalformedInput& malformed) {
        return common::err(std::move(malformed.error));
    }
}

}  // namespace vantusql::schema
