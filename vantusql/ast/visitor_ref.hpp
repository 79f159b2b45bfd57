#pragma once
// The by-reference walk of the syntax tree.
//
// `node.walk_ref(visitor)` shows each child of a hub (Expression, Query, Datasource) to the
// visit for its kind, depth first and in the order of vantusql/ast/children.hpp; a datasource's
// collection reaches `visit_collection_source`. A visit that walks its node — as the defaults
// do — has the walk go on below it; one that does not keeps the walk out of that subtree. The
// tree is only read.
//
// The walk keeps its own stack instead of recursing, so the tree's depth is not limited by the
// call stack. For that, `walk_ref` called from inside a visit only schedules the node's
// children: they are visited after the visit has returned, in the order of the calls. A visit
// therefore acts on a node before anything below it, never after.

#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::definitions {

namespace walk_detail {
class RefWalker;
}

namespace visitor_ref {

class VisitorRef {
  public:
    VisitorRef() = default;
    VisitorRef(const VisitorRef&) noexcept {}  // a copy is never part of a walk in progress
    VisitorRef& operator=(const VisitorRef&) noexcept { return *this; }
    virtual ~VisitorRef() = default;

    virtual void visit_query(const Query& query) { query.walk_ref(*this); }
    virtual void visit_datasource(const Datasource& datasource) { datasource.walk_ref(*this); }
    virtual void visit_expression(const Expression& expression) { expression.walk_ref(*this); }
    virtual void visit_collection_source(const CollectionSource&) {}

  private:
    friend class walk_detail::RefWalker;

    walk_detail::RefWalker* walker_ = nullptr;  // the walk in progress, if any
};

}  // namespace visitor_ref
}  // namespace vantusql::ast::definitions
