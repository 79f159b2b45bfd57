#pragma once
// A compact, unambiguous text of a syntax tree for tests: Or(a, And(b, c)),
// Select([*] from=Collection(t) where=Eq(a, 1)), and so on. Every node kind prints its own
// name, so trees that the SQL printer would write alike are told apart.

#include <string>
#include <string_view>

#include "vantusql/ast/definitions.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::parser::testing {

std::string dump(const ast::definitions::Query& query);
std::string dump(const ast::definitions::Expression& expr);
std::string dump(const ast::definitions::Datasource& source);

// The statement's tree, or its error as "error: <message>" / "unrecognized: <token> [A, B]".
std::string parse_dump(std::string_view statement);

// The expression of `SELECT <expr>` (the first select item).
std::string expr_dump(std::string_view expression);

// The FROM clause of `SELECT * FROM <source>`.
std::string from_dump(std::string_view source);

std::string error_text(const Error& error);

}  // namespace vantusql::parser::testing
