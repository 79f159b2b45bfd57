// The schema value itself: containers, copies, equality and the total order.

#include <algorithm>
#include <array>
#include <cassert>

#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

// Maps the sign from `compare_names` to a weak ordering, so names order by the same rule as
// `name_less` in the sorted containers.
std::weak_ordering compare_text(std::string_view a, std::string_view b) {
    const int c = compare_names(a, b);
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Uses `operator<` alone and gives equivalent when neither side is less. It orders sizes, flags,
// kinds and atomic types.
template <class T>
std::weak_ordering compare_plain(const T& a, const T& b) {
    return a < b ? std::weak_ordering::less
                 : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Compares entries by key only, so entries with equal keys are equivalent whatever their schemas.
bool key_less(const KeyMap::value_type& a, const KeyMap::value_type& b) {
    return name_less(a.first, b.first);
}

}  // namespace

// ---- KeySet ----

KeySet::KeySet(std::initializer_list<std::string> names) {
    // Each name goes through `insert`, so repeated names in the list are dropped and the result
    // stays sorted.
    for (const auto& name : names)
        insert(name);
}

KeySet KeySet::from_sorted_unique(std::vector<std::string> names) {
    // In builds with assertions, this checks that no adjacent pair is equal or descending. The
    // vector is then adopted as is, without sorting.
    assert(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end());
    KeySet set;
    set.names_ = std::move(names);
    return set;
}

// A binary search finds the insertion point, which keeps `names_` sorted. An equal name already
// present returns false and leaves the set unchanged. Each insert shifts the later names, so
// building a large set one name at a time is quadratic in the worst case.
bool KeySet::insert(std::string name) {
    auto it = std::lower_bound(names_.begin(), names_.end(), name, name_less);
    if (it != names_.end() && names_equal(*it, name))
        return false;
    names_.insert(it, std::move(name));
    return true;
}

// Returns whether a name was removed. An absent name leaves the set unchanged.
bool KeySet::erase(std::string_view name) {
    auto it = std::lower_bound(names_.begin(), names_.end(), name, name_less);
    if (it == names_.end() || !names_equal(*it, name))
        return false;
    names_.erase(it);
    return true;
}

// This is correct only because `names_` stays sorted by `name_less`, the same comparator used
// here.
bool KeySet::contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name, name_less);
}

void KeySet::retain_common(const KeySet& other) {
    retain_names(names_, other.names_,
                 [](const std::string& name) -> std::string_view { return name; });
}

// Both inputs are sorted, so `std::set_union` merges them in one pass and writes a shared name
// once. For example, {a,b} and {b,c} give {a,b,c}. Reserving the sum of the sizes covers the case
// where no name is shared.
KeySet KeySet::set_union(const KeySet& a, const KeySet& b) {
    KeySet out;
    out.names_.reserve(a.size() + b.size());
    std::set_union(a.names_.begin(), a.names_.end(), b.names_.begin(), b.names_.end(),
                   std::back_inserter(out.names_), name_less);
    return out;
}

// The comparison is lexicographic. The first differing name decides, otherwise the shorter set is
// less. For example, {a} < {a,b} and {a,c} > {a,b}.
std::weak_ordering KeySet::operator<=>(const KeySet& other) const {
    const std::size_t n = std::min(size(), other.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_text(names_[i], other.names_[i]); c != 0)
            return c;
    }
    return compare_plain(size(), other.size());
}

// ---- SchemaSet ----

SchemaSet::SchemaSet(std::initializer_list<Schema> members)
    : SchemaSet(collect(std::vector<Schema>(members))) {}

// Members are sorted by `SchemaLess`, and `sort_keep_last` handles equivalent members before the
// vector is adopted. This gives the order that `insert` and `contains` search.
SchemaSet SchemaSet::collect(std::vector<Schema> members) {
    sort_keep_last(members, SchemaLess());
    SchemaSet set;
    set.members_ = std::move(members);
    return set;
}

// Uses the same binary-search pattern as `KeySet::insert`, with equality meaning that
// `Schema::cmp` returns equivalent.
bool SchemaSet::insert(Schema member) {
    auto it = std::lower_bound(members_.begin(), members_.end(), member, SchemaLess());
    if (it != members_.end() && Schema::cmp(*it, member) == 0)
        return false;
    members_.insert(it, std::move(member));
    return true;
}

bool SchemaSet::contains(const Schema& member) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), member, SchemaLess());
    return it != members_.end() && Schema::cmp(*it, member) == 0;
}

SchemaSet::const_iterator SchemaSet::erase(const_iterator position) {
    return members_.erase(position);
}

// ---- KeyMap ----

KeyMap::KeyMap(std::initializer_list<value_type> entries)
    : KeyMap(collect(std::vector<value_type>(entries))) {}

// Works like `SchemaSet::collect`, but entries are ordered by key alone through `key_less`.
KeyMap KeyMap::collect(std::vector<value_type> entries) {
    sort_keep_last(entries, key_less);
    KeyMap map;
    map.entries_ = std::move(entries);
    return map;
}

// Returns a pointer into `entries_`, or null when the key is absent. A later `insert_or_assign`
// that adds a key, or any `erase`, shifts the vector and can leave the pointer dangling.
const Schema* KeyMap::get(std::string_view key) const {
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const value_type& e, std::string_view k) { return name_less(e.first, k); });
    return it != entries_.end() && names_equal(it->first, key) ? &it->second : nullptr;
}

// Reuses the const lookup. The `const_cast` only restores the constness this non-const overload
// already has.
Schema* KeyMap::get(std::string_view key) {
    return const_cast<Schema*>(std::as_const(*this).get(key));
}

// An existing key has its schema replaced in place. Otherwise the entry is inserted at its sorted
// position.
void KeyMap::insert_or_assign(std::string key, Schema schema) {
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const value_type& e, const std::string& k) { return name_less(e.first, k); });
    if (it != entries_.end() && names_equal(it->first, key)) {
        it->second = std::move(schema);
    } else {
        entries_.emplace(it, std::move(key), std::move(schema));
    }
}

bool KeyMap::erase(std::string_view key) {
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const value_type& e, std::string_view k) { return name_less(e.first, k); });
    if (it == entries_.end() || !names_equal(it->first, key))
        return false;
    entries_.erase(it);
    return true;
}

// ---- Schema: copies and destruction ----

Schema::Schema(const Schema& other) {
    // The copy is built kind by kind, so Array, Document and AnyOf copies each run inside `deeper`
    // as they recurse into nested schemas. An Unsat source leaves `value_` as default-constructed.
    switch (other.kind()) {
        case SchemaKind::Unsat:
            break;
        case SchemaKind::Missing:
            value_ = MissingTag{};
            break;
        case SchemaKind::Atomic:
            value_ = *other.as_atomic();
            break;
        case SchemaKind::Any:
            value_ = AnyTag{};
            break;
        case SchemaKind::Array:
            deeper([&] {
                const Schema* item = other.as_array();
                // An array without an element schema copies as an array of a default-constructed
                // Schema.
                value_ = item ? std::make_unique<Schema>(*item) : std::make_unique<Schema>();
            });
            break;
        case SchemaKind::Document:
            deeper([&] {
                const Document* document = other.as_document();
                if (!document) {
                    value_ = std::make_unique<Document>();
                    return;
                }
                auto copy = std::make_unique<Document>(*document);
                // Copies the source's `settled` marker onto the new document, so the copy keeps
                // whether simplifying it would change anything.
                copy->settled.value_ = document->settled.value_;
                value_ = std::move(copy);
            });
            break;
        case SchemaKind::AnyOf:
            deeper([&] { value_ = *other.as_any_of(); });
            break;
    }
}

Schema& Schema::operator=(const Schema& other) {
    // The full copy is built before assignment, so a throw while copying leaves `*this` as it was.
    // Self-assignment is skipped.
    if (this != &other)
        *this = Schema(other);
    return *this;
}

void Schema::release() noexcept {
    // Dropping a child recurses into its own children; each level checks the stack.
    deeper([this] { value_.emplace<0>(); });
}

// ---- equality ----

bool operator==(const KeyMap& a, const KeyMap& b) {
    // Equality is entry by entry in order. Both maps keep their entries sorted by key.
    return a.entries_ == b.entries_;
}

bool operator==(const Document& a, const Document& b) {
    // Cheap field checks run first. `key_overlap` and `settled` take no part in equality.
    if (a.additional_properties != b.additional_properties || a.unstable != b.unstable ||
        a.keys.size() != b.keys.size() || !(a.required == b.required)) {
        return false;
    }
    // The key counts are equal, so `bi` stays in range while walking `a`.
    auto bi = b.keys.begin();
    for (const auto& [key, schema] : a.keys) {
        if (key != bi->first || !(schema == bi->second))
            return false;
        ++bi;
    }
    return true;
}

bool operator==(const Schema& a, const Schema& b) {
    // Kinds are compared first, so each case below can dereference both sides' accessors of that
    // kind.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
        case SchemaKind::Any:
            return true;
        case SchemaKind::Atomic:
            return *a.as_atomic() == *b.as_atomic();
        case SchemaKind::Array:
            return deeper([&] { return *a.as_array() == *b.as_array(); });
        case SchemaKind::Document:
            return deeper([&] { return *a.as_document() == *b.as_document(); });
        case SchemaKind::AnyOf:
            return deeper([&] {
                const SchemaSet& x = *a.as_any_of();
                const SchemaSet& y = *b.as_any_of();
                // Member sets are sorted, so equal sets have equal members position by position.
                return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
            });
    }
    // Reached only for a kind value outside the listed enumerators.
    return false;
}

// ---- total order ----

std::weak_ordering Document::cmp(const Document& a, const Document& b) {
    // Keys compare lexicographically, each by name and then by schema. After the keys come
    // `required`, `additional_properties`, whether `key_overlap` is present, and `unstable`. The
    // contents of `key_overlap` never take part.
    auto bi = b.keys.begin();
    for (auto ai = a.keys.begin(); ai != a.keys.end(); ++ai, ++bi) {
        // `a` has more keys after an equal prefix, so it is greater.
        if (bi == b.keys.end())
            return std::weak_ordering::greater;
        if (auto c = compare_text(ai->first, bi->first); c != 0)
            return c;
        if (auto c = Schema::cmp(ai->second, bi->second); c != 0)
            return c;
    }
    if (bi != b.keys.end())
        return std::weak_ordering::less;
    if (auto c = a.required <=> b.required; c != 0)
        return c;
    if (auto c = compare_plain(a.additional_properties, b.additional_properties); c != 0)
        return c;
    if (auto c = compare_plain(a.key_overlap.has_value(), b.key_overlap.has_value()); c != 0) {
        return c;
    }
    return compare_plain(a.unstable, b.unstable);
}

// Schemas of different kinds order by the kind value itself, so all schemas of one kind sort
// together. The document merging in `reduce_any_of` relies on documents being adjacent.
std::weak_ordering Schema::cmp(const Schema& a, const Schema& b) {
    if (a.kind() != b.kind())
        return compare_plain(a.kind(), b.kind());
    switch (a.kind()) {
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
        case SchemaKind::Any:
            return std::weak_ordering::equivalent;
        case SchemaKind::Atomic:
            return compare_plain(*a.as_atomic(), *b.as_atomic());
        case SchemaKind::Array:
            return deeper([&] { return cmp(*a.as_array(), *b.as_array()); });
        case SchemaKind::Document:
            return deeper([&] { return Document::cmp(*a.as_document(), *b.as_document()); });
        case SchemaKind::AnyOf:
            return deeper([&] {
                const SchemaSet& x = *a.as_any_of();
                const SchemaSet& y = *b.as_any_of();
                auto yi = y.begin();
                // Alternatives use the same lexicographic rule as the key order: the first
                // differing member decides, else the shorter set is less.
                for (auto xi = x.begin(); xi != x.end(); ++xi, ++yi) {
                    if (yi == y.end())
                        return std::weak_ordering::greater;
                    if (auto c = cmp(*xi, *yi); c != 0)
                        return c;
                }
                return yi == y.end() ? std::weak_ordering::equivalent : std::weak_ordering::less;
            });
    }
    // Reached only for a kind value outside the listed enumerators.
    return std::weak_ordering::equivalent;
}

}  // namespace vantusql::schema::definitions
