// The constant schemas. Each is built by its first user (function-local statics give the
// once-only, wait-while-building semantics) and shared read-only afterwards.

#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema::definitions::constants {

namespace {

// Sets only additional_properties; keys and required keep the values a default-built Document has.
Schema open_document(bool additional_properties) {
    Document document;
    document.additional_properties = additional_properties;
    return Schema(std::move(document));
}

// With nullish set, missing and Null join the listed types, so nullish() is the union of those two
// alone and string_or_nullish() is missing, Null or String; collect gathers the members into one
// set for the union.
Schema atomics(std::initializer_list<Atomic> types, bool nullish) {
    std::vector<Schema> members;
    if (nullish) {
        members.push_back(Schema::missing());
        members.push_back(Atomic::Null);
    }
    for (Atomic type : types)
        members.emplace_back(type);
    return Schema::any_of(SchemaSet::collect(std::move(members)));
}

}  // namespace

const Schema& any_document() {
    static const Schema value = open_document(true);
    return value;
}

// Differs from any_document only in refusing keys beyond the listed ones.
const Schema& empty_document() {
    static const Schema value = open_document(false);
    return value;
}

const Schema& any_array() {
    // The items schema is Schema::any(), so elements of any type are allowed.
    static const Schema value = Schema::array(Schema::any());
    return value;
}

const Schema& nullish() {
    static const Schema value = atomics({}, true);
    return value;
}

const Schema& nullish_or_undefined() {
    static const Schema value = atomics({Atomic::Undefined}, true);
    return value;
}

const Schema& numeric() {
    static const Schema value =
        atomics({Atomic::Integer, Atomic::Long, Atomic::Double, Atomic::Decimal}, false);
    return value;
}

const Schema& numeric_or_nullish() {
    static const Schema value =
        atomics({Atomic::Integer, Atomic::Long, Atomic::Double, Atomic::Decimal}, true);
    return value;
}

const Schema& integral() {
    static const Schema value = atomics({Atomic::Integer, Atomic::Long}, false);
    return value;
}

const Schema& integer_long_or_nullish() {
    static const Schema value = atomics({Atomic::Integer, Atomic::Long}, true);
    return value;
}

const Schema& bits_applicable() {
    static const Schema value = atomics(
        {Atomic::Integer, Atomic::Long, Atomic::Double, Atomic::Decimal, Atomic::BinData}, false);
    return value;
}

const Schema& string_or_nullish() {
    static const Schema value = atomics({Atomic::String}, true);
    return value;
}

const Schema& date_or_nullish() {
    static const Schema value = atomics({Atomic::Date}, true);
    return value;
}

const Schema& date_coercible() {
    static const Schema value = atomics({Atomic::ObjectId, Atomic::Date, Atomic::Timestamp}, false);
    return value;
}

const Schema& date_coercible_or_nullish() {
    static const Schema value = atomics({Atomic::ObjectId, Atomic::Date, Atomic::Timestamp}, true);
    return value;
}

const Schema& unfolded_any() {
    // Spells out Schema::any() as a union: every Atomic value by index from 0 to ATOMIC_COUNT - 1,
    // then any document, any array and missing; the two constant calls build those statics first
    // if no caller has yet.
    static const Schema value = [] {
        std::vector<Schema> members;
        for (std::size_t i = 0; i < ATOMIC_COUNT; ++i) {
            members.emplace_back(static_cast<Atomic>(i));
        }
        members.push_back(any_document());
        members.push_back(any_array());
        members.push_back(Schema::missing());
        return Schema::any_of(SchemaSet::collect(std::move(members)));
    }();
    return value;
}

const Schema& non_nullish() {
    // Derived from Schema::any() by subtract_nullish rather than listed type by type.
    static const Schema value = Schema::any().subtract_nullish();
    return value;
}

const Schema& geo() {
    // Admits either a bare array of numbers or a document whose required coordinates key is such
    // an array and whose optional type key is a string, with no other keys allowed.
    static const Schema value = [] {
        Document point;
        point.keys =
            KeyMap{{"type", Schema(Atomic::String)}, {"coordinates", Schema::array(numeric())}};
        point.required = KeySet{"coordinates"};
        point.additional_properties = false;
        return Schema::any_of(SchemaSet{Schema::array(numeric()), Schema(std::move(point))});
    }();
    return value;
}

}  // namespace vantusql::schema::definitions::constants
