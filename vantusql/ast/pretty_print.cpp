/*
 * Turns a syntax tree, or one part of it, back into dialect text without recursing per level. Each
 * node expands into an ordered list of pieces (fixed text, owned text, or a pointer to a child
 * node), which are pushed in reverse onto one stack, so they come off in written order. Text goes
 * straight into the output, and a node piece is expanded in its turn. Precedence tiers decide
 * where an operand needs parentheses, and names that are not plain or that match a keyword pattern
 * are quoted with backticks. Three tree shapes are refused with an Error, which ends the print at
 * once.
 */
#include "vantusql/ast/pretty_print.hpp"

#include <re2/set.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/utf8.hpp"

namespace vantusql::ast::pretty_print {
namespace {

using namespace definitions;

// The keyword forms of KEYWORDS, in the order of the set. Each becomes one pattern,
// "(?i)" + form + "$": any letter case, anchored at the end of the text only.
constexpr std::string_view KEYWORD_FORMS[] = {
    "aggregate",
    "all",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "between",
    "bindata",
    "bit",
    "bool",
    "boolean",
    "both",
    "bson_date",
    "bson_timestamp",
    "by",
    "case",
    "cast",
    "char",
    "character",
    "char\\s+varying",
    "character\\s+varying",
    "cross",
    "current_timestamp",
    "dbpointer",
    "dec",
    "decimal",
    "depth",
    "desc",
    "distinct",
    "document",
    "double",
    "else",
    "end",
    "error",
    "escape",
    "exists",
    "extract",
    "false",
    "fetch\\s+first",
    "fetch\\s+last",
    "flatten",
    "float",
    "for",
    "from",
    "group",
    "having",
    "in",
    "index",
    "inner",
    "int",
    "integer",
    "is",
    "javascript",
    "javascriptwithscope",
    "join",
    "leading",
    "like",
    "left",
    "limit",
    "long",
    "maxkey",
    "minkey",
    "minute",
    "missing",
    "natural",
    "not",
    "not\\s+in",
    "not\\s+like",
    "null",
    "numeric",
    "number",
    "objectid",
    "offset",
    "on",
    "or",
    "order",
    "outer",
    "paths?",
    "position",
    "precision",
    "real",
    "regex",
    "right",
    "rows?\\s+only",
    "separator",
    "smallint",
    "some",
    "string",
    "substring",
    "symbol",
    "then",
    "timestamp",
    "trailing",
    "trim",
    "true",
    "undefined",
    "union",
    "unwind",
    "value",
    "values",
    "varchar",
    "when",
    "where",
    "with",
};

// Indexed by the underlying value of Type, so the entries must stay in enum order (23 of each); a
// new Type needs its text inserted at the same position.
constexpr std::string_view TYPE_TEXTS[] = {
    "ARRAY",
    "BINDATA",
    "BOOL",
    "DATE",
    "BSON_DATE",
    "DBPOINTER",
    "DECIMAL",
    "DOCUMENT",
    "DOUBLE",
    "INT",
    "LONG",
    "JAVASCRIPT",
    "JAVASCRIPTWITHSCOPE",
    "MAXKEY",
    "MINKEY",
    "NULL",
    "OBJECTID",
    "REGEX",
    "STRING",
    "SYMBOL",
    "TIME",
    "BSON_TIMESTAMP",
    "UNDEFINED",
};

// Indexed by DatePart in enum order, 13 entries; the texts use underscores, e.g. DayOfYear prints
// as DAY_OF_YEAR.
constexpr std::string_view DATE_PART_TEXTS[] = {
    "YEAR",   "QUARTER",     "MONTH",       "WEEK",        "DAY",      "HOUR",        "MINUTE",
    "SECOND", "MILLISECOND", "DAY_OF_YEAR", "DAY_OF_WEEK", "ISO_WEEK", "ISO_WEEKDAY",
};

// A name that needs no quoting: an ASCII letter or underscore first, then ASCII letters, digits or
// underscores. The empty name is not plain, and any non-ASCII byte fails, so "a1_b" passes while
// "1a" and "é" do not.
bool is_plain(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.empty() || !(letter(name[0]) || name[0] == '_'))
        return false;
    for (const char c : name) {
        if (!(letter(c) || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// The compiled set: one matcher for all patterns, so a name is read once whatever the number of
// patterns, and the search stops at the first match. Built on first use and never freed, so no
// thread still printing while the process exits can find it gone.
const re2::RE2::Set& compiled_keywords() {
    // A function-local static is initialised once, even when several threads make the first call
    // together, so the set is compiled once.
    static const re2::RE2::Set* const set = [] {
        re2::RE2::Options options;
        // Errors are not logged; a bad pattern is caught by the Add and Compile checks below,
        // which abort.
        options.set_log_errors(false);
        auto keywords = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
        for (const std::string_view form : KEYWORD_FORMS) {
            // With an UNANCHORED set and only "$", a form matches at the end of any name, e.g.
            // "Bias" ends in "as" and matches, so it is quoted.
            const std::string pattern = "(?i)" + std::string(form) + "$";
            // Add returns the pattern's index, or a negative value when the pattern does not
            // parse.
            if (keywords->Add(pattern, nullptr) < 0)
                std::abort();  // the forms are fixed: a programming error
        }
        if (!keywords->Compile())
            std::abort();
        return keywords.release();
    }();
    return *set;
}

// Single quotes doubled, for the text of a string literal.
std::string quoted_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        // Each quote is written twice, e.g. it's becomes 'it''s'.
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// The shortest text that reads back as the same double, without an exponent, and with a
// decimal point.
std::string double_text(double value) {
    if (std::isinf(value)) {
        // A literal too large for a double, such as 1e999, reads as infinity; 1.8e308, written
        // out, is the shortest decimal that reads back as infinity too.
        return std::string(value < 0 ? "-18" : "18") + std::string(307, '0') + ".0";
    }
    // The fixed form of a finite double is at most about 330 characters (the smallest subnormal
    // needs over 320 zeros), so 512 bytes always hold it.
    std::array<char, 512> buffer;
    // to_chars with a format and no precision gives the shortest text that reads back as the same
    // value, e.g. 0.1 gives "0.1" and 100.0 gives "100".
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    std::string text(buffer.data(), result.ptr);
    // Without the decimal point a whole double such as 3.0 would print as 3, the form of an
    // integer literal, and read back as Integer.
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

std::string literal_text(const Literal& literal) {
    return std::visit(
        [](const auto& value) -> std::string {
            using V = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<V, Null>) {
                return "NULL";
            } else if constexpr (std::is_same_v<V, bool>) {
                return value ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                return double_text(value);
            } else {
                // Reached for both the 32-bit and the 64-bit integer alternatives; bools above
                // print in lower case.
                return std::to_string(value);
            }
        },
        literal);
}

std::string_view comparison_text(ComparisonOp op) {
    // Indexed by ComparisonOp in enum order: Eq, Gt, Gte, Lt, Lte, Neq.
    constexpr std::array<std::string_view, 6> texts = {"=", ">", ">=", "<", "<=", "<>"};
    return texts[static_cast<std::size_t>(op)];
}

std::string_view binary_text(BinaryOp op) {
    // Indexed by Kind in enum order up to Sub; Comparison, the last kind, has no entry and takes
    // its text from the comparison operator instead.
    constexpr std::array<std::string_view, 9> texts = {"+", "AND",    "||", "/", "IN",
                                                       "*", "NOT IN", "OR", "-"};
    if (op.kind == BinaryOp::Kind::Comparison)
        return comparison_text(op.comparison);
    return texts[static_cast<std::size_t>(op.kind)];
}

// Higher tiers bind tighter. The whole ladder, with the tiers of tier() below: OR 0, AND 1, NOT 2,
// IS 3, LIKE 4, IN and NOT IN 5, BETWEEN 6, comparisons 7, || 8, + and - 9, * and / 10, unary +
// and - 11, ::! 12, subpath 13; access uses 14 only as a threshold.
int binary_tier(BinaryOp op) {
    switch (op.kind) {
        case BinaryOp::Kind::Or:
            return 0;
        case BinaryOp::Kind::And:
            return 1;
        case BinaryOp::Kind::In:
        case BinaryOp::Kind::NotIn:
            return 5;
        case BinaryOp::Kind::Comparison:
            return 7;
        case BinaryOp::Kind::Concat:
            return 8;
        case BinaryOp::Kind::Add:
        case BinaryOp::Kind::Sub:
            return 9;
        case BinaryOp::Kind::Mul:
        case BinaryOp::Kind::Div:
            return 10;
    }
    // Reached only if kind holds a value outside its enumerators.
    return 0;
}

// How tightly an expression binds when it is an operand; none for the forms that never need
// parentheses.
std::optional<int> tier(const Expression& expr) {
    return std::visit(
        [](const auto& node) -> std::optional<int> {
            using N = std::remove_cvref_t<decltype(node)>;
            if constexpr (std::is_same_v<N, BinaryExpr>) {
                return binary_tier(node.op);
            } else if constexpr (std::is_same_v<N, UnaryExpr>) {
                return node.op == UnaryOp::Not ? 2 : 11;
            } else if constexpr (std::is_same_v<N, IsExpr>) {
                return 3;
            } else if constexpr (std::is_same_v<N, LikeExpr>) {
                return 4;
            } else if constexpr (std::is_same_v<N, BetweenExpr>) {
                return 6;
            } else if constexpr (std::is_same_v<N, SubqueryComparisonExpr>) {
                return 7;
            } else if constexpr (std::is_same_v<N, TypeAssertionExpr>) {
                return 12;
            } else if constexpr (std::is_same_v<N, SubpathExpr>) {
                return 13;
            } else {
                // Literals, identifiers, calls, CASE and the bracketed or parenthesised forms (and
                // AccessExpr) are never wrapped in parentheses.
                return std::nullopt;
            }
        },
        expr.node);
}

// What is left to print: literal text, or a node whose text is not yet written out.
using Piece =
    std::variant<std::string_view, std::string, const Expression*, const Query*, const Datasource*,
                 const SelectQuery*, const SetQuery*, const WithQuery*>;

// The pieces of one node, in order.
class Pieces {
  public:
    Pieces& text(std::string_view piece) {
        // The view is kept, not copied, so it must outlive the print; here it is always fixed
        // text.
        pieces_.emplace_back(piece);
        return *this;
    }
    Pieces& owned(std::string piece) {
        pieces_.emplace_back(std::move(piece));
        return *this;
    }
    // Quoted when needed by identifier_to_string, and therefore stored as owned text.
    Pieces& name(std::string_view identifier) { return owned(identifier_to_string(identifier)); }
    template <class Node>
    Pieces& node(const Node& child) {
        // Only the address is stored; the child is expanded when this piece comes off the stack,
        // so the tree must outlive the print.
        pieces_.emplace_back(&child);
        return *this;
    }
    // An operand in parentheses when it binds more loosely than `at` (or, not strict, as
    // loosely).
    Pieces& operand(const Expression& child, int at, bool strict) {
        const auto t = tier(child);
        // Example with a - (b - c): the right operand's tier is 9 and at is 9, and not strict
        // wraps on 9 <= 9, while (a - b) - c prints without parentheses because the strict left
        // test is 9 < 9. Another example: a left operand a OR b (tier 0) under AND (at 1) is
        // wrapped.
        const bool wrap = t && (strict ? *t < at : *t <= at);
        if (wrap)
            text("(");
        node(child);
        if (wrap)
            text(")");
        return *this;
    }
    template <class List, class Each>
    Pieces& join(const List& items, std::string_view separator, Each each) {
        // Separators go only between items, so an empty list adds nothing.
        bool first = true;
        for (const auto& item : items) {
            if (!first)
                text(separator);
            first = false;
            each(*this, item);
        }
        return *this;
    }
    template <class List>
    Pieces& join_nodes(const List& items) {
        return join(items, ", ", [](Pieces& p, const auto& item) { p.node(item); });
    }

    std::vector<Piece>& list() { return pieces_; }

  private:
    std::vector<Piece> pieces_;
};

// Declared ahead because unwind_option prints PATHS through it, while it is defined after
// unwind_option.
void unwind_path(Pieces& p, const UnwindPathParts& path);

// INDEX and OUTER, and PATH or PATHS: the options of the UNWIND forms and of the bracket groups
// of a path segment.
template <class Option>
void unwind_option(Pieces& p, const Option& option) {
    // Sequences of runtime tests and compile-time tests: PATH and PATHS are compiled only for the
    // option type that has them, since std::get of an alternative that the variant lacks would not
    // compile.
    if (const auto* index = std::get_if<UnwindIndex>(&option)) {
        p.text("INDEX => ").name(index->name);
    } else if (const auto* outer = std::get_if<UnwindOuter>(&option)) {
        p.text("OUTER => ").text(outer->outer ? "true" : "false");
    } else if constexpr (std::is_same_v<Option, UnwindOption>) {
        p.text("PATH => ").node(std::get<UnwindPathOption>(option).path);
    } else if constexpr (std::is_same_v<Option, ExtendedUnwindOption>) {
        // Each path is joined by ", " inside one pair of parentheses, e.g. PATHS => (a.b, c[OUTER
        // => true]).
        p.text("PATHS => (").join(std::get<UnwindPaths>(option).paths, ", ", unwind_path).text(")");
    }
}

void bracket_group(Pieces& p, const std::vector<UnwindPathPartOption>& options) {
    // One bracket group, e.g. [INDEX => i, OUTER => true]; an empty group prints as [].
    p.text("[").join(options, ", ", unwind_option<UnwindPathPartOption>).text("]");
}

void unwind_path_part(Pieces& p, const UnwindPathPart& part) {
    // The field name is followed by each of its groups in turn, e.g. a[INDEX => i][OUTER =>
    // false].
    p.name(part.field);
    for (const auto& group : part.options)
        bracket_group(p, group);
}

void unwind_path(Pieces& p, const UnwindPathParts& path) {
    p.join(path, ".", unwind_path_part);
}

void aliased(Pieces& p, const AliasedExpr& aliased) {
    p.node(aliased.expr).text(" AS ").name(aliased.alias);
}

void aliasable(Pieces& p, const OptionallyAliasedExpr& item) {
    if (const auto* with_alias = std::get_if<AliasedExpr>(&item)) {
        aliased(p, *with_alias);
    } else {
        p.node(std::get<Expression>(item));
    }
}

void named_query(Pieces& p, const NamedQuery& named) {
    // Writes name AS (query); the query's own pieces are expanded later by the printer.
    p.name(named.name).text(" AS (").node(named.query).text(")");
}

void select_item(Pieces& p, const SelectExpression& item) {
    if (std::holds_alternative<Star>(item)) {
        p.text("*");
    } else if (const auto* substar = std::get_if<SubstarExpr>(&item)) {
        p.name(substar->datasource).text(".*");
    } else {
        aliasable(p, std::get<OptionallyAliasedExpr>(item));
    }
}

void sort_spec(Pieces& p, const SortSpec& spec) {
    if (const auto* key = std::get_if<Expression>(&spec.key)) {
        p.node(*key);
    } else {
        // A positional key prints as its column number, e.g. ORDER BY 2 DESC.
        p.owned(std::to_string(std::get<std::uint32_t>(spec.key)));
    }
    p.text(spec.direction == SortDirection::Asc ? " ASC" : " DESC");
}

void when_branch(Pieces& p, const WhenBranch& branch) {
    // Both parts are dereferenced, so neither box may be null.
    p.text("WHEN ").node(*branch.when).text(" THEN ").node(*branch.then);
}

// An empty argument list prints nothing between the caller's parentheses, e.g. COUNT(); Star
// prints *.
void arguments(Pieces& p, const FunctionArguments& args) {
    if (const auto* list = std::get_if<std::vector<Expression>>(&args)) {
        p.join_nodes(*list);
    } else {
        p.text("*");
    }
}

// Holds the stack of pieces that are still to be printed and the text written so far; each print
// call builds its own Printer.
class Printer {
  public:
    // Prints what `start` puts into the root's pieces.
    template <class Start>
    static Printed print(Start start) {
        Printer printer;
        Pieces root;
        // The caller fills the root pieces, and pushing them seeds the stack for run.
        start(root);
        printer.push(root);
        return printer.run();
    }

  private:
    Printed run() {
        // Each turn pops one piece. Example: a + b expands into [a, " ", "+", " ", b], which is
        // pushed in reverse, so a is on top and its own pieces are printed before the operator.
        while (!pending_.empty()) {
            Piece piece = std::move(pending_.back());
            pending_.pop_back();
            Pieces pieces;
            // Set when an expand overload refuses its node; the text written so far is dropped and
            // only the error is returned.
            std::optional<Error> refused;
            std::visit(
                [&](const auto& value) {
                    using V = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<V, std::string_view> ||
                                  std::is_same_v<V, std::string>) {
                        out_ += value;
                    } else {
                        // Overload resolution on the pointee type picks the expand for the node
                        // kind.
                        refused = expand(*value, pieces);
                    }
                },
                piece);
            if (refused)
                return common::err(*refused);
            push(pieces);
        }
        return std::move(out_);
    }

    // The node's first piece must come off the stack first.
    void push(Pieces& pieces) {
        auto& list = pieces.list();
        // Reverse order puts the list's first piece on top of the stack.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            pending_.push_back(std::move(*it));
    }

    static std::optional<Error> expand(const Query& query, Pieces& p) {
        // A Query writes no text of its own and is replaced by the node it holds.
        if (const auto* select = std::get_if<Box<SelectQuery>>(&query.node)) {
            p.node(**select);
        } else if (const auto* set = std::get_if<SetQuery>(&query.node)) {
            p.node(*set);
        } else {
            p.node(*std::get<Box<WithQuery>>(query.node));
        }
        return std::nullopt;
    }

    static std::optional<Error> expand(const SetQuery& set, Pieces& p) {
        // No parentheses are written around either side, so only a non-set query is accepted on
        // the right.
        if (std::holds_alternative<SetQuery>(set.right->node))
            return Error::RightAssociativeSetQuery;
        // A left operand that is itself a set query prints flat, e.g. (a UNION b) UNION ALL c
        // prints as a UNION b UNION ALL c.
        p.node(*set.left).text(set.op == SetOperator::Union ? " UNION " : " UNION ALL ");
        p.node(*set.right);
        return std::nullopt;
    }

    static std::optional<Error> expand(const WithQuery& with, Pieces& p) {
        // A WITH with no named queries is refused rather than printed as WITH followed directly by
        // the body.
        if (with.queries.empty())
            return Error::EmptyWithQueryNamedQueries;
        // Example: WITH x AS (SELECT ...), y AS (SELECT ...) (SELECT ...).
        p.text("WITH ").join(with.queries, ", ", named_query).text(" (").node(with.body).text(")");
        return std::nullopt;
    }

    static std::optional<Error> expand(const SelectQuery& select, Pieces& p) {
        // Only DISTINCT is written; the ALL quantifier prints as plain SELECT.
        p.text(select.select_clause.set_quantifier == SetQuantifier::Distinct ? "SELECT DISTINCT"
                                                                              : "SELECT");
        if (const auto* items =
                std::get_if<std::vector<SelectExpression>>(&select.select_clause.body)) {
            p.text(" ").join(*items, ", ", select_item);
        } else {
            const auto& values =
                std::get<std::vector<SelectValuesExpression>>(select.select_clause.body);
            // Zero or one item uses VALUE and two or more use VALUES; an empty list still prints
            // "SELECT VALUE ".
            p.text(values.size() <= 1 ? " VALUE " : " VALUES ");
            p.join(values, ", ", [](Pieces& p, const SelectValuesExpression& item) {
                if (const auto* expr = std::get_if<Expression>(&item)) {
                    p.node(*expr);
                } else {
                    p.name(std::get<SubstarExpr>(item).datasource).text(".*");
                }
            });
        }
        if (select.from_clause)
            p.text(" FROM ").node(*select.from_clause);
        if (select.where_clause)
            p.text(" WHERE ").node(*select.where_clause);
        if (select.group_by_clause) {
            p.text(" GROUP BY ").join(select.group_by_clause->keys, ", ", aliasable);
            // AGGREGATE is written only when there is at least one aggregation.
            if (!select.group_by_clause->aggregations.empty()) {
                p.text(" AGGREGATE ").join(select.group_by_clause->aggregations, ", ", aliased);
            }
        }
        if (select.having_clause)
            p.text(" HAVING ").node(*select.having_clause);
        if (select.order_by_clause) {
            p.text(" ORDER BY ").join(select.order_by_clause->sort_specs, ", ", sort_spec);
        }
        // LIMIT is always written before OFFSET.
        if (select.limit)
            p.text(" LIMIT ").owned(std::to_string(*select.limit));
        if (select.offset)
            p.text(" OFFSET ").owned(std::to_string(*select.offset));
        return std::nullopt;
    }

    static std::optional<Error> expand(const Datasource& source, Pieces& p) {
        return std::visit(
            [&p](const auto& node) -> std::optional<Error> {
                using N = std::remove_cvref_t<decltype(node)>;
                if constexpr (std::is_same_v<N, ArraySource>) {
                    p.text("[").join_nodes(node.array).text("] AS ").name(node.alias);
                } else if constexpr (std::is_same_v<N, CollectionSource>) {
                    // Prints db.coll AS alias, with the database and the alias each left out when
                    // absent.
                    if (node.database)
                        p.name(*node.database).text(".");
                    p.name(node.collection);
                    if (node.alias)
                        p.text(" AS ").name(*node.alias);
                } else if constexpr (std::is_same_v<N, DerivedSource>) {
                    p.text("(").node(*node.query).text(") AS ").name(node.alias);
                } else if constexpr (std::is_same_v<N, JoinSource>) {
                    // Refused for the same reason as set queries: no parentheses are written
                    // around a join's sides.
                    if (std::holds_alternative<JoinSource>(node.right->node)) {
                        return Error::RightAssociativeJoin;
                    }
                    // Indexed by JoinType in enum order: Left, Right, Cross, Inner.
                    constexpr std::array<std::string_view, 4> kinds = {
                        " LEFT JOIN ", " RIGHT JOIN ", " CROSS JOIN ", " INNER JOIN "};
                    p.node(*node.left)
                        .text(kinds[static_cast<std::size_t>(node.join_type)])
                        .node(*node.right);
                    if (node.condition)
                        p.text(" ON ").node(*node.condition);
                } else if constexpr (std::is_same_v<N, FlattenSource>) {
                    p.text("FLATTEN(").node(*node.datasource);
                    if (!node.options.empty()) {
                        p.text(" WITH ").join(
                            node.options, ", ", [](Pieces& p, const FlattenOption& option) {
                                if (const auto* separator =
                                        std::get_if<FlattenSeparator>(&option)) {
                                    // The separator is written as a quoted string literal, e.g.
                                    // SEPARATOR => '_'.
                                    p.text("SEPARATOR => ")
                                        .owned(quoted_literal(separator->separator));
                                } else {
                                    p.text("DEPTH => ")
                                        .owned(
                                            std::to_string(std::get<FlattenDepth>(option).depth));
                                }
                            });
                    }
                    p.text(")");
                } else {
                    // Covers both UnwindSource and ExtendedUnwindSource; the option type of each
                    // picks which unwind_option branches are compiled.
                    p.text("UNWIND(").node(*node.datasource);
                    if (!node.options.empty()) {
                        p.text(" WITH ").join(
                            node.options, ", ",
                            [](Pieces& p, const auto& option) { unwind_option(p, option); });
                    }
                    p.text(")");
                }
                return std::nullopt;
            },
            source.node);
    }

    static std::optional<Error> expand(const Expression& expr, Pieces& p) {
        // Every Node alternative needs an expression overload, or this visit does not compile.
        std::visit([&p](const auto& node) { expression(p, node); }, expr.node);
        return std::nullopt;
    }

    static void expression(Pieces& p, const BinaryExpr& node) {
        // Strict on the left and not strict on the right, so operators of one tier print as a
        // left-associated chain.
        const int at = binary_tier(node.op);
        p.operand(*node.left, at, true).text(" ").text(binary_text(node.op)).text(" ");
        p.operand(*node.right, at, false);
    }
    static void expression(Pieces& p, const UnaryExpr& node) {
        constexpr std::array<std::string_view, 3> texts = {"+ ", "- ", "NOT "};
        p.text(texts[static_cast<std::size_t>(node.op)]);
        // Example: - (a + b) keeps its parentheses because 9 < 11, while NOT NOT a needs none
        // because 2 < 2 fails.
        p.operand(*node.expr, node.op == UnaryOp::Not ? 2 : 11, true);
    }
    static void expression(Pieces& p, const BetweenExpr& node) {
        // All three operands are wrapped at tier 6 or below, e.g. a bound that is an AND (tier 1)
        // prints as (a AND b), and so does not run into the BETWEEN's own AND.
        p.operand(*node.arg, 6, false).text(" BETWEEN ").operand(*node.min, 6, false);
        p.text(" AND ").operand(*node.max, 6, false);
    }
    static void expression(Pieces& p, const CaseExpr& node) {
        p.text("CASE ");
        if (node.expr)
            p.node(*node.expr).text(" ");
        p.join(node.when_branch, " ", when_branch);
        if (node.else_branch)
            p.text(" ELSE ").node(*node.else_branch);
        p.text(" END");
    }
    static void expression(Pieces& p, const FunctionExpr& node) {
        const auto* args = std::get_if<std::vector<Expression>>(&node.args);
        const auto function = node.function.value();
        // CURRENT_TIMESTAMP without arguments prints with no parentheses; with Star or any
        // argument it takes the generic form below.
        if (function == FunctionName::CurrentTimestamp && args && args->empty()) {
            p.text("CURRENT_TIMESTAMP");
        } else if (function == FunctionName::Position && args && args->size() == 2) {
            p.text("POSITION(").operand((*args)[0], 5, true).text(" IN ");
            p.operand((*args)[1], 5, false).text(")");
        } else if (function == FunctionName::Substring && args &&
                   (args->size() == 2 || args->size() == 3)) {
            // SUBSTRING(s FROM i) or SUBSTRING(s FROM i FOR n) for two or three arguments; other
            // counts use the generic form.
            p.text("SUBSTRING(").node((*args)[0]).text(" FROM ").node((*args)[1]);
            if (args->size() == 3)
                p.text(" FOR ").node((*args)[2]);
            p.text(")");
        } else {
            // The canonical text is always written, so a call read as NOW(...) prints as
            // CURRENT_TIMESTAMP(...).
            p.text(node.function.as_str()).text("(");
            if (node.set_quantifier) {
                // E.g. COUNT(DISTINCT x); when there is no quantifier nothing is written.
                p.text(*node.set_quantifier == SetQuantifier::Distinct ? "DISTINCT " : "ALL ");
            }
            arguments(p, node.args);
            p.text(")");
        }
    }
    static void expression(Pieces& p, const TrimExpr& node) {
        constexpr std::array<std::string_view, 3> sides = {"TRIM(LEADING ", "TRIM(TRAILING ",
                                                           "TRIM(BOTH "};
        // trim_chars is dereferenced, so it may not be null; e.g. TRIM(BOTH ' ' FROM s).
        p.text(sides[static_cast<std::size_t>(node.trim_spec)]).node(*node.trim_chars);
        p.text(" FROM ").node(*node.arg).text(")");
    }
    static void expression(Pieces& p, const DateFunctionExpr& node) {
        constexpr std::array<std::string_view, 3> names = {"DATEADD(", "DATEDIFF(", "DATETRUNC("};
        // Indexed by DateFunctionName in enum order; e.g. DATEADD(YEAR, 1, d).
        p.text(names[static_cast<std::size_t>(node.function)]).text(date_part_text(node.date_part));
        p.text(", ").join_nodes(node.args).text(")");
    }
    static void expression(Pieces& p, const ExtractExpr& node) {
        p.text("EXTRACT(").text(date_part_text(node.extract_spec)).text(" FROM ").node(*node.arg);
        p.text(")");
    }
    static void expression(Pieces& p, const CastExpr& node) {
        p.text("CAST(").node(*node.expr).text(" AS ").text(type_text(node.to));
        // E.g. CAST(x AS INT, 0 ON NULL, -1 ON ERROR); each clause is written only when its box is
        // set.
        if (node.on_null)
            p.text(", ").node(*node.on_null).text(" ON NULL");
        if (node.on_error)
            p.text(", ").node(*node.on_error).text(" ON ERROR");
        p.text(")");
    }
    static void expression(Pieces& p, const ArrayExpr& node) {
        p.text("[").join_nodes(node.elements).text("]");
    }
    static void expression(Pieces& p, const TupleExpr& node) {
        p.text("(").join_nodes(node.elements).text(")");
    }
    static void expression(Pieces& p, const DocumentExpr& node) {
        // Keys are written as quoted string literals, not as identifiers, e.g. {'a': 1}, and
        // repeated keys print as they stand.
        p.text("{").join(node.pairs, ", ", [](Pieces& p, const DocumentPair& pair) {
            p.owned(quoted_literal(pair.key)).text(": ").node(pair.value);
        });
        p.text("}");
    }
    static void expression(Pieces& p, const SubqueryExpr& node) {
        p.text("(").node(*node.query).text(")");
    }
    static void expression(Pieces& p, const ExistsExpr& node) {
        p.text("EXISTS(").node(*node.query).text(")");
    }
    static void expression(Pieces& p, const SubqueryComparisonExpr& node) {
        // E.g. x = ANY(SELECT ...); the left operand is wrapped at tier 7 or below.
        p.operand(*node.expr, 7, false).text(" ").text(comparison_text(node.op));
        p.text(node.quantifier == SubqueryQuantifier::Any ? " ANY(" : " ALL(");
        p.node(*node.subquery).text(")");
    }
    static void expression(Pieces& p, const AccessExpr& node) {
        // Any tiered operand is wrapped, since all tiers are below 14, e.g. a subpath prints as
        // (a.b)[0].
        p.operand(*node.expr, 14, true).text("[").node(*node.subfield).text("]");
    }
    static void expression(Pieces& p, const SubpathExpr& node) {
        // a.b.c needs no parentheses because 13 < 13 fails, while an operand - x (tier 11) prints
        // as (- x).c.
        p.operand(*node.expr, 13, true).text(".").name(node.subpath);
    }
    static void expression(Pieces& p, const Identifier& node) { p.name(node.name); }
    static void expression(Pieces& p, const IsExpr& node) {
        p.operand(*node.expr, 3, false);
        switch (node.target_type.kind) {
            case TypeOrMissing::Kind::Number:
                p.text(" IS NUMBER");
                break;
            case TypeOrMissing::Kind::Missing:
                p.text(" IS MISSING");
                break;
            case TypeOrMissing::Kind::Type:
                // The three kinds are covered, so no default is needed.
                p.text(" IS ").text(type_text(node.target_type.type));
        }
    }
    static void expression(Pieces& p, const LikeExpr& node) {
        p.operand(*node.expr, 4, true).text(" LIKE ").operand(*node.pattern, 4, false);
        if (node.escape) {
            std::string escape;
            // The escape is one code point, encoded as UTF-8 and then quoted, e.g. ESCAPE '!'.
            common::append_utf8(escape, *node.escape);
            p.text(" ESCAPE ").owned(quoted_literal(escape));
        }
    }
    static void expression(Pieces& p, const TypeAssertionExpr& node) {
        // Not strict, so a nested assertion is wrapped, e.g. (x::!INT)::!STRING.
        p.operand(*node.expr, 12, false).text("::!").text(type_text(node.target_type));
    }
    static void expression(Pieces& p, const Literal& node) { p.owned(literal_text(node)); }
    static void expression(Pieces& p, const StringLiteral& node) {
        p.owned(quoted_literal(node.text));
    }

    std::vector<Piece> pending_;
    std::string out_;
};

}  // namespace

// Each name is the text of its enumerator; a value outside the enum gives an empty view.
std::string_view error_name(Error error) {
    switch (error) {
        case Error::RightAssociativeSetQuery:
            return "RightAssociativeSetQuery";
        case Error::RightAssociativeJoin:
            return "RightAssociativeJoin";
        case Error::EmptyWithQueryNamedQueries:
            return "EmptyWithQueryNamedQueries";
    }
    return {};
}

// Each overload seeds the root pieces and runs the same loop: hubs and query nodes are pushed as
// one node piece, and the other parts are laid out directly by their helper.
Printed pretty_print(const Query& query) {
    return Printer::print([&](Pieces& p) { p.node(query); });
}
Printed pretty_print(const SelectQuery& query) {
    return Printer::print([&](Pieces& p) { p.node(query); });
}
Printed pretty_print(const SetQuery& query) {
    return Printer::print([&](Pieces& p) { p.node(query); });
}
Printed pretty_print(const WithQuery& query) {
    return Printer::print([&](Pieces& p) { p.node(query); });
}
Printed pretty_print(const NamedQuery& query) {
    return Printer::print([&](Pieces& p) { named_query(p, query); });
}
Printed pretty_print(const Datasource& datasource) {
    return Printer::print([&](Pieces& p) { p.node(datasource); });
}
Printed pretty_print(const Expression& expression) {
    return Printer::print([&](Pieces& p) { p.node(expression); });
}
Printed pretty_print(const FunctionArguments& args) {
    return Printer::print([&](Pieces& p) { arguments(p, args); });
}
Printed pretty_print(const WhenBranch& branch) {
    return Printer::print([&](Pieces& p) { when_branch(p, branch); });
}
Printed pretty_print(const SortSpec& spec) {
    return Printer::print([&](Pieces& p) { sort_spec(p, spec); });
}
Printed pretty_print(const AliasedExpr& expression) {
    return Printer::print([&](Pieces& p) { aliased(p, expression); });
}
Printed pretty_print(const SelectExpression& item) {
    return Printer::print([&](Pieces& p) { select_item(p, item); });
}
Printed pretty_print(BinaryOp op) {
    // An operator has no children, so its text is returned without a Printer.
    return std::string(binary_text(op));
}
Printed pretty_print(const UnwindOption& option) {
    return Printer::print([&](Pieces& p) { unwind_option(p, option); });
}
Printed pretty_print(const ExtendedUnwindOption& option) {
    return Printer::print([&](Pieces& p) { unwind_option(p, option); });
}
Printed pretty_print(const UnwindPathPart& part) {
    return Printer::print([&](Pieces& p) { unwind_path_part(p, part); });
}
Printed pretty_print(const UnwindPathParts& path) {
    return Printer::print([&](Pieces& p) { unwind_path(p, path); });
}
Printed pretty_print(const std::vector<UnwindPathPartOption>& options) {
    return Printer::print([&](Pieces& p) { bracket_group(p, options); });
}

bool KeywordSet::matches(std::string_view text) const {
    re2::RE2::Set::ErrorInfo error{};
    // nullptr because only whether some pattern matched is needed, not which one.
    const bool matched =
        compiled_keywords().Match(re2::StringPiece(text.data(), text.size()), nullptr, &error);
    // The matcher's memory is bounded; should it ever run out, quoting is the safe answer.
    return matched || error.kind != re2::RE2::Set::kNoError;
}

std::string identifier_to_string(std::string_view name) {
    // Names that are plain and match no keyword form are returned unchanged. Everything else is
    // put in backticks with each inner backtick doubled, e.g. a`b becomes `a``b`, and order, in
    // any letter case, becomes `order`.
    if (is_plain(name) && !KEYWORDS.matches(name))
        return std::string(name);
    std::string out = "`";
    for (const char c : name) {
        out += c;
        if (c == '`')
            out += '`';  // a plain name holds none
    }
    out += '`';
    return out;
}

std::string_view type_text(Type type) {
    // Indexed like TYPE_TEXTS, so the Type must be one of its enumerators.
    return TYPE_TEXTS[static_cast<std::size_t>(type)];
}

std::string_view date_part_text(DatePart part) {
    return DATE_PART_TEXTS[static_cast<std::size_t>(part)];
}

}  // namespace vantusql::ast::pretty_print
