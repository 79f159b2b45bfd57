/*
 * Writes BSON straight into a byte vector. Each builder opens its document when it is constructed,
 * and finish() later closes it. Every put() first writes the type byte and key through put_key,
 * then the value bytes. A nested builder writes into its parent's vector, and the parent counts it
 * in open_children_ and refuses appends until it finishes. The first error sticks in each builder
 * and passes up to the parent when the child finishes.
 */
#include "bson/builder.hpp"

#include <charconv>
#include <cstring>

#include "bson/detail/bytes.hpp"
#include "bson/detail/encode.hpp"

namespace bson {

namespace detail {

// The value open_document returns is kept in start_ and later handed to close_document, so
// finish() knows where this document begins.
BuilderBase::BuilderBase(std::vector<std::uint8_t>& out)
    : out_(&out), parent_(nullptr), start_(open_document(out)) {}

// The element's type and key go into the parent before the nested document is opened, so the
// nested bytes become that element's value.
BuilderBase::BuilderBase(BuilderBase& parent, std::string_view key, ElementType type)
    : out_(parent.out_), parent_(&parent), start_(0) {
    const bool ok = parent.put_key(key, type);
    start_ = open_document(*out_);
    // The count is raised even when put_key failed, so the decrement in finish() stays balanced.
    ++parent.open_children_;
    // put_key returns false only once the parent has an error, so the parent's error_ is always
    // set here.
    if (!ok)
        error_ = *parent.error_;
}

BuilderBase::~BuilderBase() = default;

// Later errors are dropped, so finish() reports the first cause.
void BuilderBase::fail(Error error) {
    if (!error_)
        error_ = std::move(error);
}

bool BuilderBase::put_key(std::string_view key, ElementType type) {
    if (error_)
        return false;
    // Appending while a child is open would mix this element's bytes into the child's unfinished
    // document.
    if (finished_ || open_children_ != 0) {
        fail(Error::encoding(finished_ ? "element appended to a finished builder"
                                       : "element appended while a nested builder is open"));
        return false;
    }
    if (auto r = write_key(*out_, type, key); !r) {
        fail(std::move(r).error());
        return false;
    }
    return true;
}

// finished_ is set first, so the close and the parent decrement happen once; later calls only
// report the stored error.
Result<void> BuilderBase::finish() {
    if (!finished_) {
        finished_ = true;
        if (open_children_ != 0)
            fail(Error::encoding("document finished before its nested builder"));
        // A builder with an error is left unclosed; its bytes are not meant to be used.
        if (!error_)
            check(close_document(*out_, start_));
        if (parent_ != nullptr) {
            --parent_->open_children_;
            // The child's error becomes the parent's error unless the parent already holds one.
            if (error_)
                parent_->fail(*error_);
        }
    }
    if (error_)
        return common::err(*error_);
    return {};
}

void BuilderBase::put(std::string_view key, double v) {
    if (put_key(key, ElementType::Double))
        store(*out_, v);
}
void BuilderBase::put(std::string_view key, std::string_view v) {
    if (put_key(key, ElementType::String))
        check(write_string(*out_, v));
}
void BuilderBase::put(std::string_view key, bool v) {
    if (put_key(key, ElementType::Boolean))
        out_->push_back(v ? 1 : 0);
}
void BuilderBase::put(std::string_view key, std::int32_t v) {
    if (put_key(key, ElementType::Int32))
        store(*out_, v);
}
void BuilderBase::put(std::string_view key, std::int64_t v) {
    if (put_key(key, ElementType::Int64))
        store(*out_, v);
}
void BuilderBase::put(std::string_view key, const Binary& v) {
    put(key, RawBinaryRef{v.subtype, v.bytes});
}
void BuilderBase::put(std::string_view key, const RawBinaryRef& v) {
    // The size is checked before put_key, so a rejected binary leaves no type byte or key behind.
    if (v.bytes.size() >= 0x7FFFFFF0) {
        fail(Error::encoding("binary is too large to encode"));
        return;
    }
    if (put_key(key, ElementType::Binary))
        write_binary(*out_, v.subtype, v.bytes.data(), v.bytes.size());
}
// Undefined, Null, MinKey and MaxKey have no value bytes; the type byte and key are the whole
// element.
void BuilderBase::put(std::string_view key, Undefined) {
    put_key(key, ElementType::Undefined);
}
void BuilderBase::put(std::string_view key, const ObjectId& v) {
    if (put_key(key, ElementType::ObjectId))
        out_->insert(out_->end(), v.bytes.begin(), v.bytes.end());
}
void BuilderBase::put(std::string_view key, DateTime v) {
    if (put_key(key, ElementType::DateTime))
        store(*out_, v.millis);
}
void BuilderBase::put(std::string_view key, Null) {
    put_key(key, ElementType::Null);
}
// Regex, DbPointer and JavaScriptCodeWithScope are encoded through Value and write_value instead
// of by hand.
void BuilderBase::put(std::string_view key, const Regex& v) {
    put(key, Value(v));
}
void BuilderBase::put(std::string_view key, const DbPointer& v) {
    put(key, Value(v));
}
void BuilderBase::put(std::string_view key, const JavaScriptCode& v) {
    if (put_key(key, ElementType::JavaScriptCode))
        check(write_string(*out_, v.code));
}
void BuilderBase::put(std::string_view key, const Symbol& v) {
    if (put_key(key, ElementType::Symbol))
        check(write_string(*out_, v.symbol));
}
void BuilderBase::put(std::string_view key, const JavaScriptCodeWithScope& v) {
    put(key, Value(v));
}
void BuilderBase::put(std::string_view key, Timestamp v) {
    if (put_key(key, ElementType::Timestamp)) {
        // The increment is stored before the time.
        store(*out_, v.increment);
        store(*out_, v.time);
    }
}
void BuilderBase::put(std::string_view key, const Decimal128& v) {
    if (put_key(key, ElementType::Decimal128))
        out_->insert(out_->end(), v.bytes.begin(), v.bytes.end());
}
void BuilderBase::put(std::string_view key, MinKey) {
    put_key(key, ElementType::MinKey);
}
void BuilderBase::put(std::string_view key, MaxKey) {
    put_key(key, ElementType::MaxKey);
}
void BuilderBase::put(std::string_view key, const Document& v) {
    if (put_key(key, ElementType::EmbeddedDocument))
        check(write_document(*out_, v));
}
void BuilderBase::put(std::string_view key, const Array& v) {
    if (put_key(key, ElementType::Array))
        check(write_array(*out_, v));
}
void BuilderBase::put(std::string_view key, const Value& v) {
    if (put_key(key, v.type()))
        check(write_value(*out_, v));
}
// Raw documents, arrays and elements are copied byte for byte, without being encoded again.
void BuilderBase::put(std::string_view key, RawDocument v) {
    if (put_key(key, ElementType::EmbeddedDocument)) {
        out_->insert(out_->end(), v.as_bytes().begin(), v.as_bytes().end());
    }
}
void BuilderBase::put(std::string_view key, RawArray v) {
    if (put_key(key, ElementType::Array)) {
        out_->insert(out_->end(), v.as_bytes().begin(), v.as_bytes().end());
    }
}
void BuilderBase::put(std::string_view key, const RawElement& v) {
    if (put_key(key, v.type())) {
        out_->insert(out_->end(), v.value_bytes().begin(), v.value_bytes().end());
    }
}

}  // namespace detail

// OwnedBytes is a base listed before BuilderBase, so own_ already exists when BuilderBase writes
// the document header into it.
DocumentBuilder::DocumentBuilder() : BuilderBase(own_), owns_buffer_(true) {}

DocumentBuilder::DocumentBuilder(std::vector<std::uint8_t>& out)
    : BuilderBase(out), owns_buffer_(false) {}

DocumentBuilder::DocumentBuilder(BuilderBase& parent, std::string_view key)
    : BuilderBase(parent, key, ElementType::EmbeddedDocument), owns_buffer_(false) {}

// Only builders that write into someone else's vector finish themselves here. An owning builder is
// finished by into_buf().
DocumentBuilder::~DocumentBuilder() {
    if (!owns_buffer_)
        (void)finish();
}

DocumentBuilder DocumentBuilder::begin_document(std::string_view key) {
    return DocumentBuilder(*this, key);
}

ArrayBuilder DocumentBuilder::begin_array(std::string_view key) {
    return ArrayBuilder(*this, key);
}

Result<RawDocumentBuf> DocumentBuilder::into_buf() && {
    if (!owns_buffer_) {
        return common::err(Error::encoding("into_buf() needs a builder with its own buffer"));
    }
    // An error from finish() is returned instead of the bytes.
    if (auto r = finish(); !r)
        return common::err(std::move(r).error());
    // The vector is moved out, so the builder cannot be used after this call.
    return RawDocumentBuf::from_bytes(std::move(own_));
}

ArrayBuilder::ArrayBuilder(std::vector<std::uint8_t>& out) : BuilderBase(out) {}

ArrayBuilder::ArrayBuilder(BuilderBase& parent, std::string_view key)
    : BuilderBase(parent, key, ElementType::Array) {}

ArrayBuilder::~ArrayBuilder() {
    (void)finish();
}

// Writes the decimal index into key_ and then advances it. For example, index_ 12 yields "12" and
// leaves 13. The returned view points into key_, and the next call overwrites it, so it must be
// used at once.
std::string_view ArrayBuilder::next_key() {
    const auto end = std::to_chars(key_, key_ + sizeof key_, index_++).ptr;
    return {key_, static_cast<std::size_t>(end - key_)};
}

// Taking a key here advances the index, so a nested document or array uses up one array slot.
DocumentBuilder ArrayBuilder::begin_document() {
    return DocumentBuilder(*this, next_key());
}

ArrayBuilder ArrayBuilder::begin_array() {
    return ArrayBuilder(*this, next_key());
}

}  // namespace bson
