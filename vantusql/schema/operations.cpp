// Intersection, the enumeration of alternatives, and the nullish and document operations.

#include <algorithm>

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

bool is_any_document(const Document& d) {
    return d.keys.empty() && d.required.empty() && d.additional_properties && !d.unstable;
}

Schema intersect_documents(const Document& d, const Document& e) {
    if (is_any_document(d))
        return Schema(e);
    if (is_any_document(e))
        return Schema(d);
    Document result;
    auto& entries = Access::entries(result.keys);
    for (const auto& [key, ours] : d.keys) {
        if (const Schema* theirs = e.keys.get(key)) {
            Schema both = ours.intersection(*theirs);
            if (both.is_unsat())
                continue;
            entries.emplace_back(key, std::move(both));
            if (d.required.contains(key) || e.required.contains(key))
                result.required.insert(key);
        } else if (e.additional_properties) {
            entries.emplace_back(key, ours);
        }
    }
    if (d.additional_properties) {
        // Keys of `e` not in the result yet join with e's own schema, not required.
        for (const auto& [key, theirs] : e.keys) {
            if (!result.keys.contains(key))
                result.keys.insert_or_assign(key, theirs);
        }
    }
    result.additional_properties = d.additional_properties && e.additional_properties;
    if (result.keys.empty())
        return Schema::unsat();
    return Schema(std::move(result));
}

// Intersects `x` (left) with every member, keeping what is not Unsat.
SchemaSet intersect_each(const Schema& x, const SchemaSet& members) {
    std::vector<Schema> results;
    for (const Schema& m : members) {
        Schema r = x.intersection(m);
        if (!r.is_unsat())
            results.push_back(std::move(r));
    }
    return SchemaSet::collect(std::move(results));
}

Schema intersect_simplified(const Schema& a, const Schema& b) {
    if (a.is_any())
        return b;
    if (b.is_any())
        return a;
    if (a.is_unsat() || b.is_unsat())
        return Schema::unsat();
    const SchemaSet* sa = a.as_any_of();
    const SchemaSet* sb = b.as_any_of();
    if (sa && sb) {
        std::vector<Schema> results;
        for (const Schema& s : *sa) {
            Schema r = Schema::schema_from_anyof_intersection(intersect_each(s, *sb));
            if (!r.is_unsat())
                results.push_back(std::move(r));
        }
        return Schema::schema_from_anyof_intersection(SchemaSet::collect(std::move(results)));
    }
    if (sa || sb) {
        const SchemaSet& set = sa ? *sa : *sb;
        const Schema& x = sa ? b : a;
        switch (x.kind()) {
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                return set.contains(x) ? x : Schema::unsat();
            case SchemaKind::Array:
            case SchemaKind::Document:
                return Schema::schema_from_anyof_intersection(intersect_each(x, set));
            default:
                return Schema::unsat();
        }
    }
    if (a.kind() != b.kind())
        return Schema::unsat();
    switch (a.kind()) {
        case SchemaKind::Missing:
            return Schema::missing();
        case SchemaKind::Atomic:
            return *a.as_atomic() == *b.as_atomic() ? a : Schema::unsat();
        case SchemaKind::Array: {
            Schema item = a.as_array()->intersection(*b.as_array());
            if (item.is_unsat())
                return Schema::unsat();
            return Schema::array(std::move(item));
        }
        case SchemaKind::Document:
            return intersect_documents(*a.as_document(), *b.as_document());
        default:
            return Schema::unsat();
    }
}

// The running result of `document_union` over the members of an alternative set.
Schema fold_document_union(Schema running, SchemaSet members) {
    for (Schema& member : Access::members(members)) {
        running = Schema::document_union(std::move(running), std::move(member));
    }
    return running;
}

}  // namespace

// ---- intersection and alternatives ----

Schema Schema::intersection(const Schema& other) const {
    return deeper([&] { return intersect_simplified(simplify(), other.simplify()); });
}

Schema Schema::schema_from_anyof_intersection(SchemaSet set) {
    if (set.empty())
        return Schema::unsat();
    return Schema::any_of(std::move(set)).simplify();
}

SchemaSet Schema::schema_set() const {
    if (const SchemaSet* members = as_any_of())
        return *members;
    if (is_any())
        return *UNFOLDED_ANY->as_any_of();
    return SchemaSet{*this};
}

std::vector<std::pair<Schema, Schema>> Schema::cartesian_product(const Schema& other) const {
    const SchemaSet left = simplify().schema_set();
    const SchemaSet right = other.simplify().schema_set();
    // Both sides are ordered sets, so the pairs come out ordered and distinct.
    std::vector<std::pair<Schema, Schema>> pairs;
    pairs.reserve(left.size() * right.size());
    for (const Schema& x : left) {
        for (const Schema& y : right)
            pairs.emplace_back(x, y);
    }
    return pairs;
}

// ---- nullish operations ----

Schema Schema::subtract_nullish() && {
    if (SchemaSet* members = as_any_of()) {
        return deeper([&] {
            std::vector<Schema> kept;
            for (Schema& m : Access::members(*members)) {
                if (m.satisfies(NULLISH) != Satisfaction::Must) {
                    kept.push_back(std::move(m).subtract_nullish());
                }
            }
            return Schema::any_of(SchemaSet::collect(std::move(kept)));
        });
    }
    if (is_any())
        return UNFOLDED_ANY->subtract_nullish();
    if (satisfies(NULLISH) == Satisfaction::Must)
        return Schema::unsat();
    return std::move(*this);
}

Schema Schema::upconvert_missing_to_null() && {
    if (is_missing())
        return Schema(Atomic::Null);
    if (SchemaSet* members = as_any_of()) {
        return deeper([&] {
            std::vector<Schema> converted;
            converted.reserve(members->size());
            for (Schema& m : Access::members(*members)) {
                converted.push_back(std::move(m).upconvert_missing_to_null());
            }
            return Schema::any_of(SchemaSet::collect(std::move(converted)));
        });
    }
    if (is_any())
        return UNFOLDED_ANY->upconvert_missing_to_null();
    return std::move(*this);
}

// ---- document operations ----

Schema Schema::document_union(Schema a, Schema b) {
    return deeper([&] {
        Document* da = a.as_document();
        Document* db = b.as_document();
        if (da && db)
            return Schema(Document::union_(std::move(*da), std::move(*db)));
        if (SchemaSet* members = a.as_any_of()) {
            return fold_document_union(std::move(b), std::move(*members));
        }
        if (SchemaSet* members = b.as_any_of(); members && da) {
            return fold_document_union(std::move(a), std::move(*members));
        }
        return Schema(EMPTY_DOCUMENT);
    });
}

Document Document::merge(Document self, Document other) {
    Document result;
    if (self.key_overlap || other.key_overlap)
        result.key_overlap = pooled_stats(self.key_overlap, other.key_overlap);
    result.required = KeySet::set_union(self.required, other.required);
    result.additional_properties = self.additional_properties || other.additional_properties;
    result.unstable = self.unstable || other.unstable;
    result.keys = union_keys(std::move(self.keys), std::move(other.keys));
    return result;
}

const Schema* Schema::get_key(std::string_view key) const {
    const Document* document = as_document();
    return document ? document->keys.get(key) : nullptr;
}

bool Schema::is_unstable() const {
    if (const Document* document = as_document())
        return document->unstable;
    if (const SchemaSet* members = as_any_of()) {
        return deeper([&] {
            return std::any_of(members->begin(), members->end(),
                               [](const Schema& m) { return m.is_unstable(); });
        });
    }
    return false;
}

}  // namespace vantusql::schema::definitions
