#pragma once
// Re-indents a SQL statement for display: clauses on their own lines, their items indented two
// blanks deeper, subqueries nested. Keywords keep the case they were written in, and the text of
// every token is kept as it is.

#include <string>
#include <string_view>

namespace report::sql_format {

std::string format(std::string_view statement);

}  // namespace report::sql_format
