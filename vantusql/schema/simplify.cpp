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
// answered directly for the schemas without parts.
Satisfaction satisfies_missing(const Schema& schema) {
    static const Schema missing = Schema::missing();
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
        case SchemaKind::AnyOf:
            break;
    }
    return schema.satisfies(missing);
}

Schema simplify_any_of(SchemaSet set, bool& settled);

bool simplify_document(Document& document) {
    bool settled = true;
    auto& entries = Access::entries(document.keys);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& [key, schema] = entries[i];
        settled = simplify_in_place(schema) && settled;
        const Satisfaction missing = satisfies_missing(schema);
        if (missing != Satisfaction::Not)
            document.required.erase(key);
        if (missing == Satisfaction::Must)
            continue;
        if (missing == Satisfaction::May) {
            if (SchemaSet* members = schema.as_any_of()) {
                auto& list = Access::members(*members);
                std::erase_if(list, [](const Schema& m) { return m.is_missing(); });
                schema = simplify_any_of(std::move(*members), settled);
            }
        }
        if (kept != i)
            entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return settled;
}

// Clears `settled` when the result is not settled.
Schema simplify_any_of(SchemaSet set, bool& settled) {
    std::vector<Schema> members = std::move(set).into_members();
    bool nested = false;
    for (Schema& member : members) {
        settled = simplify_in_place(member) && settled;
        nested = nested || member.as_any_of() != nullptr;
    }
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

}  // namespace

bool simplify_in_place(Schema& schema) {
    switch (schema.kind()) {
        case SchemaKind::Array:
            return deeper([&] { return simplify_in_place(*schema.as_array()); });
        case SchemaKind::Document:
            return deeper([&] { return simplify_document(*schema.as_document()); });
        case SchemaKind::AnyOf:
            return deeper([&] {
                bool settled = true;
                schema = simplify_any_of(std::move(*schema.as_any_of()), settled);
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
