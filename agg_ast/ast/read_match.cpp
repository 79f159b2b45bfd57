// The match (filter) language.

#include <fmt/format.h>

#include "agg_ast/ast/detail/keywords.hpp"
#include "agg_ast/ast/detail/readers.hpp"

namespace agg_ast::definitions::detail {
namespace {

// Positions matter: read_logical_keyword maps index 0 to And, 1 to Or, and anything else to Nor.
constexpr std::string_view LOGICAL_KEYWORDS[] = {"$and", "$or", "$nor"};

// The entry of a predicate that must be a one-entry document.
ReadResult<const Content::Entry*> single_entry(const Content& c, std::string_view context) {
    // A non-map gives a type error. A map with the wrong number of entries names the context; for
    // example, {a: 1, b: 2} in "$not context" gives "invalid map length: 2, expected exactly 1
    // key-value pair in $not context".
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "a map"));
    if (c.size() != 1) {
        return fail(fmt::format("invalid map length: {}, expected exactly 1 key-value pair in {}",
                                c.size(), context));
    }
    return &c.entries()[0];
}

// The field a predicate names. A key beginning with "$" is an operator, never a field name:
// a filter that read "$and", or an "$expr" it could not read, as a field would require a
// field that no document has, or silently stop filtering.
ReadResult<Ref> field_name(std::string_view key) {
    // is_operator_key decides what counts as an operator; any key it accepts is refused here,
    // whatever form is being tried.
    if (is_operator_key(key))
        return fail(fmt::format("{} is not a field name", key));
    return Ref::field(std::string(key));
}

bool is_plain_document(const Content& c) {
    // A map that read_wrapper recognises stands for some other BSON value, not a document, so it
    // is excluded here. Callers use this to treat such a map as an equality value or a regex
    // operand rather than as a document of operators.
    return c.is_map() && !read_wrapper(c);
}

// A value taken as a BSON value that must be a document; gives its buffered form.
ReadResult<const Content*> plain_document(const Content& c, ReadContext& ctx,
                                          std::string_view context) {
    // This check must come first: found_value requires that its Content reads as a BSON value, and
    // only then can its text be written later.
    QV_TRY(ctx.check_plain(c));
    if (is_plain_document(c))
        return &c;
    // The value reads as BSON (checked above); its text is written only if the error is shown.
    return common::err(
        ReadError::found_value(fmt::format("expected a map in {} context, found ", context), c));
}

// Linear search in which the first matching key wins. The returned pointer points into document
// and is valid only as long as document is.
const Content* find_entry(const Content& document, std::string_view key) {
    for (const Content::Entry& e : document.entries()) {
        if (e.key == key)
            return &e.value;
    }
    return nullptr;
}

// The predicates of "$and", "$or" and "$nor". An element with several keys is the conjunction
// of its one-key predicates, so that no condition of it is lost.
ReadResult<std::vector<MatchExpression>> read_predicate_list(const Content& c, ReadContext& ctx) {
    if (!c.is_seq())
        return common::err(ReadError::invalid_type(c, "a sequence"));
    std::vector<MatchExpression> predicates;
    predicates.reserve(c.size());
    for (const Content& element : c.elements()) {
        // A map element with several keys becomes an And of one-key predicates. For example, {$or:
        // [{a: 1, b: 2}, {c: 3}]} reads as Or(And(a = 1, b = 2), c = 3). One-key maps and non-maps
        // go to the MatchExpression reader whole.
        if (element.is_map() && element.size() > 1) {
            std::vector<MatchExpression> conjuncts;
            conjuncts.reserve(element.size());
            for (const Content::Entry& e : element.entries()) {
                // Each key is read as a separate one-entry document; the first entry that fails
                // makes the whole list fail.
                conjuncts.push_back(QV_TRY(read_match_entry(e, ctx)));
            }
            predicates.emplace_back(MatchLogical(as<MatchLogicalKind::And>, std::move(conjuncts)));
        } else {
            predicates.push_back(QV_TRY(detail::read<MatchExpression>(element, ctx)));
        }
    }
    return predicates;
}

ReadResult<MatchLogical> read_logical_keyword(const Content& c, ReadContext& ctx) {
    // read_newtype_keyword takes only the keywords in LOGICAL_KEYWORDS and returns a keyword's
    // position together with its body, which must be an array of predicates.
    const auto [index, body] = QV_TRY(read_newtype_keyword(c, LOGICAL_KEYWORDS));
    auto predicates = QV_TRY(read_predicate_list(*body, ctx));
    switch (index) {
        case 0:
            return MatchLogical(as<MatchLogicalKind::And>, std::move(predicates));
        case 1:
            return MatchLogical(as<MatchLogicalKind::Or>, std::move(predicates));
        default:
            return MatchLogical(as<MatchLogicalKind::Nor>, std::move(predicates));
    }
}

}  // namespace

ReadResult<MatchExpression> read_match_entry(const Content::Entry& entry, ReadContext& ctx) {
    // The one-entry document is built inside ctx. Per read_buffered, such synthesised documents
    // last for one top-level read, so the result must not keep it past that read.
    return detail::read<MatchExpression>(ctx.single_entry_document(entry), ctx);
}

ReadResult<MatchExpression> Reader<MatchExpression>::read(const Content& c, ReadContext& ctx) {
    using K = MatchExpressionKind;
    // read_untagged tries the forms in the order listed: an "$expr" filter, then a logical keyword
    // or $not, then the miscellaneous operators, and the plain field condition last. Moving a form
    // changes which variant a value that fits several forms receives.
    return read_untagged<MatchExpression>(
        c, ctx, "MatchExpression",
        variant_form<MatchExpression, K::Expr, MatchExpr>(Form::MatchExpr),
        variant_form<MatchExpression, K::Logical, MatchLogical>(Form::MatchLogical),
        variant_form<MatchExpression, K::Misc, MatchMisc>(Form::MatchMisc),
        variant_form<MatchExpression, K::Field, MatchField>(Form::MatchField));
}

ReadResult<MatchLogical> Reader<MatchLogical>::read(const Content& c, ReadContext& ctx) {
    const auto keyword = [](const Content& c, ReadContext& ctx) {
        // Goes through ctx.attempt under its own Form, like the variant forms, so this keyword
        // form is tried the same way they are.
        return ctx.attempt(c, Form::MatchLogicalKeyword,
                           [&] { return read_logical_keyword(c, ctx); });
    };
    return read_untagged<MatchLogical>(
        c, ctx, "MatchLogical", keyword,
        variant_form<MatchLogical, MatchLogicalKind::Not, MatchNot>(Form::MatchLogicalNot));
}

ReadResult<MatchNot> Reader<MatchNot>::read(const Content& c, ReadContext& ctx) {
    // Expected shape: {field: {$not: operand}}. The outer map must have exactly one entry, its key
    // must not be an operator, and its value must be a plain document.
    const Content::Entry* entry = QV_TRY(single_entry(c, "$not context"));
    Ref field = QV_TRY(field_name(entry->key));
    const Content* document = QV_TRY(plain_document(entry->value, ctx, "MatchNot"));
    // The inner document may hold only "$not"; another key beside it fails with a length error
    // before any key is checked.
    if (document->size() != 1) {
        return fail(fmt::format(
            "invalid map length: {}, expected exactly 1 key-value pair in $not expression context",
            document->size()));
    }
    const Content::Entry& inner = document->entries()[0];
    if (inner.key != "$not") {
        return fail(
            fmt::format("invalid key: {}, expected $not in $not expression context", inner.key));
    }
    const Content& operand = inner.value;
    // An operand whose first key is "$elemMatch" is handled before the general reader, so that the
    // value of "$elemMatch", not the map that wraps it, is read as the array expression.
    if (is_plain_document(operand) && operand.size() > 0 &&
        operand.entries()[0].key == "$elemMatch") {
        auto element = QV_TRY(detail::read<MatchArrayExpression>(operand.entries()[0].value, ctx));
        return MatchNot{std::move(field), MatchNotExpression(std::move(element))};
    }
    auto expr = QV_TRY(detail::read<MatchNotExpression>(operand, ctx));
    return MatchNot{std::move(field), std::move(expr)};
}

ReadResult<MatchNotExpression> Reader<MatchNotExpression>::read(const Content& c,
                                                                ReadContext& ctx) {
    using K = MatchNotExpressionKind;
    // Tried in order: a map of match operators, then any BSON value as a regex, then an array
    // expression.
    return read_untagged<MatchNotExpression>(
        c, ctx, "MatchNotExpression",
        variant_form<MatchNotExpression, K::Query, OperatorMap>(Form::MatchNotQuery),
        variant_form<MatchNotExpression, K::Regex, bson::Value>(Form::MatchNotRegex),
        variant_form<MatchNotExpression, K::Element, MatchArrayExpression>(Form::MatchNotElement));
}

ReadResult<MatchArrayExpression> Reader<MatchArrayExpression>::read(const Content& c,
                                                                    ReadContext& ctx) {
    using K = MatchArrayExpressionKind;
    // The operator-map form is tried first, so a map whose keys are all match operators reads as a
    // value condition; any other map is read as a query of field predicates.
    return read_untagged<MatchArrayExpression>(
        c, ctx, "MatchArrayExpression",
        variant_form<MatchArrayExpression, K::Value, OperatorMap>(Form::MatchArrayValue),
        variant_form<MatchArrayExpression, K::Query, MatchArrayQuery>(Form::MatchArrayQuery));
}

ReadResult<MatchArrayQuery> Reader<MatchArrayQuery>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "a map"));
    MatchArrayQuery query;
    query.query.reserve(c.size());
    // Each entry must read as BSON, and it is then read as its own one-entry predicate. Entries
    // stay in document order; the first failure ends the read.
    for (const Content::Entry& e : c.entries()) {
        QV_TRY(ctx.check_plain(e.value));
        query.query.push_back(QV_TRY(read_match_entry(e, ctx)));
    }
    return query;
}

// Every key must be a known match operator; an unknown one fails the read. Unlike the same error
// in MatchField, this one has no prefix.
ReadResult<OperatorMap> Reader<OperatorMap>::read(const Content& c, ReadContext&) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "a map"));
    OperatorMap ops;
    ops.reserve(c.size());
    for (const Content::Entry& e : c.entries()) {
        const auto op = find_match_binary_op(e.key);
        if (!op)
            return common::err(ReadError::unknown_variant(e.key, match_binary_op_keywords()));
        ops.insert_move_to_end(*op, QV_TRY(read_plain_value(e.value)));
    }
    return ops;
}

ReadResult<MatchMisc> Reader<MatchMisc>::read(const Content& c, ReadContext& ctx) {
    using K = MatchMiscKind;
    return read_untagged<MatchMisc>(
        c, ctx, "MatchMisc", variant_form<MatchMisc, K::Regex, MatchRegex>(Form::MatchMiscRegex),
        variant_form<MatchMisc, K::Element, MatchElement>(Form::MatchMiscElement),
        variant_form<MatchMisc, K::Where, MatchWhere>(Form::MatchMiscWhere),
        variant_form<MatchMisc, K::JsonSchema, MatchJsonSchema>(Form::MatchMiscJsonSchema),
        variant_form<MatchMisc, K::Text, MatchText>(Form::MatchMiscText),
        variant_form<MatchMisc, K::Comment, MatchComment>(Form::MatchMiscComment));
}

// Expected shape: {field: {$regex: pattern, $options: options}}. Only those two keys are looked
// up, and any other keys in the document are not examined. "$options" is optional and stays
// nullopt when absent.
ReadResult<MatchRegex> Reader<MatchRegex>::read(const Content& c, ReadContext& ctx) {
    const Content::Entry* entry = QV_TRY(single_entry(c, "MatchRegex expression context"));
    Ref field = QV_TRY(field_name(entry->key));
    const Content* document = QV_TRY(plain_document(entry->value, ctx, "MatchRegex"));
    const Content* pattern = find_entry(*document, "$regex");
    if (pattern == nullptr) {
        return common::err(
            ReadError::found_value("expected $regex key in MatchRegex context, found ", *document));
    }
    MatchRegex regex{std::move(field), QV_TRY(read_plain_value(*pattern)), std::nullopt};
    if (const Content* options = find_entry(*document, "$options")) {
        regex.options = QV_TRY(read_plain_value(*options));
    }
    return regex;
}

ReadResult<MatchElement> Reader<MatchElement>::read(const Content& c, ReadContext& ctx) {
    const Content::Entry* entry = QV_TRY(single_entry(c, "MatchElement expression context"));
    Ref field = QV_TRY(field_name(entry->key));
    const Content* document = QV_TRY(plain_document(entry->value, ctx, "MatchElement"));
    // Expected shape: {field: {$elemMatch: query}}; anything beside "$elemMatch" fails with a
    // length error.
    if (document->size() != 1) {
        return fail(
            fmt::format("invalid map length: {}, expected exactly 1 key-value pair in "
                        "$elemMatch expression context",
                        document->size()));
    }
    const Content::Entry& inner = document->entries()[0];
    if (inner.key != "$elemMatch") {
        return fail(fmt::format(
            "invalid key: {}, expected $elemMatch in $elemMatch expression context", inner.key));
    }
    auto query = QV_TRY(detail::read<MatchArrayExpression>(inner.value, ctx));
    return MatchElement{std::move(field), std::move(query)};
}

ReadResult<MatchField> Reader<MatchField>::read(const Content& c, ReadContext& ctx) {
    // A non-document value is an equality test, so {a: 5} gives {Eq: 5}, and a wrapper map counts
    // as a value here. A document such as {a: {$gt: 1, $lt: 5}} gives one entry per operator. An
    // empty document {a: {}} gives no operators at all.
    const Content::Entry* entry = QV_TRY(single_entry(c, "MatchField expression context"));
    MatchField match{QV_TRY(field_name(entry->key)), {}};
    const Content& value = entry->value;
    QV_TRY(ctx.check_plain(value));
    if (!is_plain_document(value)) {
        // This is the only entry, so a plain insert is used.
        match.ops.insert(MatchBinaryOp::Eq, QV_TRY(read_plain_value(value)));
        return match;
    }
    match.ops.reserve(value.size());
    for (const Content::Entry& e : value.entries()) {
        const auto op = find_match_binary_op(e.key);
        // A key that is not a match operator fails the form with an unknown-variant error carrying
        // OPERATOR_NAME_FAILURE as its prefix.
        if (!op) {
            return common::err(ReadError::unknown_variant(e.key, match_binary_op_keywords(),
                                                          OPERATOR_NAME_FAILURE));
        }
        match.ops.insert_move_to_end(*op, QV_TRY(read_plain_value(e.value)));
    }
    return match;
}

}  // namespace agg_ast::definitions::detail
