#pragma once
// The members of each tree node that owns a child which cannot simply be copied, as a tuple of
// references in declaration order, so that the deep copy (and the tests' tree comparison) can
// treat every such node alike. Nodes that hold only names and values are copied as they are
// and have no entry here.

#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::definitions::fields {

// The shapes a member comes in, for the code that takes nodes apart member by member: a hub,
// a box, a list, an optional part, a sum type; anything else is a listed node or a plain value.
template <class T>
inline constexpr bool IS_HUB =
    std::is_same_v<T, Expression> || std::is_same_v<T, Query> || std::is_same_v<T, Datasource>;

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Expressions.
inline auto of(const BinaryExpr& n) {
    return std::tie(n.left, n.op, n.right);
}
inline auto of(const UnaryExpr& n) {
    return std::tie(n.op, n.expr);
}
inline auto of(const BetweenExpr& n) {
    return std::tie(n.arg, n.min, n.max);
}
inline auto of(const WhenBranch& n) {
    return std::tie(n.when, n.then);
}
inline auto of(const CaseExpr& n) {
    return std::tie(n.expr, n.when_branch, n.else_branch);
}
inline auto of(const FunctionExpr& n) {
    return std::tie(n.function, n.args, n.set_quantifier);
}
inline auto of(const TrimExpr& n) {
    return std::tie(n.trim_spec, n.trim_chars, n.arg);
}
inline auto of(const DateFunctionExpr& n) {
    return std::tie(n.function, n.date_part, n.args);
}
inline auto of(const ExtractExpr& n) {
    return std::tie(n.extract_spec, n.arg);
}
inline auto of(const CastExpr& n) {
    return std::tie(n.expr, n.to, n.on_null, n.on_error);
}
inline auto of(const ArrayExpr& n) {
    return std::tie(n.elements);
}
inline auto of(const SubqueryExpr& n) {
    return std::tie(n.query);
}
inline auto of(const ExistsExpr& n) {
    return std::tie(n.query);
}
inline auto of(const SubqueryComparisonExpr& n) {
    return std::tie(n.expr, n.op, n.quantifier, n.subquery);
}
inline auto of(const DocumentExpr& n) {
    return std::tie(n.pairs);
}
inline auto of(const DocumentPair& n) {
    return std::tie(n.key, n.value);
}
inline auto of(const AccessExpr& n) {
    return std::tie(n.expr, n.subfield);
}
inline auto of(const SubpathExpr& n) {
    return std::tie(n.expr, n.subpath);
}
inline auto of(const IsExpr& n) {
    return std::tie(n.expr, n.target_type);
}
inline auto of(const LikeExpr& n) {
    return std::tie(n.expr, n.pattern, n.escape);
}
inline auto of(const TupleExpr& n) {
    return std::tie(n.elements);
}
inline auto of(const TypeAssertionExpr& n) {
    return std::tie(n.expr, n.target_type);
}

// Queries.
inline auto of(const SetQuery& n) {
    return std::tie(n.left, n.op, n.right);
}
inline auto of(const SelectClause& n) {
    return std::tie(n.set_quantifier, n.body);
}
inline auto of(const AliasedExpr& n) {
    return std::tie(n.expr, n.alias);
}
inline auto of(const GroupByClause& n) {
    return std::tie(n.keys, n.aggregations);
}
inline auto of(const SortSpec& n) {
    return std::tie(n.key, n.direction);
}
inline auto of(const OrderByClause& n) {
    return std::tie(n.sort_specs);
}
inline auto of(const SelectQuery& n) {
    return std::tie(n.select_clause, n.from_clause, n.where_clause, n.group_by_clause,
                    n.having_clause, n.order_by_clause, n.limit, n.offset);
}
inline auto of(const NamedQuery& n) {
    return std::tie(n.name, n.query);
}
inline auto of(const WithQuery& n) {
    return std::tie(n.queries, n.body);
}

// Datasources.
inline auto of(const ArraySource& n) {
    return std::tie(n.array, n.alias);
}
inline auto of(const DerivedSource& n) {
    return std::tie(n.query, n.alias);
}
inline auto of(const JoinSource& n) {
    return std::tie(n.join_type, n.left, n.right, n.condition);
}
inline auto of(const FlattenSource& n) {
    return std::tie(n.datasource, n.options);
}
inline auto of(const UnwindPathOption& n) {
    return std::tie(n.path);
}
inline auto of(const UnwindSource& n) {
    return std::tie(n.datasource, n.options);
}
inline auto of(const ExtendedUnwindSource& n) {
    return std::tie(n.datasource, n.options);
}

template <class T>
concept Listed = requires(const T& node) {
    of(node);
};

}  // namespace vantusql::ast::definitions::fields
