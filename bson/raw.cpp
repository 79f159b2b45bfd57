/*
 * Reads BSON bytes in place and converts them to owned values. RawIterator::step frames one
 * element at a time, and value_size checks that each value fits before the enclosing document's
 * trailing NUL. Conversions and validation first try a single pass (FastDecoder, fast_validate)
 * that only answers yes or no; when it says no, the element-by-element forms (RawDecoder,
 * validate) run again to produce the error. A Trust level says what an earlier check covered, so
 * the fast pass can skip that work. RawDocumentBuf owns bytes, remembers how far they were
 * checked, and appends by reopening the trailing NUL.
 */
#include "bson/raw.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "bson/detail/bytes.hpp"
#include "bson/detail/encode.hpp"
#include "common/utf8.hpp"

namespace bson {

namespace {

// The smallest document: a length of 5 followed by the trailing NUL; default views and buffers
// start from these bytes.
const std::uint8_t EMPTY_DOCUMENT[5] = {5, 0, 0, 0, 0};

// Marks a size that does not fit; a real size is always bounded by the bytes available, so it
// cannot be this value.
constexpr std::size_t INVALID = static_cast<std::size_t>(-1);

// Size of a length-prefixed string value at p (4 + length), or INVALID.
std::size_t string_size(const std::uint8_t* p, std::size_t avail, const char** why) {
    if (avail < 4) {
        *why = "string length exceeds the remaining bytes";
        return INVALID;
    }
    // The length goes into 64 bits, so a negative prefix compares as negative and 4 + length
    // cannot overflow.
    const std::int64_t length = detail::load_i32(p);
    // The length counts the terminating NUL, so the empty string has length 1, and zero is
    // rejected.
    if (length < 1) {
        *why = "string length is not positive";
        return INVALID;
    }
    // This cannot underflow after the check above. For example, with avail 10 a length of 6 fits
    // exactly (4 + 6).
    if (static_cast<std::uint64_t>(length) > avail - 4) {
        *why = "string length exceeds the remaining bytes";
        return INVALID;
    }
    // Only the final byte is checked; NULs inside the text are not looked for here.
    if (p[4 + length - 1] != 0) {
        *why = "string is not NUL-terminated";
        return INVALID;
    }
    // For "ab": length 3, size 7.
    return static_cast<std::size_t>(4 + length);
}

// Size of an embedded document or array at p, or INVALID. Only its frame is checked here.
std::size_t document_size(const std::uint8_t* p, std::size_t avail, const char** why) {
    if (avail < 4) {
        *why = "document length exceeds the remaining bytes";
        return INVALID;
    }
    const std::int64_t length = detail::load_i32(p);
    // Five bytes is the least a document can take: its length prefix and the NUL.
    if (length < 5) {
        *why = "document length is too small";
        return INVALID;
    }
    // A document's length counts its own prefix, so it is compared with avail itself, unlike a
    // string's.
    if (static_cast<std::uint64_t>(length) > avail) {
        *why = "document length exceeds the remaining bytes";
        return INVALID;
    }
    if (p[length - 1] != 0) {
        *why = "document is not NUL-terminated";
        return INVALID;
    }
    return static_cast<std::size_t>(length);
}

std::size_t fixed(std::size_t size, std::size_t avail, const char** why) {
    if (size > avail) {
        *why = "value exceeds the remaining bytes";
        return INVALID;
    }
    return size;
}

// The size includes the NUL: "i" followed by NUL gives 2. Without a NUL within avail, the string
// runs into the enclosing document's end.
std::size_t cstring_size(const std::uint8_t* p, std::size_t avail, const char** why) {
    const void* nul = std::memchr(p, 0, avail);
    if (nul == nullptr) {
        *why = "string is not NUL-terminated";
        return INVALID;
    }
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) + 1;
}

// The size of the value of an element of the given type starting at p, with `avail` bytes
// before the enclosing document's trailing NUL; INVALID (and a reason) when it does not fit.
std::size_t value_size(std::uint8_t type, const std::uint8_t* p, std::size_t avail,
                       const char** why) {
    // Since avail stops before the enclosing trailing NUL, no value can consume that byte.
    switch (static_cast<ElementType>(type)) {
        case ElementType::Double:
        case ElementType::DateTime:
        case ElementType::Timestamp:
        case ElementType::Int64:
            return fixed(8, avail, why);
        case ElementType::Int32:
            return fixed(4, avail, why);
        case ElementType::Decimal128:
            return fixed(16, avail, why);
        case ElementType::ObjectId:
            return fixed(12, avail, why);
        case ElementType::Undefined:
        case ElementType::Null:
        case ElementType::MinKey:
        case ElementType::MaxKey:
            return 0;
        case ElementType::Boolean:
            if (fixed(1, avail, why) == INVALID)
                return INVALID;
            // Any byte other than 0 or 1 is rejected, which later lets the fast decode read true
            // as == 1.
            if (p[0] > 1) {
                *why = "boolean is neither 0 nor 1";
                return INVALID;
            }
            return 1;
        case ElementType::String:
        case ElementType::JavaScriptCode:
        case ElementType::Symbol:
            return string_size(p, avail, why);
        case ElementType::EmbeddedDocument:
        case ElementType::Array:
            return document_size(p, avail, why);
        case ElementType::Binary: {
            // A binary value needs at least its 4-byte length and the subtype byte.
            if (avail < 5) {
                *why = "binary length exceeds the remaining bytes";
                return INVALID;
            }
            const std::int64_t length = detail::load_i32(p);
            // The length excludes the subtype byte, so the value spans 5 + length bytes.
            if (length < 0 || static_cast<std::uint64_t>(length) > avail - 5) {
                *why = "binary length exceeds the remaining bytes";
                return INVALID;
            }
            // The old subtype holds an inner int32 that must equal the outer length minus 4: an
            // outer 10 needs an inner 6. Requiring length >= 4 keeps that inner read within the
            // value.
            if (p[4] == BinarySubtype::BinaryOld &&
                (length < 4 || detail::load_i32(p + 5) != length - 4)) {
                *why = "old binary subtype has an inconsistent inner length";
                return INVALID;
            }
            return static_cast<std::size_t>(5 + length);
        }
        case ElementType::RegularExpression: {
            const std::size_t pattern = cstring_size(p, avail, why);
            if (pattern == INVALID)
                return INVALID;
            // The options string is searched only in what follows the pattern's NUL.
            const std::size_t options = cstring_size(p + pattern, avail - pattern, why);
            if (options == INVALID)
                return INVALID;
            return pattern + options;
        }
        case ElementType::DbPointer: {
            // A namespace string followed by a 12-byte ObjectId.
            const std::size_t ns = string_size(p, avail, why);
            if (ns == INVALID)
                return INVALID;
            if (fixed(12, avail - ns, why) == INVALID)
                return INVALID;
            return ns + 12;
        }
        case ElementType::JavaScriptCodeWithScope: {
            if (avail < 4) {
                *why = "code with scope length exceeds the remaining bytes";
                return INVALID;
            }
            const std::int64_t total = detail::load_i32(p);
            // 14 is the least possible total: 4 for the total itself, 5 for an empty string
            // (length and NUL) and 5 for an empty document.
            if (total < 14 || static_cast<std::uint64_t>(total) > avail) {
                *why = "code with scope length is invalid";
                return INVALID;
            }
            const auto size = static_cast<std::size_t>(total);
            // The string and the scope are framed within the declared total, not within avail, so
            // neither can spill past it.
            const std::size_t code = string_size(p + 4, size - 4, why);
            if (code == INVALID)
                return INVALID;
            const std::size_t scope = document_size(p + 4 + code, size - 4 - code, why);
            if (scope == INVALID)
                return INVALID;
            // The two parts must fill the total exactly; spare bytes inside it are rejected.
            if (4 + code + scope != size) {
                *why = "code with scope length does not match its parts";
                return INVALID;
            }
            return size;
        }
    }
    *why = "unknown element type";
    return INVALID;
}

// Prefixes the reason and attaches the key of the element at fault.
Error malformed_at(std::string_view key, std::string_view why) {
    std::string message = "malformed value: ";
    message += why;
    return std::move(Error::malformed(std::move(message))).at_key(key);
}

Error invalid_utf8(std::string_view key) {
    return malformed_at(key, "invalid UTF-8 string");
}

}  // namespace

// Private construction of views from within this file.
struct RawAccess {
    // Builds a view from a pointer and size without from_bytes's checks; callers pass only spans
    // whose frame has already been checked.
    static RawDocument document(const std::uint8_t* p, std::size_t size) {
        return RawDocument(std::span<const std::uint8_t>(p, size));
    }
};

// ---- RawIterator ----

void RawIterator::step() {
    // doc_ holds at least five bytes, so end is at least 4; reaching it means no elements are
    // left.
    const std::size_t end = doc_.size() - 1;  // the trailing NUL
    if (next_ >= end) {
        done_ = true;
        return;
    }
    const std::uint8_t* start = doc_.data() + next_;
    const std::uint8_t type = start[0];
    // The key: scanned by hand (keys are short, a call to memchr costs more), noting on the way
    // whether any byte is outside ASCII and needs the full UTF-8 check.
    const std::uint8_t* key = start + 1;
    const std::uint8_t* limit = doc_.data() + end;
    const std::uint8_t* p = key;
    // Every key byte is ORed into high, so bit 7 is set exactly when some byte is outside ASCII.
    std::uint8_t high = 0;
    while (p < limit && *p != 0)
        high |= *p++;
    // The key may not end on the document's own trailing NUL; it needs a NUL of its own before
    // that.
    if (p == limit) {
        current_ =
            common::err(Error::malformed("malformed value: element key is not NUL-terminated"));
        return;
    }
    const auto key_size = static_cast<std::size_t>(p - key);
    const std::string_view key_text(reinterpret_cast<const char*>(key), key_size);
    // A pure-ASCII key is valid UTF-8, so the full check runs only when a high bit was seen.
    if ((high & 0x80) != 0 && !common::is_valid_utf8(key_text)) {
        current_ = common::err(Error::malformed("malformed value: element key is not valid UTF-8"));
        return;
    }
    // The type is checked after the key, so the error can name the key.
    if (!is_element_type(type)) {
        current_ =
            common::err(malformed_at(key_text, "unknown element type " + std::to_string(type)));
        return;
    }
    // The value follows the type byte, the key and the key's NUL: an element at offset 4 with key
    // "ab" has its value at offset 8.
    const std::size_t value_start = next_ + 2 + key_size;
    const char* why = nullptr;
    // value_start is at most end because the key's NUL lies before end, so end - value_start
    // cannot underflow.
    const std::size_t size = value_size(type, doc_.data() + value_start, end - value_start, &why);
    if (size == INVALID) {
        current_ = common::err(malformed_at(key_text, why));
        return;
    }
    // Both sizes fit in 32 bits because the whole document's length is an int32.
    current_ =
        RawElement(start, static_cast<std::uint32_t>(key_size), static_cast<std::uint32_t>(size));
    next_ = value_start + size;
}

// ---- RawDocument ----

RawDocument::RawDocument() : bytes_(EMPTY_DOCUMENT, 5) {}

// Checks only the outer frame: at least five bytes, a length prefix equal to the span's size, and
// a final NUL. Elements are read later, as they are iterated.
Result<RawDocument> RawDocument::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 5) {
        return common::err(Error::malformed("malformed value: document has fewer than 5 bytes"));
    }
    const std::int64_t length = detail::load_i32(bytes.data());
    // A prefix of 8 over 7 bytes, for example, is rejected here.
    if (length < 5 || static_cast<std::uint64_t>(length) != bytes.size()) {
        return common::err(Error::malformed("malformed value: document length " +
                                            std::to_string(length) + " does not match the " +
                                            std::to_string(bytes.size()) + " bytes given"));
    }
    if (bytes.back() != 0) {
        return common::err(Error::malformed("malformed value: document is not NUL-terminated"));
    }
    return RawDocument(bytes);
}

bool RawDocument::operator==(const RawDocument& other) const {
    // Equality is of bytes, so the same fields in another order, or with another encoding, compare
    // unequal.
    return bytes_.size() == other.bytes_.size() &&
           std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

// ---- RawArray ----

Result<RawArray> RawArray::from_bytes(std::span<const std::uint8_t> bytes) {
    // Only the document frame is checked; the keys are not required to be indices.
    auto doc = RawDocument::from_bytes(bytes);
    if (!doc)
        return common::err(std::move(doc).error());
    return RawArray(*doc);
}

// Counts elements in order, ignoring their keys, so index means position. An element that fails to
// read before the index ends the walk with its error. An index past the end gives an empty
// optional.
Result<std::optional<RawElement>> RawArray::get(std::size_t index) const {
    std::size_t i = 0;
    for (const auto& item : doc_) {
        if (!item)
            return common::err(item.error());
        if (i++ == index)
            return std::optional<RawElement>(*item);
    }
    return std::optional<RawElement>();
}

// ---- conversion to owned values ----

// Builds owned values from raw bytes, writing each value where it ends up (no moves of whole
// values on the way up). Failures inside a nested value name the key of the element that holds
// it.
struct RawDecoder {
    // Walks the elements of `doc`, first telling `reserve` how many there are, then handing each
    // to `add`. Small documents are walked once (their elements are kept on the way); larger
    // ones are counted first, so containers get their exact size either way.
    template <class Reserve, class Add>
    static Result<void> walk(RawDocument doc, Reserve&& reserve, Add&& add) {
        constexpr std::size_t KEPT = 16;
        // Every slot starts as a null placeholder copied by filled_with.
        std::array<RawElement, KEPT> kept =
            filled_with(RawElement(nullptr, 0, 0), std::make_index_sequence<KEPT>());
        std::size_t n = 0;
        // The first pass reads every element. An error anywhere returns before reserve, so nothing
        // is added from a document that fails.
        for (const auto& item : doc) {
            if (!item)
                return common::err(item.error());
            if (n < KEPT)
                kept[n] = *item;
            ++n;
        }
        reserve(n);
        // Up to KEPT elements, the kept frames are reused and the bytes are not parsed a second
        // time.
        if (n <= KEPT) {
            for (std::size_t i = 0; i < n; ++i) {
                if (auto r = add(kept[i]); !r)
                    return r;
            }
            return {};
        }
        // Larger documents are read again. These frames already read once, but their Results are
        // still checked.
        for (const auto& item : doc) {
            if (!item)
                return common::err(item.error());
            if (auto r = add(*item); !r)
                return r;
        }
        return {};
    }

    template <std::size_t... I>
    static std::array<RawElement, sizeof...(I)> filled_with(RawElement e,
                                                            std::index_sequence<I...>) {
        // The pack expansion discards each index and copies e, giving sizeof...(I) copies.
        return {((void)I, e)...};
    }

    static Result<void> fill(Document& out, RawDocument doc, std::size_t depth) {
        // Decoding starts at depth 1, and each nested document or array adds one.
        if (depth > MAX_NESTING_DEPTH)
            return common::err(Error::too_deep());
        // Each element is written through out.slot(key), so a repeated key fills the same entry
        // again.
        return walk(
            doc, [&](std::size_t n) { out.reserve(n); },
            [&](const RawElement& e) { return fill(out.slot(e.key()), e, depth); });
    }

    static Result<void> fill(Array& out, RawDocument array, std::size_t depth) {
        if (depth > MAX_NESTING_DEPTH)
            return common::err(Error::too_deep());
        // Array keys are ignored; elements are appended in the order they appear.
        return walk(
            array, [&](std::size_t n) { out.reserve(n); },
            [&](const RawElement& e) { return fill(out.emplace_back(), e, depth); });
    }

    template <class Container>
    static Result<void> nested(Value& out, Container container, RawDocument bytes,
                               const RawElement& element, std::size_t depth) {
        // The empty container is stored first so that it is filled where it ends up, through
        // get_if, and never moved afterwards.
        out = std::move(container);
        auto r = fill(*out.get_if<Container>(), bytes, depth + 1);
        if (!r)
            return common::err(std::move(r).error().at_key(element.key()));
        return {};
    }

    // Keeps only the cause message of an accessor's error, as a malformed error, so a failure of
    // content reads like a failure of frame rather than of a lookup.
    static Error content_error(const Error& e) { return Error::malformed(e.cause_message()); }

    // A value that is one text: its UTF-8 is checked on the way.
    template <class T>
    static Result<void> text(Value& out, const Result<std::string_view>& text) {
        if (!text)
            return common::err(content_error(text.error()));
        out = T{std::string(*text)};
        return {};
    }

    // The iterator has already framed the element, so the fixed-width accessors are dereferenced
    // directly; only values that hold text can still fail.
    static Result<void> fill(Value& out, const RawElement& element, std::size_t depth) {
        switch (element.type()) {
            case ElementType::Double:
                out = *element.as_f64();
                return {};
            case ElementType::String:
                return text<std::string>(out, element.as_str());
            case ElementType::EmbeddedDocument:
                return nested(out, Document(), *element.as_document(), element, depth);
            case ElementType::Array:
                return nested(out, Array(), element.as_array()->as_document(), element, depth);
            case ElementType::Binary: {
                const RawBinaryRef b = *element.as_binary();
                out = Binary{b.subtype, std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.end())};
                return {};
            }
            case ElementType::Undefined:
                out = Undefined{};
                return {};
            case ElementType::ObjectId:
                out = *element.as_object_id();
                return {};
            case ElementType::Boolean:
                out = *element.as_bool();
                return {};
            case ElementType::DateTime:
                out = *element.as_date_time();
                return {};
            case ElementType::Null:
                out = Null{};
                return {};
            case ElementType::RegularExpression: {
                auto regex = element.as_regex();
                if (!regex)
                    return common::err(content_error(regex.error()));
                out = Regex{std::string(regex->pattern), std::string(regex->options)};
                return {};
            }
            case ElementType::DbPointer: {
                auto pointer = element.as_db_pointer();
                if (!pointer)
                    return common::err(content_error(pointer.error()));
                out = DbPointer{std::string(pointer->ns), pointer->id};
                return {};
            }
            case ElementType::JavaScriptCode:
                return text<JavaScriptCode>(out, element.as_javascript_code());
            case ElementType::Symbol:
                return text<Symbol>(out, element.as_symbol());
            case ElementType::JavaScriptCodeWithScope: {
                auto code = element.as_javascript_code_with_scope();
                if (!code)
                    return common::err(content_error(code.error()));
                JavaScriptCodeWithScope value{std::string(code->first), Document()};
                // The scope counts as one level deeper, and its errors gain this element's key.
                auto r = fill(value.scope, code->second, depth + 1);
                if (!r)
                    return common::err(std::move(r).error().at_key(element.key()));
                out = std::move(value);
                return {};
            }
            case ElementType::Int32:
                out = *element.as_i32();
                return {};
            case ElementType::Timestamp:
                out = *element.as_timestamp();
                return {};
            case ElementType::Int64:
                out = *element.as_i64();
                return {};
            case ElementType::Decimal128:
                out = *element.as_decimal128();
                return {};
            case ElementType::MinKey:
                out = MinKey{};
                return {};
            case ElementType::MaxKey:
                out = MaxKey{};
                return {};
        }
        return common::err(malformed_at(element.key(), "unknown element type"));
    }
};

// ---- the fast path ----
//
// The same decode in one tight pass over the bytes: no Result per element, values built in
// place. It accepts exactly what the checked decode above accepts and builds the same value;
// on anything that the checked decode would reject it only says no, and the caller runs the
// checked decode for the error. Bytes checked before, whole or for their structure, are not
// checked again for what that check covered.

// What the bytes are known to hold already.
enum class Trust : std::uint8_t {
    Nothing,
    // Every element's frame at every depth (raw_validate_structure): only what the values hold
    // is left to check.
    Frames,
    // The frames and what the values hold (raw_validate).
    All,
};

struct FastDecoder {
    // One element's frame: where it starts, its key's and its value's sizes.
    struct Item {
        // Points at the type byte; the key follows it.
        const std::uint8_t* start;
        std::uint32_t key_size;
        std::uint32_t value_size;

        std::string_view key() const {
            return {reinterpret_cast<const char*>(start + 1), key_size};
        }
        // The value follows the type byte, the key and the key's NUL.
        const std::uint8_t* value() const { return start + 2 + key_size; }
        const std::uint8_t* next() const { return value() + value_size; }
        RawElement element() const { return RawElement(start, key_size, value_size); }
    };

    // The size of a value whose frame a check has accepted.
    static std::size_t validated_size(std::uint8_t type, const std::uint8_t* p) {
        switch (static_cast<ElementType>(type)) {
            case ElementType::Double:
            case ElementType::DateTime:
            case ElementType::Timestamp:
            case ElementType::Int64:
                return 8;
            case ElementType::Int32:
                return 4;
            case ElementType::Decimal128:
                return 16;
            case ElementType::ObjectId:
                return 12;
            case ElementType::Boolean:
                return 1;
            case ElementType::String:
            case ElementType::JavaScriptCode:
            case ElementType::Symbol:
                return 4 + detail::load_u32(p);
            case ElementType::EmbeddedDocument:
            case ElementType::Array:
            case ElementType::JavaScriptCodeWithScope:
                return detail::load_u32(p);
            case ElementType::Binary:
                return 5 + detail::load_u32(p);
            case ElementType::RegularExpression: {
                // strlen stays inside the value because the frame check found both NULs.
                const std::size_t pattern = std::strlen(reinterpret_cast<const char*>(p)) + 1;
                return pattern + std::strlen(reinterpret_cast<const char*>(p + pattern)) + 1;
            }
            case ElementType::DbPointer:
                return 4 + detail::load_u32(p) + 12;
            default:  // Undefined, Null, MinKey, MaxKey
                return 0;
        }
    }

    // The frame of the element at `at`; `end` is the enclosing document's trailing NUL. Checked
    // as RawIterator::step checks it, unless the frames are trusted.
    template <Trust T>
    static bool read_item(const std::uint8_t* at, const std::uint8_t* end, Item& item) {
        // With trusted frames, neither the key nor the value is bounds-checked; the key scan stops
        // at the NUL the check found.
        if constexpr (T != Trust::Nothing) {
            // Keys are short: a loop costs less than a call to strlen.
            std::size_t key_size = 0;
            while (at[1 + key_size] != 0)
                ++key_size;
            item = Item{at, static_cast<std::uint32_t>(key_size),
                        static_cast<std::uint32_t>(validated_size(at[0], at + 2 + key_size))};
            return true;
        }
        // Without trust these are the same checks as RawIterator::step, reporting only false
        // instead of a reason.
        const std::uint8_t* key = at + 1;
        const std::uint8_t* p = key;
        std::uint8_t high = 0;
        while (p < end && *p != 0)
            high |= *p++;
        if (p == end)
            return false;
        const auto key_size = static_cast<std::size_t>(p - key);
        if ((high & 0x80) != 0 &&
            !common::is_valid_utf8({reinterpret_cast<const char*>(key), key_size}))
            return false;
        if (!is_element_type(at[0]))
            return false;
        const char* why = nullptr;
        // avail runs from just after the key's NUL to the enclosing trailing NUL.
        const std::size_t size =
            value_size(at[0], p + 1, static_cast<std::size_t>(end - (p + 1)), &why);
        if (size == INVALID)
            return false;
        item = Item{at, static_cast<std::uint32_t>(key_size), static_cast<std::uint32_t>(size)};
        return true;
    }

    // Up to this many entries a document has no index (Document's own threshold); the frames
    // of up to this many elements are kept while a document is first read.
    static constexpr std::size_t KEPT = 16;
    using Kept = std::array<Item, KEPT>;

    // Reads every frame of `doc` (false when one does not read), keeping the first KEPT;
    // `count` is how many there are.
    template <Trust T>
    static bool scan(RawDocument doc, Kept& kept, std::size_t& count) {
        const std::span<const std::uint8_t> bytes = doc.as_bytes();
        const std::uint8_t* end = bytes.data() + bytes.size() - 1;
        std::size_t n = 0;
        Item item{};
        // Elements start after the 4-byte length prefix. Each accepted frame ends at or before
        // end, so the loop stops on the trailing NUL.
        for (const std::uint8_t* at = bytes.data() + 4; at < end; at = item.next()) {
            if (!read_item<T>(at, end, item))
                return false;
            if (n < KEPT)
                kept[n] = item;
            ++n;
        }
        count = n;
        return true;
    }

    // Hands each element of a scanned document to `add`: from `kept` when they all fit there,
    // else read again.
    template <Trust T, class Add>
    static bool each(RawDocument doc, const Kept& kept, std::size_t count, Add&& add) {
        if (count <= KEPT) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!add(kept[i]))
                    return false;
            }
            return true;
        }
        const std::span<const std::uint8_t> bytes = doc.as_bytes();
        const std::uint8_t* end = bytes.data() + bytes.size() - 1;
        Item item{};
        for (const std::uint8_t* at = bytes.data() + 4; at < end; at = item.next()) {
            // The result is ignored because scan() read these same frames, with the same T, and
            // every one succeeded.
            read_item<T>(at, end, item);  // read by scan() already
            if (!add(item))
                return false;
        }
        return true;
    }

    // A document whose keys are all different and that needs no index (the usual case) takes
    // its entries in order with no lookups; any other goes through slot(), which collapses
    // repeated keys (first position, last value).
    template <Trust T>
    static bool fill(Document& out, RawDocument doc, std::size_t depth) {
        if (depth > MAX_NESTING_DEPTH)
            return false;
        Kept kept;
        std::size_t n = 0;
        if (!scan<T>(doc, kept, n))
            return false;
        out.reserve(n);
        // The fast case appends entries in place with the DecodeKey tag and skips slot()'s lookup.
        // This needs at most KEPT entries, where the comment above says Document keeps no index,
        // and no repeated key.
        if (n <= KEPT && distinct_keys(kept, n)) {
            for (std::size_t i = 0; i < n; ++i) {
                // The entry is created first and its value filled where it sits.
                Document::Entry& entry =
                    out.entries_.emplace_back(Document::DecodeKey(), kept[i].key());
                if (!fill<T>(entry.value, kept[i], depth))
                    return false;
            }
            return true;
        }
        return each<T>(doc, kept, n,
                       [&](const Item& e) { return fill<T>(out.slot(e.key()), e, depth); });
    }

    template <Trust T>
    static bool fill(Array& out, RawDocument array, std::size_t depth) {
        if (depth > MAX_NESTING_DEPTH)
            return false;
        Kept kept;
        std::size_t n = 0;
        if (!scan<T>(array, kept, n))
            return false;
        out.reserve(n);
        return each<T>(array, kept, n,
                       [&](const Item& e) { return fill<T>(out.emplace_back(), e, depth); });
    }

    // Whether the first n kept keys are all different: their lengths and first eight bytes are
    // compared first, whole keys only when those agree.
    static bool distinct_keys(const Kept& items, std::size_t n) {
        std::array<std::uint64_t, KEPT> heads;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t head = 0;
            // Copies up to the first eight key bytes. A shorter key leaves the rest zero, and key
            // bytes are never zero, so different short keys get different heads.
            std::memcpy(&head, items[i].start + 1, std::min<std::size_t>(items[i].key_size, 8));
            // The key length is mixed into the top byte, only its low 8 bits surviving the shift.
            // Equal keys always have equal heads, so only equal heads need the whole-key compare,
            // at most 120 pairs for 16 keys.
            heads[i] = head ^ (std::uint64_t{items[i].key_size} << 56);
            for (std::size_t j = 0; j < i; ++j) {
                if (heads[j] == heads[i] && items[j].key() == items[i].key())
                    return false;
            }
        }
        return true;
    }

    static std::string_view text(const Item& e) {
        // The text excludes the terminating NUL: a length of 3 gives two characters.
        return {reinterpret_cast<const char*>(e.value() + 4), detail::load_u32(e.value()) - 1};
    }

    template <Trust T>
    static bool fill(Value& out, const Item& e, std::size_t depth) {
        const std::uint8_t* v = e.value();
        switch (static_cast<ElementType>(e.start[0])) {
            case ElementType::Double:
                out.v_.emplace<double>(detail::load_f64(v));
                return true;
            case ElementType::String: {
                const std::string_view s = text(e);
                // The UTF-8 check is dropped only when the whole document was validated; frames
                // alone do not cover content.
                if (T != Trust::All && !common::is_valid_utf8(s))
                    return false;
                out.v_.emplace<std::string>(s);
                return true;
            }
            case ElementType::EmbeddedDocument:
                // The nested bytes are taken as a view of the already-framed value, without
                // from_bytes.
                return fill<T>(out.v_.emplace<Document>(), RawAccess::document(v, e.value_size),
                               depth + 1);
            case ElementType::Array:
                return fill<T>(out.v_.emplace<Array>(), RawAccess::document(v, e.value_size),
                               depth + 1);
            case ElementType::ObjectId: {
                std::array<std::uint8_t, 12> id;
                std::memcpy(id.data(), v, id.size());
                out.v_.emplace<ObjectId>(id);
                return true;
            }
            case ElementType::Boolean:
                // The frame check, or the trust standing for it, has limited the byte to 0 or 1.
                out.v_.emplace<bool>(v[0] == 1);
                return true;
            case ElementType::DateTime:
                out.v_.emplace<DateTime>(DateTime{detail::load_i64(v)});
                return true;
            case ElementType::Null:
                out.v_.emplace<Null>();
                return true;
            case ElementType::Int32:
                out.v_.emplace<std::int32_t>(detail::load_i32(v));
                return true;
            case ElementType::Int64:
                out.v_.emplace<std::int64_t>(detail::load_i64(v));
                return true;
            // The other types are decoded by the checked fill of one element, whatever T is, and
            // its error is reduced to false.
            default:
                // The rarer types go through the checked decode of one element.
                return RawDecoder::fill(out, e.element(), depth).ok();
        }
    }
};

namespace {

// `Contents`: whether what the values hold is checked too (a string's UTF-8), or only the frame of
// every element at every depth.
template <bool Contents>
Result<void> validate(RawDocument doc, std::size_t depth);

// The scope of a code-with-scope element, whose frame the element's own check has fitted.
RawDocument scope_of(const RawElement& element) {
    // A code-with-scope value holds its total, then the string's length prefix, the string and
    // then the scope. The scope therefore starts at 8 + string length: for code "x" (length 2) it
    // starts at offset 10.
    const std::span<const std::uint8_t> value = element.value_bytes();
    const std::size_t scope_at = 8 + static_cast<std::size_t>(detail::load_i32(value.data() + 4));
    return RawAccess::document(value.data() + scope_at, value.size() - scope_at);
}

// With Contents false, only nested documents, arrays and scopes are visited. With Contents true,
// text values are also checked for UTF-8.
template <bool Contents>
Result<void> validate_element(const RawElement& element, std::size_t depth) {
    // The text of a value must be UTF-8; the error is the content's, not a lookup's.
    auto check = [](const auto& content) -> Result<void> {
        if (!content)
            return common::err(Error::malformed(content.error().cause_message()));
        return {};
    };
    // A nested failure gains this element's key, so the error gives the path to the failing value.
    auto nested = [&](RawDocument inner) -> Result<void> {
        auto r = validate<Contents>(inner, depth + 1);
        if (!r)
            return common::err(std::move(r).error().at_key(element.key()));
        return {};
    };
    switch (element.type()) {
        case ElementType::EmbeddedDocument:
            return nested(*element.as_document());
        case ElementType::Array:
            return nested(element.as_array()->as_document());
        case ElementType::JavaScriptCodeWithScope: {
            // Checking frames alone reaches the scope without reading the code text, and so
            // without a UTF-8 check.
            if constexpr (!Contents)
                return nested(scope_of(element));
            auto code = element.as_javascript_code_with_scope();
            if (auto r = check(code); !r)
                return r;
            return nested(code->second);
        }
        default:
            break;
    }
    // Everything past here checks content only.
    if constexpr (!Contents)
        return {};
    switch (element.type()) {
        case ElementType::String:
            return check(element.as_str());
        case ElementType::JavaScriptCode:
            return check(element.as_javascript_code());
        case ElementType::Symbol:
            return check(element.as_symbol());
        case ElementType::RegularExpression:
            // The regex accessor checks both the pattern and the options.
            return check(element.as_regex());
        case ElementType::DbPointer:
            return check(element.as_db_pointer());
        default:
            return {};
    }
}

template <bool Contents>
Result<void> validate(RawDocument doc, std::size_t depth) {
    // The same depth limit as decoding, counted the same way from 1.
    if (depth > MAX_NESTING_DEPTH)
        return common::err(Error::too_deep());
    for (const auto& item : doc) {
        if (!item)
            return common::err(item.error());
        if (auto r = validate_element<Contents>(*item, depth); !r)
            return r;
    }
    return {};
}

// The fast form of validate(): true exactly when validate() succeeds.
template <bool Contents>
bool fast_validate(RawDocument doc, std::size_t depth) {
    // Mirrors validate(). String-like values are checked inline and containers recursively. The
    // three compound types with text go through validate_element, whose Result becomes a bool.
    if (depth > MAX_NESTING_DEPTH)
        return false;
    const std::span<const std::uint8_t> bytes = doc.as_bytes();
    const std::uint8_t* end = bytes.data() + bytes.size() - 1;
    FastDecoder::Item item{};
    for (const std::uint8_t* at = bytes.data() + 4; at < end; at = item.next()) {
        if (!FastDecoder::read_item<Trust::Nothing>(at, end, item))
            return false;
        switch (static_cast<ElementType>(at[0])) {
            case ElementType::String:
            case ElementType::JavaScriptCode:
            case ElementType::Symbol:
                // The text's length prefix was fitted by read_item just above, so reading it is in
                // bounds.
                if (Contents && !common::is_valid_utf8(FastDecoder::text(item)))
                    return false;
                break;
            case ElementType::EmbeddedDocument:
            case ElementType::Array:
                if (!fast_validate<Contents>(RawAccess::document(item.value(), item.value_size),
                                             depth + 1))
                    return false;
                break;
            case ElementType::RegularExpression:
            case ElementType::DbPointer:
            case ElementType::JavaScriptCodeWithScope:
                if (!validate_element<Contents>(item.element(), depth))
                    return false;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

// Each conversion tries the fast decode first; only when it says no does the checked decode run,
// for the error.
Result<Array> RawArray::to_array() const {
    Array out;
    // Array depth starts at 1, as a document's does.
    if (FastDecoder::fill<Trust::Nothing>(out, doc_, 1))
        return out;
    // A failed fast pass may have appended some elements already; they are cleared before the
    // checked decode refills the array.
    out.clear();
    if (auto r = RawDecoder::fill(out, doc_, 1); !r)
        return common::err(std::move(r).error());
    return out;
}

Result<Value> RawElement::to_value() const {
    Value out;
    // The item is rebuilt from the element's own frame fields.
    if (FastDecoder::fill<Trust::Nothing>(out, FastDecoder::Item{start_, key_size_, value_size_},
                                          1))
        return out;
    // Every case of the checked fill assigns out anew, so a partial value left by the fast pass
    // needs no reset.
    if (auto r = RawDecoder::fill(out, *this, 1); !r)
        return common::err(std::move(r).error());
    return out;
}

namespace detail {

Result<std::optional<RawElement>> raw_get(RawDocument doc, std::string_view key) {
    // The first element with a matching key wins, and elements after it are not read; an element
    // that fails to read before the match ends the search with its error.
    for (const auto& item : doc) {
        if (!item)
            return common::err(item.error());
        if (item->key() == key)
            return std::optional<RawElement>(*item);
    }
    return std::optional<RawElement>();
}

Result<RawElement> raw_get_required(RawDocument doc, std::string_view key) {
    auto found = raw_get(doc, key);
    // A read failure is reported as undecodable under the key; a key that is simply absent gives
    // not_present.
    if (!found)
        return common::err(Error::undecodable(key, found.error()));
    if (!*found)
        return common::err(Error::not_present(key));
    return **found;
}

Result<Document> raw_to_document(RawDocument doc) {
    // The checked decode builds its own Document, so whatever the fast pass left in out is
    // dropped.
    if (Document out; FastDecoder::fill<Trust::Nothing>(out, doc, 1))
        return out;
    return raw_to_document_checked(doc);
}

Result<Document> raw_to_document_validated(RawDocument doc) {
    // Skips every check that raw_validate covers, so it suits only bytes that passed it. The
    // checked decode still runs whenever the fast pass says no, for example past the depth limit.
    if (Document out; FastDecoder::fill<Trust::All>(out, doc, 1))
        return out;
    return raw_to_document_checked(doc);
}

Result<Document> raw_to_document_structure_validated(RawDocument doc) {
    // Skips the frame checks but still checks UTF-8, so it suits bytes that passed
    // raw_validate_structure.
    if (Document out; FastDecoder::fill<Trust::Frames>(out, doc, 1))
        return out;
    return raw_to_document_checked(doc);
}

Result<void> raw_validate(RawDocument doc) {
    if (fast_validate<true>(doc, 1))
        return {};
    return raw_validate_checked(doc);
}

Result<void> raw_validate_structure(RawDocument doc) {
    if (fast_validate<false>(doc, 1))
        return {};
    return raw_validate_structure_checked(doc);
}

Result<void> raw_validate_reply_structure(RawDocument doc) {
    // Only when the usual frame check fails is the reply checked level by level, with its batch
    // documents counting their depth from 1 again.
    if (fast_validate<false>(doc, 1))
        return {};
    // The reply's own levels count from its top; a batch document starts again at 1.
    const auto each = [](RawDocument container, auto&& check) -> Result<void> {
        for (const auto& item : container) {
            if (!item)
                return common::err(item.error());
            if (auto r = check(*item); !r)
                return r;
        }
        return {};
    };
    const auto within = [](const RawElement& element, Result<void> r) -> Result<void> {
        if (!r)
            return common::err(std::move(r).error().at_key(element.key()));
        return {};
    };
    const auto batch_document = [&](const RawElement& element) -> Result<void> {
        if (element.type() != ElementType::EmbeddedDocument)
            return bson::validate_element<false>(element, 3);
        auto r = bson::validate<false>(*element.as_document(), 1);
        // A too-deep error from inside a batch document is not reported; any other error gains the
        // item's key.
        if (!r && r.error().is_too_deep())
            return {};
        return within(element, std::move(r));
    };
    const auto in_cursor = [&](const RawElement& element) -> Result<void> {
        // Only firstBatch and nextBatch arrays hold batch documents; any other cursor field is
        // checked at its usual depth.
        if ((element.key() == "firstBatch" || element.key() == "nextBatch") &&
            element.type() == ElementType::Array) {
            return within(element, each(element.as_array()->as_document(), batch_document));
        }
        return bson::validate_element<false>(element, 2);
    };
    return each(doc, [&](const RawElement& element) -> Result<void> {
        // Only a "cursor" field that is a document is read as one; any other top-level element is
        // checked normally.
        if (element.key() == "cursor" && element.type() == ElementType::EmbeddedDocument)
            return within(element, each(*element.as_document(), in_cursor));
        return bson::validate_element<false>(element, 1);
    });
}

Result<Document> raw_to_document_checked(RawDocument doc) {
    Document out;
    if (auto r = RawDecoder::fill(out, doc, 1); !r)
        return common::err(std::move(r).error());
    return out;
}

Result<void> raw_validate_checked(RawDocument doc) {
    return bson::validate<true>(doc, 1);
}

Result<void> raw_validate_structure_checked(RawDocument doc) {
    return bson::validate<false>(doc, 1);
}

}  // namespace detail

// ---- RawElement accessors that are not inline ----

Result<std::string_view> RawElement::checked_text(std::string_view text) const {
    // A failure is reported as undecodable under this key, wrapping a malformed error at the same
    // key.
    if (!common::is_valid_utf8(text))
        return common::err(Error::undecodable(key(), invalid_utf8(key())));
    return text;
}

Result<RawRegexRef> RawElement::as_regex() const {
    if (type() != ElementType::RegularExpression)
        return type_error(ElementType::RegularExpression);
    const char* p = reinterpret_cast<const char*>(value());
    // The string_view runs to the pattern's NUL, which the frame check found.
    const std::string_view pattern(p);
    // The options start just after the pattern's NUL.
    const std::string_view options(p + pattern.size() + 1);
    if (!common::is_valid_utf8(pattern) || !common::is_valid_utf8(options)) {
        return common::err(Error::undecodable(key(), invalid_utf8(key())));
    }
    return RawRegexRef{pattern, options};
}

Result<RawDbPointerRef> RawElement::as_db_pointer() const {
    if (type() != ElementType::DbPointer)
        return type_error(ElementType::DbPointer);
    auto ns = checked_text(payload());
    if (!ns)
        return common::err(std::move(ns).error());
    // The ObjectId follows the 4-byte length prefix, the namespace and its NUL: for "a.b" it
    // starts at offset 8.
    return RawDbPointerRef{*ns, ObjectId(load<std::array<std::uint8_t, 12>>(4 + ns->size() + 1))};
}

Result<std::pair<std::string_view, RawDocument>> RawElement::as_javascript_code_with_scope() const {
    if (type() != ElementType::JavaScriptCodeWithScope) {
        return type_error(ElementType::JavaScriptCodeWithScope);
    }
    auto code = checked_text(payload(4));
    if (!code)
        return common::err(std::move(code).error());
    // The scope follows the 4-byte total, the 4-byte string length, the text and its NUL. Its size
    // is what remains of the value, which the frame check made equal to the scope document's own
    // length.
    const std::size_t scope_at = 4 + 4 + code->size() + 1;
    return std::pair{*code, RawAccess::document(value() + scope_at, value_size_ - scope_at)};
}

// ---- RawDocumentBuf ----

RawDocumentBuf::RawDocumentBuf() : bytes_(EMPTY_DOCUMENT, EMPTY_DOCUMENT + 5) {}

RawDocumentBuf::RawDocumentBuf(const RawDocumentBuf& other)
    : bytes_(other.as_bytes().begin(), other.as_bytes().end()), checked_(other.checked_) {}

RawDocumentBuf& RawDocumentBuf::operator=(const RawDocumentBuf& other) {
    if (this != &other) {
        bytes_.assign(other.as_bytes().begin(), other.as_bytes().end());
        // Any taken buffer is dropped, so the vector just assigned is the only source of bytes.
        taken_.reset();
        taken_size_ = 0;
        checked_ = other.checked_;
    }
    return *this;
}

void RawDocumentBuf::own() {
    // Copies a taken buffer into the vector before any change, so appends can grow it; it does
    // nothing when no buffer was taken.
    if (!taken_)
        return;
    bytes_.assign(taken_.get(), taken_.get() + taken_size_);
    taken_.reset();
    taken_size_ = 0;
}

Result<RawDocumentBuf> RawDocumentBuf::from_bytes(std::vector<std::uint8_t> bytes) {
    // Only the outer frame is checked here; the elements are checked by validate() or
    // validate_structure().
    if (auto check = RawDocument::from_bytes(bytes); !check) {
        return common::err(std::move(check).error());
    }
    RawDocumentBuf buf;
    // The default bytes of buf are replaced by the caller's vector.
    buf.bytes_ = std::move(bytes);
    return buf;
}

Result<RawDocumentBuf> RawDocumentBuf::from_buffer(std::unique_ptr<std::uint8_t[]> bytes,
                                                   std::size_t size) {
    // Only the outer frame is checked before the buffer is taken over.
    if (auto check = RawDocument::from_bytes({bytes.get(), size}); !check) {
        return common::err(std::move(check).error());
    }
    return RawDocumentBuf(std::move(bytes), size);
}

Result<RawDocumentBuf> RawDocumentBuf::from_document(const Document& document) {
    RawDocumentBuf buf;
    // The default empty-document bytes are removed so that write_document writes the whole
    // document from scratch.
    buf.bytes_.clear();
    if (auto r = detail::write_document(buf.bytes_, document); !r) {
        return common::err(std::move(r).error());
    }
    return buf;
}

Result<void> RawDocumentBuf::validate() const {
    // A whole check that has passed is remembered, so repeated calls cost nothing until the bytes
    // change.
    if (checked_ == Checked::Whole)
        return {};
    auto r = detail::raw_validate(view());
    if (r)
        checked_ = Checked::Whole;
    return r;
}

Result<void> RawDocumentBuf::validate_structure() const {
    // Any earlier pass, whole or of the structure, already covers the frames.
    if (checked_ != Checked::Nothing)
        return {};
    auto r = detail::raw_validate_structure(view());
    if (r)
        checked_ = Checked::Structure;
    return r;
}

Result<void> RawDocumentBuf::validate_reply_structure() const {
    // A pass of the reply check records Structure, just as validate_structure does.
    if (checked_ != Checked::Nothing)
        return {};
    auto r = detail::raw_validate_reply_structure(view());
    if (r)
        checked_ = Checked::Structure;
    return r;
}

RawDocumentBuf RawDocumentBuf::from_raw(RawDocument document) {
    RawDocumentBuf buf;
    buf.bytes_.assign(document.as_bytes().begin(), document.as_bytes().end());
    return buf;
}

namespace {

// Runs `write` with the document's trailing NUL removed, then closes the document again; on
// failure the bytes are restored.
template <class F>
Result<void> append_element(std::vector<std::uint8_t>& bytes, F&& write) {
    // before counts the trailing NUL, which pop_back removes so the new element lands where it
    // stood.
    const std::size_t before = bytes.size();
    bytes.pop_back();
    Result<void> r = write();
    if (r)
        r = detail::close_document(bytes, 0);
    if (!r) {
        // On failure, whatever was added after the old NUL is cut and the NUL is put back.
        bytes.resize(before - 1);
        bytes.push_back(0);
    }
    return r;
}

}  // namespace

Result<void> RawDocumentBuf::append(std::string_view key, const Value& value) {
    // A taken buffer cannot grow, so its bytes move into the vector first; the earlier check no
    // longer covers the new element.
    own();
    checked_ = Checked::Nothing;
    return append_element(bytes_, [&]() -> Result<void> {
        if (auto r = detail::write_key(bytes_, value.type(), key); !r)
            return r;
        return detail::write_value(bytes_, value);
    });
}

Result<void> RawDocumentBuf::append_raw(const RawElement& element) {
    own();
    checked_ = Checked::Nothing;
    return append_element(bytes_, [&]() -> Result<void> {
        // The element is copied byte for byte: its type, key and value.
        const auto bytes = element.element_bytes();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    });
}

Result<void> RawDocumentBuf::append_raw(std::string_view key, const RawElement& element) {
    own();
    checked_ = Checked::Nothing;
    return append_element(bytes_, [&]() -> Result<void> {
        // The element's type and value are kept under a new key.
        if (auto r = detail::write_key(bytes_, element.type(), key); !r)
            return r;
        const auto value = element.value_bytes();
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return {};
    });
}

}  // namespace bson
