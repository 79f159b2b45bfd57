// The containment test: whether the values of one schema are values of another.
// It walks both schemas in place and allocates nothing.

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

const Schema& any_value() {
    static const Schema any = Schema::any();
    return any;
}

const Schema& missing_value() {
    static const Schema missing = Schema::missing();
    return missing;
}

}  // namespace

// The order of checks matters: a schema with no values (Unsat, or AnyOf with no members) satisfies
// anything, even Unsat, before `other` is looked at. Only after that does an Unsat target give Not
// and an Any target give Must.
Satisfaction Schema::satisfies(const Schema& other) const {
    const SchemaSet* members = as_any_of();
    if (is_unsat())
        return Satisfaction::Must;
    if (members && members->empty())
        return Satisfaction::Must;
    if (other.is_unsat())
        return Satisfaction::Not;
    if (other.is_any())
        return Satisfaction::Must;
    // When this schema has alternatives, the result is their common verdict. For example, members
    // answering Must and Not together give May.
    if (members) {
        // Every member is tested; any disagreement among them gives May.
        return deeper([&] {
            // The initial Not is only there to start `running`. `first` makes the first member's
            // verdict replace it instead of being compared with it.
            bool first = true;
            Satisfaction running = Satisfaction::Not;
            for (const Schema& member : *members) {
                const Satisfaction result = member.satisfies(other);
                if (first) {
                    running = result;
                    first = false;
                } else if (result != running) {
                    running = Satisfaction::May;
                }
            }
            return running;
        });
    }
    // Any against a target that is neither Any nor Unsat gives May. This is decided before the
    // target's alternatives are examined.
    if (is_any())
        return Satisfaction::May;
    // A single schema against alternatives takes the best verdict over them, through
    // `satisfies_any_of`.
    if (const SchemaSet* alternatives = other.as_any_of()) {
        return deeper([&] { return satisfies_any_of(*alternatives); });
    }
    // From here neither side has alternatives, and the kinds must match for anything but Not. For
    // example, Atomic against Document gives Not.
    switch (kind()) {
        case SchemaKind::Missing:
            return other.is_missing() ? Satisfaction::Must : Satisfaction::Not;
        case SchemaKind::Atomic: {
            const Atomic* theirs = other.as_atomic();
            // Atomic types match only when they are equal. No atomic type satisfies a different
            // one, such as Integer against Long.
            return theirs && *theirs == *as_atomic() ? Satisfaction::Must : Satisfaction::Not;
        }
        case SchemaKind::Array: {
            const Schema* theirs = other.as_array();
            if (!theirs)
                return Satisfaction::Not;
            return deeper([&] { return as_array()->satisfies(*theirs); });
        }
        case SchemaKind::Document: {
            const Document* theirs = other.as_document();
            if (!theirs)
                return Satisfaction::Not;
            return deeper([&] { return as_document()->satisfies(*theirs); });
        }
        // Unsat, Any and AnyOf on this side all returned above.
        default:
            return Satisfaction::Not;
    }
}

// The first Must returns at once. Otherwise the result is May if any member gave May, else Not. An
// empty set gives Not.
Satisfaction Schema::satisfies_any_of(const SchemaSet& set) const {
    bool may = false;
    for (const Schema& member : set) {
        switch (satisfies(member)) {
            case Satisfaction::Must:
                return Satisfaction::Must;
            case Satisfaction::May:
                may = true;
                break;
            case Satisfaction::Not:
                break;
        }
    }
    return may ? Satisfaction::May : Satisfaction::Not;
}

// The verdict starts at Must and only ever drops to May or returns Not.
Satisfaction Document::satisfies(const Document& other) const {
    const Document& d = *this;
    const Document& e = other;
    Satisfaction running = Satisfaction::Must;
    // When `e` admits no other keys, each key `d` may produce must be known to `e`. A required key
    // of `d` that `e` neither lists nor requires gives Not. An optional key of `d` that `e` does
    // not know makes it May.
    if (!e.additional_properties) {
        for (const std::string& name : d.required) {
            if (!e.keys.contains(name) && !e.required.contains(name))
                return Satisfaction::Not;
        }
        // An open `d` may produce keys that `e` does not allow, so the best outcome is May.
        if (d.additional_properties) {
            running = Satisfaction::May;
        } else {
            for (const auto& entry : d.keys) {
                if (!e.keys.contains(entry.first) && !e.required.contains(entry.first)) {
                    running = Satisfaction::May;
                    break;
                }
            }
        }
    }
    // Each key `e` lists is checked against what `d` says of it. That is `d`'s own schema, else
    // Any when `d` is open, else Missing. Any Not ends the test.
    for (const auto& [key, theirs] : e.keys) {
        const Schema* ours = d.keys.get(key);
        const Schema& left =
            ours ? *ours : (d.additional_properties ? any_value() : missing_value());
        switch (left.satisfies(theirs)) {
            case Satisfaction::Not:
                return Satisfaction::Not;
            case Satisfaction::May:
                running = Satisfaction::May;
                break;
            case Satisfaction::Must:
                break;
        }
    }
    // For a key `e` requires, it is enough that `d` requires it too. If `d` only lists the key, or
    // merely allows extra keys, the key may be absent, so the result is May. If `d` cannot have
    // the key at all, the result is Not.
    for (const std::string& name : e.required) {
        if (d.required.contains(name))
            continue;
        if (d.keys.contains(name)) {
            running = Satisfaction::May;
        } else if (!d.additional_properties) {
            return Satisfaction::Not;
        } else {
            running = Satisfaction::May;
        }
    }
    return running;
}

}  // namespace vantusql::schema::definitions
