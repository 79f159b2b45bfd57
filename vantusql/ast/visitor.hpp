#pragma once
// The by-value walk of the syntax tree.
//
// `std::move(node).walk(visitor)` takes each child of a hub (Expression, Query, Datasource) out
// of it, depth first and in the order of vantusql/ast/children.hpp, hands it to the visit for its
// kind and puts the returned node back in its place; a datasource's collection reaches
// `visit_collection_source`. A visit that walks its node — as the defaults do — has the walk go
// on below the node that it returns; one that does not keeps the walk out of that subtree.
//
// The walk keeps its own stack instead of recursing, so the tree's depth is not limited by the
// call stack. For that, `walk` called from inside a visit only marks the node for walking: its
// children are visited after the visit has returned. A visit therefore acts on a node before
// anything below it, never after.

#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::definitions {

namespace walk_detail {
class Walker;
}

namespace visitor {

class Visitor {
  public:
    Visitor() = default;
    Visitor(const Visitor&) noexcept {}  // a copy is never part of a walk in progress
    Visitor& operator=(const Visitor&) noexcept { return *this; }
    virtual ~Visitor() = default;

    virtual Query visit_query(Query query) { return std::move(query).walk(*this); }
    virtual Datasource visit_datasource(Datasource datasource) {
        return std::move(datasource).walk(*this);
    }
    virtual Expression visit_expression(Expression expression) {
        return std::move(expression).walk(*this);
    }
    virtual CollectionSource visit_collection_source(CollectionSource source) { return source; }

  private:
    friend class walk_detail::Walker;

    walk_detail::Walker* walker_ = nullptr;  // the walk in progress, if any
};

}  // namespace visitor
}  // namespace vantusql::ast::definitions
