// Argument records of the named-argument operators that have readers of their own. Most of them
// read the whole value as an expression first and then take the record's keys out of the
// resulting document.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "agg_ast/ast/custom_readers.hpp"
#include "agg_ast/ast/detail/readers.hpp"

namespace agg_ast::definitions::detail {
namespace {

// The whole value read as an expression, which must be a document expression.
ReadResult<OrderedMap<Expression>> read_document_expression(const Content& c, ReadContext& ctx,
                                                            std::string_view not_a_document) {
    Expression e = QV_TRY(detail::read<Expression>(c, ctx));
    if (auto* document = e.get_if<ExpressionKind::Document>())
        return std::move(*document);
    return fail(not_a_document);
}

// Erasing the key, rather than only looking it up, is what lets callers spot unknown keys by
// checking whether the document is empty afterward. An absent key gives nullopt, not an error, so
// each caller decides whether the key is required.
std::optional<Box<Expression>> take(OrderedMap<Expression>& document, std::string_view key) {
    std::optional<Expression> e = document.erase(key);
    if (!e)
        return std::nullopt;
    return Box<Expression>(std::move(*e));
}

// A key paired with a pointer to the record's optional member, so one loop in read_taken_record
// can fill any record type.
template <class R>
using OptionalKey = std::pair<std::string_view, std::optional<Box<Expression>> R::*>;

// The single key whose absence fails the read, with the exact error text for that case.
template <class R>
struct RequiredKey {
    std::string_view key;
    Box<Expression> R::*member;
    std::string_view missing;  // the error when the key is absent
};

// The record taken out of a document expression: the required key first (its absence ends the
// read at once), then the optional keys in order; a key left over refuses the whole value.
template <class R, std::size_t N>
ReadResult<R> read_taken_record(const Content& c, ReadContext& ctx, std::string_view not_a_document,
                                std::optional<RequiredKey<R>> required,
                                const OptionalKey<R> (&keys)[N], std::string_view leftover) {
    auto document = QV_TRY(read_document_expression(c, ctx, not_a_document));
    // Value-initialised, so a record member not named by required or keys stays at its default.
    R record{};
    if (required) {
        auto value = take(document, required->key);
        if (!value)
            return fail(required->missing);
        record.*(required->member) = std::move(*value);
    }
    // Each listed key is taken in array order; an absent one leaves its member as nullopt. Because
    // take erases, a key listed twice would leave its second member empty.
    for (const auto& [key, member] : keys)
        record.*member = take(document, key);
    // Runs only after every known key has been taken. For example, dateToString given {"date": d,
    // "foo": 1} takes "date", finds no optional keys, is left holding "foo", and fails with the
    // leftover text.
    if (!document.empty())
        return fail(leftover);
    return record;
}

// Shared by the DateExpression document form and by dateToString, dateFromString and
// dateFromParts.
constexpr std::string_view TOO_MANY_DATE_ARGUMENTS = "too many arguments for date Document";

// `n` of "$topN" and "$bottomN" from a literal.
ReadResult<std::int64_t> top_bottom_n(const LiteralValue& literal) {
    // Int32 is widened, Int64 is used as is, Double is truncated and Decimal128 is parsed from its
    // text; every other kind fails.
    switch (literal.kind()) {
        case LiteralKind::Int32:
            return std::int64_t{literal.get<LiteralKind::Int32>()};
        case LiteralKind::Int64:
            return literal.get<LiteralKind::Int64>();
        case LiteralKind::Double: {
            // Toward zero, saturating at the limits; NaN is 0.
            const double d = literal.get<LiteralKind::Double>();
            if (std::isnan(d))
                return std::int64_t{0};
            // The literal 9223372036854775807.0 rounds to exactly 2^63 as a double, so any d that
            // reaches the cast is below 2^63 and converts without overflow. For example, 2.9 gives
            // 2, -2.9 gives -2 and 1e19 gives INT64_MAX.
            if (d >= 9223372036854775807.0)
                return INT64_MAX;
            if (d <= -9223372036854775808.0)
                return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        case LiteralKind::Decimal128: {
            // Only a text made entirely of integer digits is accepted. "5" gives 5, while "5.0"
            // stops at '.', so end falls short and the read fails; a value outside int64 fails
            // through ec.
            std::string text = literal.get<LiteralKind::Decimal128>().to_string();
            std::string_view digits = text;
            // from_chars rejects a leading '+', so it is stripped. A '-' right after it empties
            // the text, which then fails instead of being read as a negative number.
            if (!digits.empty() && digits.front() == '+') {
                digits.remove_prefix(1);
                if (!digits.empty() && digits.front() == '-')
                    digits = {};
            }
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
                return fail("invalid decimal literal value for n in top/bottomN operator");
            }
            return n;
        }
        default:
            return fail("n to top/bottomN must be an numeric");
    }
}

}  // namespace

// All three keys are taken before any check. n is checked first, so a missing n is reported ahead
// of a missing sortBy or output.
ReadResult<TopBottomN> Reader<TopBottomN>::read(const Content& c, ReadContext& ctx) {
    auto document =
        QV_TRY(read_document_expression(c, ctx, "input to top/bottomN must be document"));
    auto sort_by = take(document, "sortBy");
    auto output = take(document, "output");
    auto n_expr = take(document, "n");
    std::int64_t n = 0;
    if (!n_expr)
        return fail("n to top/bottomN must be specified");
    // n is either a bare literal or a "$literal" whose first argument is a literal. Any computed
    // expression, such as a field path, fails with the "must be specified" text.
    if (const auto* literal = (*n_expr)->get_if<ExpressionKind::Literal>()) {
        n = QV_TRY(top_bottom_n(*literal));
    } else if (const auto* op = (*n_expr)->get_if<ExpressionKind::UntaggedOperator>();
               op && op->op == UntaggedOperatorName::Literal) {
        const LiteralValue* first =
            op->args.empty() ? nullptr : op->args.front().get_if<ExpressionKind::Literal>();
        if (first == nullptr)
            return fail("n to top/bottomN must be an numeric");
        n = QV_TRY(top_bottom_n(*first));
    } else {
        return fail("n to top/bottomN must be specified");
    }
    if (!sort_by || !output)
        return fail("sortBy and output must be specified for top/bottomN");
    // n is stored in the record already converted to int64.
    return TopBottomN{std::move(*sort_by), std::move(*output), n};
}

// Works on the raw map, not on an expression. "input" is read first wherever it appears, and every
// other entry is set aside until then.
ReadResult<ExpMovingAvg> Reader<ExpMovingAvg>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "struct ExpMovingAvg"));
    std::optional<Box<Expression>> input;
    std::vector<const Content::Entry*> set_aside;
    for (const Content::Entry& e : c.entries()) {
        if (e.key != "input") {
            set_aside.push_back(&e);
            continue;
        }
        // A second "input" entry is refused rather than overwriting the first.
        if (input)
            return common::err(ReadError::duplicate_field("input"));
        input = QV_TRY(detail::read<Box<Expression>>(e.value, ctx));
    }
    // A missing input is reported before N or alpha is looked at.
    if (!input)
        return common::err(ReadError::missing_field("input"));
    // The first "N" or "alpha" in entry order decides the option and returns at once; later
    // entries, including the other option, are never read. For example, {"alpha": 0.5, "input": x,
    // "N": 3} reads with alpha 0.5.
    for (const Content::Entry* e : set_aside) {
        if (e->key == "N") {
            const std::int32_t n = QV_TRY(detail::read<std::int32_t>(e->value, ctx));
            return ExpMovingAvg{std::move(*input), ExpMovingAvgOpt(n)};
        }
        if (e->key == "alpha") {
            const double alpha = QV_TRY(detail::read<double>(e->value, ctx));
            return ExpMovingAvg{std::move(*input), ExpMovingAvgOpt(alpha)};
        }
    }
    // Reached when the map has neither "N" nor "alpha".
    return common::err(ReadError::flattened_no_variant("ExpMovingAvgOpt"));
}

// A map is accepted without reading its entries. A sequence reads as empty only when it has no
// elements; a longer one fails on its length.
ReadResult<EmptyDoc> Reader<EmptyDoc>::read(const Content& c, ReadContext&) {
    if (c.is_map())
        return EmptyDoc{};
    if (c.is_seq()) {
        if (c.size() == 0)
            return EmptyDoc{};
        return common::err(ReadError::invalid_length(c.size(), elements_in_sequence(0)));
    }
    return common::err(ReadError::invalid_type(c, "struct EmptyDoc"));
}

// A value that is not a document becomes the date itself with no timezone. A document must hold
// "date", may hold "timezone", and must hold nothing else.
ReadResult<DateExpression> Reader<DateExpression>::read(const Content& c, ReadContext& ctx) {
    Expression e = QV_TRY(detail::read<Expression>(c, ctx));
    auto* document = e.get_if<ExpressionKind::Document>();
    if (document == nullptr)
        return DateExpression{Box<Expression>(std::move(e)), std::nullopt};
    auto date = take(*document, "date");
    if (!date)
        return fail("document to date operator does not contain field \"date\"");
    // "timezone" is taken before the leftover check so that it is not counted as an extra
    // argument.
    DateExpression record{std::move(*date), take(*document, "timezone")};
    if (!document->empty())
        return fail(TOO_MANY_DATE_ARGUMENTS);
    return record;
}

// "date" is required; "format", "timezone" and "onNull" are optional, and any other key fails with
// the shared date text.
ReadResult<DateToString> Reader<DateToString>::read(const Content& c, ReadContext& ctx) {
    static constexpr OptionalKey<DateToString> KEYS[] = {{"format", &DateToString::format},
                                                         {"timezone", &DateToString::timezone},
                                                         {"onNull", &DateToString::on_null}};
    return read_taken_record<DateToString>(
        c, ctx, "input to dateToString must be document",
        RequiredKey<DateToString>{"date", &DateToString::date,
                                  "document to dateToString does not contain field \"date\""},
        KEYS, TOO_MANY_DATE_ARGUMENTS);
}

// Same pattern as dateToString, with "dateString" as the required key and "onError" as a fourth
// optional key.
ReadResult<DateFromString> Reader<DateFromString>::read(const Content& c, ReadContext& ctx) {
    static constexpr OptionalKey<DateFromString> KEYS[] = {{"format", &DateFromString::format},
                                                           {"timezone", &DateFromString::timezone},
                                                           {"onError", &DateFromString::on_error},
                                                           {"onNull", &DateFromString::on_null}};
    return read_taken_record<DateFromString>(
        c, ctx, "input to dateFromString must be document",
        RequiredKey<DateFromString>{
            "dateString", &DateFromString::date_string,
            "document to dateFromString does not contain field \"dateString\""},
        KEYS, TOO_MANY_DATE_ARGUMENTS);
}

ReadResult<DateFromParts> Reader<DateFromParts>::read(const Content& c, ReadContext& ctx) {
    static constexpr OptionalKey<DateFromParts> KEYS[] = {
        {"year", &DateFromParts::year},        {"month", &DateFromParts::month},
        {"day", &DateFromParts::day},          {"isoDayOfWeek", &DateFromParts::iso_day_of_week},
        {"isoWeek", &DateFromParts::iso_week}, {"isoWeekYear", &DateFromParts::iso_week_year},
        {"hour", &DateFromParts::hour},        {"minute", &DateFromParts::minute},
        {"second", &DateFromParts::second},    {"millisecond", &DateFromParts::millisecond},
        {"timezone", &DateFromParts::timezone}};
    // With no required key, an empty document reads successfully with all eleven parts empty.
    return read_taken_record<DateFromParts>(c, ctx, "input to dateFromParts must be document",
                                            std::nullopt, KEYS, TOO_MANY_DATE_ARGUMENTS);
}

// "input" is required, "chars" is optional, and any other key is refused.
ReadResult<Trim> Reader<Trim>::read(const Content& c, ReadContext& ctx) {
    static constexpr OptionalKey<Trim> KEYS[] = {{"chars", &Trim::chars}};
    return read_taken_record<Trim>(
        c, ctx, "input to trim must be document",
        RequiredKey<Trim>{"input", &Trim::input,
                          "document to trim does not contain field \"input\""},
        KEYS, "too many arguments for trim Document");
}

ReadResult<Convert> Reader<Convert>::read(const Content& c, ReadContext& ctx) {
    auto document = QV_TRY(read_document_expression(c, ctx, "input to convert must be document"));
    auto input = take(document, "input");
    auto to = take(document, "to");
    // Both keys are taken before this check, so a single text covers either one being missing.
    if (!input || !to)
        return fail("input and to are required arguments for convert");

    std::optional<std::string> format;
    // "format" is only looked up, not taken. A string literal sets it, a null literal leaves it
    // empty, and anything else fails, including a computed expression.
    if (const Expression* f = document.get("format")) {
        const auto* literal = f->get_if<ExpressionKind::Literal>();
        if (literal != nullptr && literal->is(LiteralKind::String)) {
            format = literal->get<LiteralKind::String>();
        } else if (literal == nullptr || !literal->is(LiteralKind::Null)) {
            return fail("expected format for convert to be string or none");
        }
    }

    // A "$literal" target type is taken out of its wrapper; only the literal kinds that can
    // name a type are accepted there.
    if (const auto* op = (*to)->get_if<ExpressionKind::UntaggedOperator>();
        op && op->op == UntaggedOperatorName::Literal) {
        const LiteralValue* literal =
            op->args.empty() ? nullptr : op->args.front().get_if<ExpressionKind::Literal>();
        const bool names_a_type =
            literal != nullptr &&
            (literal->is(LiteralKind::Double) || literal->is(LiteralKind::String) ||
             literal->is(LiteralKind::Int32) || literal->is(LiteralKind::Int64) ||
             literal->is(LiteralKind::Decimal128));
        if (!names_a_type)
            return fail("invalid to format for convert");
        // The wrapper is dropped and only its first argument kept, so {"$literal": "int"} becomes
        // the bare literal "int".
        to = Box<Expression>(Expression(*literal));
    }

    // onError and onNull are accepted as any expression, and each is empty when absent.
    auto on_error = take(document, "onError");
    auto on_null = take(document, "onNull");
    return Convert{std::move(*input), std::move(*to), std::move(format), std::move(on_null),
                   std::move(on_error)};
}

ReadResult<Cond> Reader<Cond>::read(const Content& c, ReadContext& ctx) {
    Expression e = QV_TRY(detail::read<Expression>(c, ctx));
    // Array form is positional: [if, then, else], with exactly three elements.
    if (auto* array = e.get_if<ExpressionKind::Array>()) {
        if (array->size() != 3)
            return fail("incorrect number of arguments for $cond array");
        return Cond{Box<Expression>(std::move((*array)[0])),
                    Box<Expression>(std::move((*array)[1])),
                    Box<Expression>(std::move((*array)[2]))};
    }
    if (auto* document = e.get_if<ExpressionKind::Document>()) {
        auto if_ = take(*document, "if");
        auto then = take(*document, "then");
        auto else_ = take(*document, "else");
        // Leftover keys are checked before missing ones, so {"if": a, "then": b, "x": c} reports
        // too many arguments rather than incorrect arguments.
        if (!document->empty())
            return fail("too many arguments for $cond document");
        if (!if_ || !then || !else_)
            return fail("incorrect arguments to $cond document");
        return Cond{std::move(*if_), std::move(*then), std::move(*else_)};
    }
    // Any other expression kind, such as a literal or a field path, fails here.
    return fail("unexpected value for $cond operator");
}

namespace {

// What $getField, $setField and $unsetField share: the document, the field name and "input".
struct FieldAccess {
    // The field name found by custom_readers::get_field_setter_name.
    std::string field;
    // Holds an empty Box when "input" is absent; each caller decides whether that is an error.
    Box<Expression> input;
    // The keys still left in the document, from which setField takes "value".
    OrderedMap<Expression> rest;
};

// The failures are whole texts, not formatted from the operator's name: reading is tried form
// by form, and a text built for every try would be thrown away almost always.
ReadResult<FieldAccess> read_field_access(const Content& c, ReadContext& ctx,
                                          std::string_view not_a_document,
                                          std::string_view no_field) {
    auto document = QV_TRY(read_document_expression(c, ctx, not_a_document));
    auto field = custom_readers::get_field_setter_name(document);
    if (!field)
        return fail(no_field);
    auto input = take(document, "input");
    // Callers test the empty Box with !access.input.
    return FieldAccess{std::move(*field), input ? std::move(*input) : Box<Expression>(),
                       std::move(document)};
}

}  // namespace

ReadResult<GetField> Reader<GetField>::read(const Content& c, ReadContext& ctx) {
    // Kept as a local so that both the short form and the full form fail with the same text.
    constexpr std::string_view NOT_A_DOCUMENT = "input to getField must be document";
    // The short form names a field of the current document: {"$getField": "a"}, or a
    // "$literal" around a name that begins with "$".
    if (!c.is_map() || (c.size() == 1 && is_operator_key(c.entries()[0].key))) {
        // If the value is a document, control falls through and c is read a second time by the
        // full-form path below.
        Expression e = QV_TRY(detail::read<Expression>(c, ctx));
        if (auto field = custom_readers::field_name_of(e))
            return GetField{std::move(*field),
                            Box<Expression>(Expression(Ref::variable("CURRENT")))};
        if (!e.is(ExpressionKind::Document))
            return fail(NOT_A_DOCUMENT);
    }
    FieldAccess access =
        QV_TRY(read_field_access(c, ctx, NOT_A_DOCUMENT, "field to getField must be a string"));
    // In the full form, input is required.
    if (!access.input)
        return fail("input must be specified for $getField");
    return GetField{std::move(access.field), std::move(access.input)};
}

ReadResult<SetField> Reader<SetField>::read(const Content& c, ReadContext& ctx) {
    FieldAccess access = QV_TRY(read_field_access(c, ctx, "input to setField must be document",
                                                  "field to setField must be a string"));
    // "value" is taken from the keys that remain after the field name and input have been taken.
    auto value = take(access.rest, "value");
    if (!access.input || !value)
        return fail("input and value must be specified for $setField");
    return SetField{std::move(access.field), std::move(access.input), std::move(*value)};
}

ReadResult<UnsetField> Reader<UnsetField>::read(const Content& c, ReadContext& ctx) {
    FieldAccess access = QV_TRY(read_field_access(c, ctx, "input to unsetField must be document",
                                                  "field to unsetField must be a string"));
    if (!access.input)
        return fail("input must be specified for $unsetField");
    return UnsetField{std::move(access.field), std::move(access.input)};
}

ReadResult<Switch> Reader<Switch>::read(const Content& c, ReadContext& ctx) {
    // Reads the record with the generic reader first, then adds the check on branches and default.
    Switch s = QV_TRY(read_record<Switch>(c, ctx));
    // With neither, no document could have a value.
    if (s.branches.empty() && !s.default_)
        return fail("$switch requires at least one branch");
    return s;
}

ReadResult<SortArraySpec> Reader<SortArraySpec>::read(const Content& c, ReadContext& ctx) {
    using K = SortArraySpecKind;
    // Two forms: a single int8 direction, or a map from field name to int8 direction.
    return read_untagged<SortArraySpec>(
        c, ctx, "SortArraySpec",
        variant_form<SortArraySpec, K::Value, std::int8_t>(Form::SortArraySpecValue),
        variant_form<SortArraySpec, K::Keys, OrderedMap<std::int8_t>>(Form::SortArraySpecKeys));
}

}  // namespace agg_ast::definitions::detail
