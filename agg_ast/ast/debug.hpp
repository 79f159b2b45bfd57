#pragma once
// Debug text of the pipeline tree, in the derived form: a record prints as its name with its
// fields in braces (`Sample { size: 3 }`), a variant as its name with its payload in parentheses
// (`Limit(5)`, `Ref(FieldRef("a"))`), a variant without payload as its name alone, optionals as
// Some(..) or None, lists in brackets and maps in braces in their order. A literal prints as the
// BSON layer's debug text of its value. The multi-line form puts each field, element and entry
// on a line of its own.
//
//     common::debug_string(stage)        // one line
//     common::debug_string(stage, true)  // multi-line

#include "agg_ast/ast/definitions.hpp"
#include "common/debug.hpp"

namespace agg_ast::definitions {

template <class T>
void debug_fmt(common::DebugWriter& w, const Box<T>& box) {
    w.value(*box);
}

#define AGG_AST_DECLARE_DEBUG(T) void debug_fmt(common::DebugWriter& w, const T& value);
AGG_AST_TREE_TYPES(AGG_AST_DECLARE_DEBUG)
AGG_AST_DECLARE_DEBUG(UntaggedOperatorName)
AGG_AST_DECLARE_DEBUG(MatchBinaryOp)
AGG_AST_DECLARE_DEBUG(ExpMovingAvgOpt)
AGG_AST_DECLARE_DEBUG(ProjectItem)
#undef AGG_AST_DECLARE_DEBUG

}  // namespace agg_ast::definitions
