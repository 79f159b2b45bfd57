// The JSON-schema record: type names, deep copies and the compact JSON text.

#include "vantusql/json_schema/json_schema.hpp"

#include <array>
#include <charconv>

#include "common/debug.hpp"
#include "common/hex.hpp"
#include "common/stack.hpp"
#include "common/utf8.hpp"

namespace vantusql::json_schema {

namespace {

// One row per BsonTypeName: the name used in documents and the variant's own name.
struct TypeNameEntry {
    std::string_view text;
    std::string_view debug;
};

// Indexed by the enum's value, so the rows must follow BsonTypeName's order; for example, BinData
// is 8 and row 8 holds "binData".
constexpr std::array<TypeNameEntry, BSON_TYPE_NAME_COUNT> TYPE_NAMES{{
    {"object", "Object"},
    {"array", "Array"},
    {"null", "Null"},
    {"string", "String"},
    {"int", "Int"},
    {"double", "Double"},
    {"long", "Long"},
    {"decimal", "Decimal"},
    {"binData", "BinData"},
    {"undefined", "Undefined"},
    {"objectId", "ObjectId"},
    {"bool", "Bool"},
    {"date", "Date"},
    {"regex", "Regex"},
    {"dbPointer", "DbPointer"},
    {"javascript", "Javascript"},
    {"symbol", "Symbol"},
    {"javascriptWithScope", "JavascriptWithScope"},
    {"timestamp", "Timestamp"},
    {"minKey", "MinKey"},
    {"maxKey", "MaxKey"},
}};

// True when any field that holds further records is present; flat records use it to skip
// grow_stack when copying and destroying.
bool has_nested(const Schema& s) {
    return s.properties || s.items || s.any_of || s.one_of;
}

// ---- JSON text ----

void write_string(std::string& out, std::string_view text) {
    std::string repaired;
    // Invalid UTF-8 is replaced first so that the escaping below sees valid text; `repaired` owns
    // the new bytes that `text` then views.
    if (!common::is_valid_utf8(text)) {
        // The text of the report is UTF-8; bytes that are not become U+FFFD.
        repaired = common::from_utf8_lossy(text);
        text = repaired;
    }
    out.push_back('"');
    // Bytes are handled one at a time; multi-byte UTF-8 sequences pass through unchanged, since
    // all their bytes are 0x80 or above.
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(common::hex_digit(byte >> 4));
                    out.push_back(common::hex_digit(byte));
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Writes `open`, each item through `write_item` with commas between, then `close`.
template <class Range, class WriteItem>
void write_list(std::string& out, char open, char close, const Range& items, WriteItem write_item) {
    out.push_back(open);
    // `first` puts a comma before every item but the first, so an empty range writes just the open
    // and close characters, such as "[]".
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out.push_back(',');
        first = false;
        write_item(item);
    }
    out.push_back(close);
}

// Declared ahead because write_records and write_record call each other.
void write_record(std::string& out, const Schema& schema);

void write_records(std::string& out, const std::vector<Schema>& records) {
    write_list(out, '[', ']', records, [&](const Schema& record) { write_record(out, record); });
}

void write_record(std::string& out, const Schema& schema) {
    // The whole record is written inside grow_stack, so each level reached through properties,
    // items, anyOf or oneOf checks the stack again.
    common::grow_stack([&] {
        bool first = true;
        // Same comma rule as write_list, applied to the record's own keys.
        auto key = [&](std::string_view name) {
            if (!first)
                out.push_back(',');
            first = false;
            write_string(out, name);
            out.push_back(':');
        };
        const auto write_name = [&](std::string_view name) { write_string(out, name); };
        out.push_back('{');
        if (schema.bson_type) {
            key("bsonType");
            if (const BsonTypeName* single = schema.bson_type->as_single()) {
                write_name(bson_type_name_text(*single));
            } else {
                write_list(out, '[', ']', *schema.bson_type->as_multiple(),
                           [&](BsonTypeName name) { write_name(bson_type_name_text(name)); });
            }
        }
        if (schema.properties) {
            key("properties");
            write_list(out, '{', '}', *schema.properties, [&](const auto& property) {
                write_name(property.first);
                out.push_back(':');
                write_record(out, property.second);
            });
        }
        if (schema.required) {
            key("required");
            write_list(out, '[', ']', *schema.required, write_name);
        }
        if (schema.additional_properties) {
            key("additionalProperties");
            // Presence decides, not the value, so false is written.
            out += *schema.additional_properties ? "true" : "false";
        }
        if (schema.items) {
            key("items");
            if (const Schema* single = schema.items->as_single()) {
                write_record(out, *single);
            } else {
                write_records(out, *schema.items->as_multiple());
            }
        }
        if (schema.max_items) {
            key("maxItems");
            // Sixteen bytes hold any std::uint32_t, whose largest value, 4294967295, has ten
            // digits; to_chars writes no terminator, so only the bytes up to `end` are appended.
            char digits[16];
            const auto end = std::to_chars(digits, digits + sizeof digits, *schema.max_items).ptr;
            out.append(digits, end);
        }
        if (schema.any_of) {
            key("anyOf");
            write_records(out, *schema.any_of);
        }
        if (schema.one_of) {
            key("oneOf");
            write_records(out, *schema.one_of);
        }
        out.push_back('}');
    });
}

}  // namespace

std::string_view bson_type_name_text(BsonTypeName name) {
    return TYPE_NAMES[static_cast<std::size_t>(name)].text;
}

std::string_view bson_type_name_debug(BsonTypeName name) {
    return TYPE_NAMES[static_cast<std::size_t>(name)].debug;
}

std::optional<BsonTypeName> parse_bson_type_name(std::string_view text) {
    // A linear scan over the 21 rows, where the row index is the enum value.
    for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i) {
        if (TYPE_NAMES[i].text == text)
            return static_cast<BsonTypeName>(i);
    }
    return std::nullopt;
}

std::string_view error_message(Error error) {
    switch (error) {
        case Error::BsonSerializationFailure:
            return "failed to serialize JSON Schema to BSON";
        case Error::BsonDeserializationFailure:
            return "failed to deserialize JSON Schema from BSON";
    }
    return {};
}

void debug_fmt(common::DebugWriter& w, BsonTypeName name) {
    w.write(bson_type_name_debug(name));
}

void debug_fmt(common::DebugWriter& w, Error error) {
    // Any value other than BsonSerializationFailure prints as BsonDeserializationFailure; with two
    // enumerators, this covers both.
    w.write(error == Error::BsonSerializationFailure ? "BsonSerializationFailure"
                                                     : "BsonDeserializationFailure");
}

// ---- Items ----

Items Items::single(Schema schema) {
    Items items;
    // The Box gives the single record indirection, since Items is declared before Schema is
    // complete and is itself held inside Schema.
    items.value_ = common::Box<Schema>(std::move(schema));
    return items;
}

Items Items::multiple(std::vector<Schema> schemas) {
    Items items;
    items.value_ = std::move(schemas);
    return items;
}

const Schema* Items::as_single() const {
    const auto* box = std::get_if<common::Box<Schema>>(&value_);
    return box ? box->get() : nullptr;
}

const std::vector<Schema>* Items::as_multiple() const {
    return std::get_if<std::vector<Schema>>(&value_);
}

bool operator==(const Items& a, const Items& b) {
    return a.value_ == b.value_;
}

// ---- Schema ----

Schema::Schema(const Schema& other)
    : bson_type(other.bson_type),
      required(other.required),
      additional_properties(other.additional_properties),
      max_items(other.max_items) {
    // Flat records stop here; only records with nested fields pay for the grow_stack call.
    if (!has_nested(other))
        return;
    // Nested records copy on a fresh stack segment when this one runs low.
    common::grow_stack([&] {
        // Copying these fields recurses into this constructor for every child record.
        properties = other.properties;
        items = other.items;
        any_of = other.any_of;
        one_of = other.one_of;
    });
}

Schema& Schema::operator=(const Schema& other) {
    // Copies into a temporary, then move-assigns it; assigning a record to itself does nothing.
    if (this != &other)
        *this = Schema(other);
    return *this;
}

Schema::~Schema() {
    if (!has_nested(*this))
        return;
    // Resetting here runs the children's recursive destruction on a grown stack, so the member
    // destruction that follows finds these fields empty.
    common::grow_stack([&] {
        properties.reset();
        items.reset();
        any_of.reset();
        one_of.reset();
    });
}

bool Schema::is_empty() const {
    return !bson_type && !properties && !required && !additional_properties && !items &&
           !max_items && !any_of && !one_of;
}

bool operator==(const Schema& a, const Schema& b) {
    // The flat fields are compared first, so a mismatch among them returns without entering
    // grow_stack.
    if (a.bson_type != b.bson_type || a.required != b.required ||
        a.additional_properties != b.additional_properties || a.max_items != b.max_items) {
        return false;
    }
    return common::grow_stack([&] {
        return a.properties == b.properties && a.items == b.items && a.any_of == b.any_of &&
               a.one_of == b.one_of;
    });
}

void serialize_json(const Schema& schema, std::string& out) {
    // Appends, keeping whatever `out` already holds.
    write_record(out, schema);
}

std::string to_json(const Schema& schema) {
    std::string out;
    serialize_json(schema, out);
    return out;
}

}  // namespace vantusql::json_schema
