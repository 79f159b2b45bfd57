#pragma once
// bson::Value: one BSON value of any of the 21 element types.
//
// Widths are kept exactly: an Int32 1, an Int64 1 and a Double 1.0 are three different values.
// The constructors are implicit for each alternative; integers take their width from the C++
// type (std::int32_t gives Int32, std::int64_t gives Int64), so an `unsigned` or `long long`
// does not convert silently. A default-constructed Value is Null.
//
// Equality: the same element type and an equal value; doubles compare as IEEE numbers (NaN is
// unequal to itself, 0.0 equals -0.0); embedded documents compare as documents (order ignored);
// arrays position by position.
//
// Deep values: destroying a value never recurses more than one level (nested containers are
// taken apart through a work list); copying, comparing and encoding recurse through
// common::grow_stack, so a value built in code may be nested arbitrarily deep. Values decoded
// from bytes are bounded by MAX_NESTING_DEPTH.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bson/decimal128.hpp"
#include "bson/document.hpp"
#include "bson/types.hpp"
#include "common/box.hpp"

namespace bson {

// Documents and arrays nested deeper than this fail to decode (the top-level document is
// level 1). The database itself nests far less; the guard keeps every recursive walk of a
// decoded value shallow.
inline constexpr std::size_t MAX_NESTING_DEPTH = 200;

struct JavaScriptCodeWithScope {
    std::string code;
    Document scope;

    bool operator==(const JavaScriptCodeWithScope&) const = default;
};

namespace detail {

// Holds a large alternative on the heap so that Value stays small; copies deeply.
template <class T>
using Box = common::Box<T>;

template <class T>
struct Unboxed {
    using type = T;
};
template <class T>
struct Unboxed<Box<T>> {
    using type = T;
};

template <class T>
const T& unbox(const T& v) {
    return v;
}
template <class T>
const T& unbox(const Box<T>& v) {
    return *v.get();
}

}  // namespace detail

class Value {
  public:
    Value() noexcept : v_(Null{}) {}
    Value(double v) noexcept : v_(v) {}
    Value(std::string v) noexcept : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Document v) noexcept : v_(std::move(v)) {}
    Value(Array v) noexcept : v_(std::move(v)) {}
    Value(Binary v) noexcept : v_(std::move(v)) {}
    Value(Undefined v) noexcept : v_(v) {}
    Value(ObjectId v) noexcept : v_(v) {}
    Value(bool v) noexcept : v_(v) {}
    Value(DateTime v) noexcept : v_(v) {}
    Value(Null v) noexcept : v_(v) {}
    Value(Regex v) : v_(detail::Box<Regex>(std::move(v))) {}
    Value(DbPointer v) : v_(detail::Box<DbPointer>(std::move(v))) {}
    Value(JavaScriptCode v) noexcept : v_(std::move(v)) {}
    Value(Symbol v) noexcept : v_(std::move(v)) {}
    Value(JavaScriptCodeWithScope v) : v_(detail::Box<JavaScriptCodeWithScope>(std::move(v))) {}
    Value(std::int32_t v) noexcept : v_(v) {}
    Value(Timestamp v) noexcept : v_(v) {}
    Value(std::int64_t v) noexcept : v_(v) {}
    Value(Decimal128 v) noexcept : v_(v) {}
    Value(MinKey v) noexcept : v_(v) {}
    Value(MaxKey v) noexcept : v_(v) {}

    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;
    ~Value() {
        if (holds_container())
            release_nested();
    }

    ElementType type() const noexcept;

    const double* as_double() const noexcept { return get_if<double>(); }
    const std::string* as_string() const noexcept { return get_if<std::string>(); }
    const Document* as_document() const noexcept { return get_if<Document>(); }
    Document* as_document() noexcept { return get_if<Document>(); }
    const Array* as_array() const noexcept { return get_if<Array>(); }
    Array* as_array() noexcept { return get_if<Array>(); }
    const Binary* as_binary() const noexcept { return get_if<Binary>(); }
    const ObjectId* as_object_id() const noexcept { return get_if<ObjectId>(); }
    const bool* as_bool() const noexcept { return get_if<bool>(); }
    const DateTime* as_date_time() const noexcept { return get_if<DateTime>(); }
    const Regex* as_regex() const noexcept { return get_if<Regex>(); }
    const DbPointer* as_db_pointer() const noexcept { return get_if<DbPointer>(); }
    const JavaScriptCode* as_javascript_code() const noexcept { return get_if<JavaScriptCode>(); }
    const Symbol* as_symbol() const noexcept { return get_if<Symbol>(); }
    const JavaScriptCodeWithScope* as_javascript_code_with_scope() const noexcept {
        return get_if<JavaScriptCodeWithScope>();
    }
    const std::int32_t* as_int32() const noexcept { return get_if<std::int32_t>(); }
    const Timestamp* as_timestamp() const noexcept { return get_if<Timestamp>(); }
    const std::int64_t* as_int64() const noexcept { return get_if<std::int64_t>(); }
    const Decimal128* as_decimal128() const noexcept { return get_if<Decimal128>(); }

    bool is_null() const noexcept { return type() == ElementType::Null; }
    bool is_undefined() const noexcept { return type() == ElementType::Undefined; }
    bool is_min_key() const noexcept { return type() == ElementType::MinKey; }
    bool is_max_key() const noexcept { return type() == ElementType::MaxKey; }

    // The alternative of type T (one of the 21 value types above), or null.
    template <class T>
    const T* get_if() const noexcept {
        return const_cast<Value*>(this)->get_if<T>();
    }
    template <class T>
    T* get_if() noexcept {
        if constexpr (std::is_same_v<T, Regex> || std::is_same_v<T, DbPointer> ||
                      std::is_same_v<T, JavaScriptCodeWithScope>) {
            auto* box = std::get_if<detail::Box<T>>(&v_);
            return box ? box->get() : nullptr;
        } else {
            return std::get_if<T>(&v_);
        }
    }

    // Calls f with the held value as `const T&` (T one of the 21 value types).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& alt) -> decltype(auto) { return f(detail::unbox(alt)); },
                          v_);
    }

    bool operator==(const Value& other) const;

  private:
    using Storage = std::variant<double, std::string, Document, Array, Binary, Undefined, ObjectId,
                                 bool, DateTime, Null, detail::Box<Regex>, detail::Box<DbPointer>,
                                 JavaScriptCode, Symbol, detail::Box<JavaScriptCodeWithScope>,
                                 std::int32_t, Timestamp, std::int64_t, Decimal128, MinKey, MaxKey>;

    bool holds_container() const noexcept {
        const std::size_t i = v_.index();
        return i == 2 || i == 3 || i == 14;
    }
    void release_nested() noexcept;
    friend struct ValueAccess;
    friend struct FastDecoder;

    Storage v_;
};

struct Document::Entry {
    Entry(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
    // The key with a Null value, for a decoder that writes the value in place.
    Entry(DecodeKey /*unused*/, std::string_view k) : key(k) {}

    std::string key;
    Value value;
};

inline const Document::Entry* Document::begin() const noexcept {
    return entries_.data();
}
inline const Document::Entry* Document::end() const noexcept {
    return entries_.data() + entries_.size();
}
inline std::size_t Document::size() const noexcept {
    return entries_.size();
}
inline bool Document::empty() const noexcept {
    return entries_.empty();
}

}  // namespace bson
