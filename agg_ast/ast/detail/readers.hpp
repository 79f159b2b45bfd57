#pragma once
// The hand-written readers of the pipeline tree (internal to agg_ast/ast); records read by the
// plain record rules get theirs from records.hpp.

#include "agg_ast/ast/detail/reading.hpp"
#include "agg_ast/ast/detail/records.hpp"

namespace agg_ast::definitions::detail {

#define AGG_AST_HAND_WRITTEN_READERS(X) \
    X(Expression)                       \
    X(Ref)                              \
    X(LiteralValue)                     \
    X(UntaggedOperator)                 \
    X(TaggedOperator)                   \
    X(TopBottomN)                       \
    X(ExpMovingAvg)                     \
    X(EmptyDoc)                         \
    X(DateExpression)                   \
    X(DateFromParts)                    \
    X(DateFromString)                   \
    X(DateToString)                     \
    X(Trim)                             \
    X(Convert)                          \
    X(Cond)                             \
    X(Switch)                           \
    X(GetField)                         \
    X(SetField)                         \
    X(UnsetField)                       \
    X(SortArraySpec)                    \
    X(Stage)                            \
    X(CirroSearchStage)                 \
    X(Documents)                        \
    X(ProjectStage)                     \
    X(ReplaceStage)                     \
    X(MatchStage)                       \
    X(Group)                            \
    X(Unwind)                           \
    X(Unset)                            \
    X(Lookup)                           \
    X(LookupFrom)                       \
    X(UnionWith)                        \
    X(JoinType)                         \
    X(GeoNearPoint)                     \
    X(SetWindowFieldsOutput)            \
    X(Window)                           \
    X(DensifyRangeBounds)               \
    X(FillOutput)                       \
    X(FillMethod)                       \
    X(MatchExpression)                  \
    X(MatchLogical)                     \
    X(MatchMisc)                        \
    X(MatchNot)                         \
    X(MatchNotExpression)               \
    X(MatchArrayExpression)             \
    X(MatchArrayQuery)                  \
    X(MatchRegex)                       \
    X(MatchElement)                     \
    X(MatchField)                       \
    X(OperatorMap)

AGG_AST_HAND_WRITTEN_READERS(AGG_AST_DECLARE_READER)

// The arguments of a positional operator: an array gives its elements, any other value one.
ReadResult<std::vector<Expression>> read_operator_arguments(const Content& c, ReadContext& ctx);

// The match predicate of one entry of a filter document, read as the document {key: value}.
ReadResult<MatchExpression> read_match_entry(const Content::Entry& entry, ReadContext& ctx);

}  // namespace agg_ast::definitions::detail
