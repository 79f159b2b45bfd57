#pragma once
// Short builders for the schemas the expression and match derivations write out by hand.

#include <initializer_list>
#include <string>
#include <utility>

#include "vantusql/schema/definitions.hpp"

namespace schema_derivation {

using vantusql::schema::definitions::Schema;
using vantusql::schema::definitions::SchemaSet;

// An `AnyOf` of the members, not simplified.
inline vantusql::schema::definitions::Schema any_of(
    std::initializer_list<vantusql::schema::definitions::Schema> members) {
    return vantusql::schema::definitions::Schema::any_of(
        vantusql::schema::definitions::SchemaSet(members));
}

// A document of exactly these keys (no others allowed); `required` names the required ones.
inline vantusql::schema::definitions::Schema closed_document(
    vantusql::schema::definitions::KeyMap keys, vantusql::schema::definitions::KeySet required) {
    vantusql::schema::definitions::Document d;
    d.keys = std::move(keys);
    d.required = std::move(required);
    return vantusql::schema::definitions::Schema(std::move(d));
}

// A document without keys; `open` allows every other key.
inline vantusql::schema::definitions::Schema empty_document(bool open) {
    vantusql::schema::definitions::Document d;
    d.additional_properties = open;
    return vantusql::schema::definitions::Schema(std::move(d));
}

}  // namespace schema_derivation
