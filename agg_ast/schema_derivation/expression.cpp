// Expression derivation: references, literals, array and document literals; operators are
// handed on to the tagged and untagged operator derivations.

#include "agg_ast/schema_derivation/expression.hpp"

#include <utility>
#include <vector>

#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"
#include "common/stack.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
using agg_ast::definitions::Expression;
using agg_ast::definitions::ExpressionKind;
using agg_ast::definitions::LiteralKind;
using agg_ast::definitions::LiteralValue;
using agg_ast::definitions::OrderedMap;
using agg_ast::definitions::Ref;
using agg_ast::definitions::RefKind;
using defs::Atomic;

namespace {

// Each atomic literal kind maps to the atomic type of the same name. Array and Document break out
// of the switch and fall to Undefined, but literal_schema handles those two kinds before it calls
// here, so it never gets that Undefined.
Atomic literal_atomic(LiteralKind kind) {
    switch (kind) {
        case LiteralKind::Double:
            return Atomic::Double;
        case LiteralKind::String:
            return Atomic::String;
        case LiteralKind::Boolean:
            return Atomic::Boolean;
        case LiteralKind::Null:
            return Atomic::Null;
        case LiteralKind::RegularExpression:
            return Atomic::Regex;
        case LiteralKind::JavaScriptCode:
            return Atomic::Javascript;
        case LiteralKind::JavaScriptCodeWithScope:
            return Atomic::JavascriptWithScope;
        case LiteralKind::Int32:
            return Atomic::Integer;
        case LiteralKind::Int64:
            return Atomic::Long;
        case LiteralKind::Timestamp:
            return Atomic::Timestamp;
        case LiteralKind::Binary:
            return Atomic::BinData;
        case LiteralKind::ObjectId:
            return Atomic::ObjectId;
        case LiteralKind::DateTime:
            return Atomic::Date;
        case LiteralKind::Symbol:
            return Atomic::Symbol;
        case LiteralKind::Decimal128:
            return Atomic::Decimal;
        case LiteralKind::Undefined:
            return Atomic::Undefined;
        case LiteralKind::MaxKey:
            return Atomic::MaxKey;
        case LiteralKind::MinKey:
            return Atomic::MinKey;
        case LiteralKind::DbPointer:
            return Atomic::DbPointer;
        case LiteralKind::Array:
        case LiteralKind::Document:
            break;  // not atomic: literal_schema
    }
    return Atomic::Undefined;
}

// A literal's schema: its type, or the schema of the exact array or document that "$literal"
// holds (its content is a value, never read as expressions).
Schema literal_schema(const LiteralValue& literal) {
    if (const bson::Array* array = literal.get_if<LiteralKind::Array>())
        return Schema::array(vantusql::schema::schema_for_bson_array_elements(*array));
    if (const bson::Document* document = literal.get_if<LiteralKind::Document>())
        return vantusql::schema::schema_for_document(*document);
    return Schema(literal_atomic(literal.kind()));
}

// Built once on first use and returned by reference. It is an array of closed documents whose
// three keys, _id, role and db, are all strings and all required.
const Schema& user_roles() {
    static const Schema schema =
        Schema::array(closed_document(defs::KeyMap{{"_id", Schema(Atomic::String)},
                                                   {"role", Schema(Atomic::String)},
                                                   {"db", Schema(Atomic::String)}},
                                      defs::KeySet{"_id", "role", "db"}));
    return schema;
}

// The path is read against the schema bound to CURRENT when one is bound, else against the flowing
// documents. When the first segment's schema is Any, the result is Any whatever the rest of the
// path, so "$a.b.c" over {a: Any} gives Any. Otherwise a path the schema does not hold gives
// Missing, not an error.
DeriveResult derive_field_ref(const std::string& path, ResultSetState& state) {
    const Path segments = split_path(path);
    auto current = state.variables.find("CURRENT");
    Schema& root = current != state.variables.end() ? current->second : state.result_set_schema;
    if (const Schema* first = get_schema_for_path_mut(root, PathView(segments).first(1));
        first && first->is_any())
        return Schema::any();
    std::optional<Schema> found = get_schema_for_path(root, segments);
    return found ? std::move(*found) : Schema::missing();
}

// builtin_variable_schema compares the whole name, so only a name without a path can be a
// built-in. If x is bound, "$$x" returns the binding. "$$x.y" gives Int when x is bound to {y:
// Int}, and Missing when the binding lacks y. "$$CURRENT.a" is looked up in the flowing documents
// when CURRENT is unbound or its binding lacks a. Any other unbound name is an UnknownReference
// error.
DeriveResult derive_variable_ref(const std::string& name, ResultSetState& state) {
    if (std::optional<Schema> builtin = builtin_variable_schema(name, state))
        return std::move(*builtin);
    const Path segments = split_path(name);
    const PathView rest = PathView(segments).subspan(1);
    auto bound = state.variables.find(segments.front());
    if (segments.size() > 1) {
        if (bound != state.variables.end()) {
            if (std::optional<Schema> found = get_schema_for_path(bound->second, rest))
                return std::move(*found);
        }
    } else if (bound != state.variables.end()) {
        return bound->second;
    }
    if (segments.front() == "CURRENT") {
        std::optional<Schema> found = get_schema_for_path(state.result_set_schema, rest);
        return found ? std::move(*found) : Schema::missing();
    }
    // A path that a bound variable does not hold leads to nothing.
    if (bound != state.variables.end())
        return Schema::missing();
    return common::err(Error::unknown_reference(name));
}

// Each element's Missing becomes Null, since an array slot always holds a value. Equal element
// schemas merge in the set, so [1, 2] gives an array of Integer and [1, "a"] an array of
// AnyOf{Integer, String}. An empty literal gives an array over a default-constructed Schema.
DeriveResult derive_array_literal(const std::vector<Expression>& elements, ResultSetState& state) {
    std::vector<Schema> schemas;
    schemas.reserve(elements.size());
    for (const Expression& element : elements)
        schemas.push_back(QV_TRY(derive_schema(element, state)).upconvert_missing_to_null());
    // One sort for the whole literal: inserting one by one is quadratic in a long one.
    SchemaSet members = SchemaSet::collect(std::move(schemas));
    if (members.empty())
        return Schema::array(Schema());
    if (members.size() == 1)
        return Schema::array(std::move(members).into_members().front());
    return Schema::array(Schema::any_of(std::move(members)));
}

// A value that must be missing drops its key, as in {a: "$$REMOVE"}. A value that cannot be
// missing makes its key required, and one that may be missing is kept as an optional key.
DeriveResult derive_document_literal(const OrderedMap<Expression>& entries, ResultSetState& state) {
    defs::Document document;
    for (const auto& [key, value] : entries) {
        Schema schema = QV_TRY(derive_schema(value, state));
        switch (schema.satisfies(Schema::missing())) {
            case Satisfaction::Must:
                continue;
            case Satisfaction::Not:
                document.required.insert(key);
                break;
            case Satisfaction::May:
                break;
        }
        document.keys.insert_or_assign(key, std::move(schema));
    }
    return Schema(std::move(document));
}

// The flowing documents' schema passes through promote_missing_in_place before each expression is
// dispatched. A kind that no case matches derives Any.
DeriveResult derive_expression(const Expression& expression, ResultSetState& state) {
    promote_missing_in_place(state.result_set_schema);
    switch (expression.kind()) {
        case ExpressionKind::Ref: {
            const Ref& ref = expression.get<ExpressionKind::Ref>();
            return ref.kind == RefKind::FieldRef ? derive_field_ref(ref.name, state)
                                                 : derive_variable_ref(ref.name, state);
        }
        case ExpressionKind::Literal:
            return literal_schema(expression.get<ExpressionKind::Literal>());
        case ExpressionKind::TaggedOperator:
            return derive_schema(expression.get<ExpressionKind::TaggedOperator>(), state);
        case ExpressionKind::UntaggedOperator:
            return derive_schema(expression.get<ExpressionKind::UntaggedOperator>(), state);
        case ExpressionKind::Array:
            return derive_array_literal(expression.get<ExpressionKind::Array>(), state);
        case ExpressionKind::Document:
            return derive_document_literal(expression.get<ExpressionKind::Document>(), state);
    }
    return Schema::any();
}

}  // namespace

// Names are compared whole and exactly. ROOT yields a copy of the flowing documents' schema,
// REMOVE yields Missing, NOW a Date and CURRENT_TIME a Timestamp. Any other name, CURRENT
// included, yields nothing, so the caller goes on to the bound variables.
std::optional<Schema> builtin_variable_schema(std::string_view name, const ResultSetState& state) {
    if (name == "NOW")
        return Schema(Atomic::Date);
    if (name == "CURRENT_TIME")
        return Schema(Atomic::Timestamp);
    if (name == "ROOT")
        return state.result_set_schema;
    if (name == "REMOVE")
        return Schema::missing();
    if (name == "USER_ROLES")
        return user_roles();
    if (name == "SEARCH_META")
        return search_meta();
    return std::nullopt;
}

DeriveResult derive_schema(const Expression& expression, ResultSetState& state) {
    // An accumulator collects its expression's values; the operands inside that expression are
    // plain expressions ({$push: {$first: "$a"}} pushes the first element of each a).
    if (state.accumulator_context) {
        // Take {$push: {$first: "$a"}} entering with accumulator_context set and in_accumulator
        // clear. The $first expression is outermost, so it is derived with in_accumulator true.
        // When "$a" comes back here it finds in_accumulator set, so it and everything below it are
        // derived with both flags false. Each level then writes back fixed values, not saved ones.
        // The entry state is restored only when accumulator_context was set and in_accumulator
        // clear.
        const bool outermost = !state.in_accumulator;
        state.in_accumulator = outermost;
        state.accumulator_context = outermost;
        // The result is held whether it is an error or not, so the flags below are reset on both
        // outcomes.
        auto result = common::grow_stack([&] { return derive_expression(expression, state); });
        state.in_accumulator = !outermost;
        state.accumulator_context = true;
        return result;
    }
    // Operands nest as deep as the pipeline does; deep ones continue on a fresh stack segment.
    return common::grow_stack([&] { return derive_expression(expression, state); });
}

common::Result<std::vector<std::pair<std::string, Schema>>, Error> derive_literal_document_fields(
    const OrderedMap<Expression>& document, ResultSetState& state) {
    // A "$literal" key whose value is an empty document is skipped. A "$literal" holding anything
    // else, like every other key starting with "$", ends the reading with InvalidUntaggedOperator.
    // The emptiness check guards front(). Values are derived in written order, and the first
    // failure ends the reading.
    std::vector<std::pair<std::string, Schema>> fields;
    for (const auto& [key, value] : document) {
        if (key == "$literal") {
            const auto* entries = value.get_if<ExpressionKind::Document>();
            if (entries && entries->empty())
                continue;
        }
        // Any other operator there is no field: the document is an expression whose value this
        // reading does not know.
        if (!key.empty() && key.front() == '$')
            return common::err(Error::invalid_untagged_operator(key));
        fields.emplace_back(key, QV_TRY(derive_schema(value, state)));
    }
    return fields;
}

}  // namespace schema_derivation
