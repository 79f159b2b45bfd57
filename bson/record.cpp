/*
 * Implements the borrowed views over BSON input, the error texts and the non-template scalar
 * readers that the FromBson specializations call. DocRef and BsonRef each hold a variant of
 * sources (an owned object, a raw view, or, for BsonRef, a whole DocRef) and branch on it in every
 * accessor. The accessors assume type() has already been checked, so each reader first tests
 * type() and only then calls one. Failures are described through unexpected() and the invalid_*
 * builders, and RecordCore supplies the "struct Name" texts used by RecordReader.
 */
#include "bson/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "bson/extjson.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace bson {

// ---- DocRef ----

Result<Document> DocRef::to_document() const {
    // An owned document is copied, a raw one decoded, and an entry list rebuilt value by value;
    // the first value that fails to convert ends the copy with its error.
    if (const auto* owned = std::get_if<const Document*>(&source_))
        return **owned;
    if (const auto* raw = std::get_if<RawDocument>(&source_))
        return raw->to_document();
    Document out;
    for (const auto& [key, value] : std::get<const EntryList*>(source_)->entries) {
        auto v = value.to_value();
        if (!v)
            return common::err(std::move(v).error());
        out.insert(std::string(key), std::move(v).value());
    }
    return out;
}

// ---- BsonRef ----

namespace {

template <class T>
T raw_value(const RawElement& e, Result<T> (RawElement::*accessor)() const) {
    // Only called after the caller has checked the type, for values without contents to check.
    return *(e.*accessor)();
}

}  // namespace

// A DocRef source is always reported as EmbeddedDocument, so whole documents and flattened entry
// lists pass the same type checks as nested documents.
ElementType BsonRef::type() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return (*owned)->type();
    if (const auto* raw = std::get_if<RawElement>(&source_))
        return raw->type();
    return ElementType::EmbeddedDocument;
}

// The owned branch dereferences the as_* result without a check, so a mismatched type here breaks
// the same precondition as on the raw branch.
double BsonRef::f64() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return *(*owned)->as_double();
    return raw_value(std::get<RawElement>(source_), &RawElement::as_f64);
}

std::int32_t BsonRef::i32() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return *(*owned)->as_int32();
    return raw_value(std::get<RawElement>(source_), &RawElement::as_i32);
}

std::int64_t BsonRef::i64() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return *(*owned)->as_int64();
    return raw_value(std::get<RawElement>(source_), &RawElement::as_i64);
}

bool BsonRef::boolean() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return *(*owned)->as_bool();
    return raw_value(std::get<RawElement>(source_), &RawElement::as_bool);
}

Result<std::string_view> BsonRef::str() const {
    if (const auto* owned = std::get_if<const Value*>(&source_)) {
        return std::string_view(*(*owned)->as_string());
    }
    // Only raw text is checked for UTF-8; its failure is turned into a malformed error that keeps
    // the cause message, while owned strings are returned as they are.
    auto text = std::get<RawElement>(source_).as_str();
    if (!text)
        return common::err(Error::malformed(text.error().cause_message()));
    return text;
}

DocRef BsonRef::document() const {
    if (const auto* owned = std::get_if<const Value*>(&source_)) {
        return DocRef(*(*owned)->as_document());
    }
    if (const auto* raw = std::get_if<RawElement>(&source_))
        return DocRef(*raw->as_document());
    // A DocRef source is returned unchanged, so document() on a whole document or entry list costs
    // nothing.
    return std::get<DocRef>(source_);
}

ArrayRef BsonRef::array() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return ArrayRef(*(*owned)->as_array());
    // There is no DocRef branch: calling array() on a document source would fail inside std::get.
    return ArrayRef(*std::get<RawElement>(source_).as_array());
}

std::uint8_t BsonRef::binary_subtype() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return (*owned)->as_binary()->subtype;
    return std::get<RawElement>(source_).as_binary()->subtype;
}

std::span<const std::uint8_t> BsonRef::binary_bytes() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return (*owned)->as_binary()->bytes;
    return std::get<RawElement>(source_).as_binary()->bytes;
}

Result<Value> BsonRef::to_value() const {
    if (const auto* owned = std::get_if<const Value*>(&source_))
        return **owned;
    if (const auto* raw = std::get_if<RawElement>(&source_))
        return raw->to_value();
    // A whole-document source is decoded into an owned Document and wrapped as a Value; a decoding
    // error passes through unchanged.
    auto doc = std::get<DocRef>(source_).to_document();
    if (!doc)
        return common::err(std::move(doc).error());
    return Value(std::move(doc).value());
}

std::string float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Fixed format with no precision gives the shortest digits that read back to the value; the
    // buffer leaves room for the longest such text, the smallest subnormal, at well over 300
    // characters.
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    std::string out(buf, end);
    // Integral values print without a point: 2.0 becomes "2", then "2.0"; 1e-7 gives "0.0000001",
    // which already has one.
    if (out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

std::string BsonRef::unexpected() const {
    switch (type()) {
        case ElementType::Double:
            return "floating point `" + float_text(f64()) + "`";
        case ElementType::String: {
            std::string out = "string ";
            if (const auto* owned = std::get_if<const Value*>(&source_)) {
                common::quote_into(out, *(*owned)->as_string());
            } else {
                // A raw string value is a 4-byte length, the text, and a terminating NUL, so the
                // text starts at offset 4 and is size minus 5 bytes long: "ab" is stored in 7
                // bytes and yields a 2-byte view.
                const auto bytes = std::get<RawElement>(source_).value_bytes();
                common::quote_into(out,
                                   std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4,
                                                    bytes.size() - 5));
            }
            return out;
        }
        case ElementType::Boolean:
            return boolean() ? "boolean `true`" : "boolean `false`";
        case ElementType::Null:
            return "unit value";
        case ElementType::Int32:
            return "integer `" + std::to_string(i32()) + "`";
        case ElementType::Int64:
            return "integer `" + std::to_string(i64()) + "`";
        case ElementType::Array:
            return "sequence";
        case ElementType::Binary:
            // Only generic binary counts as a byte array; other subtypes are described as the
            // wrapper documents records see them as.
            if (binary_subtype() == BinarySubtype::Generic)
                return "byte array";
            return "map";
        default:
            return "map";  // documents, and the typed values seen as wrapper documents
    }
}

// ---- error texts ----

Error invalid_type(const BsonRef& value, std::string_view expected) {
    // For a false boolean read as a string: "invalid type: boolean `false`, expected a string".
    std::string message = "invalid type: ";
    message += value.unexpected();
    message += ", expected ";
    message += expected;
    return Error::deserialization(std::move(message));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
    std::string message = "invalid value: ";
    message += unexpected;
    message += ", expected ";
    message += expected;
    return Error::deserialization(std::move(message));
}

Error invalid_length(std::size_t n, std::string_view expected) {
    std::string message = "invalid length ";
    message += std::to_string(n);
    message += ", expected ";
    message += expected;
    return Error::deserialization(std::move(message));
}

Error missing_field(std::string_view key) {
    std::string message = "missing field `";
    message += key;
    message += '`';
    return Error::deserialization(std::move(message));
}

Error duplicate_field(std::string_view key) {
    std::string message = "duplicate field `";
    message += key;
    message += '`';
    return Error::deserialization(std::move(message));
}

// ---- scalar readers ----

namespace detail {

Error NestingGuard::error() {
    return Error::deserialization("nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) +
                                  " levels");
}

Result<bool> read_bool(const BsonRef& v) {
    if (v.type() != ElementType::Boolean)
        return common::err(invalid_type(v, "a boolean"));
    return v.boolean();
}

Result<std::int64_t> read_integer(const BsonRef& v, std::int64_t min, std::int64_t max,
                                  std::string_view expected) {
    std::int64_t n = 0;
    // Int32 and Int64 are widened to int64 before the range check; a Double is refused even when
    // it holds a whole number.
    if (v.type() == ElementType::Int32) {
        n = v.i32();
    } else if (v.type() == ElementType::Int64) {
        n = v.i64();
    } else {
        return common::err(invalid_type(v, expected));
    }
    // For u8 the bounds are 0 and 255, so an Int32 300 fails with "invalid value: integer `300`,
    // expected u8".
    if (n < min || n > max) {
        return common::err(invalid_value("integer `" + std::to_string(n) + "`", expected));
    }
    return n;
}

Result<std::uint64_t> read_u64(const BsonRef& v) {
    // The range stops at the int64 maximum because BSON has no wider integer; a negative Int64
    // such as -1 fails as "integer `-1`, expected u64".
    auto n = read_integer(v, 0, std::numeric_limits<std::int64_t>::max(), "u64");
    if (!n)
        return common::err(std::move(n).error());
    return static_cast<std::uint64_t>(*n);
}

Result<double> read_f64(const BsonRef& v) {
    switch (v.type()) {
        case ElementType::Double:
            return v.f64();
        case ElementType::Int32:
            // Integers are accepted as f64; an Int64 beyond 2^53 is rounded by the conversion.
            return static_cast<double>(v.i32());
        case ElementType::Int64:
            return static_cast<double>(v.i64());
        default:
            return common::err(invalid_type(v, "f64"));
    }
}

Result<std::string> read_string(const BsonRef& v) {
    if (v.type() == ElementType::String) {
        auto text = v.str();
        if (!text)
            return common::err(std::move(text).error());
        return std::string(*text);
    }
    // Generic binary stands in for a string only when its bytes are valid UTF-8; otherwise the
    // error names a byte array rather than the type.
    if (v.type() == ElementType::Binary && v.binary_subtype() == BinarySubtype::Generic) {
        // Bytes stand for their text when they are valid UTF-8.
        const auto bytes = v.binary_bytes();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (common::is_valid_utf8(text))
            return std::string(text);
        return common::err(invalid_value("byte array", "a string"));
    }
    return common::err(invalid_type(v, "a string"));
}

Result<Document> read_document(const BsonRef& v) {
    if (v.type() != ElementType::EmbeddedDocument)
        return common::err(invalid_type(v, "a document"));
    return v.document().to_document();
}

Result<RawDocumentBuf> read_raw_document(const BsonRef& v) {
    // The value is first made into an owned Value and then encoded again, so a raw document is
    // decoded in full and copied rather than borrowed.
    auto owned = read_typed(v, ElementType::EmbeddedDocument, "a document");
    if (!owned)
        return common::err(std::move(owned).error());
    return RawDocumentBuf::from_document(*owned->as_document());
}

Result<Timestamp> read_timestamp(const BsonRef& v) {
    if (v.type() != ElementType::Timestamp) {
        // This path uses a fixed message instead of the invalid_type form used by the other
        // readers.
        return common::err(Error::deserialization("expecting Timestamp"));
    }
    auto owned = v.to_value();
    if (!owned)
        return common::err(std::move(owned).error());
    return *owned->as_timestamp();
}

Result<Value> read_typed(const BsonRef& v, ElementType type, std::string_view expected) {
    if (v.type() != type)
        return common::err(invalid_type(v, expected));
    // Raw input is decoded only after the type matches, so a mismatch costs no decoding.
    return v.to_value();
}

Result<Document> wrapper_of(const BsonRef& v) {
    auto owned = v.to_value();
    if (!owned)
        return common::err(std::move(owned).error());
    auto wrapper = wrap_extended_json(*owned);
    // When no wrapper is produced, an empty document stands in, so a record read from it meets no
    // field and fails on its first required one.
    if (!wrapper)
        return Document();
    return std::move(*wrapper);
}

std::string RecordCore::struct_expectation() const {
    return "struct " + name;
}

// For a record named "Hello": 1 gives "struct Hello with 1 element", 3 gives "struct Hello with 3
// elements".
std::string RecordCore::length_expectation(std::size_t fields) const {
    return "struct " + name + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

// Static because the text names no record: 2 gives "2 elements in sequence".
std::string RecordCore::extra_expectation(std::size_t fields) {
    return std::to_string(fields) +
           (fields == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace detail

Result<Array> FromBson<Array>::read(const BsonRef& v) {
    // Goes through read_typed, so any non-array value fails as an invalid type expecting "a
    // sequence", and raw arrays are decoded before the array is moved out.
    auto owned = detail::read_typed(v, ElementType::Array, "a sequence");
    if (!owned)
        return common::err(std::move(owned).error());
    return std::move(*owned->as_array());
}

}  // namespace bson
