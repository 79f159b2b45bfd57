#pragma once
// The dotted field references of a statement: one entry per base.name expression that the walk
// reaches (select lists, datasources, join conditions, WHERE, GROUP BY, HAVING, ORDER BY and
// nested queries), in the order met, repeats included. An entry lists the reference's names
// from the innermost base outwards — a.b.c gives a, b, c — and a reference is listed once as a
// whole: nothing inside its base is looked at. A base that is no name (a subscript, a call, a
// subquery) contributes no segment, so a[0].b gives just b. Bare names are no paths.
//
//     SubpathFieldVisitor visitor;
//     query.walk_ref(visitor);
//     use(visitor.paths);

#include <string>
#include <vector>

#include "vantusql/ast/definitions.hpp"
#include "vantusql/ast/visitor_ref.hpp"

namespace vantusql::ast::visitors::subpath_fields {

class SubpathFieldVisitor : public definitions::visitor_ref::VisitorRef {
  public:
    void visit_expression(const definitions::Expression& expression) override;

    // Appends to `segments` the names of a path's base, innermost first.
    static void collect_subpath_entries(const definitions::Expression& expression,
                                        std::vector<std::string>& segments);

    std::vector<std::vector<std::string>> paths;
};

}  // namespace vantusql::ast::visitors::subpath_fields
