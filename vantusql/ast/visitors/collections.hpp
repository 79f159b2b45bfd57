#pragma once
// The collections a statement reads: every collection datasource of the tree, wherever it
// stands (FROM clauses, joins, FLATTEN and UNWIND, derived tables, subqueries in expressions,
// every branch of a UNION and of a WITH), in the order the walk meets them, repeats included.
// Nothing is resolved: a WITH name used in FROM is listed like a collection.
//
//     CollectionVisitor visitor;
//     (void)query.clone().walk(visitor);
//     use(visitor.sources);

#include <vector>

#include "vantusql/ast/definitions.hpp"
#include "vantusql/ast/visitor.hpp"

namespace vantusql::ast::visitors::collections {

class CollectionVisitor : public definitions::visitor::Visitor {
  public:
    // Appends a copy of the record and leaves the tree as it was.
    definitions::CollectionSource visit_collection_source(
        definitions::CollectionSource source) override;

    std::vector<definitions::CollectionSource> sources;
};

}  // namespace vantusql::ast::visitors::collections
