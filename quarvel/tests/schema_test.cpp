/*
 * Tests process_schemata, which turns the schemas of each database's collections into a
 * CollectionAnalysis of path-to-depth maps. analyse wraps one schema as collection `name` of
 * database "db" and returns its analysis. The tests trace arrays, documents, multiple types,
 * unstable fields and empty-key counting, and include a 50000-level schema.
 */
#include "quarvel/report/schema.hpp"

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace report::schema {
namespace {

using namespace vantusql::schema::testing;

// Uses .at, so a database or collection missing from the result throws and fails the test.
CollectionAnalysis analyse(Schema schema, std::string name = "c") {
    Schemata input;
    input["db"].emplace(name, std::move(schema));
    SchemaAnalysis model = process_schemata(std::move(input));
    return model.databases.at("db").collections.at(0);
}

// A document open to additional properties; its field is recorded as unstable (see c.open below).
Document open_document() {
    Document d;
    d.additional_properties = true;
    return d;
}

TEST(SchemaModel, EmptyInputGivesNoDatabases) {
    EXPECT_TRUE(process_schemata({}).databases.empty());
}

TEST(SchemaModel, ScalarFieldsRecordNothing) {
    // Scalars add nothing, so the result equals a default analysis with only the name set.
    CollectionAnalysis c = analyse(Schema(document({{"a", INT}, {"b", STRING}}, {"a", "b"})));
    CollectionAnalysis expected;
    expected.collection_name = "c";
    EXPECT_EQ(c, expected);
}

TEST(SchemaModel, ArraysDocumentsAndTheirNesting) {
    CollectionAnalysis c = analyse(Schema(document({
        {"items", arr(Schema(document({{"sku", STRING}, {"tags", arr(STRING)}})))},
        {"m", arr(arr(Schema(document({{"x", INT}}))))},
        {"a", Schema(document({{"b", INT}, {"inner", Schema(document({{"z", INT}}))}}))},
        {"none", arr(UNSAT)},
    })));
    // Depth counts the nesting: items is at depth 1, and tags inside each item is at depth 2. c.m,
    // an array of arrays, is kept out of `arrays`.
    EXPECT_EQ(c.arrays, (DepthMap{{"c.items", 1}, {"c.items.tags", 2}, {"c.none", 1}}));
    EXPECT_EQ(c.arrays_of_arrays, (DepthMap{{"c.m", 1}}));
    EXPECT_EQ(c.arrays_of_documents, (DepthMap{{"c.items", 1}, {"c.m", 1}}));
    EXPECT_EQ(c.documents, (DepthMap{{"c.a", 1}, {"c.a.inner", 2}}));
    EXPECT_TRUE(c.unstable_fields.empty());
    EXPECT_EQ(c.empty_keys, 0u);
}

TEST(SchemaModel, MultipleTypesAndUnstableFields) {
    CollectionAnalysis c = analyse(Schema(document({
        {"f", any_of({INT, STRING})},
        {"g", any_of({NUL, Schema(document({{"k", INT}})), Schema(document({{"k", ANY}}))})},
        {"loose", ANY},
        {"open", Schema(open_document())},
    })));
    EXPECT_EQ(c.multiple_types.at("c.f"),
              (std::pair<std::uint16_t, std::vector<std::string>>{1, {"int", "string"}}));
    EXPECT_EQ(c.multiple_types.at("c.g").second,
              (std::vector<std::string>{"null", "Object", "Object"}));
    // Each member is walked with the field's own path.
    EXPECT_EQ(c.documents, (DepthMap{{"c.g", 1}}));
    EXPECT_EQ(c.unstable_fields, (DepthMap{{"c.g.k", 2}, {"c.loose", 1}, {"c.open", 1}}));
}

TEST(SchemaModel, EmptyKeysCountEveryVisitBelowThem) {
    CollectionAnalysis c =
        analyse(Schema(document({{"", Schema(document({{"x", INT}, {"y", INT}}))}})));
    // Three visits below or at the empty key: the key itself, then x and y beneath it.
    EXPECT_EQ(c.empty_keys, 3u);
    // Dots in the collection name do not count as empty keys.
    EXPECT_EQ(analyse(Schema(document({{"x", INT}})), "a.b").empty_keys, 0u);
    // An alternative revisits its path: the empty part counts once per visit.
    EXPECT_EQ(analyse(Schema(document({{"", any_of({INT, STRING})}}))).empty_keys, 3u);
}

TEST(SchemaModel, DeepSchemasAreWalkedWithoutRecursion) {
    // Nested arrays keep one path, so the depth costs no path text.
    std::optional<Schema> deep(std::in_place, Atomic::Integer);
    for (int i = 0; i < 50000; ++i)
        deep.emplace(arr(std::move(*deep)));
    CollectionAnalysis c = analyse(Schema(document({{"m", std::move(*deep)}})));
    // Every level shares the path c.m, so it is recorded once, in arrays_of_arrays, and never in
    // `arrays`.
    EXPECT_EQ(c.arrays_of_arrays, (DepthMap{{"c.m", 1}}));
    EXPECT_TRUE(c.arrays.empty());
}

}  // namespace
}  // namespace report::schema
