/*
 * Collects into a set every namespace a pipeline reads, walking its stages and recursing into the
 * sub-pipelines of lookups, unions and facets. get_namespaces_for_pipeline starts walk, which adds
 * the current (database, collection) when there is one and hands each stage to walk_stage. Stages
 * that carry a sub-pipeline call walk_nested, which re-enters walk with the database and
 * collection in force inside that sub-pipeline. All results land in one shared std::set, so a
 * namespace named twice appears once.
 */
#include "agg_ast/schema_derivation/namespaces.hpp"

#include <span>
#include <utility>

#include "common/stack.hpp"

namespace schema_derivation {

namespace {

namespace ad = agg_ast::definitions;
using Namespaces = std::set<ad::Namespace>;

// Declared ahead because walk_nested, defined before it, calls it, and walk in turn reaches
// walk_nested through walk_stage.
void walk(std::span<const ad::Stage> pipeline, const std::string& database,
          const std::optional<std::string>& collection, Namespaces& out);

void walk_nested(std::span<const ad::Stage> pipeline, const std::string& database,
                 const std::optional<std::string>& collection, Namespaces& out) {
    // Every recursion into a sub-pipeline goes through common::grow_stack rather than calling walk
    // directly, since the nesting depth follows the input.
    common::grow_stack([&] { walk(pipeline, database, collection, out); });
}

// The database and collection a lookup's `from` names, a bare name taking `database`.
ad::Namespace from_namespace(const ad::LookupFrom& from, const std::string& database) {
    if (const auto* ns = from.get_if<ad::LookupFromKind::Namespace>())
        return *ns;
    return {database, from.get<ad::LookupFromKind::Collection>()};
}

// With no `from`, the sub-pipeline is walked with no collection, so only the namespaces its own
// stages name are added. With one, walk adds that namespace and its database becomes the default
// for bare names inside. Example: database "db" and a `from` naming database "other" and
// collection "c", with an inner $unionWith of "u", gives ("other", "c") and ("other", "u").
void walk_subquery(const std::optional<ad::LookupFrom>& from,
                   const std::vector<ad::Stage>& pipeline, const std::string& database,
                   Namespaces& out) {
    if (!from) {
        walk_nested(pipeline, database, std::nullopt, out);
        return;
    }
    ad::Namespace ns = from_namespace(*from, database);
    walk_nested(pipeline, ns.database, std::move(ns.collection), out);
}

void walk_stage(const ad::Stage& stage, const std::string& database,
                const std::optional<std::string>& collection, Namespaces& out) {
    switch (stage.kind()) {
        case ad::StageKind::Collection: {
            const auto& record = stage.get<ad::StageKind::Collection>();
            out.insert({record.db, record.collection});
            return;
        }
        case ad::StageKind::Join: {
            // The sub-pipeline of $join is not walked.
            const ad::Join& join = *stage.get<ad::StageKind::Join>();
            // A join without a collection adds nothing; a missing database falls back to the
            // enclosing one.
            if (join.collection)
                out.insert({join.database.value_or(database), *join.collection});
            return;
        }
        case ad::StageKind::EquiJoin: {
            const ad::EquiJoin& join = stage.get<ad::StageKind::EquiJoin>();
            // Same rule as for $join.
            if (join.collection)
                out.insert({join.database.value_or(database), *join.collection});
            return;
        }
        case ad::StageKind::Lookup: {
            const ad::Lookup& lookup = stage.get<ad::StageKind::Lookup>();
            switch (lookup.kind()) {
                case ad::LookupKind::Equality:
                    out.insert(
                        from_namespace(lookup.get<ad::LookupKind::Equality>().from, database));
                    return;
                case ad::LookupKind::ConciseSubquery: {
                    const auto& record = lookup.get<ad::LookupKind::ConciseSubquery>();
                    walk_subquery(record.from, record.pipeline, database, out);
                    return;
                }
                case ad::LookupKind::Subquery: {
                    const auto& record = lookup.get<ad::LookupKind::Subquery>();
                    walk_subquery(record.from, record.pipeline, database, out);
                    return;
                }
            }
            return;
        }
        // Each facet is walked with the outer database and collection, which adds the outer
        // collection again; the set keeps one copy.
        case ad::StageKind::Facet:
            for (const auto& [name, facet] : stage.get<ad::StageKind::Facet>())
                walk_nested(facet, database, collection, out);
            return;
        case ad::StageKind::UnionWith: {
            const ad::UnionWith& union_with = stage.get<ad::StageKind::UnionWith>();
            // A bare collection name pairs with the enclosing database.
            if (const auto* name = union_with.get_if<ad::UnionWithKind::Collection>()) {
                out.insert({database, *name});
                return;
            }
            const auto& record = union_with.get<ad::UnionWithKind::Pipeline>();
            // A pipeline with a collection adds that collection through walk and then walks the
            // stages; without a pipeline, only the collection, if any, is added.
            if (record.pipeline) {
                walk_nested(*record.pipeline, database, record.coll, out);
            } else if (record.coll) {
                out.insert({database, *record.coll});
            }
            return;
        }
        case ad::StageKind::GraphLookup:
            out.insert({database, stage.get<ad::StageKind::GraphLookup>().from});
            return;
        // Other stages name no source.
        default:
            return;
    }
}

void walk(std::span<const ad::Stage> pipeline, const std::string& database,
          const std::optional<std::string>& collection, Namespaces& out) {
    if (collection)
        out.insert({database, *collection});
    for (const ad::Stage& stage : pipeline)
        walk_stage(stage, database, collection, out);
}

}  // namespace

// The vector converts to the span that walk takes; an empty pipeline with no collection gives an
// empty set.
std::set<ad::Namespace> get_namespaces_for_pipeline(std::vector<ad::Stage> pipeline,
                                                    std::string database,
                                                    std::optional<std::string> collection) {
    Namespaces out;
    walk(pipeline, database, collection, out);
    return out;
}

}  // namespace schema_derivation
