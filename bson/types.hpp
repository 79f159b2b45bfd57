#pragma once
// Element types of BSON and the small value types that have no behaviour of their own.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/oid.hpp"

namespace bson {

// The wire tag of each element type.
enum class ElementType : std::uint8_t {
    Double = 0x01,
    String = 0x02,
    EmbeddedDocument = 0x03,
    Array = 0x04,
    Binary = 0x05,
    Undefined = 0x06,
    ObjectId = 0x07,
    Boolean = 0x08,
    DateTime = 0x09,
    Null = 0x0A,
    RegularExpression = 0x0B,
    DbPointer = 0x0C,
    JavaScriptCode = 0x0D,
    Symbol = 0x0E,
    JavaScriptCodeWithScope = 0x0F,
    Int32 = 0x10,
    Timestamp = 0x11,
    Int64 = 0x12,
    Decimal128 = 0x13,
    MinKey = 0xFF,
    MaxKey = 0x7F,
};

// "Double", "String", "EmbeddedDocument", ... "MaxKey".
std::string_view element_type_name(ElementType type);

// Whether a byte read from the wire is one of the tags above.
inline bool is_element_type(std::uint8_t tag) {
    return (tag >= 0x01 && tag <= 0x13) || tag == 0xFF || tag == 0x7F;
}

namespace BinarySubtype {
inline constexpr std::uint8_t Generic = 0x00;
inline constexpr std::uint8_t Function = 0x01;
inline constexpr std::uint8_t BinaryOld = 0x02;
inline constexpr std::uint8_t UuidOld = 0x03;
inline constexpr std::uint8_t Uuid = 0x04;
inline constexpr std::uint8_t Md5 = 0x05;
inline constexpr std::uint8_t Encrypted = 0x06;
inline constexpr std::uint8_t Column = 0x07;
inline constexpr std::uint8_t Sensitive = 0x08;
inline constexpr std::uint8_t UserDefinedFirst = 0x80;  // 0x80 to 0xFF are the user's
}  // namespace BinarySubtype

struct Binary {
    std::uint8_t subtype = BinarySubtype::Generic;
    std::vector<std::uint8_t> bytes;

    bool operator==(const Binary&) const = default;
};

// Ordered by time, then increment (the order of cluster times).
struct Timestamp {
    std::uint32_t time = 0;
    std::uint32_t increment = 0;

    constexpr auto operator<=>(const Timestamp&) const = default;
};

// Milliseconds since the Unix epoch.
struct DateTime {
    std::int64_t millis = 0;

    constexpr auto operator<=>(const DateTime&) const = default;
};

struct Regex {
    std::string pattern;
    std::string options;

    bool operator==(const Regex&) const = default;
};

struct JavaScriptCode {
    std::string code;

    bool operator==(const JavaScriptCode&) const = default;
};

struct Symbol {
    std::string symbol;

    bool operator==(const Symbol&) const = default;
};

struct DbPointer {
    std::string ns;
    ObjectId id;

    bool operator==(const DbPointer&) const = default;
};

struct Undefined {
    constexpr bool operator==(const Undefined&) const = default;
};
struct Null {
    constexpr bool operator==(const Null&) const = default;
};
struct MinKey {
    constexpr bool operator==(const MinKey&) const = default;
};
struct MaxKey {
    constexpr bool operator==(const MaxKey&) const = default;
};

}  // namespace bson
