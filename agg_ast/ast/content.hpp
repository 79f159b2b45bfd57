#pragma once
// The buffered value: a BSON value as the pipeline-tree readers see it.
//
// Readers try alternative forms one after another on the same value, so the value is first
// copied into this immutable form with nine shapes. Typed values beyond the nine shapes (an
// ObjectId, a date, a regular expression, ...) appear as their Extended JSON wrapper documents
// ({"$oid": ...}, {"$date": ...}); a Decimal128 appears as {"$numberDecimalBytes": <16 bytes>}.
// Only the literal reader and the reader of plain BSON values turn wrappers back into values.
//
// Nodes live in an arena owned by a BufferedValue and never change; a node is a small handle
// that can be copied freely while the arena lives. Buffering refuses values nested deeper than
// MAX_NESTING levels, which bounds the recursion of every reader, and of every walk over the
// tree read from it, by a small multiple of that depth.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agg_ast/ast/read_error.hpp"
#include "bson/value.hpp"
#include "common/result.hpp"

namespace agg_ast::definitions {

// Documents and arrays nested deeper than this (the outermost value is level 1) fail to buffer.
// A pipeline this deep is not a pipeline anyone writes; the bound keeps the recursion of the
// readers, and of copy, equality, printing and destruction of the tree, far from the stack limit
// (reading and printing the deepest value takes well under 1 MiB of stack even unoptimised,
// against the 8 MiB of a default thread).
inline constexpr std::size_t MAX_NESTING = 128;

class Content {
  public:
    enum class Shape : std::uint8_t { Bool, I32, I64, F64, String, Bytes, Null, Seq, Map };
    struct Entry;

    Content() noexcept : shape_(Shape::Null), i64_(0) {}
    static Content boolean(bool v) noexcept;
    static Content i32(std::int32_t v) noexcept;
    static Content i64(std::int64_t v) noexcept;
    static Content f64(double v) noexcept;
    static Content null() noexcept { return Content(); }
    // The text and byte views must outlive the node (they normally point into its arena).
    static Content string(std::string_view v) noexcept;
    static Content bytes(std::string_view v) noexcept;
    static Content seq(std::span<const Content> elements) noexcept;
    static Content map(std::span<const Entry> entries) noexcept;

    Shape shape() const noexcept { return shape_; }
    bool is(Shape s) const noexcept { return shape_ == s; }
    bool is_null() const noexcept { return shape_ == Shape::Null; }
    bool is_map() const noexcept { return shape_ == Shape::Map; }
    bool is_seq() const noexcept { return shape_ == Shape::Seq; }
    bool is_string() const noexcept { return shape_ == Shape::String; }

    // Accessors; each requires the matching shape.
    bool as_bool() const noexcept { return b_; }
    std::int32_t as_i32() const noexcept { return i32_; }
    std::int64_t as_i64() const noexcept { return i64_; }
    double as_f64() const noexcept { return f64_; }
    // The text of a String, the bytes of a Bytes.
    std::string_view as_text() const noexcept {
        return {static_cast<const char*>(span_.data), span_.size};
    }
    std::span<const Content> elements() const noexcept {
        return {static_cast<const Content*>(span_.data), span_.size};
    }
    std::span<const Entry> entries() const noexcept;
    // Number of elements or entries of a Seq or Map.
    std::size_t size() const noexcept { return span_.size; }

    // Identifies the children of a Seq or Map: copies of one node share it, and two containers
    // with the same identity have equal contents. Null for empty containers and scalars.
    const void* children() const noexcept {
        return (shape_ == Shape::Seq || shape_ == Shape::Map) ? span_.data : nullptr;
    }

  private:
    struct Span {
        const void* data;
        std::size_t size;
    };
    Content(Shape shape) noexcept : shape_(shape), i64_(0) {}

    Shape shape_;
    union {
        bool b_;
        std::int32_t i32_;
        std::int64_t i64_;
        double f64_;
        Span span_;
    };
};

struct Content::Entry {
    std::string_view key;
    Content value;
};

inline std::span<const Content::Entry> Content::entries() const noexcept {
    return {static_cast<const Entry*>(span_.data), span_.size};
}

// The arena that buffered nodes, texts and synthesised documents live in.
class ContentArena {
  public:
    ContentArena() = default;
    ContentArena(const ContentArena&) = delete;
    ContentArena& operator=(const ContentArena&) = delete;

    std::string_view copy_text(std::string_view text);
    std::span<Content> make_elements(std::size_t n);
    std::span<Content::Entry> make_entries(std::size_t n);

  private:
    std::pmr::monotonic_buffer_resource memory_;
};

// A buffered value with the arena that owns it.
class BufferedValue {
  public:
    // Buffers a BSON value (or a document). Fails when the value nests deeper than MAX_NESTING.
    static common::Result<BufferedValue, ReadError> from_bson(const bson::Value& value);
    static common::Result<BufferedValue, ReadError> from_bson(const bson::Document& document);

    // A value built by hand in `arena`; used where a test needs a shape BSON cannot carry
    // (a document that repeats a key).
    BufferedValue(std::unique_ptr<ContentArena> arena, Content root) noexcept
        : arena_(std::move(arena)), root_(root) {}

    const Content& root() const noexcept { return root_; }
    ContentArena& arena() noexcept { return *arena_; }

  private:
    std::unique_ptr<ContentArena> arena_;
    Content root_;
};

// Buffers `value` into `arena`; the nesting of the result counts from `depth` (0 for a value
// that stands alone).
common::Result<Content, ReadError> buffer_value(ContentArena& arena, const bson::Value& value,
                                                std::size_t depth = 0);

// Reads a buffered value back into a BSON value, turning the wrapper documents of typed values
// back into those values ("$oid", "$date", "$numberDecimalBytes", and also "$numberInt",
// "$numberLong", "$numberDouble", "$numberDecimal" and "$uuid"). A document whose first key is
// a wrapper key and whose keys are exactly those of the wrapper must hold a valid wrapper, else
// the read fails; every other document is a plain document.
common::Result<bson::Value, ReadError> read_plain_value(const Content& content);

// The typed value of a wrapper document: none when `content` is not a document shaped like a
// wrapper, else the value or the error of a malformed wrapper. Nested plain documents are not
// looked at, so this is cheap on every document.
std::optional<common::Result<bson::Value, ReadError>> read_wrapper(const Content& content);

// The unexpected part of a reading error for a BSON value that was not buffered: as for its
// buffered form (a typed value beyond the nine shapes is a "map").
std::string describe_value(const bson::Value& value);

}  // namespace agg_ast::definitions
