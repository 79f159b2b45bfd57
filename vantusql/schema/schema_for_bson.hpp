#pragma once
// The schema of concrete BSON data: the bridge from sampled documents to the schema lattice.
// Every value has a schema, so none of these fails.

#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "bson/value.hpp"
#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema {

// The schema of one value: a scalar's atomic type, an array's element union, a document's
// document schema.
definitions::Schema schema_for_bson(const bson::Value& value);

// The schema of one document: every key required, no other keys allowed, fresh key-overlap
// statistics.
definitions::Schema schema_for_document(const bson::Document& document);

// The same for an encoded document, read in place; fails only on bytes that turn out malformed
// while they are read. A key that the bytes repeat counts once, with its last value.
bson::Result<definitions::Schema> schema_for_document(bson::RawDocument document);

// Unites the schema of one more encoded document into the running schema of a sampling fold:
// the same as `running = Schema::union_(std::move(running), schema_for_document(document))`,
// but read in place, building schema values only for what the running schema lacks. Fails only
// on bytes that turn out malformed, and then leaves `running` unchanged.
bson::Result<void> fold_document(definitions::Schema& running, bson::RawDocument document);

// The union of the element schemas of an array, folded left to right; Unsat for no elements.
definitions::Schema schema_for_bson_array_elements(const bson::Array& elements);

}  // namespace vantusql::schema
