// Derivation of the operators with named arguments.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "agg_ast/ast/debug.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/match.hpp"
#include "agg_ast/schema_derivation/operators_common.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"
#include "agg_ast/schema_derivation/tagged_internal.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using ad::Expression;
using ad::ExpressionKind;
using ad::LiteralKind;
using ad::TaggedOperator;
using K = ad::TaggedOperatorKind;
using defs::Atomic;

// Expands AGG_AST_TAGGED_OPERATORS into one case per operator, each returning that operator's
// keyword. A kind outside that list gives an empty view.
std::string_view tagged_keyword(ad::TaggedOperatorKind kind) {
    switch (kind) {
#define SCHEMA_DERIVATION_KEYWORD(name, keyword, record) \
    case K::name:                                        \
        return keyword;
        AGG_AST_TAGGED_OPERATORS(SCHEMA_DERIVATION_KEYWORD)
#undef SCHEMA_DERIVATION_KEYWORD
    }
    return {};
}

namespace {
// NestedConditionScope counts, per thread, how deeply condition narrowing is nested. A scope
// increments the counter only while it is below 6 and then reports apply() as true. At depth 6,
// apply() is false and the counter is left alone. thread_local keeps derivations on different
// threads from sharing one count.
constexpr int MAX_NESTED_CONDITIONS = 6;
thread_local int nested_conditions = 0;
}  // namespace

NestedConditionScope::NestedConditionScope() : apply_(nested_conditions < MAX_NESTED_CONDITIONS) {
    if (apply_)
        ++nested_conditions;
}

// The destructor decrements only when its constructor incremented, so the count stays balanced,
// whether or not the limit was reached.
NestedConditionScope::~NestedConditionScope() {
    if (apply_)
        --nested_conditions;
}

// Relies on the date-part kinds being declared in one unbroken run from Hour to Year; any kind
// declared between them would count as a date part.
bool is_date_part(K kind) {
    return kind >= K::Hour && kind <= K::Year;
}

// NaN gives 0, values at or past either int32 bound clamp to that bound, and the rest truncate
// toward zero: 3.9 gives 3, -2.5 gives -2 and 1e12 gives 2147483647.
std::int32_t saturating_i32(double value) {
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// The whole text must be read; trailing characters or a failed parse give nullopt.
std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // An out-of-range magnitude still reads (as an infinity or zero), as a float parse does.
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::nullopt;
    // from_chars leaves value unset on result_out_of_range, so it is rebuilt here from the sign
    // and the exponent. A negative exponent gives a signed zero and any other exponent gives an
    // infinity, so "1e-400" gives 0.0 and "-1e400" gives minus infinity.
    if (ec == std::errc::result_out_of_range) {
        const bool negative = !text.empty() && text.front() == '-';
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
        value = tiny ? (negative ? -0.0 : 0.0)
                     : (negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    }
    return value;
}

namespace {

// The record of an operator whose variant shares its record type with the variant `Like`
// (the trims, the replacements, $maxN and $minN, the date parts, the SQL accumulators): the
// holder's type is that of the shared record whichever of those variants it is.
template <K Like>
const typename ad::TaggedRecord<Like>::type& shared_record(const TaggedOperator& op) {
    return op.get<Like>();
}

// An absent optional argument becomes nullptr.
const Expression* ptr(const ad::Box<Expression>& e) {
    return e.get();
}
const Expression* ptr(const std::optional<ad::Box<Expression>>& e) {
    return e ? e->get() : nullptr;
}

// Gives `schema` made nullable according to the listed arguments, through
// handle_null_satisfaction. The list may hold nullptr for absent optional arguments.
DeriveResult nullable_over(std::vector<const Expression*> args, ResultSetState& state,
                           Schema schema) {
    Arguments arguments(std::move(args), state);
    return handle_null_satisfaction(arguments, std::move(schema));
}

// $dateDiff and $dateTrunc: `schema` nullable over `args`, and over startOfWeek where the unit
// may be "week" (it is read for weeks only). Where the unit is not written as a string it may
// be another, so a startOfWeek that must be null makes the result only possibly null.
DeriveResult nullable_over_week(std::vector<const Expression*> args, const Expression& unit,
                                const std::optional<ad::Box<Expression>>& start_of_week,
                                ResultSetState& state, Schema schema) {
    // There are three cases. With no startOfWeek, or with a literal unit other than "week",
    // startOfWeek is ignored. A literal "week" adds startOfWeek to the arguments. Any other unit
    // derives startOfWeek separately and caps its null satisfaction at May, so unit "$u" with a
    // null startOfWeek gives a result that may, not must, be null.
    const auto* literal = unit.get_if<ExpressionKind::Literal>();
    const bool written = literal && literal->is(LiteralKind::String);
    if (!start_of_week || (written && literal->get<LiteralKind::String>() != "week"))
        return nullable_over(std::move(args), state, std::move(schema));
    if (written) {
        args.push_back(start_of_week->get());
        return nullable_over(std::move(args), state, std::move(schema));
    }
    Schema result = QV_TRY(nullable_over(std::move(args), state, std::move(schema)));
    const Schema week = QV_TRY(derive_schema(**start_of_week, state));
    // upconvert_missing_to_null makes a missing startOfWeek count as null.
    const Satisfaction s = week.upconvert_missing_to_null().satisfies(defs::NULLISH_OR_UNDEFINED);
    return nullable_by(std::min(s, Satisfaction::May), std::move(result));
}

// The document $regexFind gives on a match: the matched string, its index and the captures, each
// of which may be null.
Schema regex_find_match() {
    return Schema(defs::Document{
        defs::KeyMap{{"match", Schema(Atomic::String)},
                     {"idx", Schema(Atomic::Integer)},
                     {"captures", Schema::array(any_of({Atomic::String, Atomic::Null}))}},
        {},
        false,
        std::nullopt,
        false});
}

// The nine types $convert can produce when the target is not a literal.
Schema any_convert_target() {
    return any_of({Atomic::Integer, Atomic::Double, Atomic::Long, Atomic::Decimal, Atomic::Boolean,
                   Atomic::Date, Atomic::Timestamp, Atomic::BinData, Atomic::String});
}

// A non-literal target may be any of the nine types. A literal string is looked up by name and a
// literal number by type code. A name or code with no schema gives invalid_convert_type_value
// carrying the value as written. Literal kinds not listed below also give the nine types.
DeriveResult convert_target(const Expression& to) {
    const auto* literal = to.get_if<ExpressionKind::Literal>();
    if (literal == nullptr)
        return any_convert_target();
    auto by_code = [](std::int32_t code, const std::string& given) -> DeriveResult {
        if (std::optional<Schema> schema = schema_for_type_numeric(code))
            return std::move(*schema);
        return common::err(Error::invalid_convert_type_value(given));
    };
    switch (literal->kind()) {
        case LiteralKind::String: {
            const std::string& name = literal->get<LiteralKind::String>();
            if (std::optional<Schema> schema = schema_for_type_str(name))
                return std::move(*schema);
            return common::err(Error::invalid_convert_type_value(name));
        }
        case LiteralKind::Int32: {
            const std::int32_t v = literal->get<LiteralKind::Int32>();
            return by_code(v, std::to_string(v));
        }
        case LiteralKind::Int64: {
            const std::int64_t v = literal->get<LiteralKind::Int64>();
            // Only the low 32 bits are kept as the code, so 4294967298 reads as code 2, while an
            // error still shows the full value.
            return by_code(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
                           std::to_string(v));
        }
        case LiteralKind::Double: {
            const double v = literal->get<LiteralKind::Double>();
            // A double is clamped and truncated by saturating_i32, so 2.7 reads as code 2.
            return by_code(saturating_i32(v), fmt::format("{}", v));
        }
        case LiteralKind::Decimal128: {
            // A decimal is read through its text; text that parse_double rejects is an invalid
            // type value.
            const std::string text = literal->get<LiteralKind::Decimal128>().to_string();
            const std::optional<double> v = parse_double(text);
            if (!v)
                return common::err(Error::invalid_convert_type_value(text));
            return by_code(saturating_i32(*v), text);
        }
        default:
            return any_convert_target();
    }
}

// Without onNull, the target is made nullable over the input. With onNull, the null part of the
// target is dropped and onNull's schema takes its place. When onError is given, its schema is
// added last, so it is in the result whatever the input.
DeriveResult derive_convert(const ad::Convert& c, ResultSetState& state) {
    Schema target = QV_TRY(convert_target(*c.to));
    if (!c.on_null) {
        // Without a replacement a null input converts to null.
        Arguments input({c.input.get()}, state);
        target = QV_TRY(handle_null_satisfaction(input, std::move(target)));
    } else {
        Schema on_null = QV_TRY(derive_schema(**c.on_null, state));
        target = Schema::union_(std::move(target).subtract_nullish(), std::move(on_null));
    }
    if (c.on_error)
        target = Schema::union_(std::move(target), QV_TRY(derive_schema(**c.on_error, state)));
    return target;
}

// There are four cases. An existing path is replaced, or removed when the value is missing. A
// missing value with no such path leaves the input as it is. A document input gains the field as
// required. Any other input is united with a closed document that holds only the field, as
// required. Every result is simplified.
DeriveResult derive_set_field(const ad::SetField& s, ResultSetState& state) {
    Schema input = QV_TRY(derive_schema(*s.input, state));
    Schema value = QV_TRY(derive_schema(*s.value, state));
    const Path path{s.field};
    if (Schema* found = get_schema_for_path_mut(input, path)) {
        if (value.is_missing()) {
            remove_field(input, path);
        } else {
            *found = std::move(value);
        }
        return std::move(input).simplify();
    }
    if (value.is_missing())
        return std::move(input).simplify();
    if (input.as_document()) {
        insert_required_key_into_document(input, std::move(value), path);
        return std::move(input).simplify();
    }
    Schema document = closed_document(defs::KeyMap{{s.field, std::move(value)}}, {s.field});
    return Schema::union_(std::move(input), std::move(document)).simplify();
}

// All bindings are derived in the outer state before any of them is bound, so one variable of a
// $let cannot see another. The body is derived on a clone, which leaves the outer variables
// unchanged.
DeriveResult derive_let(const ad::Let& let, ResultSetState& state) {
    std::vector<std::pair<std::string, Schema>> bindings;
    for (const auto& [name, expression] : let.vars)
        bindings.emplace_back(name, QV_TRY(derive_schema(expression, state)));
    ResultSetState scoped = state.clone();
    for (auto& [name, schema] : bindings)
        scoped.variables.insert_or_assign(name, std::move(schema));
    return derive_schema(*let.inside, scoped);
}

DeriveResult derive_zip(const ad::Zip& zip, ResultSetState& state) {
    // inputs must be written as an array expression; anything else is an invalid expression for
    // the inputs field.
    const auto* inputs = zip.inputs->get_if<ExpressionKind::Array>();
    if (inputs == nullptr)
        return common::err(
            Error::invalid_expression_for_field(common::debug_string(*zip.inputs), "inputs"));
    // A null (or missing) input makes the whole result null; the arrays give the elements.
    Schema running;
    Satisfaction nullish = Satisfaction::Not;
    // nullish keeps the highest null satisfaction over the inputs. An input that must be null adds
    // no element schema; the other inputs add theirs without the null part.
    for (const Expression& element : *inputs) {
        Schema input = QV_TRY(derive_schema(element, state)).upconvert_missing_to_null();
        const Satisfaction n = input.satisfies(defs::NULLISH_OR_UNDEFINED);
        nullish = std::max(nullish, n);
        if (n != Satisfaction::Must)
            running = Schema::union_(std::move(running), std::move(input).subtract_nullish());
    }
    if (zip.defaults) {
        Schema defaults = QV_TRY(derive_schema(**zip.defaults, state));
        // defaults are added only when their schema is an array. When defaults is given,
        // useLongestLength adds nothing further.
        if (defaults.as_array())
            running = Schema::union_(std::move(running), std::move(defaults));
    } else if (zip.use_longest_length) {
        // The shorter arrays are padded with null.
        running = Schema::union_(std::move(running), Schema::array(Schema(Atomic::Null)));
    }
    // nullable_by applies the highest satisfaction, so one input that may be null makes the whole
    // result possibly null.
    return nullable_by(nullish, Schema::array(std::move(running)));
}

// $dateFromString (R = Date, with on_error) and $dateToString (R = String): a null date gives
// onNull, then a null format or timezone gives null.
DeriveResult derive_date_string(Atomic r, const Expression* on_null, const Expression& date,
                                std::vector<const Expression*> others, const Expression* on_error,
                                ResultSetState& state) {
    // d is how null the date is, and o is how null the format and timezone are. A date that may be
    // null contributes onNull, or null when there is no onNull. A date that may be non-null
    // contributes null if o allows null, R unless o requires null, and onError if given. For
    // example, a date that is never null with a format that may be null gives R or null.
    Arguments dated({&date}, state);
    const Satisfaction d = QV_TRY(arguments_schema_satisfies(dated, defs::NULLISH_OR_UNDEFINED));
    Arguments arguments(std::move(others), state);
    const Satisfaction o =
        QV_TRY(arguments_schema_satisfies(arguments, defs::NULLISH_OR_UNDEFINED));
    SchemaSet set;
    if (d != Satisfaction::Not)
        set.insert(on_null ? QV_TRY(derive_schema(*on_null, state)) : Schema(Atomic::Null));
    if (d != Satisfaction::Must) {
        if (o != Satisfaction::Not)
            set.insert(Schema(Atomic::Null));
        if (o != Satisfaction::Must)
            set.insert(Schema(r));
        if (on_error)
            set.insert(QV_TRY(derive_schema(*on_error, state)));
    }
    return Schema::any_of(std::move(set)).simplify();
}

// The element schema of an array operator's input (the items of every array it may be), or the
// error naming "input".
DeriveResult element_schema(const Schema& input, const Expression& expression) {
    // An array gives its items. An anyOf gives the union of the items of its array members and
    // skips the other members, so anyOf{array of Int, Null, array of String} gives Int or String.
    // Input with no array at all is an error on the input field.
    if (const Schema* items = input.as_array())
        return *items;
    if (const SchemaSet* members = input.as_any_of()) {
        std::optional<Schema> united;
        for (const Schema& m : *members) {
            if (const Schema* items = m.as_array())
                united = united ? Schema::union_(std::move(*united), *items) : *items;
        }
        if (united)
            return std::move(*united);
    }
    return common::err(
        Error::invalid_expression_for_field(common::debug_string(expression), "input"));
}

// "$$value" of a $reduce holds the initial value, then what "in" made of it: the schema is
// widened until one more step adds nothing; one that keeps growing gives up after a few steps.
constexpr int MAX_REDUCE_STEPS = 4;

enum class ArrayOp { Filter, Map, Reduce };

// Shared by $filter, $map and $reduce. $map and $reduce on an input that must be null give null at
// once. For $filter and $map the element is bound as `as`, defaulting to "this". For $reduce the
// element is bound as "this" and the initial value as "value", with the initial value derived in
// the outer state. When the input may be null, the result also gains Null.
DeriveResult derive_array_op(ArrayOp kind, const Expression& input_expression,
                             const std::optional<std::string>& as, const Expression& body,
                             const Expression* initial_value, ResultSetState& state) {
    Schema input = QV_TRY(derive_schema(input_expression, state));
    const Satisfaction nullish = input.satisfies(defs::NULLISH);
    if (kind != ArrayOp::Filter && nullish == Satisfaction::Must)
        return Schema(Atomic::Null);
    Schema element = QV_TRY(element_schema(input, input_expression));
    ResultSetState scoped = state.clone();
    const std::string name = kind == ArrayOp::Reduce ? "this" : as.value_or("this");
    if (kind == ArrayOp::Reduce) {
        Schema value = QV_TRY(derive_schema(*initial_value, state));
        scoped.variables.insert_or_assign("this", std::move(element));
        scoped.variables.insert_or_assign("value", std::move(value));
    } else {
        scoped.variables.insert_or_assign(name, element);
    }
    Schema result;
    switch (kind) {
        case ArrayOp::Map:
            // Body results that may be missing become null as array elements.
            result = Schema::array(QV_TRY(derive_schema(body, scoped)).upconvert_missing_to_null());
            break;
        case ArrayOp::Filter: {
            // An element is kept when the condition is true, whatever the filter around the
            // $filter needs of its own value.
            scoped.nullability = Satisfaction::Not;
            // Past the nesting limit the condition is not derived at all, which leaves the element
            // unnarrowed. Otherwise only the errors of match_derive_schema are kept, and its
            // narrowing is read back from scoped's binding.
            if (const NestedConditionScope scope; scope.apply())
                QV_TRY(match_derive_schema(body, scoped));
            auto bound = scoped.variables.find(name);
            // A nested operator may have dropped the binding; the element is then unnarrowed.
            result = Schema::array(bound != scoped.variables.end() ? std::move(bound->second)
                                                                   : std::move(element));
            break;
        }
        case ArrayOp::Reduce: {
            // An empty input gives the initial value itself.
            result = scoped.variables.at("value");
            bool settled = false;
            // Each step binds the schema so far as "value" and unions in the body's result. For
            // example, an initial Int with a body giving Long: step one gives Int or Long, and
            // step two adds nothing and settles. Four steps without settling give Any.
            for (int step = 0; step < MAX_REDUCE_STEPS && !settled; ++step) {
                ResultSetState stepping = scoped.clone();
                stepping.variables.insert_or_assign("value", result);
                Schema next = Schema::union_(result, QV_TRY(derive_schema(body, stepping)));
                settled = next == result;
                result = std::move(next);
            }
            if (!settled)
                result = Schema::any();
            break;
        }
    }
    if (nullish == Satisfaction::Not)
        return result;
    return Schema::union_(std::move(result), Schema(Atomic::Null));
}

// A median or percentile: a double of the numbers among the values, null when there are none
// (an expression's values are the elements of its array input).
DeriveResult median(const Expression& input, ResultSetState& state) {
    // Inside an accumulator the input's schema is already one value; otherwise array_elements
    // reads the values from the input's arrays. The result is Double alone only when
    // array_elements reports no array and every value must be numeric; otherwise it is Null or
    // Double.
    const Schema s = QV_TRY(derive_schema(input, state));
    bool had_array = false;
    const Schema values = state.accumulator_context ? s : array_elements(s, &had_array);
    if (!had_array && values.satisfies(defs::NUMERIC) == Satisfaction::Must)
        return Schema(Atomic::Double);
    return any_of({Schema(Atomic::Null), Schema(Atomic::Double)});
}

// Null is always possible. Decimal is added when the input may be a decimal, and Double when it
// may be a double, integer or long, so an Integer input gives Null or Double.
DeriveResult numeric_window_result(const Expression& input, ResultSetState& state) {
    const Schema s = QV_TRY(derive_schema(input, state));
    SchemaSet set{Schema(Atomic::Null)};
    if (s.satisfies(Schema(Atomic::Decimal)) != Satisfaction::Not)
        set.insert(Schema(Atomic::Decimal));
    if (s.satisfies(any_of({Atomic::Double, Atomic::Integer, Atomic::Long})) != Satisfaction::Not)
        set.insert(Schema(Atomic::Double));
    return Schema::any_of(std::move(set)).simplify();
}

// Seven Integer keys, all required. The ISO form replaces year, month and day with isoWeekYear,
// isoWeek and isoDayOfWeek.
Schema date_parts_document(bool iso8601) {
    defs::Document d;
    const char* const plain[] = {"year", "month", "day", "hour", "minute", "second", "millisecond"};
    const char* const iso[] = {"isoWeekYear", "isoWeek", "isoDayOfWeek", "hour",
                               "minute",      "second",  "millisecond"};
    for (const char* key : iso8601 ? iso : plain) {
        d.keys.insert_or_assign(key, Schema(Atomic::Integer));
        d.required.insert(key);
    }
    return Schema(std::move(d));
}

// The parts of either kind unless "iso8601" is a boolean literal (absent is false).
Schema date_parts_of(const Expression* iso8601) {
    if (iso8601 == nullptr)
        return date_parts_document(false);
    if (const auto* literal = iso8601->get_if<ExpressionKind::Literal>()) {
        if (const bool* iso = literal->get_if<ad::LiteralKind::Boolean>())
            return date_parts_document(*iso);
    }
    // A non-literal or non-boolean iso8601 could select either form, so both documents are united.
    return Schema::union_(date_parts_document(false), date_parts_document(true));
}

// Any kind not listed, SqlSum included, maps to Sum; only the SQL accumulator kinds are passed in
// below.
ad::UntaggedOperatorName sql_accumulator_operator(K kind) {
    using U = ad::UntaggedOperatorName;
    switch (kind) {
        case K::SqlAvg:
            return U::Avg;
        case K::SqlCount:
            return U::Count;
        case K::SqlFirst:
            return U::First;
        case K::SqlLast:
            return U::Last;
        case K::SqlMax:
            return U::Max;
        case K::SqlMergeObjects:
            return U::MergeObjects;
        case K::SqlMin:
            return U::Min;
        case K::SqlStdDevPop:
            return U::StdDevPop;
        case K::SqlStdDevSamp:
            return U::StdDevSamp;
        default:
            return U::Sum;
    }
}

DeriveResult derive_date_part(const TaggedOperator& op, ResultSetState& state) {
    // All thirteen date-part kinds share the record type of Hour.
    const ad::DateExpression& d = shared_record<K::Hour>(op);
    const Expression* date = d.date.get();
    if (const auto* list = date->get_if<ExpressionKind::Array>()) {
        // The date given as a one-element list; an empty list has no date to read.
        if (list->empty())
            return common::err(
                Error::not_enough_arguments("\"" + std::string(tagged_keyword(op.kind())) + "\""));
        // Only the first element of a longer list is read.
        date = &list->front();
    }
    // The part is an Integer, made nullable over the date and the timezone.
    return nullable_over({date, ptr(d.timezone)}, state, Schema(Atomic::Integer));
}

}  // namespace

DeriveResult derive_schema(const TaggedOperator& op, ResultSetState& state) {
    switch (op.kind()) {
        case K::Accumulator:
        case K::Function:
        case K::SqlConvert:
        case K::Like:
        case K::SqlDivide:
        case K::Subquery:
        case K::SubqueryComparison:
        case K::SubqueryExists:
            // These kinds are rejected as invalid tagged operators.
            return common::err(Error::invalid_tagged_operator(op));
        case K::GetField: {
            const ad::GetField& g = op.get<K::GetField>();
            const Schema input = QV_TRY(derive_schema(*g.input, state));
            const Path path{g.field};
            // A path that the input does not have gives a missing field.
            std::optional<Schema> found = get_schema_for_path(input, path);
            Schema field = found ? std::move(*found) : Schema::missing();
            // A null or missing input gives null.
            const Satisfaction nullish =
                input.upconvert_missing_to_null().satisfies(defs::NULLISH_OR_UNDEFINED);
            // An input that must be null gives Null alone; an input that may be null adds Null to
            // the field.
            if (nullish == Satisfaction::Must)
                return Schema(Atomic::Null);
            if (nullish == Satisfaction::May)
                field = Schema::union_(std::move(field), Schema(Atomic::Null));
            return field;
        }
        case K::SetField:
            return derive_set_field(op.get<K::SetField>(), state);
        case K::UnsetField: {
            const ad::UnsetField& u = op.get<K::UnsetField>();
            Schema input = QV_TRY(derive_schema(*u.input, state));
            // The field is removed from the input's schema, and the result is not simplified.
            remove_field(input, Path{u.field});
            return input;
        }
        case K::Switch: {
            const ad::Switch& s = op.get<K::Switch>();
            // Without a default, a document that no branch takes fails the pipeline.
            Schema result = s.default_ ? QV_TRY(derive_schema(**s.default_, state)) : Schema();
            // Only the then results of the branches are derived; their case conditions are not.
            for (const ad::SwitchCase& branch : s.branches)
                result =
                    Schema::union_(std::move(result), QV_TRY(derive_schema(*branch.then, state)));
            return result;
        }
        case K::Let:
            return derive_let(op.get<K::Let>(), state);
        case K::Convert:
            return derive_convert(op.get<K::Convert>(), state);
        case K::Regex:
            return Schema(Atomic::Boolean);
        case K::RegexFind:
            return any_of({Schema(Atomic::Null), regex_find_match()});
        case K::RegexFindAll:
            return Schema::array(regex_find_match());
        case K::Trim:
        case K::LTrim:
        case K::RTrim: {
            const ad::Trim& t = shared_record<K::Trim>(op);
            return nullable_over({ptr(t.input), ptr(t.chars)}, state, Schema(Atomic::String));
        }
        case K::ReplaceAll:
        case K::ReplaceOne: {
            const ad::Replace& r = shared_record<K::ReplaceAll>(op);
            return nullable_over({ptr(r.input), ptr(r.find), ptr(r.replacement)}, state,
                                 Schema(Atomic::String));
        }
        case K::Top:
            // Top and Bottom give one output value; TopN and BottomN give an array of them.
            return derive_schema(*op.get<K::Top>().output, state);
        case K::Bottom:
            return derive_schema(*op.get<K::Bottom>().output, state);
        case K::TopN:
            return Schema::array(QV_TRY(derive_schema(*op.get<K::TopN>().output, state)));
        case K::BottomN:
            return Schema::array(QV_TRY(derive_schema(*op.get<K::BottomN>().output, state)));
        // An accumulator collects one input per document; the expression selects from the
        // array its input is.
        case K::FirstN:
        case K::LastN:
        case K::MaxNArrayElement:
        case K::MinNArrayElement: {
            const ad::NArrayOp& n = shared_record<K::MaxNArrayElement>(op);
            Schema input = QV_TRY(derive_schema(*n.input, state));
            return state.accumulator_context ? Schema::array(std::move(input)) : input;
        }
        case K::Median:
            return QV_TRY(median(*op.get<K::Median>().input, state));
        case K::Percentile:
            // Percentile gives an array of what a median gives.
            return Schema::array(QV_TRY(median(*op.get<K::Percentile>().input, state)));
        case K::Filter: {
            const ad::Filter& f = op.get<K::Filter>();
            return derive_array_op(ArrayOp::Filter, *f.input, f._as, *f.cond, nullptr, state);
        }
        case K::Map: {
            const ad::Map& m = op.get<K::Map>();
            return derive_array_op(ArrayOp::Map, *m.input, m._as, *m.inside, nullptr, state);
        }
        case K::Reduce: {
            const ad::Reduce& r = op.get<K::Reduce>();
            return derive_array_op(ArrayOp::Reduce, *r.input, std::nullopt, *r.inside,
                                   r.initial_value.get(), state);
        }
        case K::SortArray:
            // Sorting keeps the input's schema.
            return derive_schema(*op.get<K::SortArray>().input, state);
        case K::Zip:
            return derive_zip(op.get<K::Zip>(), state);
        case K::Hour:
        case K::Minute:
        case K::Second:
        case K::Millisecond:
        case K::DayOfWeek:
        case K::DayOfMonth:
        case K::DayOfYear:
        case K::IsoDayOfWeek:
        case K::IsoWeek:
        case K::IsoWeekYear:
        case K::Week:
        case K::Month:
        case K::Year:
            return derive_date_part(op, state);
        case K::DateToParts: {
            const ad::DateToParts& d = op.get<K::DateToParts>();
            return nullable_over({ptr(d.date), ptr(d.timezone), ptr(d.iso8601)}, state,
                                 date_parts_of(ptr(d.iso8601)));
        }
        case K::DateFromParts: {
            const ad::DateFromParts& d = op.get<K::DateFromParts>();
            return nullable_over({ptr(d.year), ptr(d.month), ptr(d.day), ptr(d.hour), ptr(d.minute),
                                  ptr(d.second), ptr(d.millisecond), ptr(d.iso_day_of_week),
                                  ptr(d.iso_week), ptr(d.iso_week_year), ptr(d.timezone)},
                                 state, Schema(Atomic::Date));
        }
        case K::DateFromString: {
            const ad::DateFromString& d = op.get<K::DateFromString>();
            return derive_date_string(Atomic::Date, ptr(d.on_null), *d.date_string,
                                      {ptr(d.format), ptr(d.timezone)}, ptr(d.on_error), state);
        }
        case K::DateToString: {
            const ad::DateToString& d = op.get<K::DateToString>();
            return derive_date_string(Atomic::String, ptr(d.on_null), *d.date,
                                      {ptr(d.format), ptr(d.timezone)}, nullptr, state);
        }
        case K::DateAdd: {
            const ad::DateAdd& d = op.get<K::DateAdd>();
            return nullable_over({ptr(d.amount), ptr(d.start_date), ptr(d.timezone), ptr(d.unit)},
                                 state, Schema(Atomic::Date));
        }
        case K::DateSubtract: {
            const ad::DateSubtract& d = op.get<K::DateSubtract>();
            return nullable_over({ptr(d.amount), ptr(d.start_date), ptr(d.timezone), ptr(d.unit)},
                                 state, Schema(Atomic::Date));
        }
        case K::DateDiff: {
            const ad::DateDiff& d = op.get<K::DateDiff>();
            return nullable_over_week(
                {ptr(d.start_date), ptr(d.end_date), ptr(d.timezone), ptr(d.unit)}, *d.unit,
                d.start_of_week, state, Schema(Atomic::Long));
        }
        case K::DateTrunc: {
            const ad::DateTrunc& d = op.get<K::DateTrunc>();
            return nullable_over_week({ptr(d.date), ptr(d.unit), ptr(d.timezone), ptr(d.bin_size)},
                                      *d.unit, d.start_of_week, state, Schema(Atomic::Date));
        }
        case K::DenseRank:
        case K::DocumentNumber:
        case K::Rank:
            // Rank and numbering may be Integer or Long.
            return any_of({Atomic::Integer, Atomic::Long});
        case K::Derivative:
            return numeric_window_result(*op.get<K::Derivative>().input, state);
        case K::ExpMovingAvg:
            return numeric_window_result(*op.get<K::ExpMovingAvg>().input, state);
        case K::Integral: {
            Arguments arguments({ptr(op.get<K::Integral>().input)}, state);
            return get_decimal_double_or_nullish(arguments);
        }
        case K::Shift: {
            const ad::Shift& s = op.get<K::Shift>();
            Schema output = QV_TRY(derive_schema(*s.output, state));
            // Without a default, a shift past the window gives null.
            Schema other =
                s.default_ ? QV_TRY(derive_schema(**s.default_, state)) : Schema(Atomic::Null);
            return Schema::union_(std::move(output), std::move(other));
        }
        case K::Cond: {
            const ad::Cond& c = op.get<K::Cond>();
            Schema then = QV_TRY(derive_schema(*c.then, state));
            Schema otherwise = QV_TRY(derive_schema(*c.else_, state));
            // The condition is not derived; the result is either branch.
            return any_of({std::move(then), std::move(otherwise)}).simplify();
        }
        case K::SqlAvg:
        case K::SqlCount:
        case K::SqlFirst:
        case K::SqlLast:
        case K::SqlMax:
        case K::SqlMergeObjects:
        case K::SqlMin:
        case K::SqlStdDevPop:
        case K::SqlStdDevSamp:
        case K::SqlSum: {
            const ad::SqlAccumulator& a = shared_record<K::SqlAvg>(op);
            // The SQL accumulators are rewritten as the matching untagged operator, with var as
            // the only argument, and derived through that path.
            ad::UntaggedOperator untagged{sql_accumulator_operator(op.kind()), {}};
            untagged.args.push_back(*a.var);
            return derive_schema(untagged, state);
        }
    }
    // A kind that the switch does not name is an invalid tagged operator.
    return common::err(Error::invalid_tagged_operator(op));
}

}  // namespace schema_derivation
