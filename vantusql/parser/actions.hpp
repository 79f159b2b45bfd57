/*
 * Declares the actions and the small templates they share: list_of and append grow vectors for
 * repeated productions, box and boxed put values on the heap, and unbox takes one back out. Every
 * action takes its inputs by value and returns a new value, so a caller that moves symbols in
 * leaves empty slots behind.
 */
#pragma once
// The actions of the grammar's productions (vantusql.lalr), and the value types that the
// grammar names. The generated reduction code calls them with the values of a production's
// right-hand side, moved off the symbol stack. An action that checks what it read returns an
// ActionResult; its error text ends the parse as the statement's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "vantusql/ast/definitions.hpp"
#include "vantusql/parser/util.hpp"

namespace vantusql::parser::grammar {

using namespace ast::definitions;

// Every checking action reports through this type, which holds either its T or a message string.
template <class T>
using ActionResult = common::Result<T, std::string>;

// The row limit and offset of LIMIT, OFFSET and FETCH FIRST.
struct LimitOffset {
    // Both fields are empty when the clause is omitted, which select_query relies on for its
    // default.
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};

// Lists.

template <class T>
std::vector<std::remove_cvref_t<T>> list_of(T&& item) {
    // The element type drops const and references, so an lvalue item is copied into the vector and
    // an rvalue item is moved.
    std::vector<std::remove_cvref_t<T>> list;
    list.push_back(std::forward<T>(item));
    return list;
}

template <class T, class U>
std::vector<T> append(std::vector<T> list, U&& item) {
    list.push_back(std::forward<U>(item));
    return list;
}

// Boxes.

template <class T>
Box<T> box(T value) {
    // Every call allocates a new object, moving the value into it.
    return std::make_unique<T>(std::move(value));
}

// A new boxed expression around a node payload (or a finished expression).
template <class T>
Box<Expression> boxed(T&& node) {
    // The Expression is constructed straight from the argument, so any node type Expression can be
    // built from is accepted, as is a finished Expression.
    return std::make_unique<Expression>(std::forward<T>(node));
}

inline Expression unbox(Box<Expression> expr) {
    // The box is consumed: its expression is moved out, and the emptied box is freed on return.
    return std::move(*expr);
}

// Queries and clauses.

Query set_query(Query left, SetOperator op, Box<SelectQuery> right);
Query with_query(std::vector<NamedQuery> entries, Query body);
Box<SelectQuery> select_query(SelectClause head, std::optional<Datasource> from,
                              std::optional<Expression> where, std::optional<GroupByClause> group,
                              std::optional<Expression> having, std::optional<OrderByClause> order,
                              std::optional<LimitOffset> limits);
SelectClause select_clause(std::optional<SetQuantifier> quantifier, SelectBody body);
GroupByClause group_by(std::vector<OptionallyAliasedExpr> keys,
                       std::vector<AliasedExpr> aggregations);
SortSpec sort_spec(SortKey key, std::optional<SortDirection> direction);
// Refuses any shape other than an identifier, a subpath or an int32 position literal.
ActionResult<SortKey> sort_key(Box<Expression> expr);
LimitOffset limit_offset(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);

// Operators.

Box<Expression> binary(Box<Expression> left, BinaryOp op, Box<Expression> right);
Box<Expression> unary(UnaryOp op, Box<Expression> expr);
Box<Expression> negate(Box<Expression> expr);
Box<Expression> is(Box<Expression> expr, TypeOrMissing target);
Box<Expression> between(Box<Expression> arg, Box<Expression> min, Box<Expression> max);
Box<Expression> subquery_comparison(Box<Expression> expr, ComparisonOp op,
                                    SubqueryQuantifier quantifier, Box<Query> query);
// The only failure is one from building the underlying LIKE.
ActionResult<Box<Expression>> not_like(Box<Expression> expr, Box<Expression> pattern,
                                       std::optional<std::string> escape);
Box<Expression> cast(Box<Expression> expr, Type to);
Box<Expression> type_assertion(Box<Expression> expr, Type to);
Box<Expression> subpath(Box<Expression> expr, std::string name);

// Literals.

ActionResult<Literal> integer_literal(std::string_view digits);
ActionResult<Literal> double_literal(std::string_view text);
std::string string_literal_text(std::string_view token);
ActionResult<std::uint32_t> unsigned_int(std::string_view digits);

// Special forms.

CaseExpr case_expr(std::optional<Expression> operand, std::vector<WhenBranch> branches,
                   Box<Expression> otherwise);
CastExpr cast_expr(Expression expr, Type to, std::optional<Expression> on_null,
                   std::optional<Expression> on_error);
// Fails when the part name is not among the known spellings.
ActionResult<ExtractExpr> extract(std::string_view part, Expression arg);
ActionResult<FunctionExpr> function_call(std::string_view name,
                                         std::optional<SetQuantifier> quantifier,
                                         std::vector<Expression> args);
ActionResult<FunctionExpr> function_star(std::string_view name,
                                         std::optional<SetQuantifier> quantifier);
FunctionExpr current_timestamp(std::optional<Expression> arg);
// Fails unless the word is fn in any letter case.
ActionResult<Expression> function_escape(std::string_view word, FunctionExpr call);
ActionResult<Expression> timestamp_escape(std::string_view word, std::string text);
// Fails unless the expression is a binary IN.
ActionResult<FunctionExpr> position(Box<Expression> expr);
FunctionExpr substring(Expression string, Expression start, std::optional<Expression> length);
TrimExpr trim(std::optional<TrimSpec> side, std::optional<Expression> chars, Expression arg);

// Datasources.

ActionResult<Datasource> aliased_source(OptionallyAliasedExpr expr);
Datasource join(Datasource left, JoinType type, Datasource right,
                std::optional<Expression> condition);
Datasource flatten(Datasource source, std::vector<FlattenOption> options);
Datasource unwind(Datasource source, std::vector<ExtendedUnwindOption> options);
UnwindPathPart unwind_path_part(std::string field,
                                std::vector<std::vector<UnwindPathPartOption>> groups);

}  // namespace vantusql::parser::grammar
