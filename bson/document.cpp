/*
 * Implements Document as a vector of entries in insertion order, plus an optional open-addressing
 * hash index of entry positions that exists only once a document holds more than 16 entries.
 * insert() and slot() append new keys and then either place the new position into the index or
 * rebuild the index. remove() erases an entry and rebuilds the index, because every later position
 * shifts down by one. Equality comes in two forms: an order-blind one and an ordered one that also
 * walks nested containers. The typed getters share one lookup helper, which turns a missing key or
 * a mismatched type into a value-access Error.
 */
#include "bson/document.hpp"

#include <algorithm>
#include <functional>

#include "common/stack.hpp"

namespace bson {

namespace {

// Documents up to this size are searched linearly; larger ones carry a hash index.
constexpr std::size_t INDEX_THRESHOLD = 16;

// Every index operation hashes through this one function, so the hashes stored by place() and the
// ones probed by find() always agree.
std::size_t hash_key(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

}  // namespace

// Open addressing over entry positions; a slot holds position + 1 (0 is empty), with the full
// hash beside it so that probes rarely compare keys.
struct Document::Index {
    // The length is a power of two. Each slot stores an entry position plus one, narrowed to 32
    // bits.
    std::vector<std::uint32_t> slots;
    // Parallel to slots; an entry is meaningful only where the matching slot is non-zero.
    std::vector<std::size_t> hashes;

    // Valid as a wrap-around mask only because rebuild_index() starts at 64 and doubles; for
    // example, 128 slots give a mask of 127.
    std::size_t mask() const { return slots.size() - 1; }

    // Linear probing to the first empty slot. It never checks for duplicates, so callers pass only
    // positions of keys that find() did not locate. The loop ends because the load is kept at or
    // below half.
    void place(std::size_t hash, std::size_t position) {
        std::size_t i = hash & mask();
        while (slots[i] != 0)
            i = (i + 1) & mask();
        slots[i] = static_cast<std::uint32_t>(position + 1);
        hashes[i] = hash;
    }
};

Document::Document() noexcept = default;

// Goes through insert(), so repeated keys collapse (first position, last value), and more than 16
// entries builds the index.
Document::Document(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& entry : entries)
        insert(entry.key, entry.value);
}

// The index is deep-copied rather than shared. Its positions stay valid because the entries are
// copied in the same order.
Document::Document(const Document& other) : entries_(other.entries_) {
    if (other.index_)
        index_ = std::make_unique<Index>(*other.index_);
}

// Clearing the source leaves it an empty document with no index, which keeps the rule that a small
// document has no index.
Document::Document(Document&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
    other.entries_.clear();
}

Document& Document::operator=(const Document& other) {
    if (this != &other) {
        // Copy first, then move-assign, so a copy that throws leaves *this unchanged.
        Document copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        index_ = std::move(other.index_);
        other.entries_.clear();
    }
    return *this;
}

Document::~Document() = default;

std::size_t Document::find(std::string_view key) const {
    // With no index, a linear scan. With an index, probing starts at hash & mask and stops at the
    // first empty slot; the half-load rule guarantees one exists.
    if (!index_) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key == key)
                return i;
        }
        return npos;
    }
    const std::size_t hash = hash_key(key);
    for (std::size_t i = hash & index_->mask();; i = (i + 1) & index_->mask()) {
        const std::uint32_t slot = index_->slots[i];
        if (slot == 0)
            return npos;
        // The stored hash is compared first, so key strings are compared only on a full-hash
        // match.
        if (index_->hashes[i] == hash && entries_[slot - 1].key == key)
            return slot - 1;
    }
}

void Document::rebuild_index() {
    // Also reached after remove(): dropping back to 16 entries or fewer discards the index.
    if (entries_.size() <= INDEX_THRESHOLD) {
        index_.reset();
        return;
    }
    // Picks the smallest power of two that is at least 64 and at least twice the entry count. 17
    // entries give 64 slots; 40 entries give 128, since 64 < 80.
    std::size_t capacity = 64;
    while (capacity < entries_.size() * 2)
        capacity *= 2;
    auto index = std::make_unique<Index>();
    index->slots.assign(capacity, 0);
    index->hashes.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index->place(hash_key(entries_[i].key), i);
    // The new table is filled completely before replacing the old one, so a failed allocation
    // leaves the old index in place.
    index_ = std::move(index);
}

// Decoders fill the returned Null value in afterwards; the returned reference is invalidated by
// the next append.
Value& Document::slot(std::string_view key) {
    const std::size_t at = find(key);
    if (at != npos)
        return entries_[at].value;
    entries_.emplace_back(std::string(key), Value());
    // The existing index takes the new entry only while entries * 2 <= slots. With 64 slots,
    // entries up to the 32nd are placed; the 33rd triggers a rebuild to 128 slots. With no index,
    // the 17th entry creates one.
    if (index_ && entries_.size() * 2 <= index_->slots.size()) {
        index_->place(hash_key(key), entries_.size() - 1);
    } else if (entries_.size() > INDEX_THRESHOLD) {
        rebuild_index();
    }
    return entries_.back().value;
}

std::optional<Value> Document::insert(std::string key, Value value) {
    const std::size_t at = find(key);
    if (at != npos) {
        std::optional<Value> previous(std::move(entries_[at].value));
        entries_[at].value = std::move(value);
        return previous;
    }
    // The hash is taken before the key is moved into the entry. When there is no index, the 0 is
    // unused, because any rebuild rehashes every key.
    const std::size_t hash = index_ ? hash_key(key) : 0;
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_ && entries_.size() * 2 <= index_->slots.size()) {
        index_->place(hash, entries_.size() - 1);
    } else if (entries_.size() > INDEX_THRESHOLD) {
        rebuild_index();
    }
    return std::nullopt;
}

const Value* Document::get(std::string_view key) const {
    const std::size_t at = find(key);
    return at == npos ? nullptr : &entries_[at].value;
}

Value* Document::get(std::string_view key) {
    const std::size_t at = find(key);
    return at == npos ? nullptr : &entries_[at].value;
}

std::optional<Value> Document::remove(std::string_view key) {
    const std::size_t at = find(key);
    if (at == npos)
        return std::nullopt;
    std::optional<Value> removed(std::move(entries_[at].value));
    // Erasing shifts every later position down by one, so the index slots would point at the wrong
    // entries; the rebuild recomputes all of them.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    if (index_)
        rebuild_index();
    return removed;
}

void Document::reserve(std::size_t n) {
    entries_.reserve(n);
}

void Document::clear() noexcept {
    entries_.clear();
    index_.reset();
}

// Keys are unique, so equal sizes plus every one of our keys found with an equal value means both
// documents have the same key set.
bool Document::operator==(const Document& other) const {
    if (entries_.size() != other.entries_.size())
        return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        // Documents built the same way usually share their order: try the same position first.
        const Value* theirs =
            other.entries_[i].key == entry.key ? &other.entries_[i].value : other.get(entry.key);
        if (theirs == nullptr || !(entry.value == *theirs))
            return false;
    }
    return true;
}

namespace {

// Order-sensitive equality, also for the documents nested in arrays and code scopes.
bool values_equal_ordered(const Value& a, const Value& b);

// Reached only for the three container types; any other type compares false. For arrays, the
// four-iterator std::equal also requires equal lengths.
bool containers_equal_ordered(const Value& a, const Value& b) {
    if (const auto* da = a.as_document()) {
        const auto* db = b.as_document();
        return db != nullptr && da->equal_ordered(*db);
    }
    if (const auto* aa = a.as_array()) {
        const auto* ab = b.as_array();
        return ab != nullptr &&
               std::equal(aa->begin(), aa->end(), ab->begin(), ab->end(), values_equal_ordered);
    }
    if (const auto* ca = a.as_javascript_code_with_scope()) {
        const auto* cb = b.as_javascript_code_with_scope();
        return cb != nullptr && ca->code == cb->code && ca->scope.equal_ordered(cb->scope);
    }
    return false;
}

bool values_equal_ordered(const Value& a, const Value& b) {
    switch (a.type()) {
        case ElementType::EmbeddedDocument:
        case ElementType::Array:
        case ElementType::JavaScriptCodeWithScope:
            // Each nesting level recurses, so containers go through common::grow_stack; every
            // other type uses Value's own ==.
            return common::grow_stack([&] { return containers_equal_ordered(a, b); });
        default:
            return a == b;
    }
}

}  // namespace

// Compares pairwise by position, so {a:1, b:2} and {b:2, a:1} differ here but are equal under ==.
bool Document::equal_ordered(const Document& other) const {
    return std::equal(entries_.begin(), entries_.end(), other.entries_.begin(),
                      other.entries_.end(), [](const Entry& a, const Entry& b) {
                          return a.key == b.key && values_equal_ordered(a.value, b.value);
                      });
}

namespace {

// Has two failure cases: a missing key gives not_present, and a present value of another type
// gives unexpected_type, carrying both the found type and the expected type.
template <class T>
Result<const T*> typed(const Document& doc, std::string_view key, ElementType expected) {
    const Value* value = doc.get(key);
    if (value == nullptr)
        return common::err(Error::not_present(key));
    const T* typed_value = value->get_if<T>();
    if (typed_value == nullptr) {
        return common::err(Error::unexpected_type(key, value->type(), expected));
    }
    return typed_value;
}

// Copies the found value out; it is used only for the small value types.
template <class T>
Result<T> typed_copy(const Document& doc, std::string_view key, ElementType expected) {
    auto r = typed<T>(doc, key, expected);
    if (!r)
        return common::err(std::move(r).error());
    return **r;
}

}  // namespace

Result<double> Document::get_f64(std::string_view key) const {
    return typed_copy<double>(*this, key, ElementType::Double);
}
Result<std::int32_t> Document::get_i32(std::string_view key) const {
    return typed_copy<std::int32_t>(*this, key, ElementType::Int32);
}
Result<std::int64_t> Document::get_i64(std::string_view key) const {
    return typed_copy<std::int64_t>(*this, key, ElementType::Int64);
}
Result<bool> Document::get_bool(std::string_view key) const {
    return typed_copy<bool>(*this, key, ElementType::Boolean);
}
// The view points into the stored string and stays valid only while that entry is neither changed
// nor removed and the document lives.
Result<std::string_view> Document::get_str(std::string_view key) const {
    auto r = typed<std::string>(*this, key, ElementType::String);
    if (!r)
        return common::err(std::move(r).error());
    return std::string_view(**r);
}
// Returns a pointer into this document's own storage, with no copy.
Result<const Document*> Document::get_document(std::string_view key) const {
    return typed<Document>(*this, key, ElementType::EmbeddedDocument);
}
Result<const Array*> Document::get_array(std::string_view key) const {
    return typed<Array>(*this, key, ElementType::Array);
}
Result<const Binary*> Document::get_binary(std::string_view key) const {
    return typed<Binary>(*this, key, ElementType::Binary);
}
Result<ObjectId> Document::get_object_id(std::string_view key) const {
    return typed_copy<ObjectId>(*this, key, ElementType::ObjectId);
}
Result<DateTime> Document::get_date_time(std::string_view key) const {
    return typed_copy<DateTime>(*this, key, ElementType::DateTime);
}
Result<Timestamp> Document::get_timestamp(std::string_view key) const {
    return typed_copy<Timestamp>(*this, key, ElementType::Timestamp);
}
Result<Decimal128> Document::get_decimal128(std::string_view key) const {
    return typed_copy<Decimal128>(*this, key, ElementType::Decimal128);
}

}  // namespace bson
