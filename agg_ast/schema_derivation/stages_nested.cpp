// Derivation of the stages that read other collections or run nested pipelines.

#include <utility>

#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/stages.hpp"

namespace schema_derivation::stages {

namespace {

namespace sd = vantusql::schema::definitions;
using sd::Atomic;
using sd::Document;
using sd::KeyMap;

// The stored schema of a namespace; a namespace without one cannot be derived.
common::Result<const Schema*, Error> find_namespace(const ad::Namespace& ns,
                                                    const ResultSetState& state) {
    // Looks the namespace up in the map shared by every copy of the state. A miss is an
    // unknown_reference error carrying the namespace's text. A hit returns a pointer into that map
    // rather than a copy, so callers copy only where they go on to change the schema.
    const auto found = state.namespace_schemas->find(ns);
    if (found == state.namespace_schemas->end())
        return common::err(Error::unknown_reference(ns.to_text()));
    return &found->second;
}

// A full namespace is used as written. A bare collection name takes the current database, so
// current_db "sales" with from "orders" gives the namespace sales.orders.
ad::Namespace from_to_ns(const ad::LookupFrom& from, const std::string& current_db) {
    if (const auto* ns = from.get_if<ad::LookupFromKind::Namespace>())
        return *ns;
    return {current_db, from.get<ad::LookupFromKind::Collection>()};
}

// A state for a nested pipeline: its own flowing schema, the outer database, variables and
// flags, the same collection schemas.
ResultSetState nested_state(const ResultSetState& outer, Schema start) {
    // in_accumulator is not copied and keeps its default of false, so an accumulator around the
    // lookup does not reach the nested pipeline's expressions.
    ResultSetState nested;
    nested.variables = outer.variables;
    nested.result_set_schema = std::move(start);
    nested.current_db = outer.current_db;
    nested.namespace_schemas = outer.namespace_schemas;
    nested.accumulator_context = outer.accumulator_context;
    nested.nullability = outer.nullability;
    return nested;
}

// Shared by both subquery forms of $lookup. The let expressions are derived against the outer
// state before the nested state exists, so they see the outer documents. The nested pipeline then
// starts from the foreign collection, or from an empty document when there is no from. Its output
// is added in place as a required array at `as` in the outer schema.
StageResult derive_subquery_lookup_schema_helper(
    const std::optional<ad::LookupFrom>& from,
    const std::optional<ad::OrderedMap<ad::Expression>>& let_body,
    const std::vector<ad::Stage>& pipeline, const std::string& as_var, ResultSetState& state) {
    std::vector<std::pair<std::string, Schema>> let_variables;
    if (let_body) {
        let_variables.reserve(let_body->size());
        for (const auto& [name, expression] : *let_body)
            let_variables.emplace_back(name, QV_TRY(derive_schema(expression, state)));
    }
    // A from that names an unknown namespace fails the whole stage here.
    Schema start = from ? *QV_TRY(find_namespace(from_to_ns(*from, state.current_db), state))
                        : Schema(sd::EMPTY_DOCUMENT.get());
    ResultSetState nested = nested_state(state, std::move(start));
    // insert_or_assign lets a let variable shadow an outer variable of the same name, within the
    // nested pipeline only.
    for (auto& [name, schema] : let_variables)
        nested.variables.insert_or_assign(std::move(name), std::move(schema));
    // The nested state is dropped after this; only the pipeline's output schema is kept.
    Schema joined = QV_TRY(derive_pipeline(pipeline, nested));
    insert_required_key_into_document(state.result_set_schema, Schema::array(std::move(joined)),
                                      split_path(as_var));
    // No new schema, because the outer result_set_schema was already changed in place.
    return std::nullopt;
}

}  // namespace

// The flowing schema is replaced by a copy of the stored one; a namespace that is not in the map
// is an error.
StageResult derive_collection(const ad::Collection& collection, ResultSetState& state) {
    const Schema* stored = QV_TRY(find_namespace({collection.db, collection.collection}, state));
    state.result_set_schema = *stored;
    return std::nullopt;
}

StageResult derive_lookup(const ad::Lookup& lookup, ResultSetState& state) {
    switch (lookup.kind()) {
        case ad::LookupKind::Equality: {
            const ad::EqualityLookup& record = lookup.get<ad::LookupKind::Equality>();
            const Schema* foreign =
                QV_TRY(find_namespace(from_to_ns(record.from, state.current_db), state));
            // The joined field holds whole foreign documents, whatever the join keys.
            insert_required_key_into_document(state.result_set_schema, Schema::array(*foreign),
                                              split_path(record.as_var));
            return std::nullopt;
        }
        case ad::LookupKind::ConciseSubquery: {
            const auto& record = lookup.get<ad::LookupKind::ConciseSubquery>();
            return derive_subquery_lookup_schema_helper(record.from, record.let_body,
                                                        record.pipeline, record.as_var, state);
        }
        case ad::LookupKind::Subquery: {
            const auto& record = lookup.get<ad::LookupKind::Subquery>();
            return derive_subquery_lookup_schema_helper(record.from, record.let_body,
                                                        record.pipeline, record.as_var, state);
        }
    }
    // A kind not handled above leaves the flowing schema unchanged.
    return std::nullopt;
}

// There are two forms: a bare collection name, or a record with an optional coll and an optional
// pipeline, at least one of which must be given. The other side's schema is the stored collection
// schema, or the pipeline's output over it, or, for a pipeline with no coll, the pipeline's output
// starting from Any. The flowing schema becomes the union of both sides.
StageResult derive_union_with(const ad::UnionWith& union_with, ResultSetState& state) {
    const std::string* collection = union_with.get_if<ad::UnionWithKind::Collection>();
    const std::vector<ad::Stage>* pipeline = nullptr;
    if (const auto* record = union_with.get_if<ad::UnionWithKind::Pipeline>()) {
        if (!record->coll && !record->pipeline)
            return common::err(Error::not_enough_arguments("$unionWith"));
        collection = record->coll ? &*record->coll : nullptr;
        pipeline = record->pipeline ? &*record->pipeline : nullptr;
    }
    const Schema* stored = nullptr;
    if (collection)
        stored = QV_TRY(find_namespace({state.current_db, *collection}, state));
    Schema other;
    if (pipeline) {
        ResultSetState nested = nested_state(state, stored ? *stored : Schema::any());
        other = QV_TRY(derive_pipeline(*pipeline, nested));
    } else {
        // In the collection-only forms the stored schema joins unchanged.
        other = *stored;
    }
    state.result_set_schema = Schema::union_(std::move(state.result_set_schema), std::move(other));
    return std::nullopt;
}

// Each facet runs on its own clone of the state, so changes to variables or schema in one facet
// never reach another facet or the outer state. The result is a new closed document with one
// required key per facet, each holding an array of that facet's output. Facets "a" and "b" give a
// document with exactly the keys a and b.
StageResult derive_facet(const ad::OrderedMap<std::vector<ad::Stage>>& facets,
                         ResultSetState& state) {
    std::vector<KeyMap::value_type> outputs;
    outputs.reserve(facets.size());
    for (const auto& [name, pipeline] : facets) {
        ResultSetState copy = state.clone();
        Schema result = QV_TRY(derive_pipeline(pipeline, copy));
        outputs.emplace_back(name, Schema::array(std::move(result)));
    }
    return std::optional<Schema>(closed_document_of(KeyMap::collect(std::move(outputs))));
}

StageResult derive_graph_lookup(const ad::GraphLookup& graph_lookup, ResultSetState& state) {
    // found is a copy, so adding depthField does not change the stored schema in the shared map.
    Schema found = *QV_TRY(find_namespace({state.current_db, graph_lookup.from}, state));
    // Each found document gets the depth field as a required Long at that path.
    if (graph_lookup.depth_field)
        insert_required_key_into_document(found, Schema(Atomic::Long),
                                          split_path(*graph_lookup.depth_field));
    insert_required_key_into_document(state.result_set_schema, Schema::array(std::move(found)),
                                      split_path(graph_lookup.as_var));
    return std::nullopt;
}

namespace {

// The "scoreDetails" record that $rankFusion adds on request.
Schema score_details() {
    Document detail;
    detail.keys = KeyMap{
        {"inputPipelineName", Schema(Atomic::String)}, {"rank", Schema(Atomic::Integer)},
        {"weight", Schema(Atomic::Integer)},           {"value", Schema(Atomic::Decimal)},
        {"details", Schema(sd::ANY_ARRAY.get())},
    };
    // Within a detail only inputPipelineName and rank are required; the other keys may be absent.
    detail.required = sd::KeySet{"inputPipelineName", "rank"};
    Document record;
    record.keys = KeyMap{
        {"value", Schema(Atomic::Decimal)},
        {"description", Schema(Atomic::String)},
        {"details", Schema::array(Schema(std::move(detail)))},
    };
    record.required = sd::KeySet{"value", "description"};
    return Schema(std::move(record));
}

}  // namespace

StageResult derive_rank_fusion(const ad::RankFusion& rank_fusion, ResultSetState& state) {
    // Starts from Schema::unsat() and unions in the output of each input pipeline, each one
    // derived on its own clone of the state.
    Schema accumulated = Schema::unsat();
    for (const auto& [name, pipeline] : rank_fusion.input.pipelines) {
        ResultSetState copy = state.clone();
        Schema result = QV_TRY(derive_pipeline(pipeline, copy));
        accumulated = Schema::union_(std::move(accumulated), std::move(result));
    }
    // An absent scoreDetails counts as false. The scoreDetails key is added only when the united
    // output is a single document schema; otherwise the union is returned without it.
    if (rank_fusion.score_details.value_or(false)) {
        if (Document* document = accumulated.as_document()) {
            Document details;
            details.keys = KeyMap{{"scoreDetails", score_details()}};
            details.required = sd::KeySet{"scoreDetails"};
            return std::optional<Schema>(
                Schema(Document::merge(std::move(*document), std::move(details))));
        }
    }
    return std::optional<Schema>(std::move(accumulated));
}

}  // namespace schema_derivation::stages
