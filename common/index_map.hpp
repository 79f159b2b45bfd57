#pragma once
// common::IndexMap: a map that keeps its entries in insertion order.
//
// The entries live in one vector in their order; a hash index over it (built once the map
// outgrows a short linear scan) finds a key in constant time. Erasing shifts the later entries
// down, so it costs time linear in the size, as order-keeping removal must. Copies are deep and
// keep the order; == compares entries position by position, so the same entries in another
// order make two maps unequal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// The default hash: std::hash, and for std::string keys one that also takes string views, so
// that lookups need no temporary string.
template <class K>
struct IndexMapHash : std::hash<K> {};

template <>
struct IndexMapHash<std::string> {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

template <class K, class V, class Hash = IndexMapHash<K>, class KeyEqual = std::equal_to<>>
class IndexMap {
  public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // Iteration that may change the values but not the keys: it yields a pair of references.
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<K, V>;
        using difference_type = std::ptrdiff_t;
        using reference = std::pair<const K&, V&>;
        struct pointer {
            reference ref;
            const reference* operator->() const { return &ref; }
        };

        iterator() = default;
        reference operator*() const { return {entry_->first, entry_->second}; }
        pointer operator->() const { return {**this}; }
        iterator& operator++() {
            ++entry_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++entry_;
            return before;
        }
        bool operator==(const iterator&) const = default;
        operator const_iterator() const { return const_iterator(entry_); }

      private:
        friend class IndexMap;
        explicit iterator(typename std::vector<std::pair<K, V>>::iterator entry) : entry_(entry) {}
        typename std::vector<std::pair<K, V>>::iterator entry_;
    };

    IndexMap() = default;

    size_type size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept {
        entries_.clear();
        slots_.clear();
    }
    void reserve(size_type n) { entries_.reserve(n); }

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    iterator begin() noexcept { return iterator(entries_.begin()); }
    iterator end() noexcept { return iterator(entries_.end()); }

    // The entry at a position of the order.
    const value_type& at_index(size_type i) const { return entries_.at(i); }
    std::pair<const K&, V&> at_index(size_type i) {
        auto& e = entries_.at(i);
        return {e.first, e.second};
    }

    // Inserts the entry at the end, or replaces the value of an equal key, which keeps its
    // position. Returns the value replaced.
    std::optional<V> insert(K key, V value) {
        if (const auto i = find_index(key)) {
            std::optional<V> old(std::move(entries_[*i].second));
            entries_[*i].second = std::move(value);
            return old;
        }
        push_back(std::move(key), std::move(value));
        return std::nullopt;
    }

    // Like insert, but an entry whose key was present moves to the end of the order.
    std::optional<V> insert_move_to_end(K key, V value) {
        std::optional<V> old;
        if (const auto i = find_index(key)) {
            old.emplace(std::move(entries_[*i].second));
            remove_at(*i);
        }
        push_back(std::move(key), std::move(value));
        return old;
    }

    // Removes the entry of the key, keeping the order of the others. Returns its value.
    template <class Q>
    std::optional<V> erase(const Q& key) {
        const auto i = find_index(key);
        if (!i)
            return std::nullopt;
        std::optional<V> old(std::move(entries_[*i].second));
        remove_at(*i);
        return old;
    }

    template <class Q>
    std::optional<size_type> index_of(const Q& key) const {
        return find_index(key);
    }

    template <class Q>
    bool contains(const Q& key) const {
        return index_of(key).has_value();
    }

    template <class Q>
    const_iterator find(const Q& key) const {
        const auto i = index_of(key);
        return i ? entries_.begin() + static_cast<std::ptrdiff_t>(*i) : entries_.end();
    }

    template <class Q>
    iterator find(const Q& key) {
        const auto i = index_of(key);
        return iterator(i ? entries_.begin() + static_cast<std::ptrdiff_t>(*i) : entries_.end());
    }

    // The value of the key, or null.
    template <class Q>
    const V* get(const Q& key) const {
        const auto i = index_of(key);
        return i ? &entries_[*i].second : nullptr;
    }

    template <class Q>
    V* get(const Q& key) {
        const auto i = index_of(key);
        return i ? &entries_[*i].second : nullptr;
    }

    bool operator==(const IndexMap& other) const { return entries_ == other.entries_; }

  private:
    // Up to this many entries a linear scan beats hashing, and the map keeps no index.
    static constexpr size_type LINEAR_LIMIT = 8;
    static constexpr std::uint32_t EMPTY = UINT32_MAX;

    struct Slot {
        std::uint32_t index;
        std::uint32_t hash;
    };

    template <class Q>
    std::uint32_t hash_of(const Q& key) const {
        // Fibonacci mixing, so that identity hashes of small integers spread over the slots.
        const std::uint64_t h = static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::uint32_t>(h >> 32);
    }

    std::size_t mask() const noexcept { return slots_.size() - 1; }

    template <class Q>
    std::optional<size_type> find_index(const Q& key) const {
        if (slots_.empty()) {
            for (size_type i = 0; i < entries_.size(); ++i) {
                if (eq_(entries_[i].first, key))
                    return i;
            }
            return std::nullopt;
        }
        const std::uint32_t h = hash_of(key);
        for (std::size_t s = h & mask();; s = (s + 1) & mask()) {
            const Slot& slot = slots_[s];
            if (slot.index == EMPTY)
                return std::nullopt;
            if (slot.hash == h && eq_(entries_[slot.index].first, key))
                return slot.index;
        }
    }

    void push_back(K&& key, V&& value) {
        if (entries_.size() >= EMPTY)
            throw std::length_error("IndexMap is full");
        entries_.emplace_back(std::move(key), std::move(value));
        const auto index = static_cast<std::uint32_t>(entries_.size() - 1);
        if (!slots_.empty() && entries_.size() * 2 <= slots_.size()) {
            place(Slot{index, hash_of(entries_.back().first)});
        } else if (entries_.size() > LINEAR_LIMIT) {
            rebuild();
        }
    }

    void place(Slot slot) {
        std::size_t s = slot.hash & mask();
        while (slots_[s].index != EMPTY)
            s = (s + 1) & mask();
        slots_[s] = slot;
    }

    void rebuild() {
        std::size_t capacity = 16;
        while (capacity < entries_.size() * 2)
            capacity *= 2;
        slots_.assign(capacity, Slot{EMPTY, 0});
        for (size_type i = 0; i < entries_.size(); ++i) {
            place(Slot{static_cast<std::uint32_t>(i), hash_of(entries_[i].first)});
        }
    }

    void remove_at(size_type index) {
        if (slots_.empty()) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
        std::size_t hole = hash_of(entries_[index].first) & mask();
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
        // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
        while (slots_[hole].index != index)
            hole = (hole + 1) & mask();
        slots_[hole].index = EMPTY;
        for (std::size_t s = (hole + 1) & mask(); slots_[s].index != EMPTY; s = (s + 1) & mask()) {
            const std::size_t home = slots_[s].hash & mask();
            const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
            if (!stays) {
                slots_[hole] = slots_[s];
                slots_[s].index = EMPTY;
                hole = s;
            }
        }
        for (Slot& slot : slots_) {
            if (slot.index != EMPTY && slot.index > index)
                --slot.index;
        }
    }

    std::vector<value_type> entries_;
    std::vector<Slot> slots_;  // empty, or a power of two at least twice the entries
    [[no_unique_address]] Hash hash_;
    [[no_unique_address]] KeyEqual eq_;
};

}  // namespace common
