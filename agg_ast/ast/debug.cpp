/*
 * Writes the derived debug form of every pipeline-tree type through common::DebugWriter. Records
 * go through print_record, which walks the fields that detail::RecordSpec lists and prints each
 * one under its name. Choices go through print_choice, which takes the active variant's name from
 * a table indexed by the variant's position and prints the payload in parentheses, or the name
 * alone for an empty Unit marker. Two macros create one overload for each choice type and each
 * record type. The erased Stage and TaggedOperator visit their payload and print it under the name
 * that the keyword tables give their kind.
 */
#include "agg_ast/ast/debug.hpp"

#include <span>
#include <string_view>
#include <variant>

#include "agg_ast/ast/detail/keywords.hpp"
#include "agg_ast/ast/detail/records.hpp"
#include "bson/debug.hpp"
#include "common/utf8.hpp"

namespace agg_ast::definitions {
namespace {

using common::DebugWriter;

// A character prints between single quotes, escaped as a text would be.
struct CharDebug {
    char32_t c;
    // A single quote needs an escape inside '...' and a double quote needs none, so both are
    // handled before the general path. The general path escapes the character as common::quote
    // would inside a string and then drops the two enclosing quotes. Example: a single quote
    // prints as '\'' and a double quote as '"'.
    friend void debug_fmt(DebugWriter& w, const CharDebug& ch) {
        std::string text;
        if (ch.c == U'\'') {
            text = "\\'";
        } else if (ch.c == U'"') {
            text = "\"";
        } else {
            std::string utf8;
            common::append_utf8(utf8, ch.c);
            text = common::quote(utf8);
            text = text.substr(1, text.size() - 2);
        }
        w.write("'").write(text).write("'");
    }
};

template <class R>
void print_record(DebugWriter& w, const R& record) {
    // The record's name comes from detail::RecordSpec, and for_each_field visits the fields in the
    // spec's order through member pointers.
    auto out = w.record(detail::RecordSpec<R>::name);
    detail::for_each_field<R>([&](const auto& f, auto) {
        const auto& value = record.*(std::decay_t<decltype(f)>::member);
        // An optional character, such as Like::escape, is printed through CharDebug so that it
        // appears quoted as a character.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<char32_t>>) {
            out.field(f.name, value ? std::optional<CharDebug>(CharDebug{*value}) : std::nullopt);
        } else {
            out.field(f.name, value);
        }
    });
    out.finish();
}

// True only for Unit<Tag>, the payload of a variant that holds nothing.
template <class T>
inline constexpr bool is_unit = false;
template <class Tag>
inline constexpr bool is_unit<Unit<Tag>> = true;

template <class C>
void print_choice(DebugWriter& w, const C& choice, std::string_view name) {
    std::visit(
        [&](const auto& payload) {
            // A marker variant prints as its name alone; for example, ProjectItem's Exclusion
            // prints as Exclusion. Any other payload prints as Name(payload); for example,
            // ExpMovingAvgOpt's N holding 5 prints as N(5).
            if constexpr (is_unit<std::decay_t<decltype(payload)>>) {
                w.write(name);
            } else {
                w.tuple(name).field(payload);
            }
        },
        choice.value);
}

template <class C, std::size_t N>
void print_choice(DebugWriter& w, const C& choice, const std::string_view (&names)[N]) {
    // The table must name every alternative, so a choice that gains a variant without a name fails
    // to compile here.
    static_assert(N == std::variant_size_v<typename C::variant_type>);
    // Names are indexed by the variant's position, so they must be listed in the order of the
    // Choice's alternatives.
    print_choice(w, choice, names[choice.value.index()]);
}

}  // namespace

// Prints as FieldRef("a") or VariableRef("x"): the stored name, without its dollar signs.
void debug_fmt(DebugWriter& w, const Ref& ref) {
    w.tuple(ref.kind == RefKind::FieldRef ? "FieldRef" : "VariableRef").field(ref.name);
}

void debug_fmt(DebugWriter& w, const LiteralValue& literal) {
    // A BSON value is built with to_bson just for printing.
    w.value(literal.to_bson());
}

void debug_fmt(DebugWriter& w, const UntaggedOperatorName& op) {
    w.write(variant_name(op));
}

void debug_fmt(DebugWriter& w, const MatchBinaryOp& op) {
    w.write(variant_name(op));
}

void debug_fmt(DebugWriter& w, const JoinType& type) {
    w.write(type == JoinType::Inner ? "Inner" : "Left");
}

void debug_fmt(DebugWriter& w, const FillMethod& method) {
    w.write(method == FillMethod::Linear ? "Linear" : "Locf");
}

void debug_fmt(DebugWriter& w, const TaggedOperator& op) {
    // The name comes from the kind, not from the record type, so Trim, LTrim and RTrim share a
    // record but each prints under the name that tagged_operator_name gives its own kind.
    op.visit(
        [&](const auto& args) { w.tuple(detail::tagged_operator_name(op.kind())).field(args); });
}

void debug_fmt(DebugWriter& w, const Stage& stage) {
    // Stage names also come from the kind: Limit and Skip share std::int64_t but print as
    // different variants.
    stage.visit(
        [&](const auto& payload) { w.tuple(detail::stage_name(stage.kind())).field(payload); });
}

// Only the number of names is checked, so their order must follow the alternatives by hand.
// MatchLogical shows why this matters: And, Or and Nor hold the same type, so swapping two names
// would still compile.
#define AGG_AST_CHOICE(Type, ...)                                  \
    void debug_fmt(DebugWriter& w, const Type& value) {            \
        static constexpr std::string_view NAMES[] = {__VA_ARGS__}; \
        print_choice(w, value, NAMES);                             \
    }
AGG_AST_CHOICE(ExpMovingAvgOpt, "N", "Alpha")
AGG_AST_CHOICE(SortArraySpec, "Value", "Keys")
AGG_AST_CHOICE(Expression, "Ref", "Literal", "TaggedOperator", "UntaggedOperator", "Array",
               "Document")
AGG_AST_CHOICE(MatchArrayExpression, "Value", "Query")
AGG_AST_CHOICE(MatchNotExpression, "Query", "Regex", "Element")
AGG_AST_CHOICE(MatchLogical, "And", "Or", "Nor", "Not")
AGG_AST_CHOICE(MatchMisc, "Regex", "Element", "Where", "JsonSchema", "Text", "Comment")
AGG_AST_CHOICE(MatchExpression, "Expr", "Logical", "Misc", "Field")
AGG_AST_CHOICE(Documents, "Literals", "Expr")
AGG_AST_CHOICE(ProjectItem, "Exclusion", "Inclusion", "Assignment")
AGG_AST_CHOICE(ReplaceStage, "NewRoot", "Expression")
AGG_AST_CHOICE(Unwind, "Document", "FieldPath")
AGG_AST_CHOICE(LookupFrom, "Collection", "Namespace")
AGG_AST_CHOICE(Lookup, "ConciseSubquery", "Equality", "Subquery")
AGG_AST_CHOICE(Unset, "Single", "Multiple")
AGG_AST_CHOICE(DensifyRangeBounds, "Full", "Partition", "Array")
AGG_AST_CHOICE(FillOutput, "Value", "Method")
AGG_AST_CHOICE(GeoNearPoint, "GeoJSON", "Legacy")
AGG_AST_CHOICE(UnionWith, "Collection", "Pipeline")
AGG_AST_CHOICE(CirroSearchStage, "Search", "SearchMeta", "VectorSearch")
#undef AGG_AST_CHOICE

#define AGG_AST_RECORD_DEBUG(T)                      \
    void debug_fmt(DebugWriter& w, const T& value) { \
        print_record(w, value);                      \
    }
AGG_AST_RECORD_DEBUG(UntaggedOperator)
AGG_AST_RECORD_DEBUG(Accumulator)
AGG_AST_RECORD_DEBUG(Top)
AGG_AST_RECORD_DEBUG(Bottom)
AGG_AST_RECORD_DEBUG(TopBottomN)
AGG_AST_RECORD_DEBUG(Median)
AGG_AST_RECORD_DEBUG(Percentile)
AGG_AST_RECORD_DEBUG(NArrayOp)
AGG_AST_RECORD_DEBUG(SqlAccumulator)
AGG_AST_RECORD_DEBUG(Derivative)
AGG_AST_RECORD_DEBUG(Integral)
AGG_AST_RECORD_DEBUG(Shift)
AGG_AST_RECORD_DEBUG(ExpMovingAvg)
AGG_AST_RECORD_DEBUG(EmptyDoc)
AGG_AST_RECORD_DEBUG(DateExpression)
AGG_AST_RECORD_DEBUG(DateToParts)
AGG_AST_RECORD_DEBUG(DateFromParts)
AGG_AST_RECORD_DEBUG(DateFromString)
AGG_AST_RECORD_DEBUG(DateToString)
AGG_AST_RECORD_DEBUG(DateAdd)
AGG_AST_RECORD_DEBUG(DateSubtract)
AGG_AST_RECORD_DEBUG(DateDiff)
AGG_AST_RECORD_DEBUG(DateTrunc)
AGG_AST_RECORD_DEBUG(Trim)
AGG_AST_RECORD_DEBUG(Replace)
AGG_AST_RECORD_DEBUG(RegexAggExpression)
AGG_AST_RECORD_DEBUG(Like)
AGG_AST_RECORD_DEBUG(Convert)
AGG_AST_RECORD_DEBUG(SqlConvert)
AGG_AST_RECORD_DEBUG(SqlDivide)
AGG_AST_RECORD_DEBUG(Cond)
AGG_AST_RECORD_DEBUG(SwitchCase)
AGG_AST_RECORD_DEBUG(Switch)
AGG_AST_RECORD_DEBUG(Let)
AGG_AST_RECORD_DEBUG(Function)
AGG_AST_RECORD_DEBUG(GetField)
AGG_AST_RECORD_DEBUG(SetField)
AGG_AST_RECORD_DEBUG(UnsetField)
AGG_AST_RECORD_DEBUG(Filter)
AGG_AST_RECORD_DEBUG(Map)
AGG_AST_RECORD_DEBUG(Reduce)
AGG_AST_RECORD_DEBUG(SortArray)
AGG_AST_RECORD_DEBUG(Zip)
AGG_AST_RECORD_DEBUG(Subquery)
AGG_AST_RECORD_DEBUG(SubqueryComparison)
AGG_AST_RECORD_DEBUG(SubqueryExists)
AGG_AST_RECORD_DEBUG(MatchExpr)
AGG_AST_RECORD_DEBUG(MatchArrayQuery)
AGG_AST_RECORD_DEBUG(MatchNot)
AGG_AST_RECORD_DEBUG(MatchRegex)
AGG_AST_RECORD_DEBUG(MatchElement)
AGG_AST_RECORD_DEBUG(MatchWhere)
AGG_AST_RECORD_DEBUG(MatchJsonSchema)
AGG_AST_RECORD_DEBUG(MatchTextContents)
AGG_AST_RECORD_DEBUG(MatchText)
AGG_AST_RECORD_DEBUG(MatchComment)
AGG_AST_RECORD_DEBUG(MatchField)
AGG_AST_RECORD_DEBUG(Collection)
AGG_AST_RECORD_DEBUG(ProjectStage)
AGG_AST_RECORD_DEBUG(MatchStage)
AGG_AST_RECORD_DEBUG(Group)
AGG_AST_RECORD_DEBUG(Join)
AGG_AST_RECORD_DEBUG(EquiJoin)
AGG_AST_RECORD_DEBUG(UnwindExpr)
AGG_AST_RECORD_DEBUG(Namespace)
AGG_AST_RECORD_DEBUG(ConciseSubqueryLookup)
AGG_AST_RECORD_DEBUG(EqualityLookup)
AGG_AST_RECORD_DEBUG(SubqueryLookup)
AGG_AST_RECORD_DEBUG(Window)
AGG_AST_RECORD_DEBUG(SetWindowFieldsOutput)
AGG_AST_RECORD_DEBUG(SetWindowFields)
AGG_AST_RECORD_DEBUG(Bucket)
AGG_AST_RECORD_DEBUG(BucketAuto)
AGG_AST_RECORD_DEBUG(DensifyRange)
AGG_AST_RECORD_DEBUG(Densify)
AGG_AST_RECORD_DEBUG(Fill)
AGG_AST_RECORD_DEBUG(GeoJSON)
AGG_AST_RECORD_DEBUG(GeoNear)
AGG_AST_RECORD_DEBUG(Sample)
AGG_AST_RECORD_DEBUG(UnionWithPipeline)
AGG_AST_RECORD_DEBUG(RankFusionInput)
AGG_AST_RECORD_DEBUG(RankFusionCombination)
AGG_AST_RECORD_DEBUG(RankFusion)
AGG_AST_RECORD_DEBUG(GraphLookup)
#undef AGG_AST_RECORD_DEBUG

}  // namespace agg_ast::definitions
