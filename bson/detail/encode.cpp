/*
 * Appends the BSON bytes of owned values to a byte vector. write_document and write_array reserve
 * a length, then write each element as a type byte, a key and the value. They finish with a NUL
 * and patch the length in place. write_value switches on the element type and recurses through
 * common::grow_stack for nested documents, arrays and scopes. An error returns at once and leaves
 * the bytes appended so far in out. Every length field is an int32, so sizes are checked against
 * MAX_SIZE.
 */
#include "bson/detail/encode.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "bson/detail/bytes.hpp"
#include "common/stack.hpp"

namespace bson::detail {

namespace {

constexpr std::size_t MAX_SIZE = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void append(Bytes& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

Result<void> too_large(std::string_view what) {
    std::string message(what);
    message += " is too large to encode";
    return common::err(Error::encoding(std::move(message)));
}

}  // namespace

// Keys are NUL-terminated on the wire, so an embedded NUL would cut the key short and is refused;
// the check comes first, so a refused key writes nothing.
Result<void> write_key(Bytes& out, ElementType type, std::string_view key) {
    if (key.find('\0') != std::string_view::npos) {
        return common::err(Error::encoding("key contains a NUL byte"));
    }
    out.push_back(static_cast<std::uint8_t>(type));
    append(out, key.data(), key.size());
    out.push_back(0);
    return {};
}

// Array elements use their decimal index as key: index 12 writes the type byte, '1', '2', 0.
// Twenty-four chars hold any 64-bit size_t.
void write_index_key(Bytes& out, ElementType type, std::size_t index) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    out.push_back(static_cast<std::uint8_t>(type));
    append(out, digits, static_cast<std::size_t>(end - digits));
    out.push_back(0);
}

Result<void> write_string(Bytes& out, std::string_view text) {
    // The prefix counts the trailing NUL, and prefix plus text must fit an int32, so sizes from
    // MAX_SIZE - 4 up are refused. "ab" writes prefix 3, then 'a', 'b', 0.
    if (text.size() >= MAX_SIZE - 4)
        return too_large("string");
    store(out, static_cast<std::int32_t>(text.size() + 1));
    append(out, text.data(), text.size());
    out.push_back(0);
    return {};
}

Result<void> write_cstring(Bytes& out, std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        std::string message(what);
        message += " contains a NUL byte";
        return common::err(Error::encoding(std::move(message)));
    }
    append(out, text.data(), text.size());
    out.push_back(0);
    return {};
}

// Returns the offset of a four-byte zero placeholder that close_document fills once the contents
// are known.
std::size_t open_document(Bytes& out) {
    const std::size_t start = out.size();
    store(out, std::int32_t{0});
    return start;
}

Result<void> close_document(Bytes& out, std::size_t start) {
    out.push_back(0);
    // The length covers the prefix, the elements and the terminator, so an empty document is 5
    // bytes.
    const std::size_t size = out.size() - start;
    if (size > MAX_SIZE)
        return too_large("document");
    store_i32_at(out, start, static_cast<std::int32_t>(size));
    return {};
}

void write_binary(Bytes& out, std::uint8_t subtype, const std::uint8_t* data, std::size_t size) {
    // The old binary subtype repeats the length inside the value.
    const bool old = subtype == BinarySubtype::BinaryOld;
    // For the old subtype with 3 data bytes, the outer length is 7, then the subtype byte, an
    // inner length of 3, then the data.
    store(out, static_cast<std::int32_t>(size + (old ? 4 : 0)));
    out.push_back(subtype);
    if (old)
        store(out, static_cast<std::int32_t>(size));
    append(out, data, size);
}

Result<void> write_document(Bytes& out, const Document& document) {
    const std::size_t start = open_document(out);
    // A failure returns before close_document, so the placeholder stays zero and the partial bytes
    // stay in out.
    for (const auto& [key, value] : document) {
        if (auto r = write_key(out, value.type(), key); !r)
            return r;
        if (auto r = write_value(out, value); !r)
            return r;
    }
    return close_document(out, start);
}

Result<void> write_array(Bytes& out, const Array& array) {
    const std::size_t start = open_document(out);
    for (std::size_t i = 0; i < array.size(); ++i) {
        write_index_key(out, array[i].type(), i);
        if (auto r = write_value(out, array[i]); !r)
            return r;
    }
    return close_document(out, start);
}

Result<void> write_value(Bytes& out, const Value& value) {
    switch (value.type()) {
        case ElementType::Double:
            store(out, *value.as_double());
            return {};
        case ElementType::String:
            return write_string(out, *value.as_string());
        case ElementType::EmbeddedDocument:
            return common::grow_stack([&] { return write_document(out, *value.as_document()); });
        case ElementType::Array:
            return common::grow_stack([&] { return write_array(out, *value.as_array()); });
        case ElementType::Binary: {
            const Binary& b = *value.as_binary();
            // The bound leaves room for the extra four bytes of the old subtype.
            if (b.bytes.size() >= MAX_SIZE - 4)
                return too_large("binary");
            write_binary(out, b.subtype, b.bytes.data(), b.bytes.size());
            return {};
        }
        case ElementType::Undefined:
        case ElementType::Null:
        case ElementType::MinKey:
        case ElementType::MaxKey:
            return {};
        case ElementType::ObjectId:
            append(out, value.as_object_id()->bytes.data(), 12);
            return {};
        case ElementType::Boolean:
            out.push_back(*value.as_bool() ? 1 : 0);
            return {};
        case ElementType::DateTime:
            store(out, value.as_date_time()->millis);
            return {};
        case ElementType::RegularExpression: {
            const Regex& regex = *value.as_regex();
            if (auto r = write_cstring(out, regex.pattern, "regular expression pattern"); !r) {
                return r;
            }
            return write_cstring(out, regex.options, "regular expression options");
        }
        case ElementType::DbPointer: {
            const DbPointer& pointer = *value.as_db_pointer();
            if (auto r = write_string(out, pointer.ns); !r)
                return r;
            append(out, pointer.id.bytes.data(), 12);
            return {};
        }
        case ElementType::JavaScriptCode:
            return write_string(out, value.as_javascript_code()->code);
        case ElementType::Symbol:
            return write_string(out, value.as_symbol()->symbol);
        case ElementType::JavaScriptCodeWithScope: {
            const JavaScriptCodeWithScope& code = *value.as_javascript_code_with_scope();
            // The total length covers itself, the code string and the scope document, with no
            // terminator of its own.
            const std::size_t start = open_document(out);  // the total length
            if (auto r = write_string(out, code.code); !r)
                return r;
            if (auto r = common::grow_stack([&] { return write_document(out, code.scope); }); !r) {
                return r;
            }
            const std::size_t size = out.size() - start;
            if (size > MAX_SIZE)
                return too_large("code with scope");
            store_i32_at(out, start, static_cast<std::int32_t>(size));
            return {};
        }
        case ElementType::Int32:
            store(out, *value.as_int32());
            return {};
        case ElementType::Timestamp: {
            const Timestamp& ts = *value.as_timestamp();
            // The increment is written first, so it fills the low four bytes of the eight-byte
            // field and time the high four.
            store(out, ts.increment);
            store(out, ts.time);
            return {};
        }
        case ElementType::Int64:
            store(out, *value.as_int64());
            return {};
        case ElementType::Decimal128:
            append(out, value.as_decimal128()->bytes.data(), 16);
            return {};
    }
    // Reached only for a type value that none of the cases lists.
    return common::err(Error::encoding("unknown element type"));
}

}  // namespace bson::detail
