#pragma once
// Building BSON documents and arrays straight into a byte buffer.
//
//   bson::DocumentBuilder b;                       // owns its buffer
//   b.append("find", "orders").append("limit", std::int64_t{20});
//   {
//       auto filter = b.begin_document("filter");  // nested, written in place
//       filter.append("status", "open");
//   }                                              // closed when it goes out of scope
//   auto doc = std::move(b).into_buf();            // Result<RawDocumentBuf>
//
// A builder can also append to a caller's vector (DocumentBuilder(out)), which is how wire
// messages put a document behind their header. Errors (a NUL byte in a key or in a regular
// expression, a document over 2 GiB) are sticky: appends after the first error are ignored and
// finish() reports it; a nested builder hands its error to its parent. A nested builder must be
// finished (or destroyed) before its parent is used again.
//
// append() takes every value type: the small types by value, Document, Array and Value (encoded
// deeply), RawDocument, RawArray and RawElement (copied as they are). Integers take their width
// from the C++ type, as with Value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/error.hpp"
#include "bson/raw.hpp"
#include "bson/value.hpp"

namespace bson {

class ArrayBuilder;
class DocumentBuilder;

namespace detail {

class BuilderBase {
  public:
    BuilderBase(const BuilderBase&) = delete;
    BuilderBase& operator=(const BuilderBase&) = delete;

    // Writes the trailing NUL and the length; returns the first error of this builder or of the
    // builders nested in it. Idempotent.
    Result<void> finish();

    bool ok() const { return !error_.has_value(); }

  protected:
    explicit BuilderBase(std::vector<std::uint8_t>& out);
    // A nested builder: writes the element's type and key into the parent, then opens the
    // nested document.
    BuilderBase(BuilderBase& parent, std::string_view key, ElementType type);
    ~BuilderBase();

    // Writes the type byte and the key; false (with the error kept) when the builder cannot
    // take the element.
    bool put_key(std::string_view key, ElementType type);
    std::vector<std::uint8_t>& out() { return *out_; }
    void fail(Error error);
    void check(Result<void> r) {
        if (!r)
            fail(std::move(r).error());
    }

    void put(std::string_view key, double v);
    void put(std::string_view key, std::string_view v);
    void put(std::string_view key, const char* v) { put(key, std::string_view(v)); }
    void put(std::string_view key, const std::string& v) { put(key, std::string_view(v)); }
    void put(std::string_view key, bool v);
    void put(std::string_view key, std::int32_t v);
    void put(std::string_view key, std::int64_t v);
    void put(std::string_view key, const Binary& v);
    void put(std::string_view key, const RawBinaryRef& v);
    void put(std::string_view key, Undefined);
    void put(std::string_view key, const ObjectId& v);
    void put(std::string_view key, DateTime v);
    void put(std::string_view key, Null);
    void put(std::string_view key, const Regex& v);
    void put(std::string_view key, const DbPointer& v);
    void put(std::string_view key, const JavaScriptCode& v);
    void put(std::string_view key, const Symbol& v);
    void put(std::string_view key, const JavaScriptCodeWithScope& v);
    void put(std::string_view key, Timestamp v);
    void put(std::string_view key, const Decimal128& v);
    void put(std::string_view key, MinKey);
    void put(std::string_view key, MaxKey);
    void put(std::string_view key, const Document& v);
    void put(std::string_view key, const Array& v);
    void put(std::string_view key, const Value& v);
    void put(std::string_view key, RawDocument v);
    void put(std::string_view key, RawArray v);
    void put(std::string_view key, const RawDocumentBuf& v) { put(key, v.view()); }
    void put(std::string_view key, const RawElement& v);

  private:
    friend class bson::DocumentBuilder;
    friend class bson::ArrayBuilder;

    std::vector<std::uint8_t>* out_;
    BuilderBase* parent_;
    std::size_t start_;
    std::size_t open_children_ = 0;
    bool finished_ = false;
    std::optional<Error> error_;
};

// The buffer of a builder that owns one; a base of its own so that it exists before the
// builder starts writing into it.
struct OwnedBytes {
    std::vector<std::uint8_t> own_;
};

}  // namespace detail

class DocumentBuilder : private detail::OwnedBytes, public detail::BuilderBase {
  public:
    // Builds into a buffer of its own (see into_buf()).
    DocumentBuilder();
    // Appends the document to the end of `out`.
    explicit DocumentBuilder(std::vector<std::uint8_t>& out);
    ~DocumentBuilder();

    template <class T>
    DocumentBuilder& append(std::string_view key, const T& value) {
        put(key, value);
        return *this;
    }

    DocumentBuilder begin_document(std::string_view key);
    ArrayBuilder begin_array(std::string_view key);

    // Finishes the document and hands over the bytes (only for a builder with its own buffer).
    Result<RawDocumentBuf> into_buf() &&;

  private:
    friend class ArrayBuilder;
    DocumentBuilder(BuilderBase& parent, std::string_view key);

    bool owns_buffer_;
};

class ArrayBuilder : public detail::BuilderBase {
  public:
    // Appends the array (a document whose keys are "0", "1", ...) to the end of `out`.
    explicit ArrayBuilder(std::vector<std::uint8_t>& out);
    ~ArrayBuilder();

    template <class T>
    ArrayBuilder& push(const T& value) {
        put(next_key(), value);
        return *this;
    }

    DocumentBuilder begin_document();
    ArrayBuilder begin_array();

    std::size_t size() const { return index_; }

  private:
    friend class DocumentBuilder;
    ArrayBuilder(BuilderBase& parent, std::string_view key);
    std::string_view next_key();

    std::size_t index_ = 0;
    char key_[24];
};

}  // namespace bson
