#pragma once
// Zero-copy, validated access to encoded BSON.
//
// RawDocument is a view of the bytes of one document. from_bytes() checks the length prefix
// against the bytes at hand and the trailing NUL; iteration then checks each element as it
// steps over it (known type byte, key inside the document and valid UTF-8, every length inside
// the bytes that are left), so a malformed element ends the iteration with an error instead of
// reading past the buffer. Contents are checked when they are read: a string's UTF-8 by
// as_str(), a nested document's elements when it is iterated. Reading allocates nothing (only
// an error carries a text).
//
// Iteration yields Result<RawElement> in order, duplicates included:
//   for (const auto& item : doc) {
//       if (!item) return common::err(item.error());
//       const RawElement& element = *item;
//   }
// Hold a view in a variable before iterating it: `for (... : *element.as_document())` would
// iterate a view inside a Result that is gone by the time the loop starts.
//
// Lookups (get, get_i32, ...) walk the document once and take the first element with the key.
// to_document()/to_value() build owned values; repeated keys collapse (first position, last
// value) and nesting beyond MAX_NESTING_DEPTH fails.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/decimal128.hpp"
#include "bson/document.hpp"
#include "bson/error.hpp"
#include "bson/types.hpp"
#include "bson/value.hpp"

namespace bson {

class RawDocument;
class RawArray;
class RawElement;

struct RawBinaryRef {
    std::uint8_t subtype = BinarySubtype::Generic;
    std::span<const std::uint8_t> bytes;  // without the inner length of the old subtype 2
};

struct RawRegexRef {
    std::string_view pattern;
    std::string_view options;
};

struct RawDbPointerRef {
    std::string_view ns;
    ObjectId id;
};

namespace detail {

// Reading operations shared by RawDocument and RawDocumentBuf (both provide view()).
template <class Derived>
class RawDocumentReads {
  public:
    // The first element with this key; an undecodable element before it is an error.
    Result<std::optional<RawElement>> get(std::string_view key) const;

    // Typed lookups: a value-access error when the key is missing, has another type, or cannot
    // be decoded (the error names the key).
    Result<double> get_f64(std::string_view key) const;
    Result<std::string_view> get_str(std::string_view key) const;
    Result<RawDocument> get_document(std::string_view key) const;
    Result<RawArray> get_array(std::string_view key) const;
    Result<RawBinaryRef> get_binary(std::string_view key) const;
    Result<ObjectId> get_object_id(std::string_view key) const;
    Result<bool> get_bool(std::string_view key) const;
    Result<DateTime> get_date_time(std::string_view key) const;
    Result<std::int32_t> get_i32(std::string_view key) const;
    Result<Timestamp> get_timestamp(std::string_view key) const;
    Result<std::int64_t> get_i64(std::string_view key) const;
    Result<Decimal128> get_decimal128(std::string_view key) const;

    // An owned document (see the header comment for repeated keys and the depth guard).
    Result<Document> to_document() const;

    // Checks every element at every depth, as to_document() would, without building anything.
    Result<void> validate() const;

    bool is_empty() const;

  private:
    RawDocument self() const;
};

}  // namespace detail

class RawElement {
  public:
    std::string_view key() const { return {reinterpret_cast<const char*>(start_ + 1), key_size_}; }
    ElementType type() const { return static_cast<ElementType>(start_[0]); }

    // The value's bytes as encoded (after the key's NUL).
    std::span<const std::uint8_t> value_bytes() const {
        return {start_ + 2 + key_size_, value_size_};
    }
    // The whole element: type byte, key, NUL and value.
    std::span<const std::uint8_t> element_bytes() const {
        return {start_, 2 + key_size_ + value_size_};
    }

    // Typed access: another type gives a value-access error naming the key; contents that do
    // not decode (invalid UTF-8, a nested length that does not fit) give an undecodable error.
    Result<double> as_f64() const;
    Result<std::string_view> as_str() const;
    Result<RawDocument> as_document() const;
    Result<RawArray> as_array() const;
    Result<RawBinaryRef> as_binary() const;
    Result<ObjectId> as_object_id() const;
    Result<bool> as_bool() const;
    Result<DateTime> as_date_time() const;
    Result<RawRegexRef> as_regex() const;
    Result<RawDbPointerRef> as_db_pointer() const;
    Result<std::string_view> as_javascript_code() const;
    Result<std::string_view> as_symbol() const;
    // The code and its scope document.
    Result<std::pair<std::string_view, RawDocument>> as_javascript_code_with_scope() const;
    Result<std::int32_t> as_i32() const;
    Result<Timestamp> as_timestamp() const;
    Result<std::int64_t> as_i64() const;
    Result<Decimal128> as_decimal128() const;

    bool is_null() const { return type() == ElementType::Null; }

    // An owned value (depth-guarded like to_document()).
    Result<Value> to_value() const;

  private:
    friend class RawIterator;
    friend struct RawAccess;
    friend struct RawDecoder;
    friend struct FastDecoder;
    RawElement(const std::uint8_t* start, std::uint32_t key_size, std::uint32_t value_size)
        : start_(start), key_size_(key_size), value_size_(value_size) {}

    const std::uint8_t* value() const { return start_ + 2 + key_size_; }
    template <class T>
    T load(std::size_t offset = 0) const {
        T v;
        std::memcpy(&v, value() + offset, sizeof v);
        return v;
    }
    // The value-access error for a value of another type (kept out of line: it is the cold path).
    common::Unexpected<Error> type_error(ElementType expected) const;
    // A string value's text (a positive length and its NUL are checked by the iteration).
    std::string_view payload(std::size_t offset = 0) const {
        return {reinterpret_cast<const char*>(value() + offset + 4),
                load<std::uint32_t>(offset) - 1};
    }
    Result<std::string_view> checked_text(std::string_view text) const;

    const std::uint8_t* start_;
    std::uint32_t key_size_;
    std::uint32_t value_size_;
};

// Steps over the elements of a document or array.
class RawIterator {
  public:
    using value_type = Result<RawElement>;
    using difference_type = std::ptrdiff_t;

    RawIterator() = default;

    const Result<RawElement>& operator*() const { return current_; }
    const Result<RawElement>* operator->() const { return &current_; }
    RawIterator& operator++() {
        if (current_.ok()) {
            step();
        } else {
            done_ = true;  // the error was the last item
        }
        return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

  private:
    friend class RawDocument;
    explicit RawIterator(std::span<const std::uint8_t> document) : doc_(document), done_(false) {
        step();
    }
    void step();

    std::span<const std::uint8_t> doc_;
    std::size_t next_ = 4;
    bool done_ = true;
    Result<RawElement> current_{RawElement(nullptr, 0, 0)};
};

class RawDocument : public detail::RawDocumentReads<RawDocument> {
  public:
    // The empty document.
    RawDocument();

    // Checks the length prefix against `bytes` (which must hold exactly one document) and the
    // trailing NUL.
    static Result<RawDocument> from_bytes(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> as_bytes() const { return bytes_; }

    RawIterator begin() const { return RawIterator(bytes_); }
    std::default_sentinel_t end() const { return {}; }

    RawDocument view() const { return *this; }

    // Bytewise.
    bool operator==(const RawDocument& other) const;

  private:
    friend struct RawAccess;
    friend class RawDocumentBuf;
    friend class RawElement;
    explicit RawDocument(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> bytes_;
};

class RawArray {
  public:
    RawArray() = default;
    static Result<RawArray> from_bytes(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> as_bytes() const { return doc_.as_bytes(); }
    // The elements, whose keys are the positions ("0", "1", ...; not checked).
    RawIterator begin() const { return doc_.begin(); }
    std::default_sentinel_t end() const { return {}; }
    bool is_empty() const { return doc_.is_empty(); }

    // The element at `index`; none past the end.
    Result<std::optional<RawElement>> get(std::size_t index) const;

    Result<Array> to_array() const;
    // The array's bytes read as a document (keys are the positions).
    RawDocument as_document() const { return doc_; }

    bool operator==(const RawArray& other) const { return doc_ == other.doc_; }

  private:
    friend struct RawAccess;
    friend class RawElement;
    explicit RawArray(RawDocument doc) : doc_(doc) {}
    RawDocument doc_;
};

// A document that owns its bytes; reads like RawDocument.
class RawDocumentBuf : public detail::RawDocumentReads<RawDocumentBuf> {
  public:
    // The empty document.
    RawDocumentBuf();
    RawDocumentBuf(const RawDocumentBuf& other);
    RawDocumentBuf& operator=(const RawDocumentBuf& other);
    RawDocumentBuf(RawDocumentBuf&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          taken_(std::move(other.taken_)),
          taken_size_(std::exchange(other.taken_size_, 0)),
          checked_(std::exchange(other.checked_, Checked::Nothing)) {}
    RawDocumentBuf& operator=(RawDocumentBuf&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        taken_ = std::move(other.taken_);
        taken_size_ = std::exchange(other.taken_size_, 0);
        checked_ = std::exchange(other.checked_, Checked::Nothing);
        return *this;
    }

    static Result<RawDocumentBuf> from_bytes(std::vector<std::uint8_t> bytes);
    // Takes over `size` bytes written in place, such as a reply read from a socket into storage
    // that was never zero-filled (std::make_unique_for_overwrite); checked as from_bytes() checks.
    static Result<RawDocumentBuf> from_buffer(std::unique_ptr<std::uint8_t[]> bytes,
                                              std::size_t size);
    static Result<RawDocumentBuf> from_document(const Document& document);
    static RawDocumentBuf from_raw(RawDocument document);

    RawDocument view() const { return RawDocument(as_bytes()); }
    operator RawDocument() const { return view(); }

    std::span<const std::uint8_t> as_bytes() const {
        return taken_ ? std::span<const std::uint8_t>(taken_.get(), taken_size_)
                      : std::span<const std::uint8_t>(bytes_);
    }
    std::vector<std::uint8_t> into_bytes() && {
        checked_ = Checked::Nothing;
        own();
        return std::move(bytes_);
    }

    // As RawDocument::validate(); a success is remembered until the bytes change, since a
    // reply is checked by more than one reader on its way up.
    Result<void> validate() const;
    // As detail::raw_validate_structure(), remembered as validate() is (which implies it): a
    // reply checked on arrival tells its later readers so for free.
    Result<void> validate_structure() const;
    // As detail::raw_validate_reply_structure(), remembered as validate_structure() is.
    Result<void> validate_reply_structure() const;

    RawIterator begin() const { return view().begin(); }
    std::default_sentinel_t end() const { return {}; }

    // Appends an element at the end (keys are not de-duplicated). A key with a NUL byte is an
    // encoding error and leaves the document unchanged.
    Result<void> append(std::string_view key, const Value& value);
    // Appends a copy of an element read elsewhere, under its own key or another.
    Result<void> append_raw(const RawElement& element);
    Result<void> append_raw(std::string_view key, const RawElement& element);

    bool operator==(const RawDocumentBuf& other) const {
        const std::span<const std::uint8_t> a = as_bytes();
        const std::span<const std::uint8_t> b = other.as_bytes();
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

  private:
    // How much of the bytes has been checked, in increasing order.
    enum class Checked : std::uint8_t { Nothing, Structure, Whole };

    RawDocumentBuf(std::unique_ptr<std::uint8_t[]> taken, std::size_t size)
        : taken_(std::move(taken)), taken_size_(size) {}
    // Moves bytes taken over into bytes_, before they change or leave.
    void own();

    std::vector<std::uint8_t> bytes_;
    // Bytes taken over whole; while set, they are the document and bytes_ is empty.
    std::unique_ptr<std::uint8_t[]> taken_;
    std::size_t taken_size_ = 0;
    mutable Checked checked_ = Checked::Nothing;
};

// ---- inline accessors of RawElement ----

inline common::Unexpected<Error> RawElement::type_error(ElementType expected) const {
    return common::err(Error::unexpected_type(key(), type(), expected));
}

#define QV_BSON_EXPECT(tag)         \
    if (type() != ElementType::tag) \
    return type_error(ElementType::tag)

inline Result<double> RawElement::as_f64() const {
    QV_BSON_EXPECT(Double);
    return load<double>();
}
inline Result<std::string_view> RawElement::as_str() const {
    QV_BSON_EXPECT(String);
    return checked_text(payload());
}
inline Result<RawDocument> RawElement::as_document() const {
    QV_BSON_EXPECT(EmbeddedDocument);
    return RawDocument(std::span<const std::uint8_t>(value(), value_size_));
}
inline Result<RawArray> RawElement::as_array() const {
    QV_BSON_EXPECT(Array);
    return RawArray(RawDocument(std::span<const std::uint8_t>(value(), value_size_)));
}
inline Result<RawBinaryRef> RawElement::as_binary() const {
    QV_BSON_EXPECT(Binary);
    const std::uint8_t subtype = value()[4];
    // The old subtype repeats the length inside the value; the bytes follow it.
    const std::size_t skip = 5 + (subtype == BinarySubtype::BinaryOld ? 4 : 0);
    return RawBinaryRef{subtype, std::span<const std::uint8_t>(value() + skip, value_size_ - skip)};
}
inline Result<ObjectId> RawElement::as_object_id() const {
    QV_BSON_EXPECT(ObjectId);
    return ObjectId(load<std::array<std::uint8_t, 12>>());
}
inline Result<bool> RawElement::as_bool() const {
    QV_BSON_EXPECT(Boolean);
    return value()[0] == 1;
}
inline Result<DateTime> RawElement::as_date_time() const {
    QV_BSON_EXPECT(DateTime);
    return DateTime{load<std::int64_t>()};
}
inline Result<std::string_view> RawElement::as_javascript_code() const {
    QV_BSON_EXPECT(JavaScriptCode);
    return checked_text(payload());
}
inline Result<std::string_view> RawElement::as_symbol() const {
    QV_BSON_EXPECT(Symbol);
    return checked_text(payload());
}
inline Result<std::int32_t> RawElement::as_i32() const {
    QV_BSON_EXPECT(Int32);
    return load<std::int32_t>();
}
inline Result<Timestamp> RawElement::as_timestamp() const {
    QV_BSON_EXPECT(Timestamp);
    return Timestamp{load<std::uint32_t>(4), load<std::uint32_t>(0)};  // increment comes first
}
inline Result<std::int64_t> RawElement::as_i64() const {
    QV_BSON_EXPECT(Int64);
    return load<std::int64_t>();
}
inline Result<Decimal128> RawElement::as_decimal128() const {
    QV_BSON_EXPECT(Decimal128);
    return Decimal128(load<std::array<std::uint8_t, 16>>());
}

#undef QV_BSON_EXPECT

// ---- implementation of the shared reads ----

namespace detail {

Result<std::optional<RawElement>> raw_get(RawDocument doc, std::string_view key);
Result<RawElement> raw_get_required(RawDocument doc, std::string_view key);
Result<Document> raw_to_document(RawDocument doc);
Result<void> raw_validate(RawDocument doc);
// As raw_validate(), checking the frame of every element at every depth (type, key, lengths,
// nesting) but not what the values hold (a string's UTF-8): for bytes whose values are checked
// where they are read, so that one bad value fails only what reads it.
Result<void> raw_validate_structure(RawDocument doc);
// As raw_validate_structure(), for a command reply: each document of its cursor's batch
// ("cursor.firstBatch" or "cursor.nextBatch") counts its nesting from itself, as it is read as a
// document of its own, and one that nests deeper than MAX_NESTING_DEPTH is left to fail alone
// when it is read. Every frame that a reader counting from the top, or from a batch document,
// reaches within MAX_NESTING_DEPTH levels is checked.
Result<void> raw_validate_reply_structure(RawDocument doc);
// As to_document(), for a document that lies inside bytes that validate() has accepted (a
// reply checked on arrival): nothing is checked again. Bytes not validated must not come here.
Result<Document> raw_to_document_validated(RawDocument doc);
// As to_document(), for a document that lies inside bytes that raw_validate_structure() has
// accepted (a reply checked on arrival): the frames are not checked again, only what the values
// hold, so it accepts and refuses what to_document() does, with the same errors. Bytes whose
// structure was not checked must not come here.
Result<Document> raw_to_document_structure_validated(RawDocument doc);
// The element-by-element decode and check that the one-pass forms above stand in for (they run
// these only for the error); for tests that compare the two.
Result<Document> raw_to_document_checked(RawDocument doc);
Result<void> raw_validate_checked(RawDocument doc);
Result<void> raw_validate_structure_checked(RawDocument doc);

template <class Derived>
RawDocument RawDocumentReads<Derived>::self() const {
    return static_cast<const Derived*>(this)->view();
}

template <class Derived>
Result<std::optional<RawElement>> RawDocumentReads<Derived>::get(std::string_view key) const {
    return raw_get(self(), key);
}

#define QV_BSON_RAW_GETTER(name, type, accessor)                               \
    template <class Derived>                                                   \
    Result<type> RawDocumentReads<Derived>::name(std::string_view key) const { \
        auto element = raw_get_required(self(), key);                          \
        if (!element)                                                          \
            return common::err(std::move(element).error());                    \
        return element->accessor();                                            \
    }
QV_BSON_RAW_GETTER(get_f64, double, as_f64)
QV_BSON_RAW_GETTER(get_str, std::string_view, as_str)
QV_BSON_RAW_GETTER(get_document, RawDocument, as_document)
QV_BSON_RAW_GETTER(get_array, RawArray, as_array)
QV_BSON_RAW_GETTER(get_binary, RawBinaryRef, as_binary)
QV_BSON_RAW_GETTER(get_object_id, ObjectId, as_object_id)
QV_BSON_RAW_GETTER(get_bool, bool, as_bool)
QV_BSON_RAW_GETTER(get_date_time, DateTime, as_date_time)
QV_BSON_RAW_GETTER(get_i32, std::int32_t, as_i32)
QV_BSON_RAW_GETTER(get_timestamp, Timestamp, as_timestamp)
QV_BSON_RAW_GETTER(get_i64, std::int64_t, as_i64)
QV_BSON_RAW_GETTER(get_decimal128, Decimal128, as_decimal128)
#undef QV_BSON_RAW_GETTER

template <class Derived>
Result<Document> RawDocumentReads<Derived>::to_document() const {
    return raw_to_document(self());
}

template <class Derived>
Result<void> RawDocumentReads<Derived>::validate() const {
    return raw_validate(self());
}

template <class Derived>
bool RawDocumentReads<Derived>::is_empty() const {
    return self().as_bytes().size() == 5;
}

}  // namespace detail

}  // namespace bson
