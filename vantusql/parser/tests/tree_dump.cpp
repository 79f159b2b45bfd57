/*
 * Renders parsed queries, datasources, expressions and parse errors as one-line strings that tests
 * compare against expected text. The three dump overloads call one another through std::visit over
 * each node variant: every alternative prints a fixed name with its children in parentheses, and
 * an absent optional part prints "-" or is left out. parse_dump parses a whole statement.
 * expr_dump and from_dump wrap their input in "SELECT " or "SELECT * FROM " and dump only that
 * part. All three return error_text when parsing fails.
 */
#include "vantusql/parser/tests/tree_dump.hpp"

#include <sstream>

#include "common/utf8.hpp"
#include "vantusql/ast/pretty_print.hpp"

namespace vantusql::parser::testing {
namespace {

using namespace ast::definitions;
using ast::pretty_print::date_part_text;
using ast::pretty_print::type_text;

// Puts the separator between items but not before the first, so an empty list gives "" and two
// items give "x, y".
template <class List, class F>
std::string join(const List& items, F each, std::string_view separator = ", ") {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += separator;
        first = false;
        out += each(item);
    }
    return out;
}

// A named single overload to pass to join, because the overloaded name dump cannot be deduced as a
// template argument.
std::string dump_expr(const Expression& e) {
    return dump(e);
}

// Both arrays are indexed by enum value, so their order must follow the declaration order of
// BinaryOp::Kind and ComparisonOp. Comparison kinds take their name from the second table.
std::string op_name(BinaryOp op) {
    constexpr const char* kinds[] = {"Add", "And",   "Concat", "Div", "In",
                                     "Mul", "NotIn", "Or",     "Sub"};
    constexpr const char* comparisons[] = {"Eq", "Gt", "Gte", "Lt", "Lte", "Neq"};
    if (op.kind == BinaryOp::Kind::Comparison)
        return comparisons[static_cast<int>(op.comparison)];
    return kinds[static_cast<int>(op.kind)];
}

std::string comparison_name(ComparisonOp op) {
    // Reuses op_name by wrapping the comparison in a BinaryOp.
    return op_name(BinaryOp(op));
}

// Null and bool are checked before the integer alternatives. int32 prints bare, int64 as Long(n),
// and whatever remains must be a double, since std::get throws for any other alternative.
std::string literal(const Literal& l) {
    if (std::holds_alternative<Null>(l))
        return "NULL";
    if (const auto* b = std::get_if<bool>(&l))
        return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int32_t>(&l))
        return std::to_string(*i);
    if (const auto* i = std::get_if<std::int64_t>(&l))
        return std::string("Long(") + std::to_string(*i) + ")";
    std::ostringstream out;
    // Default stream formatting keeps six significant digits, so 0.1234567 prints as
    // Double(0.123457).
    out << std::get<double>(l);
    return std::string("Double(") + out.str() + ")";
}

// Without an escape this is empty. Otherwise the escape character is UTF-8 encoded after ", escape
// ", inside the Like(...) text.
std::string escape_text(const std::optional<char32_t>& escape) {
    std::string out;
    if (escape) {
        out = ", escape ";
        common::append_utf8(out, *escape);
    }
    return out;
}

// An aliased item prints as "expr AS alias"; anything else must hold a plain Expression.
std::string aliasable(const OptionallyAliasedExpr& item) {
    if (const auto* a = std::get_if<AliasedExpr>(&item))
        return dump(a->expr) + " AS " + a->alias;
    return dump(std::get<Expression>(item));
}

std::string path_option(const UnwindPathPartOption& option) {
    if (const auto* index = std::get_if<UnwindIndex>(&option))
        return "INDEX " + index->name;
    return std::get<UnwindOuter>(option).outer ? "OUTER true" : "OUTER false";
}

// Parts are joined by dots, and each option group gets its own brackets with its options
// comma-separated, for example "a[INDEX i, OUTER true].b".
std::string path(const UnwindPathParts& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += '.';
        out += part.field;
        for (const auto& group : part.options) {
            out += '[';
            out += join(group, path_option);
            out += ']';
        }
    }
    return out;
}

}  // namespace

// The final else holds a static_assert, so a new Expression alternative without its own branch
// fails to compile instead of being misprinted.
std::string dump(const Expression& expr) {
    return std::visit(
        [](const auto& n) -> std::string {
            using N = std::remove_cvref_t<decltype(n)>;
            if constexpr (std::is_same_v<N, BinaryExpr>) {
                return op_name(n.op) + "(" + dump(*n.left) + ", " + dump(*n.right) + ")";
            } else if constexpr (std::is_same_v<N, UnaryExpr>) {
                // The names are indexed by the operator's enum value and must keep its order.
                constexpr const char* names[] = {"Pos", "Neg", "Not"};
                return std::string(names[static_cast<int>(n.op)]) + "(" + dump(*n.expr) + ")";
            } else if constexpr (std::is_same_v<N, BetweenExpr>) {
                return std::string("Between(") + dump(*n.arg) + ", " + dump(*n.min) + ", " +
                       dump(*n.max) + ")";
            } else if constexpr (std::is_same_v<N, CaseExpr>) {
                // A missing operand or a missing ELSE prints as "-", so every Case dump has three
                // parts.
                return std::string("Case(") + (n.expr ? dump(*n.expr) : "-") + ", [" +
                       join(n.when_branch,
                            [](const WhenBranch& b) {
                                return std::string("When(") + dump(*b.when) + ", " + dump(*b.then) +
                                       ")";
                            }) +
                       "], " + (n.else_branch ? dump(*n.else_branch) : "-") + ")";
            } else if constexpr (std::is_same_v<N, FunctionExpr>) {
                std::string out = std::string(n.function.as_str()) + "(";
                // Only a set quantifier that is present prints. Any argument form other than the
                // expression list prints as "*".
                if (n.set_quantifier) {
                    out += *n.set_quantifier == SetQuantifier::All ? "ALL " : "DISTINCT ";
                }
                if (const auto* args = std::get_if<std::vector<Expression>>(&n.args)) {
                    out += join(*args, dump_expr);
                } else {
                    out += "*";
                }
                return out + ")";
            } else if constexpr (std::is_same_v<N, TrimExpr>) {
                // Indexed by the trim_spec enum value, in its declaration order.
                constexpr const char* sides[] = {"Leading", "Trailing", "Both"};
                return std::string("Trim(") + sides[static_cast<int>(n.trim_spec)] + ", " +
                       dump(*n.trim_chars) + ", " + dump(*n.arg) + ")";
            } else if constexpr (std::is_same_v<N, DateFunctionExpr>) {
                return std::string("DateFunction(") + std::string(date_part_text(n.date_part)) +
                       ", " + join(n.args, dump_expr) + ")";
            } else if constexpr (std::is_same_v<N, ExtractExpr>) {
                return std::string("Extract(") + std::string(date_part_text(n.extract_spec)) +
                       ", " + dump(*n.arg) + ")";
            } else if constexpr (std::is_same_v<N, CastExpr>) {
                // on_null and on_error are appended only when present, each after its own label.
                return std::string("Cast(") + dump(*n.expr) + ", " + std::string(type_text(n.to)) +
                       (n.on_null ? std::string(", on_null ") + dump(*n.on_null) : "") +
                       (n.on_error ? std::string(", on_error ") + dump(*n.on_error) : "") + ")";
            } else if constexpr (std::is_same_v<N, ArrayExpr>) {
                return std::string("[") + join(n.elements, dump_expr) + "]";
            } else if constexpr (std::is_same_v<N, TupleExpr>) {
                return std::string("Tuple(") + join(n.elements, dump_expr) + ")";
            } else if constexpr (std::is_same_v<N, SubqueryExpr>) {
                return std::string("Subquery(") + dump(*n.query) + ")";
            } else if constexpr (std::is_same_v<N, ExistsExpr>) {
                return std::string("Exists(") + dump(*n.query) + ")";
            } else if constexpr (std::is_same_v<N, SubqueryComparisonExpr>) {
                return std::string("SubqueryComparison(") + dump(*n.expr) + ", " +
                       comparison_name(n.op) + ", " +
                       (n.quantifier == SubqueryQuantifier::All ? "All" : "Any") + ", " +
                       dump(*n.subquery) + ")";
            } else if constexpr (std::is_same_v<N, DocumentExpr>) {
                // Keys are wrapped in single quotes without escaping, so a key holding a quote
                // prints unchanged.
                return std::string("{") +
                       join(n.pairs,
                            [](const DocumentPair& p) {
                                return std::string("'") + p.key + "': " + dump(p.value);
                            }) +
                       "}";
            } else if constexpr (std::is_same_v<N, AccessExpr>) {
                return std::string("Access(") + dump(*n.expr) + ", " + dump(*n.subfield) + ")";
            } else if constexpr (std::is_same_v<N, SubpathExpr>) {
                return std::string("Subpath(") + dump(*n.expr) + ", " + n.subpath + ")";
            } else if constexpr (std::is_same_v<N, Identifier>) {
                return n.name;
            } else if constexpr (std::is_same_v<N, IsExpr>) {
                // Missing and Number print by name. Other kinds print type_text of the type, which
                // gives "INT" for IS INTEGER in the lexer test.
                std::string target = n.target_type.kind == TypeOrMissing::Kind::Missing ? "Missing"
                                     : n.target_type.kind == TypeOrMissing::Kind::Number
                                         ? "Number"
                                         : std::string(type_text(n.target_type.type));
                return std::string("Is(") + dump(*n.expr) + ", " + target + ")";
            } else if constexpr (std::is_same_v<N, LikeExpr>) {
                return std::string("Like(") + dump(*n.expr) + ", " + dump(*n.pattern) +
                       escape_text(n.escape) + ")";
            } else if constexpr (std::is_same_v<N, Literal>) {
                return literal(n);
            } else if constexpr (std::is_same_v<N, StringLiteral>) {
                // The text is quoted but not escaped.
                return std::string("'") + n.text + "'";
            } else {
                static_assert(std::is_same_v<N, TypeAssertionExpr>);
                return std::string("Assert(") + dump(*n.expr) + ", " +
                       std::string(type_text(n.target_type)) + ")";
            }
        },
        expr.node);
}

std::string dump(const Datasource& source) {
    return std::visit(
        [](const auto& n) -> std::string {
            using N = std::remove_cvref_t<decltype(n)>;
            if constexpr (std::is_same_v<N, CollectionSource>) {
                // The database appears only when present, as a "db." prefix, and the alias is
                // appended only when present.
                return std::string("Collection(") + (n.database ? *n.database + "." : "") +
                       n.collection + (n.alias ? std::string(" AS ") + *n.alias : "") + ")";
            } else if constexpr (std::is_same_v<N, ArraySource>) {
                return std::string("ArraySource([") + join(n.array, dump_expr) + "] AS " + n.alias +
                       ")";
            } else if constexpr (std::is_same_v<N, DerivedSource>) {
                return std::string("Derived(") + dump(*n.query) + " AS " + n.alias + ")";
            } else if constexpr (std::is_same_v<N, JoinSource>) {
                // Indexed by the join_type enum value, so the order must match its declaration.
                constexpr const char* kinds[] = {"Left", "Right", "Cross", "Inner"};
                return std::string("Join(") + kinds[static_cast<int>(n.join_type)] + ", " +
                       dump(*n.left) + ", " + dump(*n.right) +
                       (n.condition ? std::string(", on ") + dump(*n.condition) : "") + ")";
            } else if constexpr (std::is_same_v<N, FlattenSource>) {
                return std::string("Flatten(") + dump(*n.datasource) + ", [" +
                       join(n.options,
                            [](const FlattenOption& o) {
                                // Any option that is not a separator must be a depth, since
                                // std::get throws otherwise.
                                if (const auto* s = std::get_if<FlattenSeparator>(&o)) {
                                    return std::string("Separator '") + s->separator + "'";
                                }
                                return std::string("Depth ") +
                                       std::to_string(std::get<FlattenDepth>(o).depth);
                            }) +
                       "])";
            } else if constexpr (std::is_same_v<N, ExtendedUnwindSource>) {
                return std::string("Unwind(") + dump(*n.datasource) + ", [" +
                       join(n.options,
                            [](const ExtendedUnwindOption& o) {
                                // An option that is neither an index nor an outer flag must be a
                                // path list, which prints through path.
                                if (const auto* i = std::get_if<UnwindIndex>(&o))
                                    return std::string("Index ") + i->name;
                                if (const auto* u = std::get_if<UnwindOuter>(&o)) {
                                    return std::string("Outer ") + (u->outer ? "true" : "false");
                                }
                                return std::string("Paths(") +
                                       join(std::get<UnwindPaths>(o).paths, path) + ")";
                            }) +
                       "])";
            } else {
                // A simple unwind prints no details, only its name.
                return "SimpleUnwind";
            }
        },
        source.node);
}

// The node is tried as a set query, then as a WITH query, and otherwise must hold a SelectQuery,
// or std::get throws.
std::string dump(const Query& query) {
    if (const auto* set = std::get_if<SetQuery>(&query.node)) {
        return std::string(set->op == SetOperator::Union ? "Union(" : "UnionAll(") +
               dump(*set->left) + ", " + dump(*set->right) + ")";
    }
    if (const auto* with = std::get_if<Box<WithQuery>>(&query.node)) {
        return std::string("With([") +
               join((*with)->queries,
                    [](const NamedQuery& q) { return q.name + " = " + dump(q.query); }) +
               "], " + dump((*with)->body) + ")";
    }
    const SelectQuery& s = *std::get<Box<SelectQuery>>(query.node);
    std::string out = "Select(";
    // Only DISTINCT prints; any other quantifier prints nothing.
    if (s.select_clause.set_quantifier == SetQuantifier::Distinct)
        out += "DISTINCT ";
    // The body is either an ordinary select list or a VALUES list, and both print a substar as
    // "name.*".
    if (const auto* items = std::get_if<std::vector<SelectExpression>>(&s.select_clause.body)) {
        out += std::string("[") +
               join(*items,
                    [](const SelectExpression& item) -> std::string {
                        if (std::holds_alternative<Star>(item))
                            return "*";
                        if (const auto* sub = std::get_if<SubstarExpr>(&item))
                            return sub->datasource + ".*";
                        return aliasable(std::get<OptionallyAliasedExpr>(item));
                    }) +
               "]";
    } else {
        out += std::string("VALUES[") +
               join(std::get<std::vector<SelectValuesExpression>>(s.select_clause.body),
                    [](const SelectValuesExpression& item) -> std::string {
                        if (const auto* e = std::get_if<Expression>(&item))
                            return dump(*e);
                        return std::get<SubstarExpr>(item).datasource + ".*";
                    }) +
               "]";
    }
    if (s.from_clause)
        out += std::string(" from=") + dump(*s.from_clause);
    if (s.where_clause)
        out += std::string(" where=") + dump(*s.where_clause);
    // Group keys and aggregations are printed inside one pair of parentheses, separated by "; ".
    if (s.group_by_clause) {
        out += std::string(" group=(") + join(s.group_by_clause->keys, aliasable) + "; " +
               join(s.group_by_clause->aggregations,
                    [](const AliasedExpr& a) { return dump(a.expr) + " AS " + a.alias; }) +
               ")";
    }
    if (s.having_clause)
        out += std::string(" having=") + dump(*s.having_clause);
    if (s.order_by_clause) {
        out +=
            std::string(" order=[") +
            join(s.order_by_clause->sort_specs,
                 [](const SortSpec& spec) {
                     // An ordinal key prints with a "#" prefix, so key 2 is "#2", while an
                     // expression key prints its dump.
                     const std::string key =
                         std::holds_alternative<std::uint32_t>(spec.key)
                             ? std::string("#") + std::to_string(std::get<std::uint32_t>(spec.key))
                             : dump(std::get<Expression>(spec.key));
                     return key + (spec.direction == SortDirection::Asc ? " Asc" : " Desc");
                 }) +
            "]";
    }
    // LIMIT and OFFSET print only when present, as plain numbers.
    if (s.limit)
        out += std::string(" limit=") + std::to_string(*s.limit);
    if (s.offset)
        out += std::string(" offset=") + std::to_string(*s.offset);
    return out + ")";
}

std::string error_text(const Error& error) {
    // A message error prints as "error: " plus its text. Any other shape must be
    // UnrecognizedToken, printed as its token plus the expected list in brackets, which the prefix
    // checks in the lexer test match.
    if (const auto* message = std::get_if<Error::Message>(&error.shape())) {
        return std::string("error: ") + message->text;
    }
    const auto& unrecognized = std::get<Error::UnrecognizedToken>(error.shape());
    return std::string("unrecognized: ") + unrecognized.token + " [" +
           join(unrecognized.expected, [](const std::string& s) { return s; }) + "]";
}

std::string parse_dump(std::string_view statement) {
    const auto result = parse_query(statement);
    // A successful parse is dumped whole; a failed one becomes its error text.
    return result.ok() ? dump(*result) : error_text(result.error());
}

std::string expr_dump(std::string_view expression) {
    // The expression is parsed as the select list of "SELECT <expression>". Only the first item is
    // dumped, so "a, b" gives "a", and a VALUES body would make std::get throw.
    const auto result = parse_query(std::string("SELECT ") + std::string(expression));
    if (!result.ok())
        return error_text(result.error());
    const SelectQuery& select = *std::get<Box<SelectQuery>>(result->node);
    const auto& items = std::get<std::vector<SelectExpression>>(select.select_clause.body);
    return aliasable(std::get<OptionallyAliasedExpr>(items.front()));
}

std::string from_dump(std::string_view source) {
    // The source follows "SELECT * FROM ", and the dump dereferences the FROM clause without
    // checking it, relying on it being present after a successful parse.
    const auto result = parse_query(std::string("SELECT * FROM ") + std::string(source));
    if (!result.ok())
        return error_text(result.error());
    return dump(*std::get<Box<SelectQuery>>(result->node)->from_clause);
}

}  // namespace vantusql::parser::testing
