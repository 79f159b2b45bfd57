#pragma once
// Syntax-tree helpers for tests.

#include <string>

#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::testing {

// Field-for-field equality of two trees: same variants, same names and values (doubles bit for
// bit), same list lengths, same optional parts. Trees of any depth are compared without
// recursion.

bool tree_equal(const definitions::Query& a, const definitions::Query& b);
bool tree_equal(const definitions::Expression& a, const definitions::Expression& b);
bool tree_equal(const definitions::Datasource& a, const definitions::Datasource& b);

// The tree without its grouping parentheses: every one-element tuple is replaced by its
// element, so that operators hold their operands directly, as a tree built by hand would. A
// parenthesised integer stays: it may be the base of a path (1.b does not read as a path).
definitions::Query without_grouping(definitions::Query query);

// The printer's text of the query, or "refused: " and the name of the printer's error.
std::string printed(const definitions::Query& query);

}  // namespace vantusql::ast::testing
