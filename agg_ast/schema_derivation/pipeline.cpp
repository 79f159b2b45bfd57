/*
 * Derives the schema of a pipeline's results by running each stage's derivation over one shared
 * state. A stage either returns a new schema, which replaces the flowing one, or has already
 * changed the state in place. derive_schema_for_pipeline can first seed the state from a stored
 * collection schema.
 */
#include <utility>

#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/stages.hpp"
#include "common/stack.hpp"

namespace schema_derivation {

namespace stages {

DeriveResult derive_pipeline(std::span<const ad::Stage> pipeline, ResultSetState& state) {
    for (const ad::Stage& stage : pipeline) {
        // Sub-pipelines re-enter here, as deep as the pipeline nests.
        auto result = common::grow_stack([&] { return derive_stage(stage, state); });
        if (!result)
            return common::err(std::move(result).error());
        // An empty result means the stage already updated state.result_set_schema itself.
        if (result->has_value())
            state.result_set_schema = std::move(**result);
    }
    // Resets the state's schema to Any and returns the final schema simplified.
    return std::exchange(state.result_set_schema, Schema::any()).simplify();
}

}  // namespace stages

DeriveResult derive_schema(const agg_ast::definitions::Stage& stage, ResultSetState& state) {
    auto result = stages::derive_stage(stage, state);
    if (!result)
        return common::err(std::move(result).error());
    if (result->has_value())
        return std::move(**result);
    // Unlike derive_pipeline, this returns a copy without simplifying it and leaves the state's
    // schema in place.
    return state.result_set_schema;
}

DeriveResult derive_schema_for_pipeline(const std::vector<agg_ast::definitions::Stage>& pipeline,
                                        std::optional<std::string> collection,
                                        ResultSetState& state) {
    // Seeds only a still-unknown schema; an unlisted collection leaves it Any.
    if (collection && state.result_set_schema.is_any()) {
        const auto& schemas = *state.namespace_schemas;
        const auto found = schemas.find({state.current_db, std::move(*collection)});
        if (found != schemas.end())
            state.result_set_schema = found->second;
    }
    return stages::derive_pipeline(pipeline, state);
}

}  // namespace schema_derivation
