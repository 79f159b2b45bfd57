#pragma once
// Reading schemas from encoded documents in place; shared by schema_for_document and the fold.
// Not part of the schema model's public interface.

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bson/raw.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::raw_reading {

// Bytes that turn out malformed while they are read end the whole walk; the public entries
// turn this back into an error value.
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
void check_depth(std::size_t depth);

inline bool is_container(bson::ElementType type) {
    return type == bson::ElementType::EmbeddedDocument || type == bson::ElementType::Array;
}

// The atomic type of a scalar's element type.
definitions::Atomic atomic_of(bson::ElementType type);

// The schema of one encoded value at `depth`, the depth of the document that holds it.
definitions::Schema element_schema(const bson::RawElement& element, std::size_t depth);

// The elements of one level of a document, checked as they are stepped over.
using Elements = boost::container::small_vector<bson::RawElement, 32>;
void collect(bson::RawDocument document, Elements& elements);

// Positions into the elements of a document.
using Positions = boost::container::small_vector<std::uint32_t, 32>;

// The positions of `elements` in key order, of a repeated key only the last: the order in
// which a document schema holds its keys.
template <class Element, class KeyOf>
Positions key_order(std::span<const Element> elements, KeyOf key_of) {
    const std::size_t n = elements.size();
    // Most keys differ in their first bytes, which are compared as one integer.
    boost::container::small_vector<std::uint64_t, 32> prefixes(n);
    for (std::size_t i = 0; i < n; ++i)
        prefixes[i] = definitions::name_prefix(key_of(elements[i]));
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        if (prefixes[a] != prefixes[b])
            return prefixes[a] < prefixes[b];
        return definitions::name_less(key_of(elements[a]), key_of(elements[b]));
    };
    Positions order(n);
    if (n <= 32) {
        // Insertion sort: stable, and the fastest for the small documents that are the norm.
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = i;
            for (; j > 0 && less(static_cast<std::uint32_t>(i), order[j - 1]); --j)
                order[j] = order[j - 1];
            order[j] = static_cast<std::uint32_t>(i);
        }
    } else {
        // A wide document must not cost quadratic time.
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), less);
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (k + 1 < n &&
            definitions::names_equal(key_of(elements[order[k]]), key_of(elements[order[k + 1]]))) {
            continue;
        }
        order[kept++] = order[k];
    }
    order.resize(kept);
    return order;
}

// A document schema as sampling makes it: closed, every key required, fresh statistics; the
// keys are those of `elements` at the positions `order` (see key_order), each entry built once,
// in place.
template <class Element, class KeyOf, class SchemaOf>
definitions::Schema sampled_document(std::span<const Element> elements, const Positions& order,
                                     KeyOf key_of, SchemaOf schema_of) {
    definitions::Document schema;
    auto& entries = definitions::Access::entries(schema.keys);
    std::vector<std::string> names;
    entries.reserve(order.size());
    names.reserve(order.size());
    for (const std::uint32_t position : order) {
        const std::string_view key = key_of(elements[position]);
        entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(schema_of(elements[position])));
        names.emplace_back(key);
    }
    schema.required = definitions::KeySet::from_sorted_unique(std::move(names));
    schema.additional_properties = false;
    schema.key_overlap = definitions::KeyOverlapStats{};
    return definitions::Schema(std::move(schema));
}

}  // namespace vantusql::schema::raw_reading
