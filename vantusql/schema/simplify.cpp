// The normal form: alternatives flattened, their documents merged, single alternatives
// unwrapped, and the optionality of document keys carried by `required` alone.
//
// The consuming form works in place, so simplifying a schema that is already in normal form
// allocates nothing; the union relies on that for every document it folds. The walk also
// reports whether its result is settled: simplifying it again would change nothing. That
// holds unless documents among alternatives were merged, because the merged document is left
// as the document union made it.

#include <algorithm>

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

// Whether the values of a simplified schema may be missing: its satisfaction of `Missing`,
// answered directly where the kinds decide it.
Satisfaction satisfies_missing(const Schema& schema) {
    switch (schema.kind()) {
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
            return Satisfaction::Must;
        case SchemaKind::Any:
            return Satisfaction::May;
        case SchemaKind::Atomic:
        case SchemaKind::Array:
        case SchemaKind::Document:
            return Satisfaction::Not;
        case SchemaKind::AnyOf: {
            // Alternatives that are all values (a key whose type varies) are never missing.
            const SchemaSet& members = *schema.as_any_of();
            const bool values = !members.empty() &&
                                std::all_of(members.begin(), members.end(), [](const Schema& m) {
                                    const SchemaKind k = m.kind();
                                    return k == SchemaKind::Atomic || k == SchemaKind::Array ||
                                           k == SchemaKind::Document;
                                });
            if (values)
                return Satisfaction::Not;
            break;
        }
    }
    static const Schema missing = Schema::missing();
    return schema.satisfies(missing);
}

Schema simplify_any_of(SchemaSet set, bool& settled);

bool simplify_document(Document& document) {
    bool settled = true;
    auto& entries = Access::entries(document.keys);
    // Keys and required names are both in key order: the required names are rebuilt in place
    // alongside the keys, in one pass, so that a wide document costs no more than its size.
    auto& required = Access::names(document.required);
    std::size_t next_required = 0;
    std::size_t kept_required = 0;
    const auto keep_required = [&] {
        if (kept_required != next_required)
            required[kept_required] = std::move(required[next_required]);
        ++kept_required;
        ++next_required;
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& [key, schema] = entries[i];
        const bool key_settled = simplify_in_place(schema);
        settled = key_settled && settled;
        const Satisfaction missing = satisfies_missing(schema);
        // Required names without a key stay as they are.
        int c = -1;
        while (next_required < required.size() &&
               (c = compare_names(required[next_required], key)) < 0)
            keep_required();
        if (c == 0) {
            if (missing == Satisfaction::Not)
                keep_required();
            else
                ++next_required;
        }
        if (missing == Satisfaction::Must)
            continue;
        if (missing == Satisfaction::May) {
            if (SchemaSet* members = schema.as_any_of()) {
                auto& list = Access::members(*members);
                std::erase_if(list, [](const Schema& m) { return m.is_missing(); });
                // Settled alternatives are their own normal forms: only their set is reduced.
                schema = key_settled ? reduce_any_of(std::move(list), settled)
                                     : simplify_any_of(std::move(*members), settled);
            }
        }
        if (kept != i)
            entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    while (next_required < required.size())
        keep_required();
    required.erase(required.begin() + static_cast<std::ptrdiff_t>(kept_required), required.end());
    return settled;
}

// Clears `settled` when the result is not settled.
Schema simplify_any_of(SchemaSet set, bool& settled) {
    std::vector<Schema> members = std::move(set).into_members();
    for (Schema& member : members)
        settled = simplify_in_place(member) && settled;
    return reduce_any_of(std::move(members), settled);
}

// Whether reduce_any_of would give back these simplified members unchanged: two or more, in
// strict order, without nested alternatives or `Any`, with at most one document. This is the
// usual shape of a field whose type varies, met again at every union.
bool already_reduced(const std::vector<Schema>& members) {
    if (members.size() < 2 || members.back().is_any())
        return false;
    std::size_t documents = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Schema& m = members[i];
        if (m.as_any_of() || (i > 0 && Schema::cmp(members[i - 1], m) >= 0))
            return false;
        documents += m.kind() == SchemaKind::Document;
    }
    return documents <= 1;
}

}  // namespace

Schema reduce_any_of(std::vector<Schema> members, bool& settled) {
    const bool nested = std::any_of(members.begin(), members.end(),
                                    [](const Schema& m) { return m.as_any_of() != nullptr; });
    if (nested) {
        std::vector<Schema> flat;
        flat.reserve(members.size());
        for (Schema& member : members) {
            if (SchemaSet* inner = member.as_any_of()) {
                for (Schema& m : Access::members(*inner))
                    flat.push_back(std::move(m));
            } else {
                flat.push_back(std::move(member));
            }
        }
        members = std::move(flat);
    }
    SchemaSet collected = SchemaSet::collect(std::move(members));
    auto& list = Access::members(collected);

    // Documents sort next to each other; fold them into the first, left to right.
    auto first = std::find_if(list.begin(), list.end(),
                              [](const Schema& m) { return m.kind() == SchemaKind::Document; });
    auto last = std::find_if(first, list.end(),
                             [](const Schema& m) { return m.kind() != SchemaKind::Document; });
    if (last - first > 1) {
        settled = false;
        Document merged = std::move(*first->as_document());
        for (auto it = first + 1; it != last; ++it) {
            merged = Document::union_(std::move(merged), std::move(*it->as_document()));
        }
        *first = Schema(std::move(merged));
        list.erase(first + 1, last);
    }

    if (list.empty())
        return Schema::unsat();
    if (list.back().is_any())
        return Schema::any();
    if (list.size() == 1)
        return std::move(list.front());
    return Schema::any_of(std::move(collected));
}

bool settled_document(const Document& document) {
    for (const auto& [key, schema] : document.keys) {
        const Satisfaction missing = satisfies_missing(schema);
        if (missing == Satisfaction::Not)
            continue;
        // The key would be dropped, lose its Missing alternative or leave `required`.
        if (missing == Satisfaction::Must || document.required.contains(key))
            return false;
        if (const SchemaSet* members = schema.as_any_of()) {
            if (std::any_of(members->begin(), members->end(),
                            [](const Schema& m) { return m.is_missing(); }))
                return false;
        }
    }
    return true;
}

bool simplify_parts(Schema& schema) {
    switch (schema.kind()) {
        case SchemaKind::Array:
            return deeper([&] { return simplify_in_place(*schema.as_array()); });
        case SchemaKind::Document: {
            Document& document = Access::document(schema);
            bool& settled = Access::settled(document);
            if (!settled)
                settled = deeper([&] { return simplify_document(document); });
            return settled;
        }
        case SchemaKind::AnyOf:
            return deeper([&] {
                bool settled = true;
                auto& members = Access::members(*schema.as_any_of());
                for (Schema& member : members)
                    settled = simplify_in_place(member) && settled;
                if (!already_reduced(members))
                    schema = reduce_any_of(std::move(members), settled);
                return settled;
            });
        default:
            return true;
    }
}

Schema Schema::simplify() const& {
    return Schema(*this).simplify();
}

Schema Schema::simplify() && {
    simplify_in_place(*this);
    return std::move(*this);
}

}  // namespace vantusql::schema::definitions
