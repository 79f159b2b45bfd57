#pragma once
// Helpers shared by the schema model's sources; not part of its public interface.

#include <utility>
#include <vector>

#include "common/stack.hpp"
#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema::definitions {

// Mutable access to the containers' storage, for the in-place walks of the operations.
struct Access {
    static std::vector<Schema>& members(SchemaSet& set) { return set.members_; }
    static std::vector<KeyMap::value_type>& entries(KeyMap& map) { return map.entries_; }
    static SchemaSet adopt_sorted(std::vector<Schema> members) {
        SchemaSet set;
        set.members_ = std::move(members);
        return set;
    }
    static KeyMap adopt_sorted(std::vector<KeyMap::value_type> entries) {
        KeyMap map;
        map.entries_ = std::move(entries);
        return map;
    }
};

// Whether a schema holds other schemas (an array item, document keys, alternatives).
inline bool has_parts(const Schema& schema) {
    const SchemaKind kind = schema.kind();
    return kind == SchemaKind::Array || kind == SchemaKind::Document || kind == SchemaKind::AnyOf;
}

// The normal form, computed in place. Returns whether the result is settled: simplifying it
// (or any part of it) again would change nothing.
bool simplify_in_place(Schema& schema);
// acc = the union of acc (left operand) and other. `settled` says that both operands are
// known to be settled normal forms, so that they need not be simplified again.
void unite_in_place(Schema& acc, Schema&& other, bool settled = false);
// self = the document union of self (left operand) and other; `settled` as for
// unite_in_place.
void unite_documents(Document& self, Document&& other, bool settled);

// Runs one level of a recursive walk, on a fresh stack segment when this one runs low.
template <class F>
decltype(auto) deeper(F&& f) {
    return common::grow_stack(std::forward<F>(f));
}

}  // namespace vantusql::schema::definitions
