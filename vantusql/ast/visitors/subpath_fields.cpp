/*
 * Collects every dotted path in an expression tree as a list of name segments. visit_expression
 * stops at a path's outermost step, and collect_subpath_entries then follows the chain of steps in
 * a loop.
 */
#include "vantusql/ast/visitors/subpath_fields.hpp"

#include <variant>

namespace vantusql::ast::visitors::subpath_fields {

using definitions::Expression;
using definitions::Identifier;
using definitions::SubpathExpr;

void SubpathFieldVisitor::visit_expression(const Expression& expression) {
    const auto* path = std::get_if<SubpathExpr>(&expression.node);
    // Only expressions that are not paths are walked further, so a path's inner steps are never
    // recorded again as paths of their own.
    if (path == nullptr) {
        expression.walk_ref(*this);
        return;
    }
    std::vector<std::string> segments;
    if (path->expr)
        collect_subpath_entries(*path->expr, segments);
    segments.push_back(path->subpath);
    paths.push_back(std::move(segments));
}

void SubpathFieldVisitor::collect_subpath_entries(const Expression& expression,
                                                  std::vector<std::string>& segments) {
    // Down the chain of steps to the innermost base, then the names back up in written order.
    std::vector<const std::string*> steps;
    const Expression* base = &expression;
    while (const auto* path = std::get_if<SubpathExpr>(&base->node)) {
        steps.push_back(&path->subpath);
        if (!path->expr)
            break;
        base = path->expr.get();
    }
    // A base that is not a plain name, such as a[0] or ABS(x.y), adds no segment: a[0].b gives
    // only b.
    if (const auto* name = std::get_if<Identifier>(&base->node))
        segments.push_back(name->name);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
        segments.push_back(**step);
}

}  // namespace vantusql::ast::visitors::subpath_fields
