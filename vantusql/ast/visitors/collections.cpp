/*
 * Records each collection datasource that the by-value walk hands over, in walk order, and leaves
 * the tree unchanged.
 */
#include "vantusql/ast/visitors/collections.hpp"

namespace vantusql::ast::visitors::collections {

definitions::CollectionSource CollectionVisitor::visit_collection_source(
    definitions::CollectionSource source) {
    sources.push_back(source);
    return source;
}

}  // namespace vantusql::ast::visitors::collections
