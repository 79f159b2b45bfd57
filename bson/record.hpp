#pragma once
// The generic record reader: maps a BSON document field by field to a C++ record.
//
// A record declares its reader once, as a table of fields:
//
//   struct CommandError {
//       std::int32_t code = 0;
//       std::string code_name;
//       std::string message;
//       std::optional<TopologyVersion> topology_version;
//
//       static const bson::RecordReader<CommandError>& bson_reader() {
//           static const bson::RecordReader<CommandError> reader("CommandError", {
//               bson::field("code", &CommandError::code),
//               bson::field("codeName", &CommandError::code_name, bson::defaulted),
//               bson::field("errmsg", &CommandError::message, bson::defaulted),
//               bson::field("topologyVersion", &CommandError::topology_version),
//           });
//           return reader;
//       }
//   };
//   bson::Result<CommandError> e = bson::read<CommandError>(raw_reply);
//
// and reads the same way from an owned Document, a RawDocument or RawDocumentBuf, or a nested
// value (Value, RawElement), through bson::BsonRef.
//
// Rules (those of a derived deserializer, with the same texts):
// - Entries are walked in order; keys match exactly. A key that names no field is skipped. A key
//   met a second time fails with "duplicate field `k`" (aliases count as their field's key).
// - After the walk a required field not met fails with "missing field `k`" (first in
//   declaration order); an optional field not met is none; a defaulted field keeps the value the
//   record was default-constructed with.
// - Null is none for an optional field (std::optional member) and is read like any other value
//   otherwise, so a required or defaulted field refuses it ("invalid type: unit value, ...").
// - Type errors name what was found and what was expected: "invalid type: integer `5`, expected
//   a string"; integers that do not fit: "invalid value: integer `2147483648`, expected i32".
//   Found values are described as: floating point `2.0`, string "text", boolean `true`, integer
//   `5`, byte array (generic binary), unit value (null), sequence (array), map (a document, and
//   every other BSON type, which is seen in its Extended JSON wrapper form: {"$oid": ...}).
// - A record may also be given as an array: its elements are the fields in declaration order
//   (a defaulted field takes its default when the array has ended; any other missing element
//   fails with "invalid length n, expected struct R with k elements"). Elements after the last
//   field are ignored, or refused with "invalid length n, expected k elements in sequence" under
//   ArrayForm::Strict. A record with a flattened field refuses arrays.
// - flatten(&R::member) reads one field from all the entries the record's own keys do not
//   claim, after the record's own checks (the body of a reply, read from the reply less "ok").
// - A field can have a hand-written reader: field("clusterTime", &R::time, required, fn) with
//   fn(const BsonRef&) -> Result<T>.
//
// Readers for other types: every type T with a specialization of bson::FromBson<T> (provided:
// bool, std::int8_t/int32_t/int64_t, std::uint32_t/uint64_t, double, std::string, Value,
// Document, RawDocumentBuf, Array, std::vector<T>, std::optional<T>, std::map and
// std::unordered_map from std::string to T, the small BSON types) and every record with a static
// bson_reader(). Records, lists and maps nested deeper than MAX_NESTING_DEPTH fail to read.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bson/error.hpp"
#include "bson/raw.hpp"
#include "bson/value.hpp"

namespace bson {

class BsonRef;
struct EntryList;

// A double as a deserializer describes it in its errors: decimal digits that read back to the
// value, never an exponent, always with a decimal point ("2.0", "0.0000001"), "NaN", "inf" or
// "-inf".
std::string float_text(double value);

// A borrowed document: owned, raw, or the entries set aside for a flattened field.
class DocRef {
  public:
    DocRef(const Document& document) : source_(&document) {}
    DocRef(RawDocument document) : source_(document) {}
    DocRef(const RawDocumentBuf& document) : source_(document.view()) {}
    explicit DocRef(const EntryList& entries) : source_(&entries) {}

    // Calls f(std::string_view key, const BsonRef& value) -> Result<void> for each entry in
    // order (repeated keys of raw input included); stops at the first error, or at an element
    // that does not decode.
    template <class F>
    Result<void> for_each(F&& f) const;

    Result<Document> to_document() const;

  private:
    std::variant<const Document*, RawDocument, const EntryList*> source_;
};

// A borrowed array: owned or raw.
class ArrayRef {
  public:
    ArrayRef(const Array& array) : source_(&array) {}
    ArrayRef(RawArray array) : source_(array) {}

    // Calls f(const BsonRef& element) -> Result<void> for each element in order.
    template <class F>
    Result<void> for_each(F&& f) const;

    // The same with f -> Result<bool>: false stops the walk (later elements are not read).
    template <class F>
    Result<void> for_each_while(F&& f) const;

  private:
    std::variant<const Array*, RawArray> source_;
};

// A borrowed BSON value: an owned Value, a raw element's value, or a whole document.
class BsonRef {
  public:
    BsonRef(const Value& value) : source_(&value) {}
    BsonRef(const RawElement& element) : source_(element) {}
    BsonRef(DocRef document) : source_(document) {}
    BsonRef(const Document& document) : source_(DocRef(document)) {}
    BsonRef(RawDocument document) : source_(DocRef(document)) {}
    BsonRef(const RawDocumentBuf& document) : source_(DocRef(document)) {}

    ElementType type() const;
    bool is_null() const { return type() == ElementType::Null; }

    // Accessors; each requires type() to be its type.
    double f64() const;
    std::int32_t i32() const;
    std::int64_t i64() const;
    bool boolean() const;
    Result<std::string_view> str() const;  // String; checks UTF-8 of raw input
    DocRef document() const;               // EmbeddedDocument
    ArrayRef array() const;                // Array
    std::uint8_t binary_subtype() const;   // Binary
    std::span<const std::uint8_t> binary_bytes() const;

    // An owned copy (raw input is decoded with the usual checks and depth guard).
    Result<Value> to_value() const;

    // How the value is described in "invalid type" and "invalid value" errors.
    std::string unexpected() const;

  private:
    std::variant<const Value*, RawElement, DocRef> source_;
};

struct EntryList {
    std::vector<std::pair<std::string_view, BsonRef>> entries;
};

// ---- error texts ----

// "invalid type: {unexpected}, expected {expected}"
Error invalid_type(const BsonRef& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view key);    // "missing field `key`"
Error duplicate_field(std::string_view key);  // "duplicate field `key`"

// ---- readers of single values ----

template <class T, class = void>
struct FromBson;  // static Result<T> read(const BsonRef&)

// Reads a T from a value (records from a document or an array).
template <class T>
Result<T> read(const BsonRef& value) {
    return FromBson<T>::read(value);
}

template <class T>
inline constexpr bool is_readable_v = requires(const BsonRef& v) {
    {FromBson<T>::read(v)};
};

namespace detail {
// Counts the records, lists and maps being read on this thread, so that input nested deeper
// than MAX_NESTING_DEPTH fails instead of recursing without bound.
class NestingGuard {
  public:
    NestingGuard() : ok_(++depth() <= MAX_NESTING_DEPTH) {}
    ~NestingGuard() { --depth(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    bool ok() const { return ok_; }
    static Error error();

  private:
    static std::size_t& depth() {
        thread_local std::size_t d = 0;
        return d;
    }
    bool ok_;
};

Result<bool> read_bool(const BsonRef& v);
Result<std::int64_t> read_integer(const BsonRef& v, std::int64_t min, std::int64_t max,
                                  std::string_view expected);
Result<std::uint64_t> read_u64(const BsonRef& v);
Result<double> read_f64(const BsonRef& v);
Result<std::string> read_string(const BsonRef& v);
Result<Document> read_document(const BsonRef& v);
Result<RawDocumentBuf> read_raw_document(const BsonRef& v);
Result<Timestamp> read_timestamp(const BsonRef& v);
// Values of the small types: a value of `type`, else an invalid-type error.
Result<Value> read_typed(const BsonRef& v, ElementType type, std::string_view expected);
// The Extended JSON wrapper document through which a typed value is read as a record.
Result<Document> wrapper_of(const BsonRef& v);
}  // namespace detail

template <>
struct FromBson<bool> {
    static Result<bool> read(const BsonRef& v) { return detail::read_bool(v); }
};

template <class T>
struct FromBson<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                    (std::is_signed_v<T> || sizeof(T) <= 4)>> {
    static constexpr std::string_view name() {
        if constexpr (std::is_signed_v<T>) {
            return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
        } else {
            return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : "u32";
        }
    }
    static Result<T> read(const BsonRef& v) {
        auto r =
            detail::read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<std::int64_t>(std::numeric_limits<T>::max()), name());
        if (!r)
            return common::err(std::move(r).error());
        return static_cast<T>(*r);
    }
};

template <>
struct FromBson<std::uint64_t> {
    static Result<std::uint64_t> read(const BsonRef& v) { return detail::read_u64(v); }
};

template <>
struct FromBson<double> {
    static Result<double> read(const BsonRef& v) { return detail::read_f64(v); }
};

template <>
struct FromBson<std::string> {
    static Result<std::string> read(const BsonRef& v) { return detail::read_string(v); }
};

template <>
struct FromBson<Value> {
    static Result<Value> read(const BsonRef& v) { return v.to_value(); }
};

template <>
struct FromBson<Document> {
    static Result<Document> read(const BsonRef& v) { return detail::read_document(v); }
};

template <>
struct FromBson<RawDocumentBuf> {
    static Result<RawDocumentBuf> read(const BsonRef& v) { return detail::read_raw_document(v); }
};

template <>
struct FromBson<Timestamp> {
    static Result<Timestamp> read(const BsonRef& v) { return detail::read_timestamp(v); }
};

namespace detail {
// The small BSON types: read from a value of their own element type only.
template <class T>
struct SmallType;
template <>
struct SmallType<ObjectId> {
    static constexpr ElementType type = ElementType::ObjectId;
    static constexpr std::string_view expected = "an ObjectId";
};
template <>
struct SmallType<DateTime> {
    static constexpr ElementType type = ElementType::DateTime;
    static constexpr std::string_view expected = "a DateTime";
};
template <>
struct SmallType<Binary> {
    static constexpr ElementType type = ElementType::Binary;
    static constexpr std::string_view expected = "a Binary";
};
template <>
struct SmallType<Decimal128> {
    static constexpr ElementType type = ElementType::Decimal128;
    static constexpr std::string_view expected = "a Decimal128";
};
template <>
struct SmallType<Regex> {
    static constexpr ElementType type = ElementType::RegularExpression;
    static constexpr std::string_view expected = "a Regex";
};
}  // namespace detail

template <class T>
struct FromBson<T, std::void_t<decltype(detail::SmallType<T>::type)>> {
    static Result<T> read(const BsonRef& v) {
        auto value =
            detail::read_typed(v, detail::SmallType<T>::type, detail::SmallType<T>::expected);
        if (!value)
            return common::err(std::move(value).error());
        return std::move(*value->template get_if<T>());
    }
};

template <class T>
struct FromBson<std::optional<T>> {
    static Result<std::optional<T>> read(const BsonRef& v) {
        if (v.is_null())
            return std::optional<T>();
        auto r = FromBson<T>::read(v);
        if (!r)
            return common::err(std::move(r).error());
        return std::optional<T>(std::move(r).value());
    }
};

template <class T>
struct FromBson<std::vector<T>, std::enable_if_t<!std::is_same_v<T, Value>>> {
    static Result<std::vector<T>> read(const BsonRef& v) {
        if (v.type() != ElementType::Array)
            return common::err(invalid_type(v, "a sequence"));
        detail::NestingGuard guard;
        if (!guard.ok())
            return common::err(guard.error());
        std::vector<T> out;
        auto r = v.array().for_each([&](const BsonRef& element) -> Result<void> {
            auto item = FromBson<T>::read(element);
            if (!item)
                return common::err(std::move(item).error());
            out.push_back(std::move(item).value());
            return {};
        });
        if (!r)
            return common::err(std::move(r).error());
        return out;
    }
};

template <>
struct FromBson<Array> {
    static Result<Array> read(const BsonRef& v);
};

namespace detail {
// Maps from text: a document; a repeated key keeps its last value.
template <class Map>
Result<Map> read_map(const BsonRef& v) {
    if (v.type() != ElementType::EmbeddedDocument)
        return common::err(invalid_type(v, "a map"));
    NestingGuard guard;
    if (!guard.ok())
        return common::err(guard.error());
    Map out;
    auto r = v.document().for_each([&](std::string_view key, const BsonRef& value) -> Result<void> {
        auto item = FromBson<typename Map::mapped_type>::read(value);
        if (!item)
            return common::err(std::move(item).error());
        out.insert_or_assign(std::string(key), std::move(item).value());
        return {};
    });
    if (!r)
        return common::err(std::move(r).error());
    return out;
}
}  // namespace detail

template <class T>
struct FromBson<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const BsonRef& v) {
        return detail::read_map<std::map<std::string, T>>(v);
    }
};

template <class T>
struct FromBson<std::unordered_map<std::string, T>> {
    static Result<std::unordered_map<std::string, T>> read(const BsonRef& v) {
        return detail::read_map<std::unordered_map<std::string, T>>(v);
    }
};

// ---- records ----

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence defaulted = Presence::Defaulted;

enum class ArrayForm : std::uint8_t {
    IgnoreExtra,  // elements after the last field are not read
    Strict,       // elements after the last field fail the read
    Refused,      // an array is an invalid type
};

template <class R>
class RecordReader;

template <class R>
struct FieldSpec {
    std::string key;
    std::vector<std::string> aliases;
    Presence presence = Presence::Required;
    bool flattened = false;
    std::function<Result<void>(R&, const BsonRef&)> read;         // a value for the field
    std::function<Result<void>(R&, const EntryList&)> read_rest;  // a flattened field

    // Another key that fills the same field (a duplicate names the field's own key).
    FieldSpec&& alias(std::string other) && {
        aliases.push_back(std::move(other));
        return std::move(*this);
    }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};
}  // namespace detail

// A field read by the member type's own reader. A std::optional member is always optional.
template <class R, class M>
FieldSpec<R> field(std::string key, M R::*member, Presence presence = Presence::Required) {
    FieldSpec<R> spec;
    spec.key = std::move(key);
    spec.presence = detail::IsOptional<M>::value ? Presence::Optional : presence;
    spec.read = [member](R& record, const BsonRef& value) -> Result<void> {
        auto r = FromBson<M>::read(value);
        if (!r)
            return common::err(std::move(r).error());
        record.*member = std::move(r).value();
        return {};
    };
    return spec;
}

// A field with a hand-written reader: fn(const BsonRef&) -> Result<T>, where T is the member
// type, or the inner type of a std::optional member (null is none before fn is asked).
template <class R, class M, class F>
FieldSpec<R> field(std::string key, M R::*member, Presence presence, F fn) {
    FieldSpec<R> spec;
    spec.key = std::move(key);
    spec.presence = detail::IsOptional<M>::value ? Presence::Optional : presence;
    spec.read = [member, fn = std::move(fn)](R& record, const BsonRef& value) -> Result<void> {
        if constexpr (detail::IsOptional<M>::value) {
            if (value.is_null()) {
                record.*member = std::nullopt;
                return {};
            }
        }
        auto r = fn(value);
        if (!r)
            return common::err(std::move(r).error());
        record.*member = std::move(r).value();
        return {};
    };
    return spec;
}

// A field read from the entries that no other field claims (M is a record type).
template <class R, class M>
FieldSpec<R> flatten(M R::*member) {
    FieldSpec<R> spec;
    spec.flattened = true;
    spec.read_rest = [member](R& record, const EntryList& rest) -> Result<void> {
        auto r = M::bson_reader().read_entries(rest);
        if (!r)
            return common::err(std::move(r).error());
        record.*member = std::move(r).value();
        return {};
    };
    return spec;
}

namespace detail {
// Shared, non-template parts of reading a record.
struct RecordCore {
    std::string name;
    ArrayForm array_form;

    std::string struct_expectation() const;                    // "struct Name"
    std::string length_expectation(std::size_t fields) const;  // "struct Name with k elements"
    static std::string extra_expectation(std::size_t fields);  // "k elements in sequence"
};
}  // namespace detail

template <class R>
class RecordReader {
  public:
    RecordReader(std::string name, std::vector<FieldSpec<R>> fields,
                 ArrayForm array_form = ArrayForm::IgnoreExtra)
        : core_{std::move(name), array_form}, fields_(std::move(fields)) {
        // Fields are tracked in a 64-bit set; no record comes near that many.
        if (fields_.size() > 64)
            std::abort();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].flattened)
                flattened_ = i;
        }
        if (flattened_)
            core_.array_form = ArrayForm::Refused;
    }

    const std::string& name() const { return core_.name; }

    // From a document (or, per the array form, an array); other values are invalid types.
    Result<R> read(const BsonRef& value) const {
        detail::NestingGuard guard;
        if (!guard.ok())
            return common::err(guard.error());
        R record{};
        switch (value.type()) {
            case ElementType::EmbeddedDocument:
                if (auto r = read_document_into(record, value.document()); !r) {
                    return common::err(std::move(r).error());
                }
                return record;
            case ElementType::Array:
                if (core_.array_form != ArrayForm::Refused) {
                    if (auto r = read_array_into(record, value.array()); !r) {
                        return common::err(std::move(r).error());
                    }
                    return record;
                }
                break;
            case ElementType::Double:
            case ElementType::String:
            case ElementType::Boolean:
            case ElementType::Null:
            case ElementType::Int32:
            case ElementType::Int64:
                break;
            case ElementType::Binary:
                if (value.binary_subtype() == BinarySubtype::Generic)
                    break;
                [[fallthrough]];
            default: {
                // Other typed values read as their wrapper documents (and so miss every field).
                auto wrapper = detail::wrapper_of(value);
                if (!wrapper)
                    return common::err(std::move(wrapper).error());
                if (auto r = read_document_into(record, DocRef(*wrapper)); !r) {
                    return common::err(std::move(r).error());
                }
                return record;
            }
        }
        return common::err(invalid_type(value, core_.struct_expectation()));
    }

    // From the entries set aside by an enclosing record's flattened field.
    Result<R> read_entries(const EntryList& entries) const {
        R record{};
        if (auto r = read_document_into(record, DocRef(entries)); !r) {
            return common::err(std::move(r).error());
        }
        return record;
    }

  private:
    Result<void> read_document_into(R& record, const DocRef& document) const {
        std::uint64_t seen = 0;
        EntryList rest;
        auto walk =
            document.for_each([&](std::string_view key, const BsonRef& value) -> Result<void> {
                const std::size_t i = find(key);
                if (i == NONE) {
                    if (flattened_)
                        rest.entries.emplace_back(key, value);
                    return {};
                }
                const std::uint64_t bit = std::uint64_t{1} << i;
                if (seen & bit)
                    return common::err(duplicate_field(fields_[i].key));
                seen |= bit;
                return fields_[i].read(record, value);
            });
        if (!walk)
            return walk;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& f = fields_[i];
            if (!f.flattened && !(seen & (std::uint64_t{1} << i)) &&
                f.presence == Presence::Required) {
                return common::err(missing_field(f.key));
            }
        }
        if (flattened_)
            return fields_[*flattened_].read_rest(record, rest);
        return {};
    }

    Result<void> read_array_into(R& record, const ArrayRef& array) const {
        std::size_t n = 0;  // elements met
        auto walk = array.for_each_while([&](const BsonRef& element) -> Result<bool> {
            const std::size_t at = n++;
            if (at < fields_.size()) {
                if (auto r = fields_[at].read(record, element); !r) {
                    return common::err(std::move(r).error());
                }
                return true;
            }
            // Past the last field: only a strict reader goes on, to count the elements.
            return core_.array_form == ArrayForm::Strict;
        });
        if (!walk)
            return common::err(std::move(walk).error());
        if (n > fields_.size()) {
            if (core_.array_form == ArrayForm::Strict) {
                return common::err(
                    invalid_length(n, detail::RecordCore::extra_expectation(fields_.size())));
            }
            return {};
        }
        for (std::size_t i = n; i < fields_.size(); ++i) {
            if (fields_[i].presence != Presence::Defaulted) {
                return common::err(invalid_length(i, core_.length_expectation(fields_.size())));
            }
        }
        return {};
    }

    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& f = fields_[i];
            if (f.flattened)
                continue;
            if (f.key == key)
                return i;
            for (const auto& alias : f.aliases) {
                if (alias == key)
                    return i;
            }
        }
        return NONE;
    }

    detail::RecordCore core_;
    std::vector<FieldSpec<R>> fields_;
    std::optional<std::size_t> flattened_;
};

// Records: every type with a static bson_reader() returning its RecordReader.
template <class T>
struct FromBson<
    T, std::enable_if_t<std::is_same_v<decltype(T::bson_reader()), const RecordReader<T>&>>> {
    static Result<T> read(const BsonRef& v) { return T::bson_reader().read(v); }
};

// ---- template implementation ----

template <class F>
Result<void> DocRef::for_each(F&& f) const {
    if (const auto* owned = std::get_if<const Document*>(&source_)) {
        for (const auto& entry : **owned) {
            if (auto r = f(std::string_view(entry.key), BsonRef(entry.value)); !r)
                return r;
        }
        return {};
    }
    if (const auto* raw = std::get_if<RawDocument>(&source_)) {
        for (const auto& item : *raw) {
            if (!item)
                return common::err(item.error());
            if (auto r = f(item->key(), BsonRef(*item)); !r)
                return r;
        }
        return {};
    }
    for (const auto& [key, value] : std::get<const EntryList*>(source_)->entries) {
        if (auto r = f(key, value); !r)
            return r;
    }
    return {};
}

template <class F>
Result<void> ArrayRef::for_each_while(F&& f) const {
    if (const auto* owned = std::get_if<const Array*>(&source_)) {
        for (const auto& element : **owned) {
            auto r = f(BsonRef(element));
            if (!r)
                return common::err(std::move(r).error());
            if (!*r)
                break;
        }
        return {};
    }
    for (const auto& item : std::get<RawArray>(source_)) {
        if (!item)
            return common::err(item.error());
        auto r = f(BsonRef(*item));
        if (!r)
            return common::err(std::move(r).error());
        if (!*r)
            break;
    }
    return {};
}

template <class F>
Result<void> ArrayRef::for_each(F&& f) const {
    return for_each_while([&](const BsonRef& element) -> Result<bool> {
        if (auto r = f(element); !r)
            return common::err(std::move(r).error());
        return true;
    });
}

}  // namespace bson
