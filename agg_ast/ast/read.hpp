#pragma once
// Reading the pipeline tree from BSON.
//
// Every type of the tree (definitions.hpp) reads from a buffered value (content.hpp) or from a
// BSON value, which is buffered first; both give the same result and error text for the same
// value. A failure is a ReadError; reading never throws and keeps nothing of a failed read.
// Readers are pure: any number of threads may read at once.
//
//     auto stage = agg_ast::definitions::read_stage(document);  // one element of a pipeline
//     if (!stage.ok()) { /* stage.error().message() */ }

#include <optional>
#include <vector>

#include "agg_ast/ast/content.hpp"
#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/ast/read_error.hpp"
#include "bson/document.hpp"
#include "bson/value.hpp"
#include "common/result.hpp"

namespace agg_ast::definitions {

// T read from a buffered value. Instantiated for every type of the tree, and for the lists and
// maps of expressions and stages.
template <class T>
common::Result<T, ReadError> read_buffered(const Content& content);

// T read from a BSON value: the value is buffered, then read as above. A value nested deeper
// than MAX_NESTING fails to buffer.
template <class T>
common::Result<T, ReadError> read_bson(const bson::Value& value);

// One stage of a pipeline, from the stage's document. Fails with "data did not match any
// variant of untagged enum Stage", or with the buffering error of a too deeply nested value.
common::Result<Stage, ReadError> read_stage(const bson::Document& stage);

// A whole pipeline; the first stage that does not read fails it.
common::Result<std::vector<Stage>, ReadError> read_pipeline(const bson::Array& stages);

// The readers other components name, each read_buffered of its type.

// An array of stages, in order; the first stage that does not read fails the list.
inline common::Result<std::vector<Stage>, ReadError> read_stage_list(const Content& content) {
    return read_buffered<std::vector<Stage>>(content);
}
// A document from names to arrays of stages ("$facet", the "pipelines" of "$rankFusion").
inline common::Result<OrderedMap<std::vector<Stage>>, ReadError> read_stage_list_map(
    const Content& content) {
    return read_buffered<OrderedMap<std::vector<Stage>>>(content);
}
// A document from names to expressions; a repeated key keeps its last value, moved to the end.
inline common::Result<OrderedMap<Expression>, ReadError> read_expression_map(
    const Content& content) {
    return read_buffered<OrderedMap<Expression>>(content);
}
// As read_expression_map, with null giving none ("let", "output").
inline common::Result<std::optional<OrderedMap<Expression>>, ReadError>
read_optional_expression_map(const Content& content) {
    return read_buffered<std::optional<OrderedMap<Expression>>>(content);
}
// An array of expressions, in order.
inline common::Result<std::vector<Expression>, ReadError> read_expression_list(
    const Content& content) {
    return read_buffered<std::vector<Expression>>(content);
}
// One expression, separately allocated.
inline common::Result<Box<Expression>, ReadError> read_boxed_expression(const Content& content) {
    return read_buffered<Box<Expression>>(content);
}
// The two leaf forms of a match predicate: a field condition and an "$expr" filter.
inline common::Result<MatchField, ReadError> read_match_field(const Content& content) {
    return read_buffered<MatchField>(content);
}
inline common::Result<MatchExpr, ReadError> read_match_expr(const Content& content) {
    return read_buffered<MatchExpr>(content);
}

}  // namespace agg_ast::definitions
