// Derivation of the stages that work on the flowing documents alone, and the dispatch of all.

#include "agg_ast/schema_derivation/stages.hpp"

#include <algorithm>
#include <utility>

#include "agg_ast/schema_derivation/expression.hpp"
#include "agg_ast/schema_derivation/match.hpp"
#include "agg_ast/schema_derivation/negative_normalize.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "common/stack.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_derivation {

namespace sd = vantusql::schema::definitions;
using sd::Atomic;
using sd::Document;
using sd::KeyMap;
using sd::KeySet;
using sd::SchemaKind;

const Schema& search_meta() {
    static const Schema schema = [] {
        Document count;
        count.keys = KeyMap{{"lowerBound", Schema(Atomic::Long)}, {"total", Schema(Atomic::Long)}};
        Document meta;
        meta.keys = KeyMap{{"count", Schema(std::move(count))}};
        meta.required = KeySet{"count"};
        return Schema(std::move(meta));
    }();
    return schema;
}

namespace stages {

namespace {

using sd::ANY_DOCUMENT;
using sd::EMPTY_DOCUMENT;
using sd::INTEGRAL;

Schema empty_closed_document() {
    return EMPTY_DOCUMENT.get();
}

// ---- $documents ----

StageResult derive_documents(const ad::Documents& documents, ResultSetState& state) {
    if (const auto* expression = documents.get_if<ad::DocumentsKind::Expr>())
        return std::optional<Schema>(QV_TRY(derive_schema(*expression, state)));
    const auto& literals = documents.get<ad::DocumentsKind::Literals>();
    if (literals.empty())
        return std::optional<Schema>(
            Schema::any_of({Schema::missing(), Schema(ANY_DOCUMENT.get())}));
    std::optional<Schema> accumulated;
    for (const auto& literal : literals) {
        auto fields = QV_TRY(derive_literal_document_fields(literal, state));
        Schema document = closed_document_of(KeyMap::collect(std::move(fields)));
        accumulated = accumulated ? Schema::union_(std::move(*accumulated), std::move(document))
                                  : std::move(document);
    }
    return accumulated;
}

// ---- $match ----

StageResult derive_match(const ad::MatchStage& match, ResultSetState& state) {
    promote_missing_in_place(state.result_set_schema);
    for (const ad::MatchExpression& predicate : match.expr) {
        const ad::MatchExpression normal = negative_normalize::get_negative_normal_form(predicate);
        QV_TRY(match_derive_schema(normal, state));
    }
    return std::nullopt;
}

// ---- $addFields / $set ----

// A document written in the stage (no operator) is a set of nested fields, each set as a
// dotted field is: through each element of an array on its way ({b: {v: 1}} over b: [1, {}]
// gives b: [{v: 1}, {v: 1}]).
void assigned_fields(const ad::OrderedMap<ad::Expression>& fields, const Path& prefix,
                     std::vector<std::pair<Path, const ad::Expression*>>& out) {
    for (const auto& [key, expression] : fields) {
        Path path = prefix;
        for (std::string& segment : split_path(key))
            path.push_back(std::move(segment));
        const auto* nested = expression.get_if<ad::ExpressionKind::Document>();
        if (nested && !nested->empty()) {
            common::grow_stack([&] { assigned_fields(*nested, path, out); });
        } else {
            out.emplace_back(std::move(path), &expression);
        }
    }
}

StageResult derive_add_fields(const ad::OrderedMap<ad::Expression>& fields, ResultSetState& state) {
    std::vector<std::pair<Path, const ad::Expression*>> assigned;
    assigned_fields(fields, {}, assigned);
    // Every expression reads the stage's input document, not the fields set before it.
    std::vector<Schema> values;
    values.reserve(assigned.size());
    for (const auto& entry : assigned)
        values.push_back(QV_TRY(derive_schema(*entry.second, state)));
    std::size_t next = 0;
    for (const auto& entry : assigned) {
        Schema value = std::move(values[next++]);
        const Path& segments = entry.first;
        Schema& flowing = state.result_set_schema;
        const auto existing = get_schema_for_path(flowing, segments);
        // A document assigned over a document merges into it rather than replacing it.
        if (existing && existing->satisfies(ANY_DOCUMENT) != Satisfaction::Not &&
            value.satisfies(ANY_DOCUMENT) != Satisfaction::Not) {
            Schema addition = empty_closed_document();
            insert_required_key_into_document(addition, std::move(value), segments);
            flowing = Schema::document_union(std::move(flowing), std::move(addition));
        } else {
            insert_required_key_into_document(flowing, std::move(value), segments,
                                              ArrayOnPath::EachElement);
        }
    }
    // The stage's output is the simplified schema; the state may as well hold that form.
    state.result_set_schema = std::move(state.result_set_schema).simplify();
    return std::nullopt;
}

// ---- $unset ----

StageResult derive_unset(const ad::Unset& unset, ResultSetState& state) {
    if (const auto* single = unset.get_if<ad::UnsetKind::Single>()) {
        remove_field(state.result_set_schema, split_path(*single));
    } else {
        for (const std::string& path : unset.get<ad::UnsetKind::Multiple>())
            remove_field(state.result_set_schema, split_path(path));
    }
    return std::nullopt;
}

// ---- $group ----

StageResult derive_group(const ad::Group& group, ResultSetState& state) {
    state.accumulator_context = true;
    std::vector<KeyMap::value_type> keys;
    keys.reserve(group.aggregations.size() + 1);
    for (const auto& [name, expression] : group.aggregations) {
        auto derived = derive_schema(expression, state);
        if (!derived) {
            state.accumulator_context = false;
            return common::err(std::move(derived).error());
        }
        keys.emplace_back(name, std::move(*derived).upconvert_missing_to_null());
    }
    KeyMap map = KeyMap::collect(std::move(keys));
    // The key is a plain expression of each document.
    state.accumulator_context = false;
    auto id = derive_schema(group.keys, state);
    if (!id)
        return common::err(std::move(id).error());
    map.insert_or_assign("_id", std::move(*id).upconvert_missing_to_null());
    return std::optional<Schema>(closed_document_of(std::move(map)));
}

// ---- $unwind ----

// The elements of an array schema; of an `AnyOf`, its members with arrays replaced by their
// elements.
Schema unwound_elements(const Schema& schema) {
    if (const Schema* items = schema.as_array())
        return *items;
    if (const auto* members = schema.as_any_of()) {
        SchemaSet elements;
        for (const Schema& member : *members)
            elements.insert(member.as_array() ? *member.as_array() : member);
        return Schema::any_of(std::move(elements));
    }
    return schema;
}

// Whether a value on the way to the path's last segment may be an array.
bool prefix_may_be_array(const Schema& schema, const Path& segments) {
    for (std::size_t length = 1; length < segments.size(); ++length) {
        const auto value = get_schema_for_path(schema, PathView(segments).first(length));
        if (value && value->satisfies(sd::ANY_ARRAY) != Satisfaction::Not)
            return true;
    }
    return false;
}

StageResult derive_unwind(const ad::Unwind& unwind, ResultSetState& state) {
    Schema& flowing = state.result_set_schema;
    promote_missing_in_place(flowing);
    const ad::Expression* path_expression = nullptr;
    const std::optional<std::string>* index_name = nullptr;
    bool preserve = false;
    if (const auto* record = unwind.get_if<ad::UnwindKind::Document>()) {
        path_expression = &*record->path;
        index_name = &record->include_array_index;
        preserve = record->preserve_null_and_empty_arrays.value_or(false);
    } else {
        path_expression = &unwind.get<ad::UnwindKind::FieldPath>();
    }
    const auto* ref = path_expression->get_if<ad::ExpressionKind::Ref>();
    if (!ref || ref->kind != ad::RefKind::FieldRef) {
        flowing = std::move(flowing).simplify();
        return std::nullopt;
    }
    const Path segments = split_path(ref->name);
    // The index is null for a document whose value is no array (kept with preserve, or a
    // value unwound as itself), and for every document that preserve keeps.
    bool index_nullable = preserve;
    // Without preserve, a path that leads to no value lets no document through.
    bool indexed = preserve;
    const bool with_index = index_name && *index_name;
    if (with_index && !preserve) {
        const auto value = get_schema_for_path(flowing, segments);
        indexed = value.has_value();
        if (value) {
            const SchemaSet* members = value->as_any_of();
            index_nullable = members ? std::any_of(members->begin(), members->end(),
                                                   [](const Schema& m) { return !m.as_array(); })
                                     : !value->as_array();
        }
    }

    if (preserve) {
        if (auto existing = get_schema_for_path(flowing, segments)) {
            Schema elements = unwound_elements(*existing);
            // The path of $unwind does not enter arrays: where one lies on the way, the value
            // is missing and the document passes unchanged.
            std::optional<Schema> unchanged;
            if (prefix_may_be_array(flowing, segments))
                unchanged = flowing;
            remove_field(flowing, segments);
            Schema unwound = empty_closed_document();
            insert_required_key_into_document(unwound, std::move(elements), segments);
            flowing = Schema::union_(std::move(flowing), std::move(unwound));
            if (unchanged)
                flowing = Schema::union_(std::move(flowing), std::move(*unchanged));
        }
    } else {
        // An unwound document passes through every document on its path. Each prefix is
        // reached from the one before it, so a long path costs one walk, not one per prefix.
        Schema* prefix = &flowing;
        for (std::size_t length = 1; length < segments.size(); ++length) {
            prefix = get_schema_for_path_mut(*prefix, PathView(segments).subspan(length - 1, 1));
            if (!prefix)
                break;
            const SchemaSet* members = prefix->as_any_of();
            if (!members)
                continue;
            // Every document the prefix may be, as one.
            std::optional<Schema> documents;
            for (const Schema& member : *members) {
                // An unknown value may be any document.
                const Schema& document = member.is_any() ? sd::ANY_DOCUMENT.get() : member;
                if (document.as_document())
                    documents = documents ? Schema::document_union(std::move(*documents), document)
                                          : document;
            }
            *prefix = documents ? std::move(*documents) : Schema::missing();
        }
    }

    // With preserve the path holds the elements already; otherwise it is unwound here.
    Schema* target = preserve ? nullptr : get_schema_for_path_mut(flowing, segments);
    if (target) {
        if (Schema* items = target->as_array()) {
            Schema elements = std::move(*items);
            *target = std::move(elements);
        } else if (const SchemaSet* members = target->as_any_of()) {
            if (members->empty()) {
                *target = Schema::missing();
            } else {
                std::optional<Schema> united;
                for (const Schema& member : *members) {
                    Schema element = member.as_array() ? *member.as_array() : member;
                    united = united ? Schema::union_(std::move(*united), std::move(element))
                                    : std::move(element);
                }
                *target = std::move(*united);
            }
        }
        // A document whose field is missing is dropped.
        schema_difference(*target, SchemaSet{Schema::missing()});
    }
    if (with_index && indexed) {
        Schema index = index_nullable
                           ? Schema::any_of({Schema(Atomic::Long), Schema(Atomic::Null)})
                           : Schema(Atomic::Long);
        insert_required_key_into_document(flowing, std::move(index), split_path(**index_name));
    }
    flowing = std::move(flowing).simplify();
    return std::nullopt;
}

// ---- $redact ----

// $redact may prune any embedded document, one in an array included: a key that may hold a
// document may be absent, and the documents inside may lose keys in turn.
void redact_embedded_documents(Schema& schema) {
    common::grow_stack([&] {
        if (sd::Document* d = schema.as_document()) {
            for (auto& [key, value] : d->keys) {
                redact_embedded_documents(value);
                if (value.satisfies(ANY_DOCUMENT) != Satisfaction::Not)
                    d->required.erase(key);
            }
        } else if (Schema* items = schema.as_array()) {
            redact_embedded_documents(*items);
        } else if (const SchemaSet* members = schema.as_any_of()) {
            std::vector<Schema> redacted = SchemaSet(*members).into_members();
            for (Schema& m : redacted)
                redact_embedded_documents(m);
            schema = Schema::any_of(SchemaSet::collect(std::move(redacted)));
        }
    });
}

// ---- $bucket / $bucketAuto ----

// The outputs of $bucket and $bucketAuto are accumulators, as those of $group are.
common::Result<KeyMap, Error> bucket_output_derive_keys(
    const std::optional<ad::OrderedMap<ad::Expression>>& output, ResultSetState& state) {
    if (!output)
        return KeyMap{{"count", INTEGRAL.get()}};
    std::vector<KeyMap::value_type> keys;
    keys.reserve(output->size() + 1);
    state.accumulator_context = true;
    for (const auto& [name, expression] : *output) {
        auto derived = derive_schema(expression, state);
        if (!derived) {
            state.accumulator_context = false;
            return common::err(std::move(derived).error());
        }
        keys.emplace_back(name, std::move(*derived).upconvert_missing_to_null());
    }
    state.accumulator_context = false;
    return KeyMap::collect(std::move(keys));
}

StageResult derive_bucket(const ad::Bucket& bucket, ResultSetState& state) {
    QV_TRY(derive_schema(*bucket.group_by, state));
    // A bucket is named by its lower boundary (every boundary but the last), or by the default.
    Schema id;
    const std::size_t lower =
        bucket.boundaries.size() > 1 ? bucket.boundaries.size() - 1 : bucket.boundaries.size();
    for (std::size_t i = 0; i < lower; ++i)
        id = Schema::union_(std::move(id), vantusql::schema::schema_for_bson(bucket.boundaries[i]));
    if (bucket.default_)
        id = Schema::union_(std::move(id), vantusql::schema::schema_for_bson(*bucket.default_));
    KeyMap keys = QV_TRY(bucket_output_derive_keys(bucket.output, state));
    keys.insert_or_assign("_id", std::move(id));
    return std::optional<Schema>(closed_document_of(std::move(keys)));
}

StageResult derive_bucket_auto(const ad::BucketAuto& bucket, ResultSetState& state) {
    Schema group = QV_TRY(derive_schema(*bucket.group_by, state)).upconvert_missing_to_null();
    // A granularity rounds the boundaries to its series of doubles.
    if (bucket.granularity)
        group = Schema::union_(std::move(group), Schema(Atomic::Double));
    Schema id = closed_document_of(KeyMap{{"min", group}, {"max", std::move(group)}});
    KeyMap keys = QV_TRY(bucket_output_derive_keys(bucket.output, state));
    keys.insert_or_assign("_id", std::move(id));
    return std::optional<Schema>(closed_document_of(std::move(keys)));
}

// ---- $setWindowFields ----

StageResult derive_set_window_fields(const ad::SetWindowFields& stage, ResultSetState& state) {
    state.accumulator_context = true;
    Schema result = state.result_set_schema;
    for (const auto& [path, output] : stage.output) {
        auto derived = derive_schema(*output.window_func, state);
        if (!derived) {
            state.accumulator_context = false;
            return common::err(std::move(derived).error());
        }
        insert_required_key_into_document(result, std::move(*derived).upconvert_missing_to_null(),
                                          split_path(path));
    }
    state.accumulator_context = false;
    return std::optional<Schema>(std::move(result));
}

// ---- $densify ----

// The values $densify generates from an existing value of the field: that value plus steps
// (a number of the step's type, or a date), and the bounds it starts from.
Schema densified_values(const Schema& field, const ad::DensifyRange& range) {
    if (field.satisfies(sd::NUMERIC) == Satisfaction::Not)
        return field;
    SchemaSet numbers;
    auto add = [&](Schema s) {
        s = s.intersection(sd::NUMERIC);
        if (const SchemaSet* members = s.as_any_of()) {
            for (const Schema& m : *members)
                numbers.insert(m);
        } else if (!s.is_unsat()) {
            numbers.insert(std::move(s));
        }
    };
    add(field);
    add(vantusql::schema::schema_for_bson(range.step));
    if (const auto* bounds = range.bounds.get_if<ad::DensifyRangeBoundsKind::Array>()) {
        add(vantusql::schema::schema_for_bson((*bounds)[0]));
        add(vantusql::schema::schema_for_bson((*bounds)[1]));
    }
    // Sums of integers may overflow into longs, and those into doubles.
    if (numbers.contains(Schema(Atomic::Integer)))
        numbers.insert(Schema(Atomic::Long));
    if (numbers.contains(Schema(Atomic::Long)))
        numbers.insert(Schema(Atomic::Double));
    return Schema::union_(field, Schema::any_of(std::move(numbers)));
}

StageResult derive_densify(const ad::Densify& densify, const ResultSetState& state) {
    Schema densified = empty_closed_document();
    auto add = [&](const std::string& path, bool generated) {
        const Path segments = split_path(path);
        if (auto existing = get_schema_for_path(state.result_set_schema, segments)) {
            Schema values = generated ? densified_values(*existing, densify.range) : *existing;
            insert_required_key_into_document(densified, std::move(values), segments);
        }
    };
    if (densify.partition_by_fields) {
        for (const std::string& path : *densify.partition_by_fields)
            add(path, false);
    }
    add(densify.field, true);
    return std::optional<Schema>(
        Schema::document_union(state.result_set_schema, std::move(densified)));
}

// ---- $fill ----

StageResult derive_fill(const ad::Fill& fill, ResultSetState& state) {
    for (const auto& [path, output] : fill.output) {
        const Path segments = split_path(path);
        if (output.is(ad::FillOutputKind::Method)) {
            Schema* existing = get_schema_for_path_mut(state.result_set_schema, segments);
            if (!existing)
                return common::err(Error::unknown_reference(path));
            // A value with no earlier (or, for linear, later) one to fill from stays null, and a
            // missing one becomes null; linear filling interpolates numbers into doubles.
            Schema filled = existing->upconvert_missing_to_null();
            if (output.get<ad::FillOutputKind::Method>() == ad::FillMethod::Linear &&
                filled.satisfies(any_of({Atomic::Integer, Atomic::Long, Atomic::Double})) !=
                    Satisfaction::Not)
                filled = Schema::union_(std::move(filled), Schema(Atomic::Double));
            *existing = std::move(filled);
            continue;
        }
        Schema value = QV_TRY(derive_schema(output.get<ad::FillOutputKind::Value>(), state));
        if (Schema* existing = get_schema_for_path_mut(state.result_set_schema, segments)) {
            *existing = Schema::union_(std::move(*existing).subtract_nullish(), std::move(value));
        } else {
            insert_required_key_into_document(state.result_set_schema, std::move(value), segments);
        }
    }
    return std::nullopt;
}

}  // namespace

Schema closed_document_of(KeyMap keys) {
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const auto& [name, schema] : keys)
        names.push_back(name);
    Document document;
    document.keys = std::move(keys);
    document.required = KeySet::from_sorted_unique(std::move(names));
    return Schema(std::move(document));
}

StageResult derive_stage(const ad::Stage& stage, ResultSetState& state) {
    using K = ad::StageKind;
    switch (stage.kind()) {
        case K::Collection:
            return derive_collection(stage.get<K::Collection>(), state);
        case K::Documents:
            return derive_documents(stage.get<K::Documents>(), state);
        case K::Project:
            return derive_project(stage.get<K::Project>(), state);
        case K::ReplaceWith: {
            const ad::ReplaceStage& replace = stage.get<K::ReplaceWith>();
            const ad::Expression& root = replace.is(ad::ReplaceStageKind::NewRoot)
                                             ? replace.get<ad::ReplaceStageKind::NewRoot>()
                                             : replace.get<ad::ReplaceStageKind::Expression>();
            return std::optional<Schema>(QV_TRY(derive_schema(root, state)).simplify());
        }
        case K::Match:
            return derive_match(stage.get<K::Match>(), state);
        case K::Limit:
        case K::Skip:
        case K::Sort:
        case K::Sample:
            return std::nullopt;
        case K::Redact:
            redact_embedded_documents(state.result_set_schema);
            return std::nullopt;
        case K::SortByCount: {
            // Documents without the value are counted under null.
            Schema id = QV_TRY(derive_schema(*stage.get<K::SortByCount>(), state))
                            .upconvert_missing_to_null();
            return std::optional<Schema>(
                closed_document_of(KeyMap{{"_id", std::move(id)}, {"count", INTEGRAL.get()}}));
        }
        case K::Group:
            return derive_group(stage.get<K::Group>(), state);
        case K::Join:
        case K::EquiJoin:
        case K::GeoNear:
            return common::err(Error::invalid_stage(stage));
        case K::Unwind:
            return derive_unwind(stage.get<K::Unwind>(), state);
        case K::Lookup:
            return derive_lookup(stage.get<K::Lookup>(), state);
        case K::AddFields:
            return derive_add_fields(stage.get<K::AddFields>(), state);
        case K::Unset:
            return derive_unset(stage.get<K::Unset>(), state);
        case K::SetWindowFields:
            return derive_set_window_fields(stage.get<K::SetWindowFields>(), state);
        case K::Bucket:
            return derive_bucket(stage.get<K::Bucket>(), state);
        case K::BucketAuto:
            return derive_bucket_auto(stage.get<K::BucketAuto>(), state);
        case K::Count:
            state.result_set_schema =
                closed_document_of(KeyMap{{stage.get<K::Count>(), INTEGRAL.get()}});
            return std::nullopt;
        case K::Densify:
            return derive_densify(stage.get<K::Densify>(), state);
        case K::Facet:
            return derive_facet(stage.get<K::Facet>(), state);
        case K::Fill:
            return derive_fill(stage.get<K::Fill>(), state);
        case K::UnionWith:
            return derive_union_with(stage.get<K::UnionWith>(), state);
        case K::RankFusion:
            return derive_rank_fusion(stage.get<K::RankFusion>(), state);
        case K::GraphLookup:
            return derive_graph_lookup(stage.get<K::GraphLookup>(), state);
        case K::CirroSearchStage:
            if (stage.get<K::CirroSearchStage>().is(ad::CirroSearchStageKind::SearchMeta))
                return std::optional<Schema>(SEARCH_META.get());
            return std::nullopt;
    }
    return common::err(Error::invalid_stage(stage));
}

}  // namespace stages

}  // namespace schema_derivation
