/*
 * Gives tests short spellings for schemas: named constants for the special and atomic schemas, and
 * helpers that build arrays, alternatives and documents with chosen required keys, openness,
 * statistics and unstable mark. The PrintTo overloads and the statistics operator<< let gtest show
 * schemas, documents, key maps, key sets, errors and satisfactions in their debug text when an
 * expectation fails. `identical` extends schema equality to the key-overlap statistics at every
 * level. `random_schema` draws nested schemas from a caller's seeded engine, so a failing case can
 * be replayed from its seed.
 */
#pragma once
// Short spellings for building schemas in tests.

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/debug.hpp"
#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema::definitions {

// Test failures show schemas in their debug text.
inline void PrintTo(const Schema& schema, std::ostream* out) {
    *out << common::debug_string(schema);
}
inline void PrintTo(const Document& document, std::ostream* out) {
    *out << common::debug_string(document);
}
inline void PrintTo(const KeyMap& keys, std::ostream* out) {
    *out << common::debug_string(keys);
}
inline void PrintTo(const KeySet& names, std::ostream* out) {
    *out << common::debug_string(names);
}
inline void PrintTo(const Error& error, std::ostream* out) {
    *out << common::debug_string(error);
}
inline void PrintTo(Satisfaction s, std::ostream* out) {
    *out << common::debug_string(s);
}
// Prints the three statistics in field order, so FRESH shows as (1, 0.8, 0).
inline std::ostream& operator<<(std::ostream& out, const KeyOverlapStats& s) {
    return out << "(" << s.mean_overlap << ", " << s.instability_threshold << ", " << s.union_count
               << ")";
}

}  // namespace vantusql::schema::definitions

namespace vantusql::schema::testing {

using namespace definitions;

// Being inline, each constant is one object shared by every translation unit that includes this
// header.
inline const Schema UNSAT = Schema::unsat();
inline const Schema MISSING = Schema::missing();
inline const Schema ANY = Schema::any();
inline const Schema MIN_KEY{Atomic::MinKey};
inline const Schema NUL{Atomic::Null};
inline const Schema INT{Atomic::Integer};
inline const Schema LONG{Atomic::Long};
inline const Schema DOUBLE{Atomic::Double};
inline const Schema STRING{Atomic::String};
inline const Schema DATE{Atomic::Date};
inline const Schema MAX_KEY{Atomic::MaxKey};

inline Schema arr(Schema item) {
    return Schema::array(std::move(item));
}
inline Schema any_of(std::initializer_list<Schema> members) {
    return Schema::any_of(SchemaSet(members));
}

// A document schema; `open` allows other keys.
inline Document document(std::initializer_list<KeyMap::value_type> keys,
                         std::initializer_list<std::string> required = {}, bool open = false,
                         std::optional<KeyOverlapStats> stats = std::nullopt,
                         bool unstable = false) {
    // The defaults give a closed document with no required keys, no statistics and no unstable
    // mark; `required` is copied as given, without checking that each name is one of `keys`.
    Document d;
    d.keys = KeyMap(keys);
    d.required = KeySet(required);
    d.additional_properties = open;
    d.key_overlap = stats;
    d.unstable = unstable;
    return d;
}

// Unlike `document`, this leaves the statistics absent and the unstable mark off.
inline Schema doc(std::initializer_list<KeyMap::value_type> keys,
                  std::initializer_list<std::string> required = {}, bool open = false) {
    return Schema(document(keys, required, open));
}

// Mean overlap 1.0, instability threshold 0.8, union count 0, in the order the fields print.
inline const KeyOverlapStats FRESH{1.0, 0.8, 0};

// A document schema as sampling makes it: closed, every key required, fresh statistics.
inline Schema sampled(std::initializer_list<KeyMap::value_type> keys) {
    Document d;
    d.keys = KeyMap(keys);
    for (const auto& entry : d.keys)
        d.required.insert(entry.first);
    d.key_overlap = FRESH;
    return Schema(std::move(d));
}

// Equality that also compares the key-overlap statistics, which `==` leaves out.
inline bool identical(const Schema& a, const Schema& b) {
    // Past this check the recursion dereferences b's parts unchecked, relying on `==` having
    // matched a's kind, member count and key names.
    if (a != b)
        return false;
    if (const Schema* item = a.as_array())
        return identical(*item, *b.as_array());
    if (const SchemaSet* members = a.as_any_of()) {
        return std::equal(members->begin(), members->end(), b.as_any_of()->begin(),
                          [](const Schema& x, const Schema& y) { return identical(x, y); });
    }
    if (const Document* d = a.as_document()) {
        const Document& e = *b.as_document();
        // A union of two documents without keys measures an overlap of 0/0.
        const auto same = [](double x, double y) { return x == y || (x != x && y != y); };
        const auto& s = d->key_overlap;
        const auto& t = e.key_overlap;
        if (s.has_value() != t.has_value() ||
            (s && !(same(s->mean_overlap, t->mean_overlap) &&
                    s->instability_threshold == t->instability_threshold &&
                    s->union_count == t->union_count)))
            return false;
        // Key names already matched through `==`, so only the value schemas are compared pairwise,
        // in map order.
        return std::equal(
            d->keys.begin(), d->keys.end(), e.keys.begin(),
            [](const auto& x, const auto& y) { return identical(x.second, y.second); });
    }
    // Atomic and special schemas carry no statistics, so `==` already decided them.
    return true;
}

// Random schemas over few keys and types, so that operands overlap often; alternatives may
// nest and hold several documents, whose merge leaves parts that simplify further.
inline Schema random_schema(std::mt19937& rng, int depth) {
    // Uniform over 0 to n-1 inclusive; pick(4) gives 0, 1, 2 or 3.
    const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // At depth 0 only kinds 0 to 4 can come up, none of which recurses, so every branch ends
    // within `depth` levels; above it, kinds 5 to 9 add arrays, documents and alternatives.
    const int kind = pick(depth > 0 ? 10 : 5);
    switch (kind) {
        case 0:
            // UNSAT one time in four, otherwise MISSING and ANY alike, 3/8 each.
            return pick(4) == 0 ? UNSAT : (pick(2) == 0 ? MISSING : ANY);
        case 1:
        case 2:
            return std::vector<Schema>{INT, LONG, STRING, NUL}[static_cast<std::size_t>(pick(4))];
        case 3:
        case 4:
            return pick(3) == 0 ? ANY_DOCUMENT.get() : INT;
        case 5:
            return arr(random_schema(rng, depth - 1));
        case 6:
        case 7: {
            Document d;
            // Each of the three keys is present half the time and, when present, required half the
            // time.
            for (const char* key : {"a", "b", "c"}) {
                if (pick(2) == 0)
                    continue;
                d.keys.insert_or_assign(key, random_schema(rng, depth - 1));
                if (pick(2) == 0)
                    d.required.insert(key);
            }
            d.additional_properties = pick(3) == 0;
            if (pick(2) == 0)
                d.key_overlap =
                    KeyOverlapStats{0.25 * pick(5), 0.8, static_cast<std::uint32_t>(pick(3))};
            d.unstable = pick(6) == 0;
            return Schema(std::move(d));
        }
        default: {
            std::vector<Schema> members;
            // n starts at 0 to 3 and counts down through 0, so each alternative gets 1 to 4
            // members before collecting.
            for (int n = pick(4); n >= 0; --n)
                members.push_back(random_schema(rng, depth - 1));
            return Schema::any_of(SchemaSet::collect(std::move(members)));
        }
    }
}

}  // namespace vantusql::schema::testing
