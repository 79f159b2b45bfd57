#pragma once
// bson::Error: every failure of the BSON layer, as a value.
//
// The kind tells callers which family a failure belongs to (the driver maps them to its own
// kinds); the message is the exact text that gets shown. A value-access failure (a key looked
// up in a document) also keeps the key and what was wrong with it, because the driver builds
// its own message from those parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/types.hpp"
#include "common/error.hpp"

namespace bson {

enum class ErrorKind : std::uint8_t {
    Decoding,         // bytes that are not valid BSON (owned decoding)
    Encoding,         // a value that cannot be written as BSON (NUL in a key, size limits)
    Malformed,        // a raw document whose bytes do not hold up while being read
    ValueAccess,      // a typed lookup of a key: not present, wrong type, or undecodable
    Deserialization,  // a record or a text (hex, decimal) that does not read
};

enum class ValueAccessKind : std::uint8_t {
    NotPresent,
    UnexpectedType,
    Undecodable,
};

class Error {
  public:
    static Error decoding(std::string message);
    static Error encoding(std::string message);
    static Error malformed(std::string message);
    // A malformed value whose documents and arrays nest deeper than MAX_NESTING_DEPTH. Its text
    // is one sentence: at_key() does not prefix it with the hundreds of keys it passed through.
    static Error too_deep();
    static Error deserialization(std::string message);

    // Typed lookups of `key`.
    static Error not_present(std::string_view key);
    static Error unexpected_type(std::string_view key, ElementType found, ElementType expected);
    static Error undecodable(std::string_view key, const Error& cause);

    ErrorKind kind() const { return kind_; }
    bool is_too_deep() const { return too_deep_; }

    // The full text: for value-access errors the "error at key" form (see to_string()).
    const std::string& message() const { return message_; }

    // The text of the error. For value-access errors:
    //   error at key: "k": value not present
    //   error at key: "k":  unexpected element type: Int32, expected: Int64
    //   error at key: "k": : <text of the decoding error>
    std::string to_string() const { return message_; }

    // Value-access details (meaningful only for kind() == ValueAccess).
    const std::string& key() const { return key_; }
    ValueAccessKind access_kind() const { return access_kind_; }
    ElementType found() const { return found_; }
    ElementType expected() const { return expected_; }
    // For an undecodable value: the text of the decoding error alone.
    const std::string& cause_message() const { return cause_; }

    // Prefixes the message with the key at which a nested failure happened (kept short and
    // stable: `error at key "k": ...`). Used by decoding so that a deep failure names its place.
    Error at_key(std::string_view key) &&;

    common::Error to_common() const { return common::Error(message_); }

    bool operator==(const Error&) const = default;

  private:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    ErrorKind kind_;
    ValueAccessKind access_kind_ = ValueAccessKind::NotPresent;
    ElementType found_ = ElementType::Null;
    ElementType expected_ = ElementType::Null;
    bool too_deep_ = false;
    std::string message_;
    std::string key_;
    std::string cause_;
};

template <class T>
using Result = common::Result<T, Error>;

}  // namespace bson
