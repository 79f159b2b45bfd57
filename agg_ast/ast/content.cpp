/*
 * Copies a BSON value into a tree of small Content nodes and reads such trees back into BSON. The
 * factories store a shape tag and one union member. Text, bytes, elements and entries are only
 * viewed, so buffer_value first copies them into a ContentArena, whose monotonic memory keeps
 * every node until the arena, owned by a BufferedValue, is destroyed. buffer_value recurses over
 * documents and arrays with a depth count checked against MAX_NESTING, and it turns types beyond
 * the nine shapes into Extended JSON wrapper documents. unbuffered rebuilds BSON from a tree, and
 * unwrap turns wrappers back into typed values for read_plain_value and read_wrapper.
 */
#include "agg_ast/ast/content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bson/extjson.hpp"

namespace agg_ast::definitions {

Content Content::boolean(bool v) noexcept {
    // Each factory sets the shape and then only the union member its accessor reads; the shape
    // constructor has already zeroed i64_.
    Content c(Shape::Bool);
    c.b_ = v;
    return c;
}

Content Content::i32(std::int32_t v) noexcept {
    Content c(Shape::I32);
    c.i32_ = v;
    return c;
}

Content Content::i64(std::int64_t v) noexcept {
    Content c(Shape::I64);
    c.i64_ = v;
    return c;
}

Content Content::f64(double v) noexcept {
    Content c(Shape::F64);
    c.f64_ = v;
    return c;
}

// Only the pointer and length are stored, and nothing is copied. buffer_value passes text already
// copied into the arena, while describe_value passes a view that lives only for its own call.
Content Content::string(std::string_view v) noexcept {
    Content c(Shape::String);
    c.span_ = {v.data(), v.size()};
    return c;
}

Content Content::bytes(std::string_view v) noexcept {
    Content c(Shape::Bytes);
    c.span_ = {v.data(), v.size()};
    return c;
}

Content Content::seq(std::span<const Content> elements) noexcept {
    Content c(Shape::Seq);
    // An empty span stores a null pointer, so children() is null for every empty container
    // whatever address the caller's span held; two empty Seqs then share one identity, which
    // agrees with their equal, empty contents.
    c.span_ = {elements.empty() ? nullptr : elements.data(), elements.size()};
    return c;
}

Content Content::map(std::span<const Entry> entries) noexcept {
    Content c(Shape::Map);
    c.span_ = {entries.empty() ? nullptr : entries.data(), entries.size()};
    return c;
}

// Empty text returns an empty view without touching the arena. Other text is copied byte for byte
// with alignment 1 and no terminator, so the view must not be read as a C string; the copy lives
// as long as the arena.
std::string_view ContentArena::copy_text(std::string_view text) {
    if (text.empty())
        return {};
    auto* p = static_cast<char*>(memory_.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
}

// Allocates n nodes in one block and constructs each as Null, so the span holds live objects that
// buffer_value then assigns into; if a child fails, the later slots simply stay Null. Content
// holds only scalars and views, so the monotonic resource can drop the block without running
// destructors.
std::span<Content> ContentArena::make_elements(std::size_t n) {
    if (n == 0)
        return {};
    auto* p = static_cast<Content*>(memory_.allocate(n * sizeof(Content), alignof(Content)));
    for (std::size_t i = 0; i < n; ++i)
        new (p + i) Content();
    return {p, n};
}

// Works as make_elements does, but for map entries: each entry starts with an empty key and a Null
// value until buffer_document fills it.
std::span<Content::Entry> ContentArena::make_entries(std::size_t n) {
    if (n == 0)
        return {};
    auto* p = static_cast<Content::Entry*>(
        memory_.allocate(n * sizeof(Content::Entry), alignof(Content::Entry)));
    for (std::size_t i = 0; i < n; ++i)
        new (p + i) Content::Entry();
    return {p, n};
}

namespace {

using ReadValue = common::Result<bson::Value, ReadError>;

common::Result<Content, ReadError> too_deep() {
    return common::err(ReadError::custom(
        fmt::format("the value nests documents and arrays deeper than {} levels", MAX_NESTING)));
}

// depth is the level of the document itself. It is 1 for a root document, the parent's level plus
// one for an embedded document, and the parent's own level for a wrapper document. Example: with
// MAX_NESTING at 128, a document reached at level 129 fails before any of its entries are
// allocated.
common::Result<Content, ReadError> buffer_document(ContentArena& arena, const bson::Document& doc,
                                                   std::size_t depth) {
    if (depth > MAX_NESTING)
        return too_deep();
    // There is one slot per entry, filled in the order the document iterates; i assumes the loop
    // visits exactly doc.size() entries.
    auto entries = arena.make_entries(doc.size());
    std::size_t i = 0;
    for (const auto& [key, value] : doc) {
        // Keys are copied too, so the node no longer depends on the bson::Document it came from.
        entries[i].key = arena.copy_text(key);
        // Each value is passed this map's depth. buffer_value adds one only when the value is
        // itself a document or an array, so scalar entries never count as a level. A value that
        // fails ends the buffering of the whole document.
        entries[i].value = QV_TRY(buffer_value(arena, value, depth));
        ++i;
    }
    return Content::map(entries);
}

}  // namespace

// depth is the level of the container that holds value, or 0 when there is none. Example from the
// default of 0: an array of arrays buffers at levels 1 and 2, and an array that would sit at level
// 129 fails the check below.
common::Result<Content, ReadError> buffer_value(ContentArena& arena, const bson::Value& value,
                                                std::size_t depth) {
    switch (value.type()) {
        case bson::ElementType::Double:
            return Content::f64(*value.as_double());
        case bson::ElementType::String:
            return Content::string(arena.copy_text(*value.as_string()));
        case bson::ElementType::Boolean:
            return Content::boolean(*value.as_bool());
        case bson::ElementType::Null:
            return Content::null();
        case bson::ElementType::Int32:
            return Content::i32(*value.as_int32());
        case bson::ElementType::Int64:
            return Content::i64(*value.as_int64());
        case bson::ElementType::EmbeddedDocument:
            return buffer_document(arena, *value.as_document(), depth + 1);
        case bson::ElementType::Array: {
            if (depth + 1 > MAX_NESTING)
                return too_deep();
            const bson::Array& array = *value.as_array();
            auto elements = arena.make_elements(array.size());
            for (std::size_t i = 0; i < array.size(); ++i) {
                elements[i] = QV_TRY(buffer_value(arena, array[i], depth + 1));
            }
            return Content::seq(elements);
        }
        case bson::ElementType::Binary: {
            const bson::Binary& bin = *value.as_binary();
            // Only the generic subtype becomes Bytes, which unbuffered turns back into a generic
            // Binary; a binary of any other subtype takes the wrapper path below.
            if (bin.subtype == bson::BinarySubtype::Generic) {
                return Content::bytes(arena.copy_text(std::string_view(
                    reinterpret_cast<const char*>(bin.bytes.data()), bin.bytes.size())));
            }
            break;
        }
        default:
            break;
    }
    // Every other type reaches the readers as its wrapper document. The wrapper is a leaf, so
    // it does not count as a level of its own.
    const std::optional<bson::Document> wrapper = bson::wrap_extended_json(value);
    // A value for which wrap_extended_json gives no wrapper buffers as Null instead of failing.
    if (!wrapper)
        return Content::null();
    // The wrapper is buffered at depth, the level of its parent, not at depth + 1.
    return buffer_document(arena, *wrapper, depth);
}

common::Result<BufferedValue, ReadError> BufferedValue::from_bson(const bson::Value& value) {
    // The arena lives on the heap so that its address, and so every view inside root, stays valid
    // when the BufferedValue is moved.
    auto arena = std::make_unique<ContentArena>();
    Content root = QV_TRY(buffer_value(*arena, value));
    return BufferedValue(std::move(arena), root);
}

common::Result<BufferedValue, ReadError> BufferedValue::from_bson(const bson::Document& document) {
    auto arena = std::make_unique<ContentArena>();
    // A root document counts as level 1, as the MAX_NESTING rule states, so buffering starts there
    // and not at 0.
    Content root = QV_TRY(buffer_document(*arena, document, 1));
    return BufferedValue(std::move(arena), root);
}

// ---------------------------------------------------------------------------------------------
// Reading back

namespace {

// The buffered value as BSON, wrapper documents left as documents.
bson::Value unbuffered(const Content& c) {
    switch (c.shape()) {
        case Content::Shape::Bool:
            return bson::Value(c.as_bool());
        case Content::Shape::I32:
            return bson::Value(c.as_i32());
        case Content::Shape::I64:
            return bson::Value(c.as_i64());
        case Content::Shape::F64:
            return bson::Value(c.as_f64());
        case Content::Shape::String:
            // Text and bytes are copied into owned BSON values, so the result no longer depends on
            // the arena.
            return bson::Value(std::string(c.as_text()));
        case Content::Shape::Bytes: {
            const auto text = c.as_text();
            return bson::Value(bson::Binary{bson::BinarySubtype::Generic,
                                            std::vector<std::uint8_t>(text.begin(), text.end())});
        }
        case Content::Shape::Null:
            return bson::Value(bson::Null{});
        case Content::Shape::Seq: {
            bson::Array array;
            array.reserve(c.size());
            for (const Content& element : c.elements())
                array.push_back(unbuffered(element));
            return bson::Value(std::move(array));
        }
        case Content::Shape::Map: {
            bson::Document doc;
            doc.reserve(c.size());
            for (const Content::Entry& e : c.entries()) {
                doc.insert(std::string(e.key), unbuffered(e.value));
            }
            return bson::Value(std::move(doc));
        }
    }
    return bson::Value(bson::Null{});
}

ReadValue unwrap(const bson::Value& value) {
    auto result = bson::unwrap_extended_json(value);
    if (!result.ok())
        return common::err(ReadError::custom(result.error().message()));
    return std::move(result).value();
}

// The first keys of the wrapper documents; other documents are never wrappers, and are not
// converted just to find that out.
bool starts_like_wrapper(const Content& c) {
    static constexpr std::string_view KEYS[] = {"$oid",
                                                "$date",
                                                "$timestamp",
                                                "$binary",
                                                "$regularExpression",
                                                "$code",
                                                "$symbol",
                                                "$dbPointer",
                                                "$undefined",
                                                "$minKey",
                                                "$maxKey",
                                                "$numberInt",
                                                "$numberLong",
                                                "$numberDouble",
                                                "$numberDecimal",
                                                "$numberDecimalBytes",
                                                "$uuid"};
    // A map with no entries or with more than two is treated as plain without comparing any key.
    // Example: {"$date": 1, "x": 2, "y": 3} is turned away here by its size alone.
    if (!c.is_map() || c.size() == 0 || c.size() > 2)
        return false;
    const std::string_view key = c.entries()[0].key;
    // Only the first key decides here; the second key and all values are left to unwrap.
    return std::find(std::begin(KEYS), std::end(KEYS), key) != std::end(KEYS);
}

}  // namespace

std::optional<ReadValue> read_wrapper(const Content& c) {
    if (!starts_like_wrapper(c))
        return std::nullopt;
    // A candidate is converted in full, nested content included, and then unwrapped.
    ReadValue value = unwrap(unbuffered(c));
    // When unwrap succeeds but still yields a document, the keys were not those of a wrapper, so
    // the map counts as plain. An unwrap error is returned as a malformed wrapper.
    if (value.ok() && value.value().as_document() != nullptr)
        return std::nullopt;
    return value;
}

ReadValue read_plain_value(const Content& c) {
    // Unlike read_wrapper, there is no first-key filter here: the whole value is converted and
    // passed to unwrap.
    return unwrap(unbuffered(c));
}

std::string describe_value(const bson::Value& value) {
    // Each scalar is described by a node that holds its value; the string node views the value's
    // own text, which stays valid for this call. Arrays, generic binaries and all other types get
    // an empty Seq, Bytes or Map, so nothing is buffered or allocated.
    switch (value.type()) {
        case bson::ElementType::Double:
            return describe(Content::f64(*value.as_double()));
        case bson::ElementType::String:
            return describe(Content::string(*value.as_string()));
        case bson::ElementType::Boolean:
            return describe(Content::boolean(*value.as_bool()));
        case bson::ElementType::Null:
            return describe(Content::null());
        case bson::ElementType::Int32:
            return describe(Content::i32(*value.as_int32()));
        case bson::ElementType::Int64:
            return describe(Content::i64(*value.as_int64()));
        case bson::ElementType::Array:
            return describe(Content::seq({}));
        case bson::ElementType::Binary:
            if (value.as_binary()->subtype == bson::BinarySubtype::Generic) {
                return describe(Content::bytes({}));
            }
            // A binary of any other subtype buffers as a wrapper document, so it is described as a
            // Map.
            return describe(Content::map({}));
        default:
            // Embedded documents and every typed value beyond the nine shapes buffer as Maps.
            return describe(Content::map({}));
    }
}

}  // namespace agg_ast::definitions
