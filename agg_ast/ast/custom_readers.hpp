#pragma once
// Small helpers of the pipeline-tree readers that the view schema derivation uses as well.

#include <optional>
#include <string>
#include <utility>

#include "agg_ast/ast/definitions.hpp"
#include "bson/decimal128.hpp"
#include "bson/value.hpp"

namespace agg_ast::custom_readers {

// The first entry of a document (its key and a copy of its value), or none when it is empty.
std::optional<std::pair<std::string, bson::Value>> get_single_entry(const bson::Document& doc);

// The field name an expression gives: the text of a string literal, or of the string literal
// a "$literal" operator holds first; none for any other expression.
std::optional<std::string> field_name_of(const definitions::Expression& expression);

// Removes the entry "field" from a document expression and gives the field name it holds
// (field_name_of); none when there is no such entry.
std::optional<std::string> get_field_setter_name(
    definitions::OrderedMap<definitions::Expression>& map);

// The decimal "0.0" (coefficient 0, exponent -1): the one decimal that excludes a field in
// "$project". Made once, on first use.
const bson::Decimal128& DECIMAL_ZERO();

}  // namespace agg_ast::custom_readers
