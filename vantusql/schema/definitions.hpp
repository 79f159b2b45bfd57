#pragma once
// The schema lattice: what the values at one place of a document can look like.
//
// A `Schema` is an owned tree. Every operation borrows or consumes its operands and returns a
// new value; the `&&` overloads reuse the operand's storage, which is what the sampling fold
// relies on to stay cheap. Every recursive walk (copy, destruction, comparison and the
// operations) continues on a fresh stack segment when the thread's stack runs low, so a schema
// of any depth is safe to build, copy, compare and drop.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "vantusql/json_schema/json_schema.hpp"

namespace common {
class DebugWriter;
}

namespace vantusql::schema::definitions {

class Schema;
struct Document;
class Error;

// The scalar BSON types, in their comparison order.
enum class Atomic : std::uint8_t {
    MinKey,
    Null,
    Integer,
    Long,
    Double,
    Decimal,
    Symbol,
    String,
    BinData,
    Undefined,
    ObjectId,
    Boolean,
    Date,
    Timestamp,
    Regex,
    DbPointer,
    Javascript,
    JavascriptWithScope,
    MaxKey,
};
inline constexpr std::size_t ATOMIC_COUNT = 19;

// The variant's own name ("Integer"), as the debug text shows it.
std::string_view atomic_debug_name(Atomic atomic);
// The name shown to users ("int").
std::string_view atomic_display_name(Atomic atomic);
// The atomic type of a JSON-schema type name; "object" and "array" have none.
common::Result<Atomic, Error> atomic_try_from(json_schema::BsonTypeName name);

// How much the key sets of the documents united into a document schema overlap.
struct KeyOverlapStats {
    double mean_overlap = 1.0;
    double instability_threshold = 0.8;
    std::uint32_t union_count = 0;

    bool operator==(const KeyOverlapStats&) const = default;
};

// The answer of the containment test, ordered Not < May < Must.
enum class Satisfaction : std::uint8_t { Not = 0, May = 1, Must = 2 };

enum class SchemaKind : std::uint8_t { Unsat, Missing, Atomic, Array, Document, AnyOf, Any };

// The required key names of a document schema: a set ordered by the bytes of the names.
class KeySet {
  public:
    using const_iterator = std::vector<std::string>::const_iterator;

    KeySet() = default;
    KeySet(std::initializer_list<std::string> names);

    // Adopts names that are already sorted and free of repeats.
    static KeySet from_sorted_unique(std::vector<std::string> names);

    bool insert(std::string name);
    bool erase(std::string_view name);
    bool contains(std::string_view name) const;

    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    const_iterator begin() const { return names_.begin(); }
    const_iterator end() const { return names_.end(); }

    // Keeps only the names that `other` holds too.
    void retain_common(const KeySet& other);
    // The names held by either set.
    static KeySet set_union(const KeySet& a, const KeySet& b);

    bool operator==(const KeySet&) const = default;
    std::weak_ordering operator<=>(const KeySet& other) const;

  private:
    friend struct Access;
    std::vector<std::string> names_;
};

// An ordered set of schemas under the total order of `Schema::cmp`, without order-equal pairs.
class SchemaSet {
  public:
    using const_iterator = std::vector<Schema>::const_iterator;

    SchemaSet() = default;
    // Collects the schemas: a stable sort, then of each run of order-equal schemas the last.
    SchemaSet(std::initializer_list<Schema> members);
    static SchemaSet collect(std::vector<Schema> members);

    // Adds a schema unless an order-equal one is present (then the set is unchanged).
    bool insert(Schema member);
    bool contains(const Schema& member) const;
    const_iterator erase(const_iterator position);

    // Defined below Schema: clang instantiates these where they are written, and the vector's
    // element type must be complete there.
    std::size_t size() const;
    bool empty() const { return members_.empty(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    const Schema& front() const { return members_.front(); }

    // The members as a plain sequence in set order, for consuming walks.
    std::vector<Schema> into_members() &&;

  private:
    friend struct Access;
    std::vector<Schema> members_;
};

// The keys of a document schema mapped to their schemas, ordered by the bytes of the names.
// Iteration yields `std::pair<std::string, Schema>`; a key must not be changed in place.
class KeyMap {
  public:
    using value_type = std::pair<std::string, Schema>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    KeyMap() = default;
    // Later entries with a repeated key replace earlier ones.
    KeyMap(std::initializer_list<value_type> entries);
    // Sorts by key; of repeated keys the last entry stays.
    static KeyMap collect(std::vector<value_type> entries);

    const Schema* get(std::string_view key) const;
    Schema* get(std::string_view key);
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    // Sets the schema of a key, adding the key when it is new.
    void insert_or_assign(std::string key, Schema schema);
    bool erase(std::string_view key);

    // Defined below Schema, as SchemaSet's.
    std::size_t size() const;
    bool empty() const;
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    friend bool operator==(const KeyMap& a, const KeyMap& b);

  private:
    friend struct Access;
    std::vector<value_type> entries_;
};

// One schema: a tagged value with seven variants, declared in their sort order.
class Schema {
  public:
    Schema() noexcept = default;  // Unsat
    Schema(Atomic atomic) noexcept : value_(atomic) {}
    Schema(Document document);

    static Schema unsat() { return Schema(); }
    static Schema missing() { return Schema(MissingTag{}); }
    static Schema any() { return Schema(AnyTag{}); }
    static Schema array(Schema item);
    static Schema any_of(SchemaSet members) { return Schema(std::move(members)); }

    Schema(const Schema& other);
    // A moved-from schema owns nothing; it is only fit to be assigned to or dropped.
    Schema(Schema&& other) noexcept : value_(std::move(other.value_)) {
        if (!other.is_leaf())
            other.value_.emplace<0>();
    }
    Schema& operator=(const Schema& other);
    Schema& operator=(Schema&& other) noexcept;
    ~Schema();

    Schema clone() const { return *this; }

    SchemaKind kind() const { return static_cast<SchemaKind>(value_.index()); }
    bool is_unsat() const { return kind() == SchemaKind::Unsat; }
    bool is_missing() const { return kind() == SchemaKind::Missing; }
    bool is_any() const { return kind() == SchemaKind::Any; }
    const Atomic* as_atomic() const { return std::get_if<Atomic>(&value_); }
    // The item schema of an `Array`.
    const Schema* as_array() const;
    Schema* as_array();
    const Document* as_document() const;
    Document* as_document();
    const SchemaSet* as_any_of() const { return std::get_if<SchemaSet>(&value_); }
    SchemaSet* as_any_of() { return std::get_if<SchemaSet>(&value_); }

    // Structural equality; document key-overlap statistics take no part.
    friend bool operator==(const Schema& a, const Schema& b);
    // The total order: variants in declared order, then by content.
    static std::weak_ordering cmp(const Schema& a, const Schema& b);

    // Whether every, some or none of the values described here are values of `other`.
    Satisfaction satisfies(const Schema& other) const;
    // This schema against the alternatives of a set: Must when one of them must hold.
    Satisfaction satisfies_any_of(const SchemaSet& set) const;

    // The normal form.
    Schema simplify() const&;
    Schema simplify() &&;

    // The schema of every value that either operand describes.
    static Schema union_(Schema a, Schema b);

    // The schema of the values both operands describe.
    Schema intersection(const Schema& other) const;
    static Schema schema_from_anyof_intersection(SchemaSet set);
    // The alternatives of this schema (`Any` unfolded).
    SchemaSet schema_set() const;
    // Every pair of an alternative of each simplified operand, ordered by first then second.
    std::vector<std::pair<Schema, Schema>> cartesian_product(const Schema& other) const;

    // This schema without its necessarily null or missing alternatives.
    Schema subtract_nullish() &&;
    Schema subtract_nullish() const& { return Schema(*this).subtract_nullish(); }
    // `Missing` alternatives turned into `Null` at the top level.
    Schema upconvert_missing_to_null() &&;
    Schema upconvert_missing_to_null() const& { return Schema(*this).upconvert_missing_to_null(); }
    // One document schema uniting the document alternatives of both operands.
    static Schema document_union(Schema a, Schema b);
    // The schema under `key` of a document schema; nothing for every other variant.
    const Schema* get_key(std::string_view key) const;
    // Whether this document, or a document alternative, is marked unstable.
    bool is_unstable() const;

    // The record converted to the model; fails on a record that cannot be mapped.
    static common::Result<Schema, Error> try_from(json_schema::Schema record);

  private:
    struct MissingTag {};
    struct AnyTag {};
    using ArrayBox = std::unique_ptr<Schema>;
    using DocumentBox = std::unique_ptr<Document>;
    using Value =
        std::variant<std::monostate, MissingTag, Atomic, ArrayBox, DocumentBox, SchemaSet, AnyTag>;

    explicit Schema(MissingTag tag) : value_(tag) {}
    explicit Schema(AnyTag tag) : value_(tag) {}
    explicit Schema(SchemaSet members) : value_(std::move(members)) {}

    bool is_leaf() const { return value_.index() < 3 || value_.index() == 6; }
    void release() noexcept;

    friend struct Access;
    Value value_;
};

// Whether a document schema is known to be a settled normal form. A copy or move of the
// document does not carry the mark: only a copy of the whole schema, which cannot have changed
// on the way, takes it over.
class SettledMark {
  public:
    SettledMark() = default;
    SettledMark(const SettledMark&) noexcept {}
    SettledMark& operator=(const SettledMark&) noexcept {
        value_ = false;
        return *this;
    }

  private:
    friend class Schema;
    friend struct Access;
    bool value_ = false;
};

// A document schema.
struct Document {
    KeyMap keys;
    KeySet required;
    bool additional_properties = false;
    std::optional<KeyOverlapStats> key_overlap;
    bool unstable = false;

    Document clone() const { return *this; }

    // Compares keys, required, additional_properties and unstable; never the statistics.
    friend bool operator==(const Document& a, const Document& b);
    static std::weak_ordering cmp(const Document& a, const Document& b);

    Satisfaction satisfies(const Document& other) const;

    // The document union; counts the union in the key-overlap statistics.
    static Document union_(Document self, Document other);
    // Every key of either map; shared keys united, the accumulator's schema on the left.
    static KeyMap union_keys(KeyMap acc, KeyMap other);
    // Both documents' keys and required names, without counting a union.
    static Document merge(Document self, Document other);

    // The document described by a record's document fields.
    static common::Result<Document, Error> try_from(json_schema::Schema record);

    // Set when simplifying found this document, with everything under it, a settled normal
    // form, so that simplifying it again is skipped; cleared as soon as the document can be
    // changed (Schema::as_document). Only the schema model reads or sets it.
    SettledMark settled;
};

// The failures of the schema model's fallible operations.
class Error {
  public:
    enum class Kind : std::uint8_t {
        InvalidBSONType,
        InvalidCombinationOfFields,
        CannotEnumerateAllFieldPaths,
        CannotConvertBsonTypeToAtomic,
        FieldConflictInNonNamespacedResult,
        InvalidBottomField,
        InvalidNamespace,
        UnsupportedBsonType,
        JsonSchemaFailure,
        BsonFailure,
    };

    static Error invalid_bson_type(std::string text) {
        return {Kind::InvalidBSONType, std::move(text)};
    }
    static Error invalid_combination_of_fields() { return {Kind::InvalidCombinationOfFields, {}}; }
    static Error cannot_enumerate_all_field_paths(Schema schema) {
        return {Kind::CannotEnumerateAllFieldPaths, std::move(schema)};
    }
    static Error cannot_convert_bson_type_to_atomic(json_schema::BsonTypeName name) {
        return {Kind::CannotConvertBsonTypeToAtomic, name};
    }
    static Error field_conflict_in_non_namespaced_result(std::string text) {
        return {Kind::FieldConflictInNonNamespacedResult, std::move(text)};
    }
    static Error invalid_bottom_field(std::string text) {
        return {Kind::InvalidBottomField, std::move(text)};
    }
    static Error invalid_namespace(std::string text) {
        return {Kind::InvalidNamespace, std::move(text)};
    }
    static Error unsupported_bson_type(std::string text) {
        return {Kind::UnsupportedBsonType, std::move(text)};
    }
    static Error json_schema_failure() { return {Kind::JsonSchemaFailure, {}}; }
    static Error bson_failure(json_schema::Error error) { return {Kind::BsonFailure, error}; }

    Kind kind() const { return kind_; }
    // The payload of the variants that carry one; null for the others.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const Schema* schema() const { return std::get_if<Schema>(&payload_); }
    const json_schema::BsonTypeName* bson_type_name() const {
        return std::get_if<json_schema::BsonTypeName>(&payload_);
    }
    const json_schema::Error* bson_error() const {
        return std::get_if<json_schema::Error>(&payload_);
    }

    // The message shown to users.
    std::string message() const;

    friend bool operator==(const Error& a, const Error& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

  private:
    using Payload = std::variant<std::monostate, std::string, Schema, json_schema::BsonTypeName,
                                 json_schema::Error>;
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// A constant schema, built on first use and then shared read-only by every thread.
struct ConstantSchema {
    const Schema& (*get)();

    operator const Schema&() const { return get(); }
    const Schema& operator*() const { return get(); }
    const Schema* operator->() const { return &get(); }
};

namespace constants {
const Schema& any_document();
const Schema& empty_document();
const Schema& any_array();
const Schema& nullish();
const Schema& nullish_or_undefined();
const Schema& numeric();
const Schema& numeric_or_nullish();
const Schema& integral();
const Schema& integer_long_or_nullish();
const Schema& bits_applicable();
const Schema& string_or_nullish();
const Schema& date_or_nullish();
const Schema& date_coercible();
const Schema& date_coercible_or_nullish();
const Schema& unfolded_any();
const Schema& non_nullish();
const Schema& geo();
}  // namespace constants

inline constexpr ConstantSchema ANY_DOCUMENT{&constants::any_document};
inline constexpr ConstantSchema EMPTY_DOCUMENT{&constants::empty_document};
inline constexpr ConstantSchema ANY_ARRAY{&constants::any_array};
inline constexpr ConstantSchema NULLISH{&constants::nullish};
inline constexpr ConstantSchema NULLISH_OR_UNDEFINED{&constants::nullish_or_undefined};
inline constexpr ConstantSchema NUMERIC{&constants::numeric};
inline constexpr ConstantSchema NUMERIC_OR_NULLISH{&constants::numeric_or_nullish};
inline constexpr ConstantSchema INTEGRAL{&constants::integral};
inline constexpr ConstantSchema INTEGER_LONG_OR_NULLISH{&constants::integer_long_or_nullish};
inline constexpr ConstantSchema BITS_APPLICABLE{&constants::bits_applicable};
inline constexpr ConstantSchema STRING_OR_NULLISH{&constants::string_or_nullish};
inline constexpr ConstantSchema DATE_OR_NULLISH{&constants::date_or_nullish};
inline constexpr ConstantSchema DATE_COERCIBLE{&constants::date_coercible};
inline constexpr ConstantSchema DATE_COERCIBLE_OR_NULLISH{&constants::date_coercible_or_nullish};
inline constexpr ConstantSchema UNFOLDED_ANY{&constants::unfolded_any};
inline constexpr ConstantSchema NON_NULLISH{&constants::non_nullish};
inline constexpr ConstantSchema GEO{&constants::geo};

// ---- texts ----

// The debug text (common/debug.hpp): `Atomic(Integer)`, `Array(...)`, `AnyOf({...})`,
// `Document(Document { keys: {...}, required: {...}, additional_properties: .., unstable: .. })`;
// the key-overlap statistics are never shown.
void debug_fmt(common::DebugWriter& w, Atomic atomic);
void debug_fmt(common::DebugWriter& w, Satisfaction satisfaction);
void debug_fmt(common::DebugWriter& w, const Schema& schema);
void debug_fmt(common::DebugWriter& w, const Document& document);
void debug_fmt(common::DebugWriter& w, const KeyMap& keys);
void debug_fmt(common::DebugWriter& w, const KeySet& names);
void debug_fmt(common::DebugWriter& w, const SchemaSet& members);
// The variant name, then the payload's debug text in parentheses where there is one.
void debug_fmt(common::DebugWriter& w, const Error& error);

// The phrase that names a schema in messages and the report ("nullable string",
// "polymorphic type", ...).
std::string display_text(const Schema& schema);

// ---- inline definitions that need the complete types ----

inline Schema::Schema(Document document)
    : value_(std::make_unique<Document>(std::move(document))) {}

inline std::size_t SchemaSet::size() const {
    return members_.size();
}
inline std::vector<Schema> SchemaSet::into_members() && {
    return std::move(members_);
}
inline std::size_t KeyMap::size() const {
    return entries_.size();
}
inline bool KeyMap::empty() const {
    return entries_.empty();
}

inline Schema Schema::array(Schema item) {
    Schema schema;
    schema.value_ = std::make_unique<Schema>(std::move(item));
    return schema;
}

inline Schema::~Schema() {
    if (!is_leaf())
        release();
}

inline Schema& Schema::operator=(Schema&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this schema (s = std::move(item)): take it out first.
        Value taken = std::move(other.value_);
        if (!other.is_leaf())
            other.value_.emplace<0>();
        if (!is_leaf())
            release();
        value_ = std::move(taken);
    }
    return *this;
}

inline const Schema* Schema::as_array() const {
    const auto* box = std::get_if<ArrayBox>(&value_);
    return box ? box->get() : nullptr;
}
inline Schema* Schema::as_array() {
    auto* box = std::get_if<ArrayBox>(&value_);
    return box ? box->get() : nullptr;
}
inline const Document* Schema::as_document() const {
    const auto* box = std::get_if<DocumentBox>(&value_);
    return box ? box->get() : nullptr;
}
inline Document* Schema::as_document() {
    auto* box = std::get_if<DocumentBox>(&value_);
    if (!box)
        return nullptr;
    // The caller may change the document: it is no longer known to be settled.
    (*box)->settled.value_ = false;
    return box->get();
}

inline bool operator!=(const Schema& a, const Schema& b) {
    return !(a == b);
}

// Orders schemas by `Schema::cmp`, for sorting and ordered containers.
struct SchemaLess {
    bool operator()(const Schema& a, const Schema& b) const { return Schema::cmp(a, b) < 0; }
};

}  // namespace vantusql::schema::definitions
