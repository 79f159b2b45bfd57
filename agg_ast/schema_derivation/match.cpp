// Narrowing by the match language: logical forms, "$jsonSchema" and field conditions.

#include "agg_ast/schema_derivation/match.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "agg_ast/schema_derivation/negative_normalize.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"
#include "agg_ast/schema_derivation/tagged_internal.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using ad::MatchBinaryOp;
using ad::MatchExpressionKind;
using ad::MatchLogicalKind;
using ad::MatchMiscKind;
using ad::Ref;
using ad::RefKind;
using defs::Atomic;

namespace {

// The slot of a field, or of a path inside a variable, created where the schema allows it.
Schema* slot_for(const Ref& field, ResultSetState& state) {
    const Path segments = split_path(field.name);
    if (field.kind == RefKind::FieldRef)
        return get_or_create_schema_for_path_mut(state.result_set_schema, segments);
    auto bound = state.variables.find(segments.front());
    if (bound == state.variables.end())
        return nullptr;
    return get_or_create_schema_for_path_mut(bound->second, PathView(segments).subspan(1));
}

// A schema of exactly one value: only such a schema can be removed by an inequality.
bool is_unit(const Schema& s) {
    if (s.is_missing())
        return true;
    const Atomic* a = s.as_atomic();
    return a && (*a == Atomic::MinKey || *a == Atomic::Null || *a == Atomic::Undefined ||
                 *a == Atomic::MaxKey);
}

// Whether "$exists" with this operand asks for absence (undefined counts as true here).
bool exists_is_falsy(const bson::Value& value) {
    return !value.is_undefined() && negative_normalize::is_falsy_for_negation(value);
}

// A match condition on a field that may hold an array matches an element too, so the array
// alternative stays with its items narrowed as well as the scalar alternatives.
Schema match_narrowing(const Schema& condition) {
    if (condition.is_any() || condition.as_array())
        return condition;
    return Schema::union_(condition, Schema::array(condition));
}

void intersect_element_wise(const Ref& field, ResultSetState& state, const Schema& condition) {
    intersect_if_exists(field, state, match_narrowing(condition));
}

Schema schema_for_double(double v) {
    if (v - std::trunc(v) == 0.0)
        return defs::NUMERIC->clone();
    return any_of({Atomic::Double, Atomic::Decimal});
}

void inequality(const Ref& field, ResultSetState& state, const Schema& s, bool flatten) {
    if (is_unit(s)) {
        result_set_schema_difference(field, state, SchemaSet{s});
        return;
    }
    const SchemaSet* members = s.as_any_of();
    if (members == nullptr)
        return;
    SchemaSet units;
    for (const Schema& m : *members) {
        const SchemaSet* nested = flatten ? m.as_any_of() : nullptr;
        if (nested) {
            for (const Schema& n : *nested) {
                if (is_unit(n))
                    units.insert(n);
            }
        } else if (is_unit(m)) {
            units.insert(m);
        }
    }
    result_set_schema_difference(field, state, std::move(units));
}

}  // namespace

Schema schema_for_match_bson_literal(const bson::Value& value, bool null_matches_missing) {
    if (value.as_int32() || value.as_int64())
        return defs::NUMERIC->clone();
    if (const double* d = value.as_double())
        return schema_for_double(*d);
    if (const bson::Decimal128* d = value.as_decimal128()) {
        if (std::optional<double> v = parse_double(d->to_string()))
            return schema_for_double(*v);
        return Schema(Atomic::Decimal);
    }
    if (value.as_array())
        return defs::ANY_ARRAY->clone();
    if (value.is_null())
        return null_matches_missing ? defs::NULLISH->clone() : Schema(Atomic::Null);
    return vantusql::schema::schema_for_bson(value);
}

Schema schema_for_array_bson_values(const bson::Value& value, bool null_matches_missing) {
    const bson::Array* elements = value.as_array();
    if (elements == nullptr)
        return Schema::any();
    std::vector<Schema> schemas;
    schemas.reserve(elements->size());
    for (const bson::Value& element : *elements)
        schemas.push_back(schema_for_match_bson_literal(element, null_matches_missing));
    SchemaSet set = SchemaSet::collect(std::move(schemas));
    if (set.size() == 1)
        return std::move(set).into_members().front();
    return Schema::any_of(std::move(set));
}

Schema schema_for_type_expr(const bson::Value& value) {
    auto by_name = [](const std::string& name) {
        // A name that names no type places no constraint.
        std::optional<Schema> schema = schema_for_type_str(name);
        return schema ? std::move(*schema) : Schema::any();
    };
    if (const std::string* name = value.as_string())
        return by_name(*name);
    const bson::Array* names = value.as_array();
    if (names == nullptr)
        return Schema::any();
    SchemaSet set;
    for (const bson::Value& element : *names) {
        const std::string* name = element.as_string();
        // A type code among the names: the list then names more than its strings say.
        if (name == nullptr)
            return Schema::any();
        set.insert(by_name(*name));
    }
    if (set.size() == 1)
        return std::move(set).into_members().front();
    return Schema::any_of(std::move(set));
}

void intersect_if_exists(const Ref& field, ResultSetState& state, Schema schema) {
    if (field.kind == RefKind::VariableRef && field.name.find('.') == std::string::npos) {
        auto bound = state.variables.find(field.name);
        if (bound != state.variables.end())
            bound->second = bound->second.intersection(schema);
        return;
    }
    if (Schema* slot = slot_for(field, state))
        *slot = slot->intersection(schema);
}

void result_set_schema_difference(const Ref& field, ResultSetState& state, SchemaSet set) {
    if (field.kind == RefKind::VariableRef) {
        auto bound = state.variables.find(field.name);
        if (bound != state.variables.end())
            schema_difference(bound->second, set);
        return;
    }
    if (Schema* slot =
            get_or_create_schema_for_path_mut(state.result_set_schema, split_path(field.name)))
        schema_difference(*slot, set);
}

MatchResult match_derive_schema(const ad::MatchExpression& predicate, ResultSetState& state) {
    switch (predicate.kind()) {
        case MatchExpressionKind::Expr:
            return match_derive_schema(*predicate.get<MatchExpressionKind::Expr>().expr, state);
        case MatchExpressionKind::Logical:
            return match_derive_schema(predicate.get<MatchExpressionKind::Logical>(), state);
        case MatchExpressionKind::Misc:
            return match_derive_schema(predicate.get<MatchExpressionKind::Misc>(), state);
        case MatchExpressionKind::Field:
            return match_derive_schema(predicate.get<MatchExpressionKind::Field>(), state);
    }
    return {};
}

MatchResult match_derive_schema(const ad::MatchLogical& predicate, ResultSetState& state) {
    switch (predicate.kind()) {
        case MatchLogicalKind::And:
            for (const ad::MatchExpression& m : predicate.get<MatchLogicalKind::And>())
                QV_TRY(match_derive_schema(m, state));
            return {};
        case MatchLogicalKind::Or: {
            std::vector<ResultSetState> copies;
            for (const ad::MatchExpression& m : predicate.get<MatchLogicalKind::Or>()) {
                ResultSetState copy = state.clone();
                QV_TRY(match_derive_schema(m, copy));
                copies.push_back(std::move(copy));
            }
            Schema folded;
            for (ResultSetState& copy : copies)
                folded = Schema::union_(std::move(folded), std::move(copy.result_set_schema));
            state.result_set_schema = std::move(folded);
            return {};
        }
        case MatchLogicalKind::Nor:
            // The normal form removes "$nor"; one that slipped through narrows nothing, which
            // is always sound.
            return {};
        case MatchLogicalKind::Not: {
            const ad::MatchNot& n = predicate.get<MatchLogicalKind::Not>();
            const ad::OperatorMap* ops = n.expr.get_if<ad::MatchNotExpressionKind::Query>();
            if (ops == nullptr || ops->size() != 1)
                return {};
            const auto& [op, value] = ops->at_index(0);
            if (op != MatchBinaryOp::Type)
                return {};
            Schema s = schema_for_type_expr(value);
            SchemaSet set = s.as_any_of() ? *s.as_any_of() : SchemaSet{std::move(s)};
            result_set_schema_difference(n.field, state, std::move(set));
            return {};
        }
    }
    return {};
}

MatchResult match_derive_schema(const ad::MatchMisc& predicate, ResultSetState& state) {
    const ad::MatchJsonSchema* json = predicate.get_if<MatchMiscKind::JsonSchema>();
    if (json == nullptr)
        return {};
    if (!json->schema.as_document())
        return common::err(Error::invalid_json_schema());
    auto record = vantusql::json_schema::deserialize(json->schema, common::STACK_RED_ZONE,
                                                     common::STACK_SEGMENT_SIZE);
    if (!record.ok())
        return common::err(Error::invalid_json_schema());
    auto converted = Schema::try_from(std::move(record).value());
    if (!converted.ok())
        return common::err(Error::invalid_json_schema());
    state.result_set_schema = state.result_set_schema.intersection(converted.value());
    return {};
}

MatchResult match_derive_schema(const ad::MatchField& predicate, ResultSetState& state) {
    const Ref& field = predicate.field;
    for (const auto& [op, value] : predicate.ops) {
        switch (op) {
            case MatchBinaryOp::Eq:
            case MatchBinaryOp::Gte:
            case MatchBinaryOp::Lte:
                intersect_element_wise(field, state, schema_for_match_bson_literal(value, true));
                break;
            case MatchBinaryOp::Gt:
            case MatchBinaryOp::Lt:
                intersect_element_wise(field, state, schema_for_match_bson_literal(value, false));
                break;
            case MatchBinaryOp::In:
                intersect_element_wise(field, state, schema_for_array_bson_values(value, true));
                break;
            case MatchBinaryOp::Ne:
                inequality(field, state, schema_for_match_bson_literal(value, true), false);
                break;
            case MatchBinaryOp::Nin:
                inequality(field, state, schema_for_array_bson_values(value, true), true);
                break;
            case MatchBinaryOp::Exists:
                if (exists_is_falsy(value)) {
                    intersect_if_exists(field, state, Schema::missing());
                } else {
                    state.result_set_schema = promote_missing(state.result_set_schema);
                    result_set_schema_difference(field, state, SchemaSet{Schema::missing()});
                }
                break;
            case MatchBinaryOp::Type:
                intersect_element_wise(field, state, schema_for_type_expr(value));
                break;
            case MatchBinaryOp::Size:
                intersect_if_exists(field, state, defs::ANY_ARRAY->clone());
                break;
            case MatchBinaryOp::Mod:
                intersect_element_wise(field, state, defs::NUMERIC);
                break;
            case MatchBinaryOp::BitsAnySet:
            case MatchBinaryOp::BitsAnyClear:
            case MatchBinaryOp::BitsAllSet:
            case MatchBinaryOp::BitsAllClear:
                intersect_if_exists(field, state, defs::BITS_APPLICABLE->clone());
                break;
            case MatchBinaryOp::All:
                intersect_if_exists(field, state,
                                    Schema::array(schema_for_array_bson_values(value, false)));
                break;
            case MatchBinaryOp::GeoIntersects:
            case MatchBinaryOp::GeoWithin:
            case MatchBinaryOp::Near:
            case MatchBinaryOp::NearSphere:
                intersect_if_exists(field, state, defs::GEO->clone());
                break;
        }
    }
    return {};
}

}  // namespace schema_derivation
