/*
 * Out-of-line members of the pipeline tree: the written form of a Ref, conversions between
 * LiteralValue and BSON, and the dotted text of a Namespace.
 */
#include "agg_ast/ast/definitions.hpp"

namespace agg_ast::definitions {

// Example: a field reference to a.b gives "$a.b", and a variable x gives "$$x".
std::string Ref::written() const {
    return (kind == RefKind::FieldRef ? "$" : "$$") + name;
}

std::optional<LiteralValue> LiteralValue::from_bson(const bson::Value& value) {
    return value.visit([](const auto& v) -> std::optional<LiteralValue> {
        using T = std::decay_t<decltype(v)>;
        // Arrays and documents give none, because outside "$literal" they are expressions, not
        // literals.
        if constexpr (std::is_same_v<T, bson::Document> || std::is_same_v<T, bson::Array>) {
            return std::nullopt;
        } else {
            // Each remaining BSON type is exactly one alternative of LiteralValue, so the
            // exact-type payload constructor applies.
            return LiteralValue(v);
        }
    });
}

LiteralValue LiteralValue::of(bson::Value value) {
    // Arrays and documents are moved into the literal. Every other type goes through from_bson,
    // which has a value for each of them, so the dereference below holds.
    if (bson::Array* array = value.as_array())
        return LiteralValue(std::move(*array));
    if (bson::Document* document = value.as_document())
        return LiteralValue(std::move(*document));
    return *from_bson(value);
}

bson::Value LiteralValue::to_bson() const {
    return std::visit([](const auto& v) { return bson::Value(v); }, value);
}

std::string Namespace::to_text() const {
    return database + "." + collection;
}

}  // namespace agg_ast::definitions
