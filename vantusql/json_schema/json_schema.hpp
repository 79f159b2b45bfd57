#pragma once
// The JSON-schema record: the exchange form of a schema, as the "$jsonSchema" query operator,
// stored schemas and the report use it. The record carries no logic; the schema model converts
// it to and from its own `Schema`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/box.hpp"

namespace common {
class DebugWriter;
}

namespace vantusql::json_schema {

// The type names of "bsonType", in their declared order.
enum class BsonTypeName : std::uint8_t {
    Object,
    Array,
    Null,
    String,
    Int,
    Double,
    Long,
    Decimal,
    BinData,
    Undefined,
    ObjectId,
    Bool,
    Date,
    Regex,
    DbPointer,
    Javascript,
    Symbol,
    JavascriptWithScope,
    Timestamp,
    MinKey,
    MaxKey,
};
inline constexpr std::size_t BSON_TYPE_NAME_COUNT = 21;

// The name in documents ("binData").
std::string_view bson_type_name_text(BsonTypeName name);
// The variant's own name ("BinData"), used where an error prints a type name.
std::string_view bson_type_name_debug(BsonTypeName name);
// The type name of a document text; exact and case-sensitive.
std::optional<BsonTypeName> parse_bson_type_name(std::string_view text);

enum class Error : std::uint8_t { BsonSerializationFailure, BsonDeserializationFailure };
std::string_view error_message(Error error);

// The debug texts are the variants' own names.
void debug_fmt(common::DebugWriter& w, BsonTypeName name);
void debug_fmt(common::DebugWriter& w, Error error);

struct Schema;

// "bsonType": one name or a list of names (possibly empty, repeats kept).
class BsonType {
  public:
    static BsonType single(BsonTypeName name) { return BsonType(name); }
    static BsonType multiple(std::vector<BsonTypeName> names) { return BsonType(std::move(names)); }

    const BsonTypeName* as_single() const { return std::get_if<BsonTypeName>(&value_); }
    const std::vector<BsonTypeName>* as_multiple() const {
        return std::get_if<std::vector<BsonTypeName>>(&value_);
    }

    bool operator==(const BsonType&) const = default;

  private:
    explicit BsonType(BsonTypeName name) : value_(name) {}
    explicit BsonType(std::vector<BsonTypeName> names) : value_(std::move(names)) {}

    std::variant<BsonTypeName, std::vector<BsonTypeName>> value_;
};

// "items": one record, or a list of records.
class Items {
  public:
    static Items single(Schema schema);
    static Items multiple(std::vector<Schema> schemas);

    const Schema* as_single() const;
    const std::vector<Schema>* as_multiple() const;
    Schema* as_single() { return const_cast<Schema*>(std::as_const(*this).as_single()); }
    std::vector<Schema>* as_multiple() { return std::get_if<std::vector<Schema>>(&value_); }

    friend bool operator==(const Items& a, const Items& b);

  private:
    Items() = default;
    std::variant<common::Box<Schema>, std::vector<Schema>> value_;
};

// Ordered by the bytes of the names so that every written form is reproducible.
using Properties = std::map<std::string, Schema>;

// The record; every field is optional, in the order in which they are written.
struct Schema {
    std::optional<BsonType> bson_type;
    std::optional<Properties> properties;
    std::optional<std::vector<std::string>> required;
    std::optional<bool> additional_properties;
    std::optional<Items> items;
    std::optional<std::uint32_t> max_items;
    std::optional<std::vector<Schema>> any_of;
    std::optional<std::vector<Schema>> one_of;

    Schema() = default;
    Schema(const Schema& other);
    Schema(Schema&&) noexcept = default;
    Schema& operator=(const Schema& other);
    Schema& operator=(Schema&&) noexcept = default;
    ~Schema();

    // Whether no field is present (the record that admits everything).
    bool is_empty() const;

    friend bool operator==(const Schema& a, const Schema& b);
};

// The compact JSON text of a record, appended to `out`.
void serialize_json(const Schema& schema, std::string& out);
std::string to_json(const Schema& schema);

}  // namespace vantusql::json_schema
