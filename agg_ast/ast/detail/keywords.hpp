#pragma once
// Keyword tables of the pipeline tree (internal to agg_ast/ast). Each table is in declaration
// order, which is also the order of the list in an unknown-variant error.

#include <optional>
#include <span>
#include <string_view>

#include "agg_ast/ast/definitions.hpp"

namespace agg_ast::definitions::detail {

std::span<const std::string_view> untagged_operator_keywords();
std::span<const std::string_view> tagged_operator_keywords();
std::span<const std::string_view> match_binary_op_keywords();
// The 31 stage keywords ("$replaceRoot" and "$replaceWith", "$addFields" and "$set" are pairs
// of synonyms) and the stage each gives.
std::span<const std::string_view> stage_keywords();
StageKind stage_of_keyword(std::size_t index);
std::span<const std::string_view> search_stage_keywords();

std::optional<UntaggedOperatorName> find_untagged_operator(std::string_view keyword);
std::optional<TaggedOperatorKind> find_tagged_operator(std::string_view keyword);
std::optional<MatchBinaryOp> find_match_binary_op(std::string_view keyword);

// Debug names of the variants.
std::string_view tagged_operator_name(TaggedOperatorKind kind);
std::string_view stage_name(StageKind kind);

}  // namespace agg_ast::definitions::detail
