/*
 * Converts between BSON values and extended-JSON wrapper documents. wrap_extended_json() maps a
 * single value whose type needs a wrapper to a small "$"-keyed document and returns nullopt for
 * other types. unwrap_extended_json() walks a value tree: any document recognised as a wrapper is
 * replaced by the value it describes, other documents and arrays are rebuilt with their members
 * unwrapped, and the first failure ends the walk. The number parsers accept a text only when all
 * of it reads as a number of the wrapper's type.
 */
#include "bson/extjson.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/stack.hpp"

namespace bson {

namespace {

// No leading zero is written below 16: subtype 4 gives "4", and 0x80 gives "80"; unwrapping pads a
// single digit back.
std::string hex_byte(std::uint8_t b) {
    std::string out;
    if (b >= 16)
        out += common::hex_digit(b >> 4);
    out += common::hex_digit(b);
    return out;
}

// A one-entry document, the shape of almost every wrapper.
Document single(std::string key, Value value) {
    Document d;
    d.insert(std::move(key), std::move(value));
    return d;
}

}  // namespace

std::optional<Document> wrap_extended_json(const Value& value) {
    switch (value.type()) {
        case ElementType::ObjectId:
            return single("$oid", value.as_object_id()->to_hex());
        case ElementType::DateTime:
            return single("$date",
                          single("$numberLong", std::to_string(value.as_date_time()->millis)));
        case ElementType::Timestamp: {
            const Timestamp ts = *value.as_timestamp();
            // Both fields are stored as int64, so the whole unsigned 32-bit range fits; unwrapping
            // accepts int32 or int64.
            return single("$timestamp", Document{{"t", std::int64_t{ts.time}},
                                                 {"i", std::int64_t{ts.increment}}});
        }
        case ElementType::Binary: {
            const Binary& b = *value.as_binary();
            return single("$binary", Document{{"base64", common::base64_encode(b.bytes)},
                                              {"subType", hex_byte(b.subtype)}});
        }
        case ElementType::RegularExpression: {
            const Regex& r = *value.as_regex();
            return single("$regularExpression",
                          Document{{"pattern", r.pattern}, {"options", r.options}});
        }
        case ElementType::JavaScriptCode:
            return single("$code", value.as_javascript_code()->code);
        case ElementType::JavaScriptCodeWithScope: {
            const JavaScriptCodeWithScope& c = *value.as_javascript_code_with_scope();
            // The only wrapper with two keys; unwrapping recognises it only with exactly these
            // keys in this order.
            return Document{{"$code", c.code}, {"$scope", c.scope}};
        }
        case ElementType::Symbol:
            return single("$symbol", value.as_symbol()->symbol);
        case ElementType::DbPointer: {
            const DbPointer& p = *value.as_db_pointer();
            return single("$dbPointer",
                          Document{{"$ref", p.ns}, {"$id", single("$oid", p.id.to_hex())}});
        }
        case ElementType::Undefined:
            return single("$undefined", true);
        case ElementType::MinKey:
            return single("$minKey", 1);
        case ElementType::MaxKey:
            return single("$maxKey", 1);
        case ElementType::Decimal128: {
            const auto& bytes = value.as_decimal128()->bytes;
            // Carries the raw 16 bytes as Generic binary; unwrapping requires exactly 16 bytes.
            return single("$numberDecimalBytes",
                          Binary{BinarySubtype::Generic, {bytes.begin(), bytes.end()}});
        }
        // Every type not listed above gets no wrapper, and the caller keeps it as it is.
        default:
            return std::nullopt;
    }
}

namespace {

// The result has the Deserialization kind, for example `invalid $oid wrapper: expected a string`.
Error bad(std::string_view key, std::string_view why) {
    std::string message = "invalid ";
    message += key;
    message += " wrapper: ";
    message += why;
    return Error::deserialization(std::move(message));
}

// The keys of a document, in order, compared with `keys`.
bool has_keys(const Document& d, std::initializer_list<std::string_view> keys) {
    if (d.size() != keys.size())
        return false;
    auto it = d.begin();
    for (std::string_view key : keys) {
        if ((it++)->key != key)
            return false;
    }
    return true;
}

const std::string* text_of(const Value& v) {
    return v.as_string();
}

// The whole text must be consumed: "", "12x" and " 1" are rejected, as are out-of-range values
// such as "2147483648" for int32.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// Only the three exact words give non-finite values. The isfinite check rejects from_chars's own
// spellings such as "inf" or "nan".
std::optional<double> parse_double(std::string_view text) {
    if (text == "Infinity")
        return std::numeric_limits<double>::infinity();
    if (text == "-Infinity")
        return -std::numeric_limits<double>::infinity();
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// An unsigned 32-bit member of "$timestamp".
std::optional<std::uint32_t> u32_of(const Value* v) {
    if (v == nullptr)
        return std::nullopt;
    std::int64_t n = 0;
    if (const auto* i = v->as_int32()) {
        n = *i;
    } else if (const auto* l = v->as_int64()) {
        n = *l;
    } else {
        return std::nullopt;
    }
    // Both integer types are widened to int64 so one range check serves both: 4294967295 is
    // accepted, while -1 and 4294967296 are rejected.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// An odd length is rejected, and an empty text gives an empty vector. The end-pointer check
// rejects a pair that only half-parses, such as "4g".
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    if (hex.size() % 2 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t byte = 0;
        const auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        if (ec != std::errc() || ptr != hex.data() + i + 2)
            return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

Result<Value> unwrap(const Value& value);

// A parse_hex failure is passed on unchanged, not rewrapped by bad().
Result<Value> unwrap_object_id(const Value& v) {
    const std::string* hex = text_of(v);
    if (hex == nullptr)
        return common::err(bad("$oid", "expected a string"));
    auto id = ObjectId::parse_hex(*hex);
    if (!id)
        return common::err(std::move(id).error());
    return Value(*id);
}

// Recognises the wrappers; nullopt for a document that is none of them.
std::optional<Result<Value>> unwrap_wrapper(const Document& d) {
    // A document that is empty, has more than two keys, or has a first key not starting with '$'
    // cannot be a wrapper, so it is handled as a plain document.
    if (d.empty() || d.size() > 2 || d.begin()->key.empty() || d.begin()->key[0] != '$') {
        return std::nullopt;
    }
    const std::string& key = d.begin()->key;
    const Value& inner = d.begin()->value;
    if (d.size() == 2) {
        if (!has_keys(d, {"$code", "$scope"}))
            return std::nullopt;
        const std::string* code = text_of(inner);
        const Document* scope = (d.begin() + 1)->value.as_document();
        if (code == nullptr || scope == nullptr) {
            return common::err(bad("$code", "expected a string and a $scope document"));
        }
        // The scope is unwrapped like any other value, so wrappers nested inside it are converted
        // too.
        auto unwrapped = unwrap(Value(*scope));
        if (!unwrapped)
            return common::err(std::move(unwrapped).error());
        return Value(JavaScriptCodeWithScope{*code, std::move(*unwrapped->as_document())});
    }
    if (key == "$oid")
        return unwrap_object_id(inner);
    if (key == "$symbol" || key == "$code") {
        const std::string* text = text_of(inner);
        if (text == nullptr)
            return common::err(bad(key, "expected a string"));
        if (key == "$symbol")
            return Value(Symbol{*text});
        return Value(JavaScriptCode{*text});
    }
    if (key == "$numberInt" || key == "$numberLong" || key == "$numberDouble" ||
        key == "$numberDecimal") {
        const std::string* text = text_of(inner);
        if (text == nullptr)
            return common::err(bad(key, "expected a string"));
        if (key == "$numberInt") {
            if (auto n = parse_integer<std::int32_t>(*text))
                return Value(*n);
        } else if (key == "$numberLong") {
            if (auto n = parse_integer<std::int64_t>(*text))
                return Value(*n);
        } else if (key == "$numberDouble") {
            if (auto n = parse_double(*text))
                return Value(*n);
        } else {
            // A Decimal128 parse failure is passed on with its own message; the other number
            // wrappers fall through to "not a number of its type".
            auto d128 = Decimal128::parse(*text);
            if (!d128)
                return common::err(std::move(d128).error());
            return Value(*d128);
        }
        return common::err(bad(key, "not a number of its type"));
    }
    if (key == "$numberDecimalBytes") {
        const Binary* b = inner.as_binary();
        if (b == nullptr || b->bytes.size() != 16) {
            return common::err(bad(key, "expected 16 bytes"));
        }
        Decimal128 d;
        std::copy(b->bytes.begin(), b->bytes.end(), d.bytes.begin());
        return Value(d);
    }
    // Besides the {"$numberLong": "..."} form, a bare int64 or int32 count of milliseconds is
    // accepted.
    if (key == "$date") {
        if (const auto* i = inner.as_int64())
            return Value(DateTime{*i});
        if (const auto* i = inner.as_int32())
            return Value(DateTime{*i});
        const Document* body = inner.as_document();
        if (body != nullptr && has_keys(*body, {"$numberLong"})) {
            if (const std::string* text = text_of(body->begin()->value)) {
                if (auto n = parse_integer<std::int64_t>(*text))
                    return Value(DateTime{*n});
            }
        }
        return common::err(bad(key, "expected {\"$numberLong\": \"<milliseconds>\"}"));
    }
    if (key == "$timestamp") {
        const Document* body = inner.as_document();
        if (body != nullptr && has_keys(*body, {"t", "i"})) {
            auto t = u32_of(body->get("t"));
            auto i = u32_of(body->get("i"));
            if (t && i)
                return Value(Timestamp{*t, *i});
        }
        return common::err(bad(key, "expected {\"t\": <u32>, \"i\": <u32>}"));
    }
    if (key == "$binary") {
        const Document* body = inner.as_document();
        if (body != nullptr && has_keys(*body, {"base64", "subType"})) {
            // Both gets are non-null here because has_keys confirmed exactly these keys.
            const std::string* data = text_of(*body->get("base64"));
            const std::string* subtype = text_of(*body->get("subType"));
            if (data != nullptr && subtype != nullptr && !subtype->empty() &&
                subtype->size() <= 2) {
                auto bytes = common::base64_decode(*data);
                // A one-digit subtype is padded, so "4" becomes "04", then the byte 0x04, matching
                // what hex_byte writes.
                auto type = hex_bytes(subtype->size() == 1 ? "0" + *subtype : *subtype);
                if (bytes && type)
                    return Value(Binary{type->front(), std::move(bytes).value()});
            }
        }
        return common::err(bad(key, "expected {\"base64\": \"...\", \"subType\": \"<hex>\"}"));
    }
    if (key == "$uuid") {
        const std::string* text = text_of(inner);
        // 36 characters are 32 hex digits plus 4 dashes. std::erase removes every dash, so the
        // 32-character check rejects a text with dashes in other places too.
        if (text != nullptr && text->size() == 36 && (*text)[8] == '-' && (*text)[13] == '-' &&
            (*text)[18] == '-' && (*text)[23] == '-') {
            std::string hex = *text;
            std::erase(hex, '-');
            if (auto bytes = hex_bytes(hex); bytes && hex.size() == 32) {
                return Value(Binary{BinarySubtype::Uuid, std::move(*bytes)});
            }
        }
        return common::err(bad(key, "expected 32 hexadecimal digits in 8-4-4-4-12 form"));
    }
    if (key == "$regularExpression") {
        const Document* body = inner.as_document();
        if (body != nullptr && has_keys(*body, {"pattern", "options"})) {
            const std::string* pattern = text_of(*body->get("pattern"));
            const std::string* options = text_of(*body->get("options"));
            if (pattern != nullptr && options != nullptr)
                return Value(Regex{*pattern, *options});
        }
        return common::err(bad(key, "expected {\"pattern\": \"...\", \"options\": \"...\"}"));
    }
    if (key == "$dbPointer") {
        const Document* body = inner.as_document();
        if (body != nullptr && has_keys(*body, {"$ref", "$id"})) {
            const std::string* ns = text_of(*body->get("$ref"));
            const Value& id = *body->get("$id");
            std::optional<ObjectId> oid;
            if (const auto* direct = id.as_object_id())
                oid = *direct;
            // $id may be a direct ObjectId or an {"$oid": hex} wrapper. A bad inner hex is not
            // reported on its own and ends in the general $dbPointer error below.
            if (const auto* wrapped = id.as_document(); wrapped && has_keys(*wrapped, {"$oid"})) {
                if (auto r = unwrap_object_id(wrapped->begin()->value))
                    oid = *r->as_object_id();
            }
            if (ns != nullptr && oid)
                return Value(DbPointer{*ns, *oid});
        }
        return common::err(bad(key, "expected {\"$ref\": \"...\", \"$id\": {\"$oid\": \"...\"}}"));
    }
    if (key == "$undefined") {
        // Only the value true is accepted.
        if (const bool* b = inner.as_bool(); b != nullptr && *b)
            return Value(Undefined{});
        return common::err(bad(key, "expected true"));
    }
    if (key == "$minKey" || key == "$maxKey") {
        // The value 1 is accepted as either an int32 or an int64.
        const bool one = (inner.as_int32() && *inner.as_int32() == 1) ||
                         (inner.as_int64() && *inner.as_int64() == 1);
        if (!one)
            return common::err(bad(key, "expected 1"));
        if (key == "$minKey")
            return Value(MinKey{});
        return Value(MaxKey{});
    }
    // A "$" key not known here is not a wrapper, so the document stays a document and its values
    // are still unwrapped.
    return std::nullopt;
}

// A recognised wrapper becomes its value. Any other document or array is rebuilt member by member,
// keys in order, and the first failure aborts the rebuild.
Result<Value> unwrap(const Value& value) {
    if (const Document* d = value.as_document()) {
        if (auto wrapped = unwrap_wrapper(*d))
            return std::move(*wrapped);
        Document out;
        out.reserve(d->size());
        for (const auto& entry : *d) {
            // Each nesting level recurses, so the call goes through common::grow_stack.
            auto v = common::grow_stack([&] { return unwrap(entry.value); });
            if (!v)
                return common::err(std::move(v).error());
            out.insert(entry.key, std::move(v).value());
        }
        return Value(std::move(out));
    }
    if (const Array* a = value.as_array()) {
        Array out;
        out.reserve(a->size());
        for (const Value& inner : *a) {
            auto v = common::grow_stack([&] { return unwrap(inner); });
            if (!v)
                return common::err(std::move(v).error());
            out.push_back(std::move(v).value());
        }
        return Value(std::move(out));
    }
    // Values that are neither documents nor arrays are returned as copies.
    return value;
}

}  // namespace

// The public entry point, a thin call into the recursive walk.
Result<Value> unwrap_extended_json(const Value& value) {
    return unwrap(value);
}

}  // namespace bson
