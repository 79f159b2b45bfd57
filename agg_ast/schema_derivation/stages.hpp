#pragma once
// Internal to stage derivation: the per-stage rules and the driver's fold, shared by the files
// that implement them.

#include <optional>
#include <span>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/schema_derivation/derive.hpp"

namespace schema_derivation::stages {

namespace ad = agg_ast::definitions;

// What a stage yields: a new schema, or nothing when the state's `result_set_schema` already is
// the stage's output. The driver then keeps the state's schema instead of copying it, so a
// nested pipeline costs no copy of what its stages built.
using StageResult = common::Result<std::optional<Schema>, Error>;

StageResult derive_stage(const ad::Stage& stage, ResultSetState& state);

// The driver's fold and finish, without the start rule; the stages are only read.
DeriveResult derive_pipeline(std::span<const ad::Stage> pipeline, ResultSetState& state);

// The stages that read other namespaces or run nested pipelines.
StageResult derive_collection(const ad::Collection& collection, ResultSetState& state);
StageResult derive_lookup(const ad::Lookup& lookup, ResultSetState& state);
StageResult derive_union_with(const ad::UnionWith& union_with, ResultSetState& state);
StageResult derive_facet(const ad::OrderedMap<std::vector<ad::Stage>>& facets,
                         ResultSetState& state);
StageResult derive_graph_lookup(const ad::GraphLookup& graph_lookup, ResultSetState& state);
StageResult derive_rank_fusion(const ad::RankFusion& rank_fusion, ResultSetState& state);

StageResult derive_project(const ad::ProjectStage& project, ResultSetState& state);

// A document of exactly these keys, every one required.
Schema closed_document_of(vantusql::schema::definitions::KeyMap keys);

}  // namespace schema_derivation::stages
