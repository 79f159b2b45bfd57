#pragma once
// The syntax tree of one VantuSQL statement.
//
// Plain data: every node owns its children, nothing is shared, there are no parent links.
// Three node kinds can nest without bound — `Expression`, `Query` and `Datasource` — and they
// are the tree's hubs: every other node sits between two hubs, and `for_each_child`
// (vantusql/ast/children.hpp) lists the hubs directly below a hub. Statements come from log
// files, so their depth is outside input: a hub's destructor takes its subtree apart with an
// explicit stack instead of recursing once per level, and so do its copy (`clone`), its walks
// (`walk`, `walk_ref`) and the printer.
//
// Sum types are std::variant, with the alternatives in the order that the dialect's
// documentation lists them (so `index()` is the variant number). An owned child is a `Box`;
// an optional owned child is a `Box` that may be null.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vantusql::ast::definitions {

struct Expression;
struct Query;
struct Datasource;
struct SelectQuery;
struct WithQuery;
struct DocumentPair;
struct UnwindPathPart;

// The two walks of the tree (vantusql/ast/visitor.hpp, vantusql/ast/visitor_ref.hpp).
namespace visitor {
class Visitor;
}
namespace visitor_ref {
class VisitorRef;
}

template <class T>
using Box = std::unique_ptr<T>;

namespace detail {
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Alternatives>
struct IsAlternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
}  // namespace detail

// A hub is built from one of its payload types, exactly (no conversions).
template <class T, class Hub>
concept PayloadOf = detail::IsAlternative < std::remove_cvref_t<T>,
typename Hub::Node > ::value;

enum class SetQuantifier : std::uint8_t { All, Distinct };
enum class SetOperator : std::uint8_t { Union, UnionAll };
enum class SortDirection : std::uint8_t { Asc, Desc };
enum class JoinType : std::uint8_t { Left, Right, Cross, Inner };
enum class ComparisonOp : std::uint8_t { Eq, Gt, Gte, Lt, Lte, Neq };
enum class UnaryOp : std::uint8_t { Pos, Neg, Not };
enum class SubqueryQuantifier : std::uint8_t { All, Any };
enum class TrimSpec : std::uint8_t { Leading, Trailing, Both };
enum class DateFunctionName : std::uint8_t { Add, Diff, Trunc };

enum class DatePart : std::uint8_t {
    Year,
    Quarter,
    Month,
    Week,
    Day,
    Hour,
    Minute,
    Second,
    Millisecond,
    DayOfYear,
    DayOfWeek,
    IsoWeek,
    IsoWeekday,
};

enum class Type : std::uint8_t {
    Array,
    BinData,
    Bool,
    Date,
    BsonDate,
    DbPointer,
    Decimal,
    Document,
    Double,
    Int,
    Long,
    JavaScript,
    JavaScriptWithScope,
    MaxKey,
    MinKey,
    Null,
    ObjectId,
    Regex,
    String,
    Symbol,
    Time,
    BsonTimestamp,
    Undefined,
};

struct BinaryOp {
    enum class Kind : std::uint8_t { Add, And, Concat, Div, In, Mul, NotIn, Or, Sub, Comparison };

    constexpr BinaryOp(Kind kind) noexcept : kind(kind) {}
    constexpr BinaryOp(ComparisonOp comparison) noexcept
        : kind(Kind::Comparison), comparison(comparison) {}

    Kind kind;
    ComparisonOp comparison = ComparisonOp::Eq;  // meaningful for Kind::Comparison only

    bool operator==(const BinaryOp&) const = default;
};

// The target of IS: a type, NUMBER or MISSING.
struct TypeOrMissing {
    enum class Kind : std::uint8_t { Type, Number, Missing };

    Kind kind;
    Type type = Type::Null;  // meaningful for Kind::Type only

    bool operator==(const TypeOrMissing&) const = default;
};

// The functions the dialect knows by name.
class FunctionName {
  public:
    enum Value : std::uint8_t {
        AddToArray,
        AddToSet,
        Avg,
        Count,
        First,
        Last,
        Max,
        MergeDocuments,
        Min,
        StddevPop,
        StddevSamp,
        Sum,
        Abs,
        BitLength,
        Ceil,
        CharLength,
        Coalesce,
        Cos,
        CurrentTimestamp,
        Degrees,
        Floor,
        Log,
        Log10,
        Lower,
        Ltrim,
        Mod,
        Nullif,
        OctetLength,
        Position,
        Pow,
        Radians,
        Replace,
        Round,
        Rtrim,
        Sin,
        Size,
        Slice,
        Split,
        Sqrt,
        Substring,
        Tan,
        Upper,
        DateAdd,
        DateDiff,
        DateTrunc,
        Year,
        Month,
        Week,
        DayOfWeek,
        DayOfMonth,
        DayOfYear,
        Hour,
        Minute,
        Second,
        Millisecond,
    };
    static constexpr int COUNT = Millisecond + 1;

    constexpr FunctionName(Value value) noexcept : value_(value) {}

    constexpr Value value() const noexcept { return value_; }

    // The upper-case text form, e.g. "CURRENT_TIMESTAMP" (also for a call written NOW()).
    std::string_view as_str() const noexcept;

    // The function a written name stands for, compared after Unicode upper-casing, aliases
    // included; otherwise "unknown function {}" with the name as written.
    static common::Result<FunctionName, std::string> try_from(std::string_view name);

    bool operator==(const FunctionName&) const = default;

  private:
    Value value_;
};

// The bare `*`: a select-list item, or the argument of COUNT(*).
struct Star {
    bool operator==(const Star&) const = default;
};

// Expressions.

struct BinaryExpr {
    Box<Expression> left;
    BinaryOp op;
    Box<Expression> right;
};

struct UnaryExpr {
    UnaryOp op;
    Box<Expression> expr;
};

struct BetweenExpr {
    Box<Expression> arg;
    Box<Expression> min;
    Box<Expression> max;
};

struct WhenBranch {
    Box<Expression> when;
    Box<Expression> then;
};

struct CaseExpr {
    Box<Expression> expr;  // the operand of a simple CASE; null for a searched CASE
    std::vector<WhenBranch> when_branch;
    Box<Expression> else_branch;  // null without ELSE
};

// Star, or the argument list (possibly empty).
using FunctionArguments = std::variant<Star, std::vector<Expression>>;

struct FunctionExpr {
    FunctionName function;
    FunctionArguments args;
    std::optional<SetQuantifier> set_quantifier;
};

struct TrimExpr {
    TrimSpec trim_spec;
    Box<Expression> trim_chars;
    Box<Expression> arg;
};

struct DateFunctionExpr {
    DateFunctionName function;
    DatePart date_part;
    std::vector<Expression> args;
};

struct ExtractExpr {
    DatePart extract_spec;
    Box<Expression> arg;
};

struct CastExpr {
    Box<Expression> expr;
    Type to;
    Box<Expression> on_null;   // null without ON NULL
    Box<Expression> on_error;  // null without ON ERROR
};

struct ArrayExpr {
    std::vector<Expression> elements;
};

struct SubqueryExpr {
    Box<Query> query;
};

struct ExistsExpr {
    Box<Query> query;
};

struct SubqueryComparisonExpr {
    Box<Expression> expr;
    ComparisonOp op;
    SubqueryQuantifier quantifier;
    Box<Query> subquery;
};

struct DocumentExpr {
    std::vector<DocumentPair> pairs;  // in written order, repeated keys included
};

struct AccessExpr {
    Box<Expression> expr;
    Box<Expression> subfield;
};

struct SubpathExpr {
    Box<Expression> expr;
    std::string subpath;
};

struct Identifier {
    std::string name;
};

struct IsExpr {
    Box<Expression> expr;
    TypeOrMissing target_type;
};

struct LikeExpr {
    Box<Expression> expr;
    Box<Expression> pattern;
    std::optional<char32_t> escape;
};

struct Null {
    bool operator==(const Null&) const = default;
};

// NULL, a boolean, an integer (Integer when it fits 32 bits, else Long) or a double.
using Literal = std::variant<Null, bool, std::int32_t, std::int64_t, double>;

struct StringLiteral {
    std::string text;  // the value, quotes removed
};

struct TupleExpr {
    std::vector<Expression> elements;
};

struct TypeAssertionExpr {
    Box<Expression> expr;
    Type target_type;
};

struct Expression {
    using Node =
        std::variant<BinaryExpr, UnaryExpr, BetweenExpr, CaseExpr, FunctionExpr, TrimExpr,
                     DateFunctionExpr, ExtractExpr, CastExpr, ArrayExpr, SubqueryExpr, ExistsExpr,
                     SubqueryComparisonExpr, DocumentExpr, AccessExpr, SubpathExpr, Identifier,
                     IsExpr, LikeExpr, Literal, StringLiteral, TupleExpr, TypeAssertionExpr>;

    template <PayloadOf<Expression> T>
    Expression(T&& payload) : node(std::forward<T>(payload)) {}

    Expression(Expression&&) noexcept;
    Expression& operator=(Expression&&) noexcept;
    ~Expression();

    // A deep copy that shares nothing with this tree.
    Expression clone() const;
    // Hands each child to the visitor and puts back what it returns (vantusql/ast/visitor.hpp).
    Expression walk(visitor::Visitor& visitor) &&;
    // Shows each child to the visitor (vantusql/ast/visitor_ref.hpp).
    void walk_ref(visitor_ref::VisitorRef& visitor) const;

    Node node;
};

struct DocumentPair {
    std::string key;
    Expression value;
};

// Queries.

struct SetQuery {
    Box<Query> left;
    SetOperator op;
    Box<Query> right;  // always a select query when built by the parser
};

struct Query {
    using Node = std::variant<Box<SelectQuery>, SetQuery, Box<WithQuery>>;

    template <PayloadOf<Query> T>
    Query(T&& payload) : node(std::forward<T>(payload)) {}

    Query(Query&&) noexcept;
    Query& operator=(Query&&) noexcept;
    ~Query();

    Query clone() const;
    Query walk(visitor::Visitor& visitor) &&;
    void walk_ref(visitor_ref::VisitorRef& visitor) const;

    Node node;
};

// Datasources: the FROM clause.

struct ArraySource {
    std::vector<Expression> array;
    std::string alias;
};

struct CollectionSource {
    std::optional<std::string> database;
    std::string collection;
    std::optional<std::string> alias;
};

struct DerivedSource {
    Box<Query> query;
    std::string alias;
};

struct JoinSource {
    JoinType join_type;
    Box<Datasource> left;
    Box<Datasource> right;  // never a join when built by the parser
    std::optional<Expression> condition;
};

struct FlattenSeparator {
    std::string separator;
};

struct FlattenDepth {
    std::uint32_t depth;
};

using FlattenOption = std::variant<FlattenSeparator, FlattenDepth>;

struct UnwindIndex {
    std::string name;
};

struct UnwindOuter {
    bool outer;
};

struct UnwindPathOption {
    Expression path;
};

// Options of the simple UNWIND form, which the tree and printer know but the grammar never
// builds.
using UnwindOption = std::variant<UnwindPathOption, UnwindIndex, UnwindOuter>;

// One bracket group of a path segment: [INDEX => i, OUTER => true].
using UnwindPathPartOption = std::variant<UnwindIndex, UnwindOuter>;

struct UnwindPathPart {
    std::string field;
    std::vector<std::vector<UnwindPathPartOption>> options;  // one list per bracket group
};

// One path of PATH or PATHS: its segments a.b[...].c in written order.
using UnwindPathParts = std::vector<UnwindPathPart>;

struct UnwindPaths {
    std::vector<UnwindPathParts> paths;
};

using ExtendedUnwindOption = std::variant<UnwindPaths, UnwindIndex, UnwindOuter>;

struct FlattenSource {
    Box<Datasource> datasource;
    std::vector<FlattenOption> options;
};

struct UnwindSource {
    Box<Datasource> datasource;
    std::vector<UnwindOption> options;
};

struct ExtendedUnwindSource {
    Box<Datasource> datasource;
    std::vector<ExtendedUnwindOption> options;
};

struct Datasource {
    using Node = std::variant<ArraySource, CollectionSource, DerivedSource, JoinSource,
                              FlattenSource, UnwindSource, ExtendedUnwindSource>;

    template <PayloadOf<Datasource> T>
    Datasource(T&& payload) : node(std::forward<T>(payload)) {}

    Datasource(Datasource&&) noexcept;
    Datasource& operator=(Datasource&&) noexcept;
    ~Datasource();

    Datasource clone() const;
    Datasource walk(visitor::Visitor& visitor) &&;
    void walk_ref(visitor_ref::VisitorRef& visitor) const;

    Node node;
};

// The SELECT query and its clauses.

// name.* in a select list.
struct SubstarExpr {
    std::string datasource;
};

struct AliasedExpr {
    Expression expr;
    std::string alias;
};

// Aliased, or Unaliased.
using OptionallyAliasedExpr = std::variant<AliasedExpr, Expression>;

// Star, Substar, or Expression.
using SelectExpression = std::variant<Star, SubstarExpr, OptionallyAliasedExpr>;

// Expression, or Substar: the items of SELECT VALUE.
using SelectValuesExpression = std::variant<Expression, SubstarExpr>;

// Standard, or Values (SELECT VALUE / SELECT VALUES).
using SelectBody = std::variant<std::vector<SelectExpression>, std::vector<SelectValuesExpression>>;

struct SelectClause {
    SetQuantifier set_quantifier;
    SelectBody body;
};

struct GroupByClause {
    std::vector<OptionallyAliasedExpr> keys;
    std::vector<AliasedExpr> aggregations;  // empty without AGGREGATE
};

// Simple (an identifier or a subpath), or Positional (a column number as written).
using SortKey = std::variant<Expression, std::uint32_t>;

struct SortSpec {
    SortKey key;
    SortDirection direction;
};

struct OrderByClause {
    std::vector<SortSpec> sort_specs;
};

struct SelectQuery {
    SelectClause select_clause;
    std::optional<Datasource> from_clause;
    std::optional<Expression> where_clause;
    std::optional<GroupByClause> group_by_clause;
    std::optional<Expression> having_clause;
    std::optional<OrderByClause> order_by_clause;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
};

struct NamedQuery {
    std::string name;
    Query query;
};

struct WithQuery {
    std::vector<NamedQuery> queries;  // never empty when built by the parser
    Query body;
};

// Moves are member-wise; they are defined here, where every payload type is complete.
inline Expression::Expression(Expression&&) noexcept = default;
inline Expression& Expression::operator=(Expression&&) noexcept = default;
inline Query::Query(Query&&) noexcept = default;
inline Query& Query::operator=(Query&&) noexcept = default;
inline Datasource::Datasource(Datasource&&) noexcept = default;
inline Datasource& Datasource::operator=(Datasource&&) noexcept = default;

}  // namespace vantusql::ast::definitions
