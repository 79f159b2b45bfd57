#pragma once
// The pretty-printer: a syntax tree back as one line of SQL text, with upper-case keywords,
// single spaces, the fewest parentheses that keep the tree's grouping, and identifiers in
// backticks only where they need them. It works with an explicit stack, so a tree of any depth
// prints without recursion.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::pretty_print {

// The shapes the printer refuses; the parser never builds them.
enum class Error {
    RightAssociativeSetQuery,
    RightAssociativeJoin,
    EmptyWithQueryNamedQueries,
};

// The value's name.
std::string_view error_name(Error error);

common::Result<std::string, Error> pretty_print(const definitions::Query& query);
common::Result<std::string, Error> pretty_print(const definitions::Expression& expression);
common::Result<std::string, Error> pretty_print(const definitions::Datasource& datasource);

// A name as the printer writes it: bare when it reads back as a plain identifier that is no
// keyword and ends in none, otherwise between backticks with inner backticks doubled.
std::string identifier_to_string(std::string_view name);

// The printed texts of the tree's enumerations.
std::string_view type_text(definitions::Type type);
std::string_view date_part_text(definitions::DatePart part);

}  // namespace vantusql::ast::pretty_print
