#pragma once
// bson::Document: an ordered document whose keys are unique.
//
// Inserting a key that is already present keeps the key's first position and stores the new
// value, which is how documents read from the wire collapse repeated keys (first position, last
// value). Equality compares the key/value pairs as a set, as the database does; equal_ordered()
// also compares the order.
//
// Iteration yields `const Document::Entry&` with the members `key` and `value`, in order, so
//   for (const auto& [key, value] : doc) { ... }
// works. Values are changed through get(); keys never change in place.
//
// Small documents are searched linearly; past 16 keys a hash index of positions
// keeps insert and lookup constant-time, so a hostile document with many keys stays linear.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/decimal128.hpp"
#include "bson/error.hpp"
#include "bson/types.hpp"

namespace bson {

class Value;
using Array = std::vector<Value>;

class Document {
  public:
    struct Entry;  // { std::string key; Value value; }, defined in bson/value.hpp
    using const_iterator = const Entry*;

    Document() noexcept;
    Document(std::initializer_list<Entry> entries);
    Document(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(const Document& other);
    Document& operator=(Document&& other) noexcept;
    ~Document();

    // Stores `value` under `key`: a new key goes to the end; an existing key keeps its position
    // and gets the new value. Returns the value it replaced, if any.
    std::optional<Value> insert(std::string key, Value value);

    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != npos; }

    // Removes the key; the rest keep their order.
    std::optional<Value> remove(std::string_view key);

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void reserve(std::size_t n);
    void clear() noexcept;

    const Entry* begin() const noexcept;
    const Entry* end() const noexcept;

    // Same keys with equal values, order ignored.
    bool operator==(const Document& other) const;
    // Same entries in the same order.
    bool equal_ordered(const Document& other) const;

    // Typed lookups; a missing key or another type is a value-access error naming the key.
    Result<double> get_f64(std::string_view key) const;
    Result<std::int32_t> get_i32(std::string_view key) const;
    Result<std::int64_t> get_i64(std::string_view key) const;
    Result<bool> get_bool(std::string_view key) const;
    Result<std::string_view> get_str(std::string_view key) const;
    Result<const Document*> get_document(std::string_view key) const;
    Result<const Array*> get_array(std::string_view key) const;
    Result<const Binary*> get_binary(std::string_view key) const;
    Result<ObjectId> get_object_id(std::string_view key) const;
    Result<DateTime> get_date_time(std::string_view key) const;
    Result<Timestamp> get_timestamp(std::string_view key) const;
    Result<Decimal128> get_decimal128(std::string_view key) const;

  private:
    friend struct RawDecoder;
    friend struct FastDecoder;
    // Lets a decoder build an entry whose value it fills in afterwards.
    class DecodeKey {
        friend struct FastDecoder;
        DecodeKey() = default;
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    struct Index;

    std::size_t find(std::string_view key) const;
    void rebuild_index();
    // The value stored under `key`, appending a Null entry for a new key.
    Value& slot(std::string_view key);

    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;  // present exactly when the document is large
};

}  // namespace bson

// Value completes Document::Entry.
#include "bson/value.hpp"
