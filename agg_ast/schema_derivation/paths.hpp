#pragma once
// Operations on schemas by field path, and the schemas of type names and codes. None of them
// fails: where a path cannot be followed they yield nothing or leave the schema alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantusql/schema/definitions.hpp"

namespace schema_derivation {

using vantusql::schema::definitions::Schema;
using vantusql::schema::definitions::SchemaSet;

// One segment per component of a dotted field path; segments are plain keys ("0" included).
using Path = std::vector<std::string>;
using PathView = std::span<const std::string>;

// "a.b.c" as {"a", "b", "c"}.
Path split_path(std::string_view dotted);

// The schema of the values found at the path, or nothing when the path cannot lead to a value.
// Arrays are transparent: a path into an array yields an array of what its items hold there.
std::optional<Schema> get_schema_for_path(const Schema& schema, PathView path);

// The schema stored at the path inside `schema`; entering only documents that have the key and
// arrays. Changes nothing. Null when the path cannot be followed.
Schema* get_schema_for_path_mut(Schema& schema, PathView path);

// The same, after creating what is missing on the way where the schema allows it.
Schema* get_or_create_schema_for_path_mut(Schema& schema, PathView path);

// Places `insert` at the path (at least one segment), making every key on the way required;
// silently abandoned where the schema allows no document there.
void insert_required_key_into_document(Schema& schema, Schema insert, PathView path);

// One step of the insertion: stores `insert` under `key` of the document at `schema` (with
// `overwrite` off only when the key is absent) and marks the key required. Yields the schema now
// stored under the key, or null.
Schema* insert_required_key_into_document_helper(Schema* schema, Schema insert, std::string key,
                                                 bool overwrite);

// Removes the last key of the path where it can be found.
void remove_field(Schema& schema, PathView path);

// Every optional key made required, with `Missing` added to its schema, at every depth.
Schema promote_missing(const Schema& schema);
// The same, changing the schema in place.
void promote_missing_in_place(Schema& schema);

// Removes the set's members from the alternatives of `schema` (`Any` taken as its unfolded
// alternatives); a schema that is no `AnyOf` or `Any` is left alone.
void schema_difference(Schema& schema, const SchemaSet& set);

// The schema of a $type / $convert type name ("int") or BSON type code (16); nothing for a name
// or code that names no type.
std::optional<Schema> schema_for_type_str(std::string_view name);
std::optional<Schema> schema_for_type_numeric(std::int32_t code);

}  // namespace schema_derivation
