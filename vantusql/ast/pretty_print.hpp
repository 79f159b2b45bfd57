#pragma once
// The pretty-printer: a syntax tree back as one line of SQL text, with upper-case keywords,
// single spaces, the fewest parentheses that keep the tree's grouping, and identifiers in
// backticks only where they need them. It works with an explicit stack, so a tree of any depth
// prints without recursion.

#include <string>
#include <string_view>
#include <vector>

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

using Printed = common::Result<std::string, Error>;

Printed pretty_print(const definitions::Query& query);
Printed pretty_print(const definitions::SelectQuery& query);
Printed pretty_print(const definitions::SetQuery& query);
Printed pretty_print(const definitions::WithQuery& query);
Printed pretty_print(const definitions::NamedQuery& query);
Printed pretty_print(const definitions::Datasource& datasource);
Printed pretty_print(const definitions::Expression& expression);
Printed pretty_print(const definitions::FunctionArguments& arguments);
Printed pretty_print(const definitions::WhenBranch& branch);
Printed pretty_print(const definitions::SortSpec& spec);
Printed pretty_print(const definitions::AliasedExpr& expression);
Printed pretty_print(const definitions::SelectExpression& item);
Printed pretty_print(definitions::BinaryOp op);
Printed pretty_print(const definitions::UnwindOption& option);
Printed pretty_print(const definitions::ExtendedUnwindOption& option);
Printed pretty_print(const definitions::UnwindPathPart& part);
Printed pretty_print(const definitions::UnwindPathParts& path);
Printed pretty_print(const std::vector<definitions::UnwindPathPartOption>& options);

// The keyword patterns that make an otherwise plain name need backticks: each is a keyword
// form, matched in any letter case at the end of the text (so a name that merely ends with a
// keyword matches too). Compiled once, on first use, and then shared read-only.
class KeywordSet {
  public:
    // Whether any pattern matches somewhere in `text`.
    bool matches(std::string_view text) const;
};

inline constexpr KeywordSet KEYWORDS{};

// A name as the printer writes it: bare when it is plain (an ASCII letter or "_", then ASCII
// letters, digits and "_") and no KEYWORDS pattern matches it; otherwise between backticks,
// with backticks inside a name that is not plain doubled.
std::string identifier_to_string(std::string_view name);

// The printed texts of the tree's enumerations.
std::string_view type_text(definitions::Type type);
std::string_view date_part_text(definitions::DatePart part);

}  // namespace vantusql::ast::pretty_print
