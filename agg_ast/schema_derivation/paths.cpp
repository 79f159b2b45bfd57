/*
 * Reads, narrows and rewrites schemas along dotted field paths. `split_path` makes the segments,
 * and the readers follow them through documents, arrays and alternatives: `get_schema_for_path`
 * answers with a copy, and the two `_mut` finders answer with a pointer into the schema.
 * `narrow_at_path` applies a caller's narrowing at the end of a path and prunes alternatives that
 * cannot pass. The setters add a required key, remove a key, or make optional keys required with
 * `Missing` in their values. Recursion on nested schemas goes through `common::grow_stack`, and
 * type names and BSON codes map to schemas at the end.
 */
#include "agg_ast/schema_derivation/paths.hpp"

#include <optional>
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

// Splits at every dot and keeps empty segments: "a.b" gives "a", "b"; "a..b" gives "a", "", "b";
// "" gives one empty segment. A numeric segment is kept as text.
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

// The schema of the values at `path`. It is nullopt where no value can have the path: a closed
// document without the key, a non-null atomic, `Unsat` or an empty `AnyOf`. Below null or
// `Missing` it is `Missing`. An empty path gives a copy of `schema`.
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
                // Below an unknown value, anything may be at the rest of the path.
                return Schema::any();
            case SchemaKind::Array: {
                // The array is crossed without using up a segment: the same segment `i` applies to
                // its items, so an index segment is read as a key of the elements.
                auto found = common::grow_stack(
                    [&] { return get_schema_for_path(*current->as_array(), path.subspan(i)); });
                // Elements that hold nothing at the path are left out, so an array whose
                // elements never do yields an empty array.
                return Schema::array(found ? std::move(*found) : Schema::unsat());
            }
            case SchemaKind::AnyOf: {
                const SchemaSet& members = *current->as_any_of();
                if (members.empty())
                    return std::nullopt;
                SchemaSet results;
                for (const Schema& member : members) {
                    auto found = common::grow_stack(
                        [&] { return get_schema_for_path(member, path.subspan(i)); });
                    // A member without the path counts as `Missing`, so the union records that the
                    // value may be absent. For example, {a: int} | string at "a" gives int |
                    // Missing.
                    results.insert(found ? std::move(*found) : Schema::missing());
                }
                return Schema::any_of(std::move(results)).simplify();
            }
            case SchemaKind::Missing:
                return Schema::missing();
            case SchemaKind::Atomic:
                // A path below null reads as missing; below any other atomic it cannot exist.
                if (*current->as_atomic() == Atomic::Null)
                    return Schema::missing();
                return std::nullopt;
            case SchemaKind::Unsat:
                return std::nullopt;
        }
    }
    // Reached only when every segment found a key in a document.
    return *current;
}

// A pointer to the schema stored at `path`, or null. Arrays are entered without using up a
// segment, and nested ones in turn. Only existing keys of documents are followed: an `AnyOf`,
// `Any` or atomic on the way gives null.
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

// Whether any alternative is of `kind`.
bool has_member(const SchemaSet& members, SchemaKind kind) {
    for (const Schema& member : members) {
        if (member.kind() == kind)
            return true;
    }
    return false;
}

// The lone document among the alternatives, when one document can stand for them all: it is
// the only alternative, or, for the documents a pipeline carries, the only document among
// alternatives that describe no document anyway.
const Schema* lone_document(const SchemaSet& members, bool documents_only) {
    const Schema* found = nullptr;
    for (const Schema& member : members) {
        if (member.as_document()) {
            if (found)
                return nullptr;
            found = &member;
        } else if (!documents_only || member.is_any()) {
            return nullptr;
        }
    }
    return found;
}

// An open document that lists `key` as `Any` and leaves it optional.
Document open_document_with(std::string key) {
    Document document;
    document.keys.insert_or_assign(std::move(key), Schema::any());
    document.additional_properties = true;
    return document;
}

// Only non-empty runs of decimal digits count, with no bound on length: "0", "007" and "12" do,
// "-1" and "" do not.
bool is_array_index(std::string_view segment) {
    if (segment.empty())
        return false;
    for (char c : segment) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

// A pointer to the place at `path`, creating open keys as `Any` where needed; null where the place
// cannot be reached. Only the top level may turn `Any` into a document or collapse alternatives to
// their lone document, because the pipeline carries documents there. No key created here becomes
// required.
Schema* get_or_create_schema_for_path_mut(Schema& schema, PathView path) {
    Schema* current = &schema;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& segment = path[i];
        const bool top = i == 0;
        switch (current->kind()) {
            case SchemaKind::Any:
                // Below the top an unknown value may be anything but a document too.
                if (!top)
                    return nullptr;
                *current = Schema(open_document_with(segment));
                break;
            case SchemaKind::AnyOf: {
                const Schema* document = lone_document(*current->as_any_of(), top);
                if (!document)
                    return nullptr;
                *current = Schema(*document);
                break;
            }
            case SchemaKind::Document:
                break;
            case SchemaKind::Array:
                // One element's place says nothing of the others.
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
            // An open document gains the key as `Any`, left optional.
            document.keys.insert_or_assign(segment, Schema::any());
            next = document.keys.get(segment);
        }
        current = next;
    }
    return current;
}

// True for `Unsat` and for alternatives that all describe no value, an empty `AnyOf` included.
// `Missing` is a value here.
bool describes_no_value(const Schema& schema) {
    if (schema.is_unsat())
        return true;
    const SchemaSet* members = schema.as_any_of();
    if (!members)
        return false;
    for (const Schema& member : *members) {
        if (!common::grow_stack([&] { return describes_no_value(member); }))
            return false;
    }
    return true;
}

namespace {

// Narrows a schema at one path for a filter condition. `walk` answers whether some value could
// pass, so that alternatives which cannot pass are dropped. It holds a reference to the caller's
// narrowing function and lives for one `narrow_at_path` call.
class PathNarrower {
  public:
    PathNarrower(PathTraversal traversal, const std::function<void(Schema&)>& narrow)
        : traversal_(traversal), narrow_(narrow) {
        // Narrows `Missing` once to learn whether an absent value passes the condition. That
        // answer is used wherever the path may reach no value.
        Schema missing = Schema::missing();
        narrow_(missing);
        missing_passes_ = !describes_no_value(missing);
    }

    // Narrows `schema` in place; says whether a value it describes can pass.
    bool walk(Schema& schema, PathView path, bool documents_only) const {
        if (path.empty()) {
            narrow_(schema);
            // An alternative narrowed to nothing cannot pass.
            return !describes_no_value(schema);
        }
        switch (schema.kind()) {
            case SchemaKind::Document:
                return walk_document(*schema.as_document(), path);
            case SchemaKind::Any:
                // At the root of a pipeline's documents, an unknown value is taken to be any
                // document.
                if (documents_only) {
                    schema = vantusql::schema::definitions::ANY_DOCUMENT.get();
                    return walk_document(*schema.as_document(), path);
                }
                // Elsewhere `Any` is unfolded into its alternatives, so the non-documents among
                // them can be dropped.
                schema = UNFOLDED_ANY.get();
                return walk_alternatives(schema, path, documents_only);
            case SchemaKind::AnyOf:
                return walk_alternatives(schema, path, documents_only);
            case SchemaKind::Array: {
                // An index segment reaches one element; an unknown element may be anything.
                if (traversal_ == PathTraversal::Expression || is_array_index(path.front()))
                    return true;
                const Schema& items = *schema.as_array();
                if (items.is_any())
                    return true;
                // Only a copy of the items is narrowed: one passing element is enough for the
                // array, so the others keep their full schema. The path may also reach no element,
                // so a passing absent value lets the array pass too.
                Schema elements = items;
                return common::grow_stack([&] { return walk(elements, path, false); }) ||
                       missing_passes_;
            }
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                // A path below a non-document value reads as absent.
                return missing_passes_;
            case SchemaKind::Unsat:
                return false;
        }
        return true;
    }

  private:
    // Narrows the value at the first key. A key missing from a closed document is absent. An open
    // document gains the key as `Any` before narrowing, even when the walk then fails.
    bool walk_document(Document& document, PathView path) const {
        const std::string& key = path.front();
        Schema* value = document.keys.get(key);
        if (!value) {
            if (!document.additional_properties)
                return missing_passes_;
            document.keys.insert_or_assign(key, Schema::any());
            value = document.keys.get(key);
        }
        // A key that may be absent passes as well when an absent value passes.
        const bool optional = !document.required.contains(key);
        return common::grow_stack([&] { return walk(*value, path.subspan(1), false); }) ||
               (optional && missing_passes_);
    }

    // Walks each alternative and rebuilds the set. `Unsat` members are dropped, and so is any
    // non-document member that cannot pass. Documents are kept whatever their answer. One kept
    // member replaces the `AnyOf`; none leaves an empty `AnyOf`, which describes no value.
    bool walk_alternatives(Schema& schema, PathView path, bool documents_only) const {
        std::vector<Schema> members = std::move(*schema.as_any_of()).into_members();
        std::vector<Schema> kept;
        kept.reserve(members.size());
        bool passes = false;
        for (Schema& member : members) {
            if (member.is_unsat())
                continue;
            const bool document = member.as_document() != nullptr;
            const bool member_passes =
                common::grow_stack([&] { return walk(member, path, documents_only); });
            passes = passes || member_passes;
            if (document || member_passes)
                kept.push_back(std::move(member));
        }
        if (kept.size() == 1) {
            schema = std::move(kept.front());
        } else {
            schema = Schema::any_of(SchemaSet::collect(std::move(kept)));
        }
        return passes;
    }

    PathTraversal traversal_;
    const std::function<void(Schema&)>& narrow_;
    bool missing_passes_ = false;
};

}  // namespace

void narrow_at_path(Schema& schema, PathView path, PathTraversal traversal, bool root_is_document,
                    const std::function<void(Schema&)>& narrow) {
    // `root_is_document` applies to the top level only, since every deeper walk passes false; the
    // answer of the walk is not needed here.
    PathNarrower(traversal, narrow).walk(schema, path, root_is_document);
}

namespace {

// Declared ahead of `set_in_document` because the two recurse into each other.
Schema set_below(Schema current, Schema insert, PathView path, ArrayOnPath arrays);

// The inserted schema goes by value down the path and is copied only where alternatives fork
// it, the last of them taking it over: a joined sub-pipeline's schema can be large, and one
// copy of it per level of a nest costs the square of the depth.
Schema take_or_copy(Schema& insert, bool last) {
    if (last)
        return std::move(insert);
    return insert;
}

// Sets the path in one document; its first key becomes required.
void set_in_document(Document& document, Schema insert, PathView path, ArrayOnPath arrays) {
    const std::string& key = path.front();
    if (path.size() == 1) {
        document.keys.insert_or_assign(key, std::move(insert));
    } else {
        Schema below;
        if (Schema* existing = document.keys.get(key)) {
            // The old value is moved out; its slot is overwritten below.
            below = std::move(*existing);
            // A key that may be absent takes a document of the rest of the path as well.
            if (!document.required.contains(key))
                below = Schema::any_of({std::move(below), Schema::missing()});
        } else {
            // An absent key of a closed document becomes `Missing`, which `set_below` turns into a
            // new document. For example, setting "a.b" in a closed {} gives {a: {b: insert}}, with
            // both keys required.
            below = document.additional_properties ? Schema::any() : Schema::missing();
        }
        document.keys.insert_or_assign(key, common::grow_stack([&] {
                                           return set_below(std::move(below), std::move(insert),
                                                            path.subspan(1), arrays);
                                       }));
    }
    document.required.insert(key);
}

// A document holding only the path, each level's key required.
Schema new_document(Schema insert, PathView path, ArrayOnPath arrays) {
    Document document;
    set_in_document(document, std::move(insert), path, arrays);
    return Schema(std::move(document));
}

// The values at a place after the (non-empty) path below it is set.
Schema set_below(Schema current, Schema insert, PathView path, ArrayOnPath arrays) {
    switch (current.kind()) {
        case SchemaKind::Document:
            set_in_document(*current.as_document(), std::move(insert), path, arrays);
            return current;
        case SchemaKind::Array:
            // With `Replace` the array gives way to a document of the path.
            if (arrays == ArrayOnPath::Replace)
                return new_document(std::move(insert), path, arrays);
            // Nested arrays are entered in turn; an empty array stays empty.
            *current.as_array() = common::grow_stack([&] {
                return set_below(std::move(*current.as_array()), std::move(insert), path, arrays);
            });
            return current;
        case SchemaKind::AnyOf: {
            // The last member that is not `Unsat` takes over `insert`, and earlier members get
            // copies. With members {A, B, Unsat}, `last` is 1.
            std::vector<Schema> members = std::move(*current.as_any_of()).into_members();
            std::size_t last = members.size();
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!members[i].is_unsat())
                    last = i;
            }
            std::optional<Schema> united;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].is_unsat())
                    continue;
                Schema set = common::grow_stack([&] {
                    return set_below(std::move(members[i]), take_or_copy(insert, i == last), path,
                                     arrays);
                });
                united =
                    united ? Schema::union_(std::move(*united), std::move(set)) : std::move(set);
            }
            // Alternatives that were all `Unsat`, or none at all, stay `Unsat`.
            return united ? std::move(*united) : Schema::unsat();
        }
        case SchemaKind::Any: {
            // A document keeps its other keys; anything else becomes a document of the path.
            Schema document = vantusql::schema::definitions::ANY_DOCUMENT.get();
            set_in_document(*document.as_document(), std::move(insert), path, arrays);
            if (arrays == ArrayOnPath::Replace)
                return document;
            // An array of unknown elements stays any array: spelling out its elements would
            // copy the document once more at every level of a long path.
            return Schema::any_of({std::move(document), ANY_ARRAY.get()});
        }
        case SchemaKind::Missing:
        case SchemaKind::Atomic:
            // A value that is no document is replaced by a document holding just the path.
            return new_document(std::move(insert), path, arrays);
        case SchemaKind::Unsat:
            return current;
    }
    return current;
}

}  // namespace

// Sets `path` as a required key in the documents a pipeline carries. An empty path, a
// non-document, `Any` alone, or alternatives without a document member are left unchanged.
void insert_required_key_into_document(Schema& schema, Schema insert, PathView path,
                                       ArrayOnPath arrays) {
    if (path.empty())
        return;
    if (Document* document = schema.as_document()) {
        set_in_document(*document, std::move(insert), path, arrays);
        return;
    }
    const SchemaSet* members = schema.as_any_of();
    if (!members || !has_member(*members, SchemaKind::Document))
        return;
    // The alternatives of flowing documents that are no documents describe none: every
    // document alternative takes the path, any document as well, the others are dropped.
    std::vector<Schema> all = std::move(*schema.as_any_of()).into_members();
    // The last `Any` or document member takes over `insert`. `united` is always set at the end,
    // because `has_member` found a document.
    std::size_t last = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].is_any() || all[i].kind() == SchemaKind::Document)
            last = i;
    }
    std::optional<Schema> united;
    for (std::size_t i = 0; i < all.size(); ++i) {
        Schema& member = all[i];
        if (member.is_any())
            member = vantusql::schema::definitions::ANY_DOCUMENT.get();
        Document* document = member.as_document();
        if (!document)
            continue;
        set_in_document(*document, take_or_copy(insert, i == last), path, arrays);
        united = united ? Schema::union_(std::move(*united), std::move(member)) : std::move(member);
    }
    schema = std::move(*united);
}

// Removes the last key of `path`, and its required name, from every document the path reaches.
// Arrays and alternatives are entered, and an absent key on the way ends the walk. `Any` and the
// other kinds are left as they are.
void remove_field(Schema& schema, PathView path) {
    if (path.empty())
        return;
    switch (schema.kind()) {
        case SchemaKind::Document: {
            Document& document = *schema.as_document();
            if (path.size() == 1) {
                document.keys.erase(path.front());
                document.required.erase(path.front());
            } else if (Schema* value = document.keys.get(path.front())) {
                common::grow_stack([&] { remove_field(*value, path.subspan(1)); });
            }
            return;
        }
        case SchemaKind::Array:
            // Every element that is a document loses the field; nested arrays are entered.
            common::grow_stack([&] { remove_field(*schema.as_array(), path); });
            return;
        case SchemaKind::AnyOf: {
            std::vector<Schema> members = std::move(*schema.as_any_of()).into_members();
            for (Schema& member : members)
                common::grow_stack([&] { remove_field(member, path); });
            // The alternatives are rebuilt from the changed members.
            schema = Schema::any_of(SchemaSet::collect(std::move(members)));
            return;
        }
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
        case SchemaKind::Atomic:
        case SchemaKind::Any:
            return;
    }
}

namespace {

// Only documents, arrays and alternatives can hold an optional key.
bool may_promote(const Schema& schema) {
    const SchemaKind kind = schema.kind();
    return kind == SchemaKind::Document || kind == SchemaKind::Array || kind == SchemaKind::AnyOf;
}

}  // namespace

// Makes every optional key required, with `Missing` added to its value, at every depth. For
// example, {a: int, b: string} with only "a" required becomes {a: int, b: string | Missing}, with
// both required. Names in `required` that are not keys are kept.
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
                // Moves to the first required name not less than `key`.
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
                // The keys are already in byte order without duplicates, as `from_sorted_unique`
                // needs.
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
            // Several leaf alternatives need nothing done. A single-member `AnyOf` goes on so that
            // it is unwrapped below.
            if (leaves && current.size() != 1)
                return;
            std::vector<Schema> members = std::move(*schema.as_any_of()).into_members();
            SchemaSet promoted;
            for (Schema& member : members) {
                if (may_promote(member))
                    common::grow_stack([&] { promote_missing_in_place(member); });
                promoted.insert(std::move(member));
            }
            // A lone member replaces its `AnyOf`.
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

// The same on a copy, leaving `schema` unchanged.
Schema promote_missing(const Schema& schema) {
    Schema promoted = schema;
    promote_missing_in_place(promoted);
    return promoted;
}

// Removes the alternatives that are members of `set`, after unfolding `Any` so that its kinds can
// be removed one by one. Any other schema that is not an `AnyOf` is left as it is. One remaining
// member is unwrapped; none leaves an empty `AnyOf`.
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

// The schema for a BSON type code: "object" and "array" give any document and any array; an
// unknown code gives nullopt.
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

// A linear search for an exact, case-sensitive name in `TYPES`; a name not in the table gives
// nullopt.
std::optional<Schema> schema_for_type_str(std::string_view name) {
    for (const TypeEntry& entry : TYPES) {
        if (entry.name == name)
            return schema_for_code(entry.code);
    }
    return std::nullopt;
}

// Takes the same codes as `TYPES`: -1 and 127 are valid, and a code not in the table gives
// nullopt.
std::optional<Schema> schema_for_type_numeric(std::int32_t code) {
    return schema_for_code(code);
}

}  // namespace schema_derivation
