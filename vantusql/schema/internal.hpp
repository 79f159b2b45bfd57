#pragma once
// Helpers shared by the schema model's sources; not part of its public interface.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/stack.hpp"
#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema::definitions {

// Mutable access to the containers' storage, for the in-place walks of the operations.
struct Access {
    static std::vector<Schema>& members(SchemaSet& set) { return set.members_; }
    static std::vector<std::string>& names(KeySet& set) { return set.names_; }
    static std::vector<KeyMap::value_type>& entries(KeyMap& map) { return map.entries_; }
    static SchemaSet adopt_sorted(std::vector<Schema> members) {
        SchemaSet set;
        set.members_ = std::move(members);
        return set;
    }
    // The document of a document schema, without clearing its settled mark.
    static Document& document(Schema& schema) {
        return *std::get<Schema::DocumentBox>(schema.value_);
    }
    static bool& settled(Document& document) { return document.settled.value_; }
    static KeyMap adopt_sorted(std::vector<KeyMap::value_type> entries) {
        KeyMap map;
        map.entries_ = std::move(entries);
        return map;
    }
};

// Bytes of a name read as an integer, big end first, so that integers order as the bytes do.
inline std::uint64_t big_end_first(std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap64(word);
    return word;
}
inline std::uint32_t big_end_first(std::uint32_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(word);
    return word;
}

// The first eight bytes of a name (zeros past its end) as an integer: names whose integers
// differ order as the integers do. Overlapping reads stand in for a byte loop.
inline std::uint64_t name_prefix(std::string_view name) noexcept {
    const char* p = name.data();
    const std::size_t size = name.size();
    if (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return big_end_first(word);
    }
    if (size >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + size - 4, 4);
        const std::uint64_t first = std::uint64_t{big_end_first(head)} << 32;
        const std::uint64_t last = std::uint64_t{big_end_first(tail)} << 32;
        return first | last >> (8 * (size - 4));
    }
    const auto byte = [p](std::size_t k, int shift) -> std::uint64_t {
        return std::uint64_t{static_cast<unsigned char>(p[k])} << shift;
    };
    std::uint64_t word = 0;
    if (size >= 1)
        word |= byte(0, 56);
    if (size >= 2)
        word |= byte(1, 48);
    if (size == 3)
        word |= byte(2, 40);
    return word;
}

// The order of key names: their bytes compared as unsigned values, a proper prefix first.
// Names are short and mostly compared with an equal name, so they are compared a word at a
// time.
inline int compare_names(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const char* x = a.data();
    const char* y = b.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t u;
        std::uint64_t v;
        std::memcpy(&u, x + i, 8);
        std::memcpy(&v, y + i, 8);
        if (u != v)
            return big_end_first(u) < big_end_first(v) ? -1 : 1;
    }
    if (i < n) {
        const std::uint64_t u = name_prefix({x + i, n - i});
        const std::uint64_t v = name_prefix({y + i, n - i});
        if (u != v)
            return u < v ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline bool names_equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && compare_names(a, b) == 0;
}

inline bool name_less(std::string_view a, std::string_view b) noexcept {
    return compare_names(a, b) < 0;
}

// Sorts stably, then keeps of each run of equivalent items the last one: how ordered sets
// and maps are collected from a sequence. Small sequences (the usual document or set of
// alternatives) are ordered through an index array on the stack, so that every item moves at
// most twice and nothing is allocated.
template <class T, class Less>
void sort_keep_last(std::vector<T>& items, Less less) {
    constexpr std::size_t SMALL = 64;
    const std::size_t n = items.size();
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i)
        sorted = less(items[i - 1], items[i]);
    if (sorted)
        return;
    if (n > SMALL) {
        std::stable_sort(items.begin(), items.end(), less);
    } else {
        std::array<std::uint8_t, SMALL> order;  // the source position of each sorted slot
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = i;
            for (; j > 0 && less(items[i], items[order[j - 1]]); --j)
                order[j] = order[j - 1];
            order[j] = static_cast<std::uint8_t>(i);
        }
        std::array<bool, SMALL> placed{};
        for (std::size_t start = 0; start < n; ++start) {
            if (placed[start] || order[start] == start)
                continue;
            T held = std::move(items[start]);
            std::size_t slot = start;
            while (true) {
                placed[slot] = true;
                const std::size_t from = order[slot];
                if (from == start) {
                    items[slot] = std::move(held);
                    break;
                }
                items[slot] = std::move(items[from]);
                slot = from;
            }
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept > 0 && !less(items[kept - 1], items[i])) {
            items[kept - 1] = std::move(items[i]);
        } else {
            if (kept != i)
                items[kept] = std::move(items[i]);
            ++kept;
        }
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

// Whether a schema holds other schemas (an array item, document keys, alternatives).
inline bool has_parts(const Schema& schema) {
    const SchemaKind kind = schema.kind();
    return kind == SchemaKind::Array || kind == SchemaKind::Document || kind == SchemaKind::AnyOf;
}

// simplify_in_place for a schema with parts.
bool simplify_parts(Schema& schema);

// The normal form, computed in place. Returns whether the result is settled: simplifying it
// (or any part of it) again would change nothing. Schemas without parts (most keys of a
// document) are their own normal form, which is answered here without a call.
inline bool simplify_in_place(Schema& schema) {
    return !has_parts(schema) || simplify_parts(schema);
}
// The alternatives of simplified members reduced to their normal form, as the last step of
// simplifying an `AnyOf`; clears `settled` when the result is not settled.
Schema reduce_any_of(std::vector<Schema> members, bool& settled);
// Whether a document whose key schemas are all settled is settled itself: simplifying it would
// neither drop a key, nor change a key's schema, nor its required names.
bool settled_document(const Document& document);

// unite_in_place for operands that are not the same schema without parts.
void unite_parts(Schema& acc, Schema&& other, bool settled, bool acc_is_left);

// acc = the union of acc and other, acc the left operand unless `acc_is_left` is false. The
// result is built in acc's storage either way. `settled` says that both operands are known to
// be settled normal forms, so that they need not be simplified again.
inline void unite_in_place(Schema& acc, Schema&& other, bool settled = false,
                           bool acc_is_left = true) {
    // The same schema without parts on both sides (a key whose type did not change) is its own
    // union.
    const SchemaKind kind = acc.kind();
    if (kind == other.kind() && !has_parts(acc) &&
        (kind != SchemaKind::Atomic || *acc.as_atomic() == *other.as_atomic())) {
        return;
    }
    unite_parts(acc, std::move(other), settled, acc_is_left);
}
// acc = the document union of acc and other, acc the left operand (`self`) unless
// `acc_is_self` is false; `settled` as for unite_in_place.
void unite_documents(Document& acc, Document&& other, bool settled, bool acc_is_self = true);

// Keeps of the key-ordered `names` those that the key-ordered range `theirs`, whose keys
// `key_of` gives, holds too.
template <class Range, class KeyOf>
void retain_names(std::vector<std::string>& names, const Range& theirs, KeyOf key_of) {
    auto it = theirs.begin();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        int c = -1;
        while (it != theirs.end() && (c = compare_names(key_of(*it), names[i])) < 0)
            ++it;
        if (c != 0)
            continue;
        if (kept != i)
            names[kept] = std::move(names[i]);
        ++kept;
    }
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(kept), names.end());
}

// How two key sets relate, measured before they are merged.
struct KeyOverlap {
    std::size_t common = 0;
    bool left_has_extra = false;   // a key of the left set is missing from the right one
    bool right_has_extra = false;  // and the other way round
};

// The overlap of two key-ordered ranges, whose keys `left_key` and `right_key` give;
// `on_common` sees the positions of each key they share.
template <class Left, class Right, class LeftKey, class RightKey, class OnCommon>
KeyOverlap measure_keys(const Left& left, const Right& right, LeftKey left_key, RightKey right_key,
                        OnCommon on_common) {
    KeyOverlap overlap;
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() && r != right.end()) {
        const int c = compare_names(left_key(*l), right_key(*r));
        if (c == 0) {
            on_common(l, r);
            ++overlap.common;
            ++l;
            ++r;
        } else if (c < 0) {
            overlap.left_has_extra = true;
            ++l;
        } else {
            overlap.right_has_extra = true;
            ++r;
        }
    }
    overlap.left_has_extra = overlap.left_has_extra || l != left.end();
    overlap.right_has_extra = overlap.right_has_extra || r != right.end();
    return overlap;
}

// The statistics of two operands taken together, before their own union is counted: the union
// counts added, the mean overlaps weighted by them, the left operand's (`self`) threshold.
KeyOverlapStats pooled_stats(const std::optional<KeyOverlapStats>& self,
                             const std::optional<KeyOverlapStats>& other);

// What a measured document union makes of the statistics: from those of its left (`self`) and
// right operands, the overlap of their keys and the number of keys of the merged document.
struct MeasuredStats {
    KeyOverlapStats stats;
    bool unstable = false;
};
MeasuredStats measured_stats(const std::optional<KeyOverlapStats>& self,
                             const std::optional<KeyOverlapStats>& other, const KeyOverlap& overlap,
                             std::size_t merged_keys);

// Runs one level of a recursive walk, on a fresh stack segment when this one runs low.
template <class F>
decltype(auto) deeper(F&& f) {
    return common::grow_stack(std::forward<F>(f));
}

}  // namespace vantusql::schema::definitions
