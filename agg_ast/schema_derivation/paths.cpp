#include "agg_ast/schema_derivation/paths.hpp"

#include <utility>

#include "common/stack.hpp"

namespace schema_derivation {

using vantusql::schema::definitions::ANY_ARRAY;
using vantusql::schema::definitions::ANY_DOCUMENT;
using vantusql::schema::definitions::Atomic;
using vantusql::schema::definitions::Document;
using vantusql::schema::definitions::KeySet;
using vantusql::schema::definitions::SchemaKind;
using vantusql::schema::definitions::UNFOLDED_ANY;

Path split_path(std::string_view dotted) {
    Path segments;
    for (;;) {
        const auto dot = dotted.find('.');
        segments.emplace_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos)
            return segments;
        dotted.remove_prefix(dot + 1);
    }
}

std::optional<Schema> get_schema_for_path(const Schema& schema, PathView path) {
    const Schema* current = &schema;
    for (std::size_t i = 0; i < path.size(); ++i) {
        switch (current->kind()) {
            case SchemaKind::Document: {
                const Document& document = *current->as_document();
                if (const Schema* found = document.keys.get(path[i])) {
                    current = found;
                    continue;
                }
                // An open document may hold anything under a key it does not list.
                if (document.additional_properties)
                    return Schema::any();
                return std::nullopt;
            }
            case SchemaKind::Any:
                return Schema::any();
            case SchemaKind::Array: {
                auto found = common::grow_stack(
                    [&] { return get_schema_for_path(*current->as_array(), path.subspan(i)); });
                if (!found)
                    return std::nullopt;
                return Schema::array(std::move(*found));
            }
            case SchemaKind::AnyOf: {
                const SchemaSet& members = *current->as_any_of();
                if (members.empty())
                    return std::nullopt;
                SchemaSet results;
                for (const Schema& member : members) {
                    auto found = common::grow_stack(
                        [&] { return get_schema_for_path(member, path.subspan(i)); });
                    results.insert(found ? std::move(*found) : Schema::missing());
                }
                return Schema::any_of(std::move(results)).simplify();
            }
            case SchemaKind::Missing:
                return Schema::missing();
            case SchemaKind::Atomic:
                if (*current->as_atomic() == Atomic::Null)
                    return Schema::missing();
                return std::nullopt;
            case SchemaKind::Unsat:
                return std::nullopt;
        }
    }
    return *current;
}

Schema* get_schema_for_path_mut(Schema& schema, PathView path) {
    Schema* current = &schema;
    std::size_t i = 0;
    while (i < path.size()) {
        if (Schema* items = current->as_array()) {
            current = items;
            continue;
        }
        Document* document = current->as_document();
        if (!document)
            return nullptr;
        current = document->keys.get(path[i]);
        if (!current)
            return nullptr;
        ++i;
    }
    return current;
}

namespace {

// The first member of a kind in set order, taken out of an `AnyOf` that then is dropped.
Schema take_first_member(Schema& any_of, SchemaKind kind) {
    std::vector<Schema> members = std::move(*any_of.as_any_of()).into_members();
    for (Schema& member : members) {
        if (member.kind() == kind)
            return std::move(member);
    }
    return Schema::unsat();
}

bool has_member(const SchemaSet& members, SchemaKind kind) {
    for (const Schema& member : members) {
        if (member.kind() == kind)
            return true;
    }
    return false;
}

Document open_document_with(std::string key) {
    Document document;
    document.keys.insert_or_assign(std::move(key), Schema::any());
    document.additional_properties = true;
    return document;
}

}  // namespace

Schema* get_or_create_schema_for_path_mut(Schema& schema, PathView path) {
    Schema* current = &schema;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::string& segment = path[i];
        switch (current->kind()) {
            case SchemaKind::Array:
                current = current->as_array();
                continue;
            case SchemaKind::Any:
                *current = Schema(open_document_with(segment));
                break;
            case SchemaKind::AnyOf: {
                const SchemaSet& members = *current->as_any_of();
                if (has_member(members, SchemaKind::Document)) {
                    *current = take_first_member(*current, SchemaKind::Document);
                    break;
                }
                if (has_member(members, SchemaKind::Array)) {
                    *current = take_first_member(*current, SchemaKind::Array);
                    continue;
                }
                *current = Schema::any_of({});
                return nullptr;
            }
            case SchemaKind::Document:
                break;
            case SchemaKind::Unsat:
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                return nullptr;
        }
        Document& document = *current->as_document();
        Schema* next = document.keys.get(segment);
        if (!next) {
            if (!document.additional_properties)
                return nullptr;
            document.keys.insert_or_assign(segment, Schema::any());
            next = document.keys.get(segment);
        }
        current = next;
        ++i;
    }
    return current;
}

Schema* insert_required_key_into_document_helper(Schema* schema, Schema insert, std::string key,
                                                 bool overwrite) {
    if (!schema)
        return nullptr;
    if (const SchemaSet* members = schema->as_any_of()) {
        if (!has_member(*members, SchemaKind::Document))
            return nullptr;
        *schema = take_first_member(*schema, SchemaKind::Document);
    }
    Document* document = schema->as_document();
    if (!document)
        return nullptr;
    if (overwrite || !document->keys.contains(key))
        document->keys.insert_or_assign(key, std::move(insert));
    document->required.insert(key);
    return document->keys.get(key);
}

void insert_required_key_into_document(Schema& schema, Schema insert, PathView path) {
    if (path.empty())
        return;
    Schema* current = &schema;
    for (std::size_t i = 0; i + 1 < path.size() && current; ++i) {
        current = insert_required_key_into_document_helper(
            current, Schema(vantusql::schema::definitions::EMPTY_DOCUMENT.get()), path[i], false);
    }
    insert_required_key_into_document_helper(current, std::move(insert), path.back(), true);
}

namespace {

void remove_key(Document& document, std::string_view key) {
    document.keys.erase(key);
    document.required.erase(key);
}

}  // namespace

void remove_field(Schema& schema, PathView path) {
    if (path.empty())
        return;
    Schema* parent = get_schema_for_path_mut(schema, path.first(path.size() - 1));
    if (!parent)
        return;
    const std::string& key = path.back();
    if (Document* document = parent->as_document()) {
        remove_key(*document, key);
        return;
    }
    if (Schema* items = parent->as_array()) {
        if (Document* document = items->as_document())
            remove_key(*document, key);
        return;
    }
    const SchemaSet* members = parent->as_any_of();
    if (!members)
        return;
    std::size_t documents = 0;
    for (const Schema& member : *members)
        documents += member.kind() == SchemaKind::Document;
    if (documents != 1)
        return;
    std::vector<Schema> all = std::move(*parent->as_any_of()).into_members();
    SchemaSet rest;
    for (Schema& member : all) {
        if (Document* document = member.as_document()) {
            remove_key(*document, key);
            // A document left without keys is dropped from the alternatives.
            if (document->keys.empty())
                continue;
        }
        rest.insert(std::move(member));
    }
    *parent = Schema::any_of(std::move(rest));
}

namespace {

// Only documents, arrays and alternatives can hold an optional key.
bool may_promote(const Schema& schema) {
    const SchemaKind kind = schema.kind();
    return kind == SchemaKind::Document || kind == SchemaKind::Array || kind == SchemaKind::AnyOf;
}

}  // namespace

void promote_missing_in_place(Schema& schema) {
    switch (schema.kind()) {
        case SchemaKind::Array:
            if (may_promote(*schema.as_array()))
                common::grow_stack([&] { promote_missing_in_place(*schema.as_array()); });
            return;
        case SchemaKind::Document: {
            Document& document = *schema.as_document();
            // Keys and required names are both in byte order: one merged walk finds the
            // optional keys.
            auto required = document.required.begin();
            const auto required_end = document.required.end();
            bool all_required = true;
            for (auto& entry : document.keys) {
                const std::string& key = entry.first;
                Schema& value = entry.second;
                while (required != required_end && *required < key)
                    ++required;
                if (required == required_end || *required != key) {
                    value = Schema::union_(std::move(value), Schema::missing());
                    all_required = false;
                }
                if (may_promote(value))
                    common::grow_stack([&] { promote_missing_in_place(value); });
            }
            // One merge of the sorted names, rather than an insertion per optional key.
            if (!all_required) {
                std::vector<std::string> names;
                names.reserve(document.keys.size());
                for (const auto& entry : document.keys)
                    names.push_back(entry.first);
                document.required = KeySet::set_union(document.required,
                                                      KeySet::from_sorted_unique(std::move(names)));
            }
            return;
        }
        case SchemaKind::AnyOf: {
            const SchemaSet& current = *schema.as_any_of();
            bool leaves = true;
            for (const Schema& member : current)
                leaves = leaves && !may_promote(member);
            if (leaves && current.size() != 1)
                return;
            std::vector<Schema> members = std::move(*schema.as_any_of()).into_members();
            SchemaSet promoted;
            for (Schema& member : members) {
                if (may_promote(member))
                    common::grow_stack([&] { promote_missing_in_place(member); });
                promoted.insert(std::move(member));
            }
            if (promoted.size() == 1) {
                schema = std::move(std::move(promoted).into_members().front());
            } else {
                schema = Schema::any_of(std::move(promoted));
            }
            return;
        }
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
        case SchemaKind::Atomic:
        case SchemaKind::Any:
            return;
    }
}

Schema promote_missing(const Schema& schema) {
    Schema promoted = schema;
    promote_missing_in_place(promoted);
    return promoted;
}

void schema_difference(Schema& schema, const SchemaSet& set) {
    if (schema.is_any())
        schema = UNFOLDED_ANY.get();
    if (!schema.as_any_of())
        return;
    std::vector<Schema> members = std::move(*schema.as_any_of()).into_members();
    SchemaSet remaining;
    for (Schema& member : members) {
        if (!set.contains(member))
            remaining.insert(std::move(member));
    }
    if (remaining.size() == 1) {
        schema = std::move(std::move(remaining).into_members().front());
    } else {
        schema = Schema::any_of(std::move(remaining));
    }
}

namespace {

struct TypeEntry {
    std::string_view name;
    std::int32_t code;
};

// The type names and BSON type codes; "object" and "array" are not atomic.
constexpr TypeEntry TYPES[] = {
    {"double", 1},      {"string", 2},     {"object", 3},
    {"array", 4},       {"binData", 5},    {"undefined", 6},
    {"objectId", 7},    {"bool", 8},       {"date", 9},
    {"null", 10},       {"regex", 11},     {"dbPointer", 12},
    {"javascript", 13}, {"symbol", 14},    {"javascriptWithScope", 15},
    {"int", 16},        {"timestamp", 17}, {"long", 18},
    {"decimal", 19},    {"minKey", -1},    {"maxKey", 127},
};

std::optional<Schema> schema_for_code(std::int32_t code) {
    switch (code) {
        case 1:
            return Schema(Atomic::Double);
        case 2:
            return Schema(Atomic::String);
        case 3:
            return ANY_DOCUMENT.get();
        case 4:
            return ANY_ARRAY.get();
        case 5:
            return Schema(Atomic::BinData);
        case 6:
            return Schema(Atomic::Undefined);
        case 7:
            return Schema(Atomic::ObjectId);
        case 8:
            return Schema(Atomic::Boolean);
        case 9:
            return Schema(Atomic::Date);
        case 10:
            return Schema(Atomic::Null);
        case 11:
            return Schema(Atomic::Regex);
        case 12:
            return Schema(Atomic::DbPointer);
        case 13:
            return Schema(Atomic::Javascript);
        case 14:
            return Schema(Atomic::Symbol);
        case 15:
            return Schema(Atomic::JavascriptWithScope);
        case 16:
            return Schema(Atomic::Integer);
        case 17:
            return Schema(Atomic::Timestamp);
        case 18:
            return Schema(Atomic::Long);
        case 19:
            return Schema(Atomic::Decimal);
        case -1:
            return Schema(Atomic::MinKey);
        case 127:
            return Schema(Atomic::MaxKey);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<Schema> schema_for_type_str(std::string_view name) {
    for (const TypeEntry& entry : TYPES) {
        if (entry.name == name)
            return schema_for_code(entry.code);
    }
    return std::nullopt;
}

std::optional<Schema> schema_for_type_numeric(std::int32_t code) {
    return schema_for_code(code);
}

}  // namespace schema_derivation
