// Derivation of $project.

#include <memory>
#include <utility>

#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/stages.hpp"
#include "common/index_map.hpp"
#include "common/stack.hpp"

namespace schema_derivation::stages {

namespace {

namespace sd = vantusql::schema::definitions;
using sd::Document;
using sd::KeyMap;
using sd::SchemaKind;

// How many times a path may pass through `Any` before its node yields `Any`. Each pass derives
// the node's subtree for a document and keeps it both bare and as an array, so a long projected
// path over `Any` would otherwise double the result at every segment.
constexpr unsigned MAX_ANY_EXPANSIONS = 8;

// One node of the tree of projected paths.
struct ProjectPathNode {
    enum class Item : std::uint8_t { None, Exclusion, Inclusion, Assignment };
    Item item = Item::None;
    const ad::Expression* assignment = nullptr;
    // How many assignments this node and the nodes below it hold.
    std::size_t assignments = 0;
    common::IndexMap<std::string, std::unique_ptr<ProjectPathNode>> children;

    ProjectPathNode() = default;
    ProjectPathNode(const ProjectPathNode&) = delete;
    ProjectPathNode& operator=(const ProjectPathNode&) = delete;
    // A dotted key of any length nests as deep as it has segments.
    ~ProjectPathNode() {
        common::grow_stack([&] { children.clear(); });
    }
};

using Children = common::IndexMap<std::string, std::unique_ptr<ProjectPathNode>>;

// The state that assignments are derived with: one copy of the stage's state per root entry,
// made when the first assignment needs it.
class ScratchState {
  public:
    explicit ScratchState(const ResultSetState& outer) : outer_(outer) {}
    ResultSetState& get() {
        if (!copy_)
            copy_.emplace(outer_.clone());
        return *copy_;
    }

  private:
    const ResultSetState& outer_;
    std::optional<ResultSetState> copy_;
};

// Where a node's path is applied: to a field of a document, or to each element of an array
// the field holds.
enum class Place : std::uint8_t { Field, Element };

common::Result<Schema, Error> node_schema(const ProjectPathNode& node, const Schema* current,
                                          ScratchState& state, unsigned any_expansions,
                                          Place place);

// The document a node's children make of a document the path holds. Every document the walk
// reaches lies in the flowing schema, which the stage promoted at every depth, so `input` is
// its own promoted form (promotion changes a promoted schema no further) and is not copied.
common::Result<Schema, Error> children_document(const ProjectPathNode& node,
                                                const Document& promoted, ScratchState& state,
                                                unsigned any_expansions) {
    const Schema any = Schema::any();
    std::vector<KeyMap::value_type> keys;
    keys.reserve(node.children.size());
    for (const auto& entry : node.children) {
        const std::string& segment = entry.first;
        const ProjectPathNode& child = *entry.second;
        const Schema* child_current = promoted.keys.get(segment);
        if (!child_current && promoted.additional_properties)
            child_current = &any;
        keys.emplace_back(segment, QV_TRY(common::grow_stack([&] {
                              return node_schema(child, child_current, state, any_expansions,
                                                 Place::Field);
                          })));
    }
    return closed_document_of(KeyMap::collect(std::move(keys)));
}

// What a path node with nothing of its own makes of a field that holds no document: the
// assignments below it build a document of their own; without any, the field is left out.
common::Result<Schema, Error> without_document(const ProjectPathNode& node, ScratchState& state,
                                               unsigned any_expansions) {
    if (node.assignments == 0)
        return Schema::missing();
    return children_document(node, *sd::EMPTY_DOCUMENT->as_document(), state, any_expansions);
}

common::Result<Schema, Error> node_schema(const ProjectPathNode& node, const Schema* current,
                                          ScratchState& state, unsigned any_expansions,
                                          Place place) {
    using Item = ProjectPathNode::Item;
    if (!current || current->is_missing()) {
        // The path is absent from the incoming documents: only assignments give it a value.
        // A failure here cannot be dropped for a smaller answer, so it fails the stage.
        if (node.item == Item::Assignment)
            return derive_schema(*node.assignment, state.get());
        if (node.item == Item::None)
            return without_document(node, state, any_expansions);
        return Schema::missing();
    }
    if (node.item == Item::Exclusion)
        return Schema::missing();
    // A path through a document with nothing projected at this level: its one alternative is
    // the children's document, left for the stage's final simplification. Simplifying it here
    // would walk everything below again at every level of a deep path.
    if (node.item == Item::None && current->as_document())
        return children_document(node, *current->as_document(), state, any_expansions);
    SchemaSet alternatives;
    if (node.item == Item::Inclusion) {
        alternatives.insert(*current);
    } else if (node.item == Item::Assignment) {
        // An assignment that cannot be derived leaves the path's value unknown: the stage
        // fails and the view is sampled.
        alternatives.insert(QV_TRY(derive_schema(*node.assignment, state.get())));
    }
    if (!node.children.empty()) {
        switch (current->kind()) {
            case SchemaKind::Document:
                alternatives.insert(QV_TRY(
                    children_document(node, *current->as_document(), state, any_expansions)));
                break;
            case SchemaKind::Array: {
                Schema elements = QV_TRY(common::grow_stack([&] {
                    return node_schema(node, current->as_array(), state, any_expansions,
                                       Place::Element);
                }));
                alternatives.insert(Schema::array(std::move(elements)));
                break;
            }
            case SchemaKind::AnyOf:
                for (const Schema& member : *current->as_any_of()) {
                    Schema result = QV_TRY(common::grow_stack(
                        [&] { return node_schema(node, &member, state, any_expansions, place); }));
                    if (!result.is_unsat())
                        alternatives.insert(std::move(result));
                }
                break;
            case SchemaKind::Any: {
                if (any_expansions >= MAX_ANY_EXPANSIONS)
                    return Schema::any();
                const Schema& any_document = sd::ANY_DOCUMENT.get();
                Schema document = QV_TRY(common::grow_stack([&] {
                    return node_schema(node, &any_document, state, any_expansions + 1, place);
                }));
                if (node.item == Item::None && (place == Place::Field || node.assignments > 0))
                    alternatives.insert(QV_TRY(without_document(node, state, any_expansions)));
                // Nested arrays are projected element by element in turn.
                alternatives.insert(
                    Schema::array(Schema::any_of({document, sd::ANY_ARRAY.get()}).simplify()));
                alternatives.insert(std::move(document));
                break;
            }
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                // A field that holds no document is left out, or takes the assignments below;
                // an array element that is no document is dropped from the array, unless
                // assignments below fill its place with a document of their own.
                if (node.item == Item::None && (place == Place::Field || node.assignments > 0))
                    alternatives.insert(QV_TRY(without_document(node, state, any_expansions)));
                break;
            case SchemaKind::Unsat:
                break;
        }
    }
    return Schema::any_of(std::move(alternatives)).simplify();
}

// The output of an inclusion projection for one document schema of the input.
common::Result<Schema, Error> project_document(const Children& root, const Document& input,
                                               bool id_excluded, const ResultSetState& state) {
    const Schema any = Schema::any();
    std::vector<KeyMap::value_type> keys;
    keys.reserve(root.size() + 1);
    for (const auto& [segment, node] : root) {
        // A key an open document does not list may still hold anything.
        const Schema* current = input.keys.get(segment);
        if (!current && input.additional_properties)
            current = &any;
        ScratchState scratch(state);
        keys.emplace_back(segment, QV_TRY(node_schema(*node, current, scratch, 0, Place::Field)));
    }
    if (!root.contains("_id") && !id_excluded) {
        if (const Schema* id = input.keys.get("_id")) {
            keys.emplace_back("_id", *id);
        } else if (input.additional_properties) {
            // An open document may hold an "_id" it does not list.
            keys.emplace_back("_id", any);
        }
    }
    return closed_document_of(KeyMap::collect(std::move(keys)));
}

common::Result<Schema, Error> project_inclusion(const Children& root, bool id_excluded,
                                                const ResultSetState& state) {
    const Schema& flowing = state.result_set_schema;
    if (const Document* document = flowing.as_document())
        return project_document(root, *document, id_excluded, state);
    // Not one document schema: each document alternative is projected alone, and what is not
    // known to be a document is taken as any document.
    std::optional<Schema> united;
    if (const SchemaSet* members = flowing.as_any_of()) {
        for (const Schema& member : *members) {
            const Document* document = member.as_document();
            if (!document && !member.is_any())
                continue;
            Schema projected = QV_TRY(project_document(
                root, document ? *document : *sd::ANY_DOCUMENT->as_document(), id_excluded, state));
            united = united ? Schema::union_(std::move(*united), std::move(projected))
                            : std::move(projected);
        }
    }
    if (united)
        return std::move(*united);
    return project_document(root, *sd::ANY_DOCUMENT->as_document(), id_excluded, state);
}

// One item of the projection with its whole dotted path.
struct FlatItem {
    std::string path;
    ad::ProjectItemKind kind;
    const ad::Expression* expression = nullptr;
};

// Whether a literal inside a nested document of the projection includes (a number other than
// zero, true) or excludes (zero, false) its path; nothing for a value that is computed.
std::optional<ad::ProjectItemKind> flag_of(const ad::Expression& expression) {
    using LK = ad::LiteralKind;
    const auto* literal = expression.get_if<ad::ExpressionKind::Literal>();
    if (!literal)
        return std::nullopt;
    bool included;
    switch (literal->kind()) {
        case LK::Double:
            included = literal->get<LK::Double>() != 0.0;
            break;
        case LK::Boolean:
            included = literal->get<LK::Boolean>();
            break;
        case LK::Int32:
            included = literal->get<LK::Int32>() != 0;
            break;
        case LK::Int64:
            included = literal->get<LK::Int64>() != 0;
            break;
        case LK::Decimal128: {
            const bson::Decimal128& d = literal->get<LK::Decimal128>();
            const std::string text = d.to_string();
            included = d.is_nan() || d.is_infinite() ||
                       text.find_first_of("123456789") < text.find('E');
            break;
        }
        default:
            return std::nullopt;
    }
    return included ? ad::ProjectItemKind::Inclusion : ad::ProjectItemKind::Exclusion;
}

// A document that is no expression is a projection of the paths below its key, its numbers
// and booleans flags: {a: {b: 1, c: "$x"}} includes a.b and computes a.c.
void flatten(std::string path, ad::ProjectItemKind kind, const ad::Expression* expression,
             std::vector<FlatItem>& out) {
    const auto* nested = expression ? expression->get_if<ad::ExpressionKind::Document>() : nullptr;
    if (!nested || nested->empty()) {
        out.push_back(FlatItem{std::move(path), kind, expression});
        return;
    }
    for (const auto& [key, value] : *nested) {
        std::string below = path + "." + key;
        if (const auto flag = flag_of(value))
            out.push_back(FlatItem{std::move(below), *flag, nullptr});
        else
            common::grow_stack([&] {
                flatten(std::move(below), ad::ProjectItemKind::Assignment, &value, out);
            });
    }
}

}  // namespace

StageResult derive_project(const ad::ProjectStage& project, ResultSetState& state) {
    if (project.items.empty())
        return common::err(Error::invalid_project_stage());
    promote_missing_in_place(state.result_set_schema);

    std::vector<FlatItem> items;
    for (const auto& [key, item] : project.items) {
        const auto* expression = item.get_if<ad::ProjectItemKind::Assignment>();
        flatten(key, item.kind(), expression, items);
    }

    bool id_excluded = false;
    bool exclusion = true;
    for (const FlatItem& item : items) {
        const bool excludes = item.kind == ad::ProjectItemKind::Exclusion;
        if (item.path == "_id" && excludes)
            id_excluded = true;
        if (!excludes && (items.size() == 1 || item.path != "_id"))
            exclusion = false;
    }

    if (exclusion) {
        // "_id" kept by name stays.
        for (const FlatItem& item : items) {
            if (item.kind == ad::ProjectItemKind::Exclusion)
                remove_field(state.result_set_schema, split_path(item.path));
        }
        state.result_set_schema = std::move(state.result_set_schema).simplify();
        return std::nullopt;
    }

    Children root;
    std::vector<ProjectPathNode*> path_nodes;
    for (const FlatItem& item : items) {
        const std::string& key = item.path;
        if (item.kind == ad::ProjectItemKind::Exclusion)
            continue;
        Children* level = &root;
        path_nodes.clear();
        for (std::string& segment : split_path(key)) {
            std::unique_ptr<ProjectPathNode>* found = level->get(segment);
            if (!found) {
                level->insert(segment, std::make_unique<ProjectPathNode>());
                found = level->get(segment);
            }
            path_nodes.push_back(found->get());
            level = &path_nodes.back()->children;
        }
        ProjectPathNode* node = path_nodes.back();
        const bool was_assignment = node->item == ProjectPathNode::Item::Assignment;
        if (item.kind == ad::ProjectItemKind::Assignment) {
            node->item = ProjectPathNode::Item::Assignment;
            node->assignment = item.expression;
        } else {
            node->item = ProjectPathNode::Item::Inclusion;
            node->assignment = nullptr;
        }
        const bool is_assignment = node->item == ProjectPathNode::Item::Assignment;
        if (was_assignment != is_assignment) {
            for (ProjectPathNode* on_path : path_nodes)
                on_path->assignments =
                    is_assignment ? on_path->assignments + 1 : on_path->assignments - 1;
        }
    }

    // The output replaces the flowing schema, so that is not simplified again here.
    Schema output = QV_TRY(project_inclusion(root, id_excluded, state));
    return std::optional<Schema>(std::move(output).simplify());
}

}  // namespace schema_derivation::stages
