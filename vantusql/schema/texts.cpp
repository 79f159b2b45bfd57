// The texts of the schema model: debug text, display phrases and error messages.

#include <array>

#include "common/debug.hpp"
#include "common/quote.hpp"
#include "vantusql/schema/definitions.hpp"
#include "vantusql/schema/internal.hpp"

namespace vantusql::schema::definitions {

namespace {

// Each atomic type has two names: the debug spelling, used by debug_fmt, and the display spelling,
// used in phrases shown to users.
struct AtomicNames {
    std::string_view debug;
    std::string_view display;
};

// Indexed by the Atomic value cast to size_t, so row i must name the enumerator whose value is i;
// ATOMIC_COUNT sizes the array.
constexpr std::array<AtomicNames, ATOMIC_COUNT> ATOMIC_NAMES{{
    {"MinKey", "minKey"},
    {"Null", "null"},
    {"Integer", "int"},
    {"Long", "long"},
    {"Double", "double"},
    {"Decimal", "decimal"},
    {"Symbol", "symbol"},
    {"String", "string"},
    {"BinData", "binData"},
    {"Undefined", "undefined"},
    {"ObjectId", "objectId"},
    {"Boolean", "boolean"},
    {"Date", "date"},
    {"Timestamp", "timestamp"},
    {"Regex", "regex"},
    {"DbPointer", "dbPointer"},
    {"Javascript", "javascript"},
    {"JavascriptWithScope", "javascriptWithScope"},
    {"MaxKey", "maxKey"},
}};

// Indexed by the cast Error kind in debug_fmt, so the order must follow the Kind enumerators, one
// entry per kind.
constexpr std::array<std::string_view, 10> ERROR_NAMES{
    "InvalidBSONType",
    "InvalidCombinationOfFields",
    "CannotEnumerateAllFieldPaths",
    "CannotConvertBsonTypeToAtomic",
    "FieldConflictInNonNamespacedResult",
    "InvalidBottomField",
    "InvalidNamespace",
    "UnsupportedBsonType",
    "JsonSchemaFailure",
    "BsonFailure",
};

// Phrases a union for users. A three-member union holding missing and null is described by its
// remaining member. Any other union is matched against named constants and otherwise called
// polymorphic.
std::string any_of_display(const Schema& schema, const SchemaSet& members) {
    if (members.size() == 3 && members.contains(Schema::missing()) &&
        members.contains(Schema(Atomic::Null))) {
        // The remainder is read through as_any_of and dereferenced, so it is taken to be a union
        // even when only one member is left.
        const Schema rest = schema.subtract_nullish();
        const SchemaSet& left = *rest.as_any_of();
        // A third member that is itself nullish (Unsat) leaves nothing: the values are only
        // ever null or missing.
        if (left.empty())
            return "null type";
        // A nested union as the remainder has no single name.
        if (left.front().kind() == SchemaKind::AnyOf)
            return "polymorphic type";
        // For example, a remainder whose first member is Atomic Integer gives "nullable int".
        return "nullable " + display_text(left.front());
    }
    // The constants are checked in array order and the first equal one wins.
    static constexpr std::array<std::pair<const ConstantSchema*, std::string_view>, 5> NAMED{{
        {&INTEGER_LONG_OR_NULLISH, "nullable long or integer"},
        {&NUMERIC_OR_NULLISH, "nullable numeric type"},
        {&NUMERIC, "numeric type"},
        {&NULLISH, "null type"},
        {&NON_NULLISH, "non-null type"},
    }};
    for (const auto& [constant, text] : NAMED) {
        if (schema == **constant)
            return std::string(text);
    }
    // Any union that matches no constant falls back to this phrase.
    return "polymorphic type";
}

}  // namespace

std::string_view atomic_debug_name(Atomic atomic) {
    return ATOMIC_NAMES[static_cast<std::size_t>(atomic)].debug;
}

std::string_view atomic_display_name(Atomic atomic) {
    return ATOMIC_NAMES[static_cast<std::size_t>(atomic)].display;
}

// ---- debug text ----

void debug_fmt(common::DebugWriter& w, Atomic atomic) {
    w.write(atomic_debug_name(atomic));
}

void debug_fmt(common::DebugWriter& w, Satisfaction satisfaction) {
    // The names are in enumerator order and indexed the same way as ATOMIC_NAMES.
    static constexpr std::array<std::string_view, 3> NAMES{"Not", "May", "Must"};
    w.write(NAMES[static_cast<std::size_t>(satisfaction)]);
}

// Kinds without a payload print as a bare word. The others print as a tuple named after the kind,
// and its payload is written through the matching debug_fmt overload.
void debug_fmt(common::DebugWriter& w, const Schema& schema) {
    switch (schema.kind()) {
        case SchemaKind::Unsat:
            w.write("Unsat");
            break;
        case SchemaKind::Missing:
            w.write("Missing");
            break;
        case SchemaKind::Any:
            w.write("Any");
            break;
        case SchemaKind::Atomic:
            w.tuple("Atomic").field(*schema.as_atomic());
            break;
        case SchemaKind::Array:
            w.tuple("Array").field(*schema.as_array());
            break;
        case SchemaKind::Document:
            w.tuple("Document").field(*schema.as_document());
            break;
        case SchemaKind::AnyOf:
            w.tuple("AnyOf").field(*schema.as_any_of());
            break;
    }
}

void debug_fmt(common::DebugWriter& w, const Document& document) {
    // The four fields are always written, in this fixed order, whatever their values.
    w.record("Document")
        .field("keys", document.keys)
        .field("required", document.required)
        .field("additional_properties", document.additional_properties)
        .field("unstable", document.unstable);
}

void debug_fmt(common::DebugWriter& w, const KeyMap& keys) {
    auto map = w.map();
    // Entries are written in the map's own iteration order.
    for (const auto& [key, schema] : keys)
        map.entry(key, schema);
}

void debug_fmt(common::DebugWriter& w, const KeySet& names) {
    w.set().entries(names);
}

void debug_fmt(common::DebugWriter& w, const SchemaSet& members) {
    w.set().entries(members);
}

// The tuple is named from ERROR_NAMES. Each payload the error carries is added in the order text,
// schema, BSON type name, inner BSON error; absent ones are skipped.
void debug_fmt(common::DebugWriter& w, const Error& error) {
    auto tuple = w.tuple(ERROR_NAMES[static_cast<std::size_t>(error.kind())]);
    if (const std::string* text = error.text())
        tuple.field(*text);
    if (const Schema* schema = error.schema())
        tuple.field(*schema);
    if (const auto* name = error.bson_type_name())
        tuple.field(*name);
    if (const auto* inner = error.bson_error())
        tuple.field(*inner);
}

// ---- display text ----

std::string display_text(const Schema& schema) {
    // Unlike the debug text, missing reads as "missing value", and arrays and documents are named
    // only by kind, never by contents.
    switch (schema.kind()) {
        case SchemaKind::Unsat:
            return "Unsat";
        case SchemaKind::Missing:
            return "missing value";
        case SchemaKind::Atomic:
            return std::string(atomic_display_name(*schema.as_atomic()));
        case SchemaKind::Array:
            return "array type";
        case SchemaKind::Document:
            return "object type";
        case SchemaKind::Any:
            return "any type";
        case SchemaKind::AnyOf:
            // any_of_display may call display_text on a member, so this case recurses.
            return deeper([&] { return any_of_display(schema, *schema.as_any_of()); });
    }
    // Reached only for a kind outside the enumerators, and gives an empty string.
    return {};
}

// ---- error messages ----

std::string Error::message() const {
    // Each case dereferences the payload its kind implies without checking it, so an error must
    // carry the payload that matches its kind.
    switch (kind_) {
        case Kind::InvalidBSONType:
            return common::quote(*text()) + " is not a valid BSON type";
        case Kind::InvalidCombinationOfFields:
            return "invalid combination of fields";
        case Kind::CannotEnumerateAllFieldPaths:
            return "cannot exhaustively enumerate all field paths in schema " +
                   common::debug_string(*schema());
        case Kind::CannotConvertBsonTypeToAtomic:
            return "cannot convert bson type " +
                   std::string(json_schema::bson_type_name_debug(*bson_type_name())) + " to atomic";
        case Kind::FieldConflictInNonNamespacedResult:
        case Kind::InvalidBottomField:
        case Kind::InvalidNamespace:
        case Kind::UnsupportedBsonType:
            // These four kinds carry their whole message as their text.
            return *text();
        case Kind::JsonSchemaFailure:
            return "JsonSchemaFailure";
        case Kind::BsonFailure:
            return "bson failure: " + std::string(json_schema::error_message(*bson_error()));
    }
    return {};
}

}  // namespace vantusql::schema::definitions
