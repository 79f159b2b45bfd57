#pragma once
// Operations on schemas by field path, and the schemas of type names and codes. None of them
// fails: where a path cannot be followed they yield nothing or leave the schema alone.

#include <cstdint>
#include <functional>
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

// The same, after creating what is missing on the way where the schema allows it: `schema` is
// taken as the schema of documents, so an `Any` there becomes an open document. Null where one
// place cannot stand for every value on the way (an array, alternatives of several kinds, a
// value of unknown kind below the top); those are left as they are.
Schema* get_or_create_schema_for_path_mut(Schema& schema, PathView path);

// What a narrowing by path does with an array that the path passes through.
enum class PathTraversal : std::uint8_t {
    // An aggregation field path: the array yields an array of what its elements hold, which
    // a condition on the path's value cannot narrow element by element; it is kept whole.
    Expression,
    // A match filter: the array passes when one of its elements does; it is kept whole where
    // an element can pass and dropped from the alternatives where none can.
    Match,
};

// Narrows the values that the path reaches by `narrow`, applied in place to the schema at the
// end of the path, once per alternative that holds the path. Where the path reaches no value
// (a scalar, null or absent key on the way), the path's value is missing: such an alternative
// is kept when a missing value passes (`narrow` keeps `Missing`), and is otherwise dropped from
// an `AnyOf`; documents are never dropped. With `root_is_document`, an `Any` at the top is
// any document; below, an `Any` is each of its alternatives.
void narrow_at_path(Schema& schema, PathView path, PathTraversal traversal, bool root_is_document,
                    const std::function<void(Schema&)>& narrow);

// Whether a schema describes no value at all (`Unsat`, or alternatives that all describe none).
bool describes_no_value(const Schema& schema);

// What setting a dotted path does with an array on the way.
enum class ArrayOnPath : std::uint8_t {
    // The array is replaced by a document holding the rest of the path, as setting a nested
    // field does ($lookup's "as", an index field).
    Replace,
    // Each element takes the rest of the path, as $addFields and $set do: a document element
    // gets the field, any other element becomes a document of it.
    EachElement,
};

// Places `insert` at the path (at least one segment) in every document alternative of
// `schema`, making every key on the way required. A value on the way that is not a document
// becomes one holding the rest of the path (arrays as `arrays` says); a key that may be absent
// also gets a document of the rest. A `schema` without document alternatives is left alone.
void insert_required_key_into_document(Schema& schema, Schema insert, PathView path,
                                       ArrayOnPath arrays = ArrayOnPath::Replace);

// Removes the last key of the path from every document the path reaches, through documents,
// arrays and alternatives.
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
