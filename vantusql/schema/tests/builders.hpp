#pragma once
// Short spellings for building schemas in tests.

#include <optional>
#include <ostream>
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
inline std::ostream& operator<<(std::ostream& out, const KeyOverlapStats& s) {
    return out << "(" << s.mean_overlap << ", " << s.instability_threshold << ", " << s.union_count
               << ")";
}

}  // namespace vantusql::schema::definitions

namespace vantusql::schema::testing {

using namespace definitions;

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
    Document d;
    d.keys = KeyMap(keys);
    d.required = KeySet(required);
    d.additional_properties = open;
    d.key_overlap = stats;
    d.unstable = unstable;
    return d;
}

inline Schema doc(std::initializer_list<KeyMap::value_type> keys,
                  std::initializer_list<std::string> required = {}, bool open = false) {
    return Schema(document(keys, required, open));
}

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

}  // namespace vantusql::schema::testing
