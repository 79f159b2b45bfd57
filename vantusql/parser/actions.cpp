/*
 * Builds the AST values for the grammar's reductions. Most functions move their arguments into the
 * matching node, box child expressions with box and boxed, and fill in defaults for omitted
 * optional parts. The checking actions turn token text into range-checked literals, map date part
 * names through a fixed table, resolve function names, limit sort keys and datasources to certain
 * expression shapes, and report refusals as error strings in an ActionResult. No function here
 * keeps state between calls.
 */
#include "vantusql/parser/actions.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "vantusql/ast/pretty_print.hpp"

namespace vantusql::parser::grammar {
namespace {

// The printer refuses only shapes the parser never builds, so its error cannot reach here.
std::string printed(const Expression& expr) {
    auto text = ast::pretty_print::pretty_print(expr);
    // A failed print yields an empty string, so any error message that embeds it still forms.
    return text.ok() ? std::move(text).value() : std::string();
}

// Names checked here come from ID tokens, which are ASCII: their Unicode upper (or lower)
// case is their ASCII one, and comparing upper-cased is comparing lower-cased.
std::string ascii_upper(std::string_view text) {
    // Only the bytes a to z change; every other byte, including non-ASCII ones, is copied as is,
    // so the output keeps the input's length.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// One spelling of a date part for extract; several spellings map to the same part.
struct DatePartName {
    std::string_view name;
    DatePart part;
};

// Names are stored upper case because extract compares them with the ascii_upper of the token;
// listing more entries than the declared 25 fails to compile.
constexpr std::array<DatePartName, 25> DATE_PART_NAMES = {{
    {"YEAR", DatePart::Year},
    {"SQL_TSI_YEAR", DatePart::Year},
    {"QUARTER", DatePart::Quarter},
    {"SQL_TSI_QUARTER", DatePart::Quarter},
    {"MONTH", DatePart::Month},
    {"SQL_TSI_MONTH", DatePart::Month},
    {"WEEK", DatePart::Week},
    {"SQL_TSI_WEEK", DatePart::Week},
    {"DAY", DatePart::Day},
    {"SQL_TSI_DAY", DatePart::Day},
    {"HOUR", DatePart::Hour},
    {"SQL_TSI_HOUR", DatePart::Hour},
    {"MINUTE", DatePart::Minute},
    {"SQL_TSI_MINUTE", DatePart::Minute},
    {"SECOND", DatePart::Second},
    {"SQL_TSI_SECOND", DatePart::Second},
    {"MILLISECOND", DatePart::Millisecond},
    {"SQL_TSI_FRAC_SECOND", DatePart::Millisecond},
    {"DAYOFYEAR", DatePart::DayOfYear},
    {"DAY_OF_YEAR", DatePart::DayOfYear},
    {"SQL_TSI_DAYOFYEAR", DatePart::DayOfYear},
    {"DAYOFWEEK", DatePart::DayOfWeek},
    {"DAY_OF_WEEK", DatePart::DayOfWeek},
    {"ISO_WEEK", DatePart::IsoWeek},
    {"ISO_WEEKDAY", DatePart::IsoWeekday},
}};

// Builds a call with no set quantifier, for special syntaxes that become an ordinary function
// call.
FunctionExpr function_of(FunctionName name, std::vector<Expression> args) {
    return FunctionExpr{name, FunctionArguments(std::move(args)), std::nullopt};
}

}  // namespace

// The right side is always a single SELECT, wrapped here as a Query, so a chain of set operators
// nests on the left: A UNION B UNION C becomes (A UNION B) UNION C.
Query set_query(Query left, SetOperator op, Box<SelectQuery> right) {
    return Query(SetQuery{box(std::move(left)), op, box(Query(std::move(right)))});
}

Query with_query(std::vector<NamedQuery> entries, Query body) {
    return Query(box(WithQuery{std::move(entries), std::move(body)}));
}

Box<SelectQuery> select_query(SelectClause head, std::optional<Datasource> from,
                              std::optional<Expression> where, std::optional<GroupByClause> group,
                              std::optional<Expression> having, std::optional<OrderByClause> order,
                              std::optional<LimitOffset> limits) {
    // Without LIMIT or OFFSET the default LimitOffset gives SelectQuery two empty optionals.
    const LimitOffset counts = limits.value_or(LimitOffset{});
    return std::make_unique<SelectQuery>(
        SelectQuery{std::move(head), std::move(from), std::move(where), std::move(group),
                    std::move(having), std::move(order), counts.limit, counts.offset});
}

SelectClause select_clause(std::optional<SetQuantifier> quantifier, SelectBody body) {
    // Without DISTINCT or ALL the quantifier defaults to All.
    return SelectClause{quantifier.value_or(SetQuantifier::All), std::move(body)};
}

GroupByClause group_by(std::vector<OptionallyAliasedExpr> keys,
                       std::vector<AliasedExpr> aggregations) {
    return GroupByClause{std::move(keys), std::move(aggregations)};
}

SortSpec sort_spec(SortKey key, std::optional<SortDirection> direction) {
    // Without ASC or DESC the direction defaults to Asc.
    return SortSpec{std::move(key), direction.value_or(SortDirection::Asc)};
}

// A sort key must be an identifier, a subpath, or an int32 literal read as a column position:
// ORDER BY 2 gives position 2, a negative int32 literal fails the u32 conversion, and an int64
// literal or an expression such as 1 + 2 fails as an unparseable key.
ActionResult<SortKey> sort_key(Box<Expression> expr) {
    if (std::holds_alternative<Identifier>(expr->node) ||
        std::holds_alternative<SubpathExpr>(expr->node)) {
        // The expression is moved out of its box, and the emptied box is freed on return.
        return SortKey(std::in_place_type<Expression>, std::move(*expr));
    }
    if (const auto* literal = std::get_if<Literal>(&expr->node)) {
        if (const auto* position = std::get_if<std::int32_t>(literal)) {
            if (*position < 0)
                return common::err(std::string("failed to convert number to u32"));
            return SortKey(std::in_place_type<std::uint32_t>,
                           static_cast<std::uint32_t>(*position));
        }
    }
    return common::err(std::string("failed to parse ORDER BY sort key"));
}

LimitOffset limit_offset(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
    return LimitOffset{limit, offset};
}

Box<Expression> binary(Box<Expression> left, BinaryOp op, Box<Expression> right) {
    return boxed(BinaryExpr{std::move(left), op, std::move(right)});
}

Box<Expression> unary(UnaryOp op, Box<Expression> expr) {
    return boxed(UnaryExpr{op, std::move(expr)});
}

Box<Expression> negate(Box<Expression> expr) {
    return unary(UnaryOp::Not, std::move(expr));
}

Box<Expression> is(Box<Expression> expr, TypeOrMissing target) {
    return boxed(IsExpr{std::move(expr), target});
}

Box<Expression> between(Box<Expression> arg, Box<Expression> min, Box<Expression> max) {
    return boxed(BetweenExpr{std::move(arg), std::move(min), std::move(max)});
}

Box<Expression> subquery_comparison(Box<Expression> expr, ComparisonOp op,
                                    SubqueryQuantifier quantifier, Box<Query> query) {
    return boxed(SubqueryComparisonExpr{std::move(expr), op, quantifier, std::move(query)});
}

ActionResult<Box<Expression>> not_like(Box<Expression> expr, Box<Expression> pattern,
                                       std::optional<std::string> escape) {
    // The LIKE node is built first, escape included, and then wrapped in NOT; an error from
    // building LIKE is passed on unchanged.
    auto like = util::parse_like_expr(std::move(expr), std::move(pattern), std::move(escape));
    if (!like.ok())
        return common::err(std::move(like).error());
    return negate(std::move(like).value());
}

Box<Expression> cast(Box<Expression> expr, Type to) {
    // This short cast form has no fallback for null or for errors, so both slots are null
    // pointers.
    return boxed(CastExpr{std::move(expr), to, nullptr, nullptr});
}

Box<Expression> type_assertion(Box<Expression> expr, Type to) {
    return boxed(TypeAssertionExpr{std::move(expr), to});
}

Box<Expression> subpath(Box<Expression> expr, std::string name) {
    return boxed(SubpathExpr{std::move(expr), std::move(name)});
}

// Reads the whole token as a signed 64-bit decimal and keeps the narrowest literal: 2147483647
// becomes int32, 2147483648 becomes int64, and a value beyond int64 or any leftover character
// fails.
ActionResult<Literal> integer_literal(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return common::err(std::string("failed to parse integer"));
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
        return Literal(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(value));
    }
    return Literal(std::in_place_type<std::int64_t>, value);
}

ActionResult<Literal> double_literal(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Any unconsumed character fails even when overflow was also reported; overflow on its own
    // falls through to the strtod retry below.
    if (end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        return common::err(std::string("failed to convert number to f64"));
    }
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: strtod rounds it to infinity or to zero (or
        // the nearest subnormal) as a correct conversion does.
        value = std::strtod(std::string(text).c_str(), nullptr);
    }
    return Literal(std::in_place_type<double>, value);
}

std::string string_literal_text(std::string_view token) {
    // The token must include both enclosing quotes; the first and last characters are dropped and
    // the rest goes to util::undouble with the single quote.
    return util::undouble(token.substr(1, token.size() - 2), '\'');
}

// 4294967296 or any trailing character fails, with the same u32 message that sort_key uses for a
// negative position.
ActionResult<std::uint32_t> unsigned_int(std::string_view digits) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return common::err(std::string("failed to convert number to u32"));
    }
    return value;
}

CaseExpr case_expr(std::optional<Expression> operand, std::vector<WhenBranch> branches,
                   Box<Expression> otherwise) {
    // A CASE with an operand keeps it boxed; one without stores a null pointer.
    return CaseExpr{operand ? box(std::move(*operand)) : nullptr, std::move(branches),
                    std::move(otherwise)};
}

CastExpr cast_expr(Expression expr, Type to, std::optional<Expression> on_null,
                   std::optional<Expression> on_error) {
    // Absent ON NULL and ON ERROR expressions are stored as null pointers.
    return CastExpr{box(std::move(expr)), to, on_null ? box(std::move(*on_null)) : nullptr,
                    on_error ? box(std::move(*on_error)) : nullptr};
}

// Matching is case-insensitive through ascii_upper and a scan of the table in order, so week, Week
// and SQL_TSI_WEEK all give DatePart::Week; the error quotes the name as written.
ActionResult<ExtractExpr> extract(std::string_view part, Expression arg) {
    const std::string upper = ascii_upper(part);
    for (const auto& entry : DATE_PART_NAMES) {
        if (entry.name == upper)
            return ExtractExpr{entry.part, box(std::move(arg))};
    }
    return common::err("unknown date part " + std::string(part));
}

ActionResult<FunctionExpr> function_call(std::string_view name,
                                         std::optional<SetQuantifier> quantifier,
                                         std::vector<Expression> args) {
    // Name lookup belongs to FunctionName::try_from, and its error text becomes this action's
    // error.
    auto function = FunctionName::try_from(name);
    if (!function.ok())
        return common::err(std::move(function).error());
    return FunctionExpr{*function, FunctionArguments(std::move(args)), quantifier};
}

ActionResult<FunctionExpr> function_star(std::string_view name,
                                         std::optional<SetQuantifier> quantifier) {
    auto function = FunctionName::try_from(name);
    if (!function.ok())
        return common::err(std::move(function).error());
    // The argument list holds Star instead of expressions, so the call keeps the * form.
    return FunctionExpr{*function, FunctionArguments(Star{}), quantifier};
}

FunctionExpr current_timestamp(std::optional<Expression> arg) {
    // The argument list has zero or one entry, depending on whether an argument was given.
    std::vector<Expression> args;
    if (arg)
        args.push_back(std::move(*arg));
    return function_of(FunctionName::CurrentTimestamp, std::move(args));
}

ActionResult<Expression> function_escape(std::string_view word, FunctionExpr call) {
    // The keyword check ignores case, so fn and FN both pass; the call was already built by its
    // own action.
    if (ascii_upper(word) != "FN") {
        return common::err("function escape must use `fn`, found:`" + std::string(word) + "`");
    }
    return Expression(std::move(call));
}

ActionResult<Expression> timestamp_escape(std::string_view word, std::string text) {
    if (ascii_upper(word) != "TS") {
        return common::err("timestamp escape sequence must use `ts`, found:`" + std::string(word) +
                           "`");
    }
    // The timestamp text becomes a cast of a string literal to BsonDate; nothing here checks the
    // text's format.
    return Expression(
        CastExpr{boxed(StringLiteral{std::move(text)}), Type::BsonDate, nullptr, nullptr});
}

// POSITION's argument arrives as one expression, so a IN b must be a binary IN node whose sides
// become the two arguments; any other shape or operator is refused.
ActionResult<FunctionExpr> position(Box<Expression> expr) {
    auto* in = std::get_if<BinaryExpr>(&expr->node);
    if (in == nullptr)
        return common::err(std::string("failed to parse Position()"));
    if (in->op.kind != BinaryOp::Kind::In) {
        return common::err(std::string("invalid BinaryOp in call to Position()"));
    }
    std::vector<Expression> args;
    // Both sides are moved out of the binary node, and the node itself is discarded with expr.
    args.push_back(std::move(*in->left));
    args.push_back(std::move(*in->right));
    return function_of(FunctionName::Position, std::move(args));
}

// Arguments stay in the order string, start, then length when given, so the call has two or three
// arguments.
FunctionExpr substring(Expression string, Expression start, std::optional<Expression> length) {
    std::vector<Expression> args;
    args.push_back(std::move(string));
    args.push_back(std::move(start));
    if (length)
        args.push_back(std::move(*length));
    return function_of(FunctionName::Substring, std::move(args));
}

TrimExpr trim(std::optional<TrimSpec> side, std::optional<Expression> chars, Expression arg) {
    // Without a side, both sides are trimmed; without characters, a single space is removed.
    return TrimExpr{side.value_or(TrimSpec::Both),
                    chars ? box(std::move(*chars)) : boxed(StringLiteral{" "}),
                    box(std::move(arg))};
}

// After any alias is unwrapped, the expression's shape picks the datasource: a name is a
// collection, db.name a collection in a database, an array or a subquery needs an alias, and
// anything else fails with the printed expression.
ActionResult<Datasource> aliased_source(OptionallyAliasedExpr expr) {
    std::optional<std::string> alias;
    // The visit handles both alternatives of OptionallyAliasedExpr, moving the alias out only when
    // there is one.
    Expression source = std::visit(
        [&alias](auto& e) -> Expression {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e)>, AliasedExpr>) {
                alias = std::move(e.alias);
                return std::move(e.expr);
            } else {
                return std::move(e);
            }
        },
        expr);

    if (auto* name = std::get_if<Identifier>(&source.node)) {
        return Datasource(CollectionSource{std::nullopt, std::move(name->name), std::move(alias)});
    }
    if (auto* path = std::get_if<SubpathExpr>(&source.node)) {
        // Only one level of qualification is allowed: in a.b.c the base is itself a subpath, not
        // an identifier, so it fails.
        if (auto* database = std::get_if<Identifier>(&path->expr->node)) {
            return Datasource(CollectionSource{std::move(database->name), std::move(path->subpath),
                                               std::move(alias)});
        }
        // Nothing has been moved out of source on this branch, so it can still be printed whole.
        return common::err("collection datasources can only have database qualification, found: " +
                           printed(source));
    }
    if (auto* array = std::get_if<ArrayExpr>(&source.node)) {
        if (!alias)
            return common::err(std::string("array datasources must have aliases"));
        return Datasource(ArraySource{std::move(array->elements), std::move(*alias)});
    }
    if (auto* subquery = std::get_if<SubqueryExpr>(&source.node)) {
        if (!alias)
            return common::err(std::string("derived query datasources must have aliases"));
        return Datasource(DerivedSource{std::move(subquery->query), std::move(*alias)});
    }
    return common::err("found unsupported expression used as datasource: " + printed(source));
}

Datasource join(Datasource left, JoinType type, Datasource right,
                std::optional<Expression> condition) {
    return Datasource(
        JoinSource{type, box(std::move(left)), box(std::move(right)), std::move(condition)});
}

Datasource flatten(Datasource source, std::vector<FlattenOption> options) {
    return Datasource(FlattenSource{box(std::move(source)), std::move(options)});
}

Datasource unwind(Datasource source, std::vector<ExtendedUnwindOption> options) {
    return Datasource(ExtendedUnwindSource{box(std::move(source)), std::move(options)});
}

// Each inner vector is one group of options for this path part.
UnwindPathPart unwind_path_part(std::string field,
                                std::vector<std::vector<UnwindPathPartOption>> groups) {
    return UnwindPathPart{std::move(field), std::move(groups)};
}

}  // namespace vantusql::parser::grammar
