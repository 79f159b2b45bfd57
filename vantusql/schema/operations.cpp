// Intersection, the enumeration of alternatives, and the nullish and document operations.

#include <algorithm>
#include <optional>

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

// A document with no keys, nothing required, open to further keys and not unstable holds every
// document, so meeting with it hands back the other side unchanged, with that side's settled mark.
bool is_any_document(const Document& d) {
    return d.keys.empty() && d.required.empty() && d.additional_properties && !d.unstable;
}

// A schema with whether it is settled (see simplify_in_place). Every level of the intersection
// works on the normal forms of its operands: an operand that is settled is its own normal form
// and so are its parts, so each part is simplified once rather than again at every level above
// it, and nothing is copied for it.
struct Settled {
    Schema schema;
    // True by default: the braced returns of meet_simplified build results from schemas without
    // parts, which are their own normal form.
    bool settled = true;
};

// Declared ahead because meet_each and meet_documents recurse into it before its definition.
Settled meet(const Schema& a, bool a_settled, const Schema& b, bool b_settled);

// `schema_from_anyof_intersection` of the results, simplifying only those not yet settled.
Settled from_alternatives(std::vector<Settled> results) {
    if (results.empty())
        return {};
    // Sorting with Schema::cmp and keeping the last of equal schemas removes duplicates before any
    // simplifying. Example: [B unsettled, A, B settled] becomes [A, B settled], so the later flag
    // wins and B is not simplified.
    sort_keep_last(results, [](const Settled& x, const Settled& y) {
        return Schema::cmp(x.schema, y.schema) < 0;
    });
    bool settled = true;
    std::vector<Schema> members;
    members.reserve(results.size());
    for (Settled& r : results) {
        // Only results not yet settled are simplified, each once, after duplicates are gone.
        if (!r.settled)
            r.settled = simplify_in_place(r.schema);
        settled = settled && r.settled;
        members.push_back(std::move(r.schema));
    }
    // reduce_any_of may clear `settled` when its reduction leaves something that could still
    // change.
    Schema reduced = reduce_any_of(std::move(members), settled);
    return {std::move(reduced), settled};
}

// `x` (left) met with every member, keeping what is not Unsat.
std::vector<Settled> meet_each(const Schema& x, bool x_settled, const SchemaSet& members,
                               bool members_settled) {
    std::vector<Settled> results;
    for (const Schema& m : members) {
        Settled r = meet(x, x_settled, m, members_settled);
        // An Unsat result adds nothing to a union of alternatives, so it is dropped here rather
        // than carried into from_alternatives.
        if (!r.schema.is_unsat())
            results.push_back(std::move(r));
    }
    return results;
}

Settled meet_documents(const Document& d, bool d_settled, const Document& e, bool e_settled) {
    if (is_any_document(d))
        return {Schema(e), e_settled};
    if (is_any_document(e))
        return {Schema(d), d_settled};
    // A key one side requires and cannot lack, which the other side cannot hold, leaves no
    // document in common.
    const auto certain = [](const Document& x, const std::string& key, const Schema& value) {
        // A key counts as certain when it is required and its schema does not accept a missing
        // value, so every document of that side has it.
        return x.required.contains(key) && value.satisfies(Schema::missing()) == Satisfaction::Not;
    };
    Document result;
    bool settled = true;
    auto& entries = Access::entries(result.keys);
    for (const auto& [key, ours] : d.keys) {
        if (const Schema* theirs = e.keys.get(key)) {
            Settled both = meet(ours, d_settled, *theirs, e_settled);
            // The value schemas share nothing, so the key can only be absent. That is impossible
            // if either side certainly has the key; otherwise the key is left out of the result.
            if (both.schema.is_unsat()) {
                if (certain(d, key, ours) || certain(e, key, *theirs))
                    return {};
                continue;
            }
            settled = settled && both.settled;
            entries.emplace_back(key, std::move(both.schema));
            if (d.required.contains(key) || e.required.contains(key))
                result.required.insert(key);
        } else if (e.additional_properties) {
            settled = settled && d_settled;
            entries.emplace_back(key, ours);
        } else if (certain(d, key, ours)) {
            return {};
        }
    }
    // Mirror check: when `d` is closed, a key that only `e` has and certainly requires rules out
    // every document.
    if (!d.additional_properties) {
        for (const auto& [key, theirs] : e.keys) {
            if (!d.keys.contains(key) && certain(e, key, theirs))
                return {};
        }
    }
    // `d` is open, so `e`'s remaining keys keep `e`'s schema. They are inserted after the loop so
    // they fall into key order through insert_or_assign.
    if (d.additional_properties) {
        // Keys of `e` not in the result yet join with e's own schema, not required.
        for (const auto& [key, theirs] : e.keys) {
            if (!result.keys.contains(key)) {
                settled = settled && e_settled;
                result.keys.insert_or_assign(key, theirs);
            }
        }
    }
    // The result is closed as soon as either side is.
    result.additional_properties = d.additional_properties && e.additional_properties;
    // Even with settled key schemas, the document itself may still simplify, for example by
    // dropping keys, so settled_document has the last word.
    settled = settled && settled_document(result);
    return {Schema(std::move(result)), settled};
}

// The intersection of two normal forms.
Settled meet_simplified(const Schema& a, bool a_settled, const Schema& b, bool b_settled) {
    if (a.is_any())
        return {b, b_settled};
    if (b.is_any())
        return {a, a_settled};
    // Unsat absorbs; Any above is the identity.
    if (a.is_unsat() || b.is_unsat())
        return {};
    const SchemaSet* sa = a.as_any_of();
    const SchemaSet* sb = b.as_any_of();
    // Both sides are alternatives, so the meet distributes. For example, (A|B)∩(B|C) becomes
    // ((A∩B)|(A∩C)) | ((B∩B)|(B∩C)), with each inner union reduced before the outer one.
    if (sa && sb) {
        std::vector<Settled> results;
        for (const Schema& s : *sa) {
            Settled r = from_alternatives(meet_each(s, a_settled, *sb, b_settled));
            if (!r.schema.is_unsat())
                results.push_back(std::move(r));
        }
        return from_alternatives(std::move(results));
    }
    if (sa || sb) {
        const SchemaSet& set = sa ? *sa : *sb;
        const Schema& x = sa ? b : a;
        const bool set_settled = sa ? a_settled : b_settled;
        const bool x_settled = sa ? b_settled : a_settled;
        switch (x.kind()) {
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                // A member without parts meets the set only by being one of its members, and then
                // it is the whole result.
                return set.contains(x) ? Settled{x} : Settled{};
            case SchemaKind::Array:
            case SchemaKind::Document:
                // An array or document may partly meet several members, so each meet is kept and
                // the results are united.
                return from_alternatives(meet_each(x, x_settled, set, set_settled));
            default:
                return {};
        }
    }
    // Different kinds share no value, so the intersection is Unsat.
    if (a.kind() != b.kind())
        return {};
    switch (a.kind()) {
        case SchemaKind::Missing:
            return {Schema::missing()};
        case SchemaKind::Atomic:
            return *a.as_atomic() == *b.as_atomic() ? Settled{a} : Settled{};
        case SchemaKind::Array: {
            // Items in common or not, the empty array is in both.
            Settled item = meet(*a.as_array(), a_settled, *b.as_array(), b_settled);
            // The array is exactly as settled as its item.
            return {Schema::array(std::move(item.schema)), item.settled};
        }
        case SchemaKind::Document:
            return meet_documents(*a.as_document(), a_settled, *b.as_document(), b_settled);
        default:
            return {};
    }
}

// The intersection: both operands in normal form first, simplifying only one not settled.
Settled meet(const Schema& a, bool a_settled, const Schema& b, bool b_settled) {
    // deeper keeps deep nesting from exhausting the stack, since meet recurses through arrays,
    // documents and alternatives.
    return deeper([&] {
        std::optional<Schema> a_normal;
        std::optional<Schema> b_normal;
        // A copy is made only when an operand with parts still needs simplifying; settled operands
        // are read in place.
        if (!a_settled && has_parts(a)) {
            a_normal.emplace(a);
            a_settled = simplify_in_place(*a_normal);
        }
        if (!b_settled && has_parts(b)) {
            b_normal.emplace(b);
            b_settled = simplify_in_place(*b_normal);
        }
        // A schema without parts is treated as settled whatever flag it came with.
        return meet_simplified(a_normal ? *a_normal : a, a_settled || !has_parts(a),
                               b_normal ? *b_normal : b, b_settled || !has_parts(b));
    });
}

// The running result of `document_union` over the members of an alternative set.
Schema fold_document_union(Schema running, SchemaSet members) {
    // Each member is moved into document_union in turn, so the set is consumed; the running value
    // starts as the other operand.
    for (Schema& member : Access::members(members)) {
        running = Schema::document_union(std::move(running), std::move(member));
    }
    return running;
}

}  // namespace

// ---- intersection and alternatives ----

Schema Schema::intersection(const Schema& other) const {
    // Neither operand is assumed settled, so each is simplified once at the top and its parts are
    // not simplified again below.
    return meet(*this, false, other, false).schema;
}

Schema Schema::schema_from_anyof_intersection(SchemaSet set) {
    // An empty set gives Unsat directly rather than an AnyOf with no members.
    if (set.empty())
        return Schema::unsat();
    return Schema::any_of(std::move(set)).simplify();
}

SchemaSet Schema::schema_set() const {
    if (const SchemaSet* members = as_any_of())
        return *members;
    // Any is expanded into the alternatives of UNFOLDED_ANY, so it pairs member by member like any
    // other set.
    if (is_any())
        return *UNFOLDED_ANY->as_any_of();
    return SchemaSet{*this};
}

std::vector<std::pair<Schema, Schema>> Schema::cartesian_product(const Schema& other) const {
    const SchemaSet left = simplify().schema_set();
    const SchemaSet right = other.simplify().schema_set();
    // Both sides are ordered sets, so the pairs come out ordered and distinct.
    std::vector<std::pair<Schema, Schema>> pairs;
    // One pair per combination, e.g. 2 left members and 3 right members give 6 pairs.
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
                // Members that must be nullish are dropped; the rest lose their nullish parts
                // recursively.
                if (m.satisfies(NULLISH) != Satisfaction::Must) {
                    kept.push_back(std::move(m).subtract_nullish());
                }
            }
            return Schema::any_of(SchemaSet::collect(std::move(kept)));
        });
    }
    // Any is unfolded into its alternatives first, so the nullish ones among them can be removed.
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
            // Collected again because conversion can make members equal, e.g. Missing and Null
            // both become Null.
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
        // Two documents are merged key by key through Document::union_.
        if (da && db)
            return Schema(Document::union_(std::move(*da), std::move(*db)));
        if (SchemaSet* members = a.as_any_of()) {
            // When `a` is a set of alternatives, the fold starts from `b` whatever kind it is.
            return fold_document_union(std::move(b), std::move(*members));
        }
        if (SchemaSet* members = b.as_any_of(); members && da) {
            return fold_document_union(std::move(a), std::move(*members));
        }
        // Any other pairing of kinds yields EMPTY_DOCUMENT.
        return Schema(EMPTY_DOCUMENT);
    });
}

Document Document::merge(Document self, Document other) {
    Document result;
    if (self.key_overlap || other.key_overlap)
        result.key_overlap = pooled_stats(self.key_overlap, other.key_overlap);
    // A key is required if either side requires it, the result is open if either side is, and it
    // is unstable if either side is.
    result.required = KeySet::set_union(self.required, other.required);
    result.additional_properties = self.additional_properties || other.additional_properties;
    result.unstable = self.unstable || other.unstable;
    result.keys = union_keys(std::move(self.keys), std::move(other.keys));
    return result;
}

const Schema* Schema::get_key(std::string_view key) const {
    const Document* document = as_document();
    // Null for a schema that is not a document and for a key the document lacks.
    return document ? document->keys.get(key) : nullptr;
}

bool Schema::is_unstable() const {
    if (const Document* document = as_document())
        return document->unstable;
    if (const SchemaSet* members = as_any_of()) {
        // A set of alternatives is unstable if any member is, checked recursively; kinds other
        // than documents and sets are never unstable.
        return deeper([&] {
            return std::any_of(members->begin(), members->end(),
                               [](const Schema& m) { return m.is_unstable(); });
        });
    }
    return false;
}

}  // namespace vantusql::schema::definitions
