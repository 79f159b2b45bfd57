/*
 * Small lookups shared by the pipeline readers: the first entry of a document, the field name that
 * a string literal gives, and one Decimal128 zero built once.
 */
#include "agg_ast/ast/custom_readers.hpp"

namespace agg_ast::custom_readers {

std::optional<std::pair<std::string, bson::Value>> get_single_entry(const bson::Document& doc) {
    if (doc.empty())
        return std::nullopt;
    // Only the first entry is taken and any later ones are ignored; the key and the value are both
    // copied into the pair.
    const auto& first = *doc.begin();
    return std::pair<std::string, bson::Value>(first.key, first.value);
}

const bson::Decimal128& DECIMAL_ZERO() {
    // Built on the first call under C++ static initialisation; value() assumes that "0.0" parses.
    static const bson::Decimal128 zero = bson::Decimal128::parse("0.0").value();
    return zero;
}

std::optional<std::string> field_name_of(const definitions::Expression& expression) {
    using definitions::ExpressionKind;
    using definitions::LiteralKind;
    const definitions::LiteralValue* literal = expression.get_if<ExpressionKind::Literal>();
    // A "$literal" operator is looked through only to its first argument, and only when that
    // argument is itself a literal.
    if (const auto* op = expression.get_if<ExpressionKind::UntaggedOperator>();
        op && op->op == definitions::UntaggedOperatorName::Literal && !op->args.empty()) {
        literal = op->args.front().get_if<ExpressionKind::Literal>();
    }
    if (literal != nullptr) {
        if (const auto* text = literal->get_if<LiteralKind::String>())
            return *text;
    }
    return std::nullopt;
}

std::optional<std::string> get_field_setter_name(
    definitions::OrderedMap<definitions::Expression>& map) {
    // The entry is removed even when it holds no string, so the map loses it in either case.
    std::optional<definitions::Expression> field = map.erase("field");
    if (!field)
        return std::nullopt;
    return field_name_of(*field);
}

}  // namespace agg_ast::custom_readers
