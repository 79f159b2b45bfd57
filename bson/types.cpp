/*
 * Gives the readable name of each BSON element type.
 */
#include "bson/types.hpp"

namespace bson {

// The switch has one case for each of the 21 enumerators and returns the enumerator's own name.
std::string_view element_type_name(ElementType type) {
    switch (type) {
        case ElementType::Double:
            return "Double";
        case ElementType::String:
            return "String";
        case ElementType::EmbeddedDocument:
            return "EmbeddedDocument";
        case ElementType::Array:
            return "Array";
        case ElementType::Binary:
            return "Binary";
        case ElementType::Undefined:
            return "Undefined";
        case ElementType::ObjectId:
            return "ObjectId";
        case ElementType::Boolean:
            return "Boolean";
        case ElementType::DateTime:
            return "DateTime";
        case ElementType::Null:
            return "Null";
        case ElementType::RegularExpression:
            return "RegularExpression";
        case ElementType::DbPointer:
            return "DbPointer";
        case ElementType::JavaScriptCode:
            return "JavaScriptCode";
        case ElementType::Symbol:
            return "Symbol";
        case ElementType::JavaScriptCodeWithScope:
            return "JavaScriptCodeWithScope";
        case ElementType::Int32:
            return "Int32";
        case ElementType::Timestamp:
            return "Timestamp";
        case ElementType::Int64:
            return "Int64";
        case ElementType::Decimal128:
            return "Decimal128";
        case ElementType::MinKey:
            return "MinKey";
        case ElementType::MaxKey:
            return "MaxKey";
    }
    // Reached only for a value that matches no enumerator, such as a byte cast to ElementType
    // without checking.
    return "Unknown";
}

}  // namespace bson
