// Conversions between the model and the JSON-schema record, checked through the record's JSON
// text, which shows every field.

#include "vantusql/schema/convert.hpp"

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

using json_schema::BsonType;
using json_schema::BsonTypeName;
using Record = json_schema::Schema;

// Turns a failed conversion into "error: " plus its message, so the table keeps successes and
// failures alike as expected strings.
std::string json_of(const Schema& schema) {
    auto record = to_json_schema(schema);
    if (!record.ok())
        return "error: " + record.error().message();
    return json_schema::to_json(*record);
}

// Used only on schemas that convert; tests then edit the returned record to build inputs.
Record parse(const Schema& schema) {
    return to_json_schema(schema).value();
}

TEST(ModelToRecord, Table) {
    // The case with keys given as b, a shows that properties and required come out in sorted order
    // and that neither the FRESH statistics nor the unstable mark appear in the record. A MISSING
    // anywhere, even inside alternatives, arrays or properties, fails the whole conversion.
    const std::vector<std::pair<Schema, std::string>> cases = {
        {ANY, "{}"},
        {UNSAT, R"({"anyOf":[]})"},
        {INT, R"({"bsonType":"int"})"},
        {Schema(Atomic::Boolean), R"({"bsonType":"bool"})"},
        {arr(UNSAT), R"({"bsonType":"array","maxItems":0})"},
        {arr(ANY), R"({"bsonType":"array","items":{}})"},
        {any_of({INT, STRING}), R"({"anyOf":[{"bsonType":"int"},{"bsonType":"string"}]})"},
        {doc({{"a", INT}}, {"a"}),
         R"({"bsonType":"object","properties":{"a":{"bsonType":"int"}},"required":["a"],)"
         R"("additionalProperties":false})"},
        {doc({}), R"({"bsonType":"object","properties":{},"additionalProperties":false})"},
        {Schema(document({{"b", INT}, {"a", INT}}, {"b", "a"}, true, FRESH, true)),
         R"({"bsonType":"object","properties":{"a":{"bsonType":"int"},"b":{"bsonType":"int"}},)"
         R"("required":["a","b"],"additionalProperties":true})"},
        {MISSING, R"(error: "missing" is not a valid BSON type)"},
        {doc({{"a", any_of({INT, MISSING})}}), R"(error: "missing" is not a valid BSON type)"},
        {arr(any_of({MISSING})), R"(error: "missing" is not a valid BSON type)"},
    };
    for (const auto& [schema, json] : cases)
        EXPECT_EQ(json_of(schema), json);
}

TEST(RecordToModel, Table) {
    // A record with only a list of BSON type names and no other field.
    auto types = [](std::vector<BsonTypeName> names) {
        Record r;
        r.bson_type = BsonType::multiple(std::move(names));
        return r;
    };
    // A record with required keys but no type; per the expected value it reads as every atomic
    // type but undefined, any array, or an open document requiring "a".
    Record only_required;
    only_required.required = std::vector<std::string>{"a"};
    Record object_with_properties = parse(doc({{"a", INT}}, {"a"}));
    // Without required and additionalProperties, the expected document is open with nothing
    // required.
    object_with_properties.required.reset();
    object_with_properties.additional_properties.reset();
    Record array_with_list = parse(arr(INT));
    // The list form of items is expected to read as an array of any items.
    array_with_list.items = json_schema::Items::multiple({Record()});
    Record bare_array;
    bare_array.bson_type = BsonType::single(BsonTypeName::Array);
    Record one_of;
    // oneOf reads like anyOf, and its duplicate INT collapses into one member.
    one_of.one_of = std::vector<Record>{parse(INT), parse(INT), parse(STRING)};

    // Every atomic type but undefined, any array, and an open document requiring "a".
    std::vector<Schema> all_but_undefined;
    // Casting each index up to ATOMIC_COUNT relies on the Atomic values running from 0 without
    // gaps.
    for (std::size_t i = 0; i < ATOMIC_COUNT; ++i) {
        if (static_cast<Atomic>(i) != Atomic::Undefined) {
            all_but_undefined.emplace_back(static_cast<Atomic>(i));
        }
    }
    all_but_undefined.push_back(arr(ANY));
    all_but_undefined.push_back(doc({}, {"a"}, true));

    // An empty type list gives UNSAT, and an empty anyOf gives the empty alternative, expected
    // equal to any_of({}).
    const std::vector<std::pair<Record, Schema>> cases = {
        {Record(), ANY},
        {parse(UNSAT), any_of({})},
        {parse(arr(UNSAT)), arr(UNSAT)},
        {parse(arr(ANY)), arr(ANY)},
        {bare_array, arr(ANY)},
        {array_with_list, arr(ANY)},
        {types({BsonTypeName::Int, BsonTypeName::String}), any_of({INT, STRING})},
        {types({BsonTypeName::Int, BsonTypeName::Int}), INT},
        {types({}), UNSAT},
        {parse(doc({{"a", INT}}, {"a"})), doc({{"a", INT}}, {"a"})},
        {object_with_properties, doc({{"a", INT}}, {}, true)},
        {only_required, Schema::any_of(SchemaSet::collect(all_but_undefined))},
        {one_of, any_of({INT, STRING})},
        {parse(any_of({INT, doc({{"x", arr(STRING)}}, {"x"}, true)})),
         any_of({INT, doc({{"x", arr(STRING)}}, {"x"}, true)})},
    };
    for (const auto& [record, expected] : cases) {
        auto result = Schema::try_from(record);
        ASSERT_TRUE(result.ok()) << json_schema::to_json(record);
        EXPECT_EQ(*result, expected) << json_schema::to_json(record);
    }
}

TEST(RecordToModel, RefusesMixedAlternatives) {
    // An anyOf beside a bsonType, an anyOf beside a oneOf, a oneOf beside maxItems, and the second
    // case nested under a property, to show the refusal also surfaces from inside a document.
    Record typed_any_of = parse(INT);
    typed_any_of.any_of = std::vector<Record>{};
    Record both;
    both.any_of = std::vector<Record>{};
    both.one_of = std::vector<Record>{};
    Record typed_one_of;
    typed_one_of.one_of = std::vector<Record>{};
    typed_one_of.max_items = 3;
    Record nested = parse(doc({{"a", INT}}));
    nested.properties->at("a") = both;

    for (const Record& record : {typed_any_of, both, typed_one_of, nested}) {
        auto result = Schema::try_from(record);
        ASSERT_FALSE(result.ok()) << json_schema::to_json(record);
        EXPECT_EQ(result.error(), Error::invalid_combination_of_fields());
    }
}

TEST(AtomicConversion, EveryAtomicRoundTrips) {
    // Every atomic goes through its record and back to itself.
    for (std::size_t i = 0; i < ATOMIC_COUNT; ++i) {
        const Schema atomic(static_cast<Atomic>(i));
        auto back = Schema::try_from(parse(atomic));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, atomic);
    }
    // Object and Array have no atomic form, while Bool maps to Boolean.
    EXPECT_EQ(atomic_try_from(BsonTypeName::Object).error(),
              Error::cannot_convert_bson_type_to_atomic(BsonTypeName::Object));
    EXPECT_EQ(atomic_try_from(BsonTypeName::Array).error(),
              Error::cannot_convert_bson_type_to_atomic(BsonTypeName::Array));
    EXPECT_EQ(atomic_try_from(BsonTypeName::Bool).value(), Atomic::Boolean);
}

}  // namespace
}  // namespace vantusql::schema::testing
