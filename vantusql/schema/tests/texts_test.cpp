// Display phrases, debug text and error messages.

#include <gtest/gtest.h>

#include "common/debug.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

TEST(DisplayText, NamesTheShape) {
    const Schema undefined(Atomic::Undefined);
    // With missing and null present, one further shape gives "nullable …", and INT with LONG gives
    // "nullable long or integer". Without both of missing and null, several shapes give
    // "polymorphic type". UNSAT adds nothing to missing plus null, so that set still reads "null
    // type".
    const std::vector<std::pair<Schema, std::string>> cases = {
        {UNSAT, "Unsat"},
        {MISSING, "missing value"},
        {INT, "int"},
        {Schema(Atomic::JavascriptWithScope), "javascriptWithScope"},
        {arr(INT), "array type"},
        {sampled({{"a", INT}}), "object type"},
        {ANY, "any type"},
        {*DATE_OR_NULLISH, "nullable date"},
        {*NULLISH_OR_UNDEFINED, "nullable undefined"},
        {any_of({MISSING, NUL, doc({})}), "nullable object type"},
        {any_of({MISSING, NUL, arr(INT)}), "nullable array type"},
        {any_of({MISSING, NUL, any_of({INT, STRING})}), "polymorphic type"},
        {any_of({MISSING, NUL, UNSAT}), "null type"},
        {any_of({MISSING, NUL, INT, LONG}), "nullable long or integer"},
        {any_of({NUL, INT, LONG}), "polymorphic type"},
        {*NUMERIC_OR_NULLISH, "nullable numeric type"},
        {*NUMERIC, "numeric type"},
        {any_of({MISSING, NUL}), "null type"},
        {any_of({INT, LONG}), "polymorphic type"},
        {*DATE_COERCIBLE, "polymorphic type"},
        {any_of({MISSING, INT, STRING}), "polymorphic type"},
        {*NON_NULLISH, "non-null type"},
        // The comparison with the constants ignores statistics.
        {Schema::any_of([] {
             // This copies the members of NON_NULLISH and replaces the last one with an open,
             // keyless document carrying FRESH statistics.
             SchemaSet members = *NON_NULLISH->as_any_of();
             std::vector<Schema> list(members.begin(), members.end() - 1);
             list.push_back(Schema(document({}, {}, true, FRESH)));
             return SchemaSet::collect(std::move(list));
         }()),
         "non-null type"},
    };
    for (const auto& [schema, text] : cases) {
        EXPECT_EQ(display_text(schema), text) << common::debug_string(schema);
    }
}

TEST(DebugText, OneLineAndMultiLine) {
    // A key containing a quote shows that keys are escaped, and they print in sorted order: "a\"q"
    // before "b".
    Document d = document({{"b", arr(INT)}, {"a\"q", any_of({MISSING, ANY})}}, {"b"}, true, FRESH);
    const Schema schema(std::move(d));
    // The one-line form leaves out key_overlap even though FRESH statistics are set.
    EXPECT_EQ(common::debug_string(schema),
              R"(Document(Document { keys: {"a\"q": AnyOf({Missing, Any}), )"
              R"("b": Array(Atomic(Integer))}, required: {"b"}, additional_properties: true, )"
              R"(unstable: false }))");
    EXPECT_EQ(common::debug_string(doc({})),
              "Document(Document { keys: {}, required: {}, additional_properties: false, "
              "unstable: false })");
    // Passing true selects the multi-line form, with four-space indents and trailing commas.
    EXPECT_EQ(common::debug_string(arr(any_of({INT})), true),
              "Array(\n"
              "    AnyOf(\n"
              "        {\n"
              "            Atomic(\n"
              "                Integer,\n"
              "            ),\n"
              "        },\n"
              "    ),\n"
              ")");
    EXPECT_EQ(common::debug_string(Satisfaction::May), "May");
}

TEST(SchemaErrors, Messages) {
    using json_schema::BsonTypeName;
    // Each error is checked twice: message() gives the user-facing text and debug_string gives the
    // variant and its payload. Several variants use their string argument alone as the message.
    const std::vector<std::tuple<Error, std::string, std::string>> cases = {
        {Error::invalid_bson_type("foo"), R"("foo" is not a valid BSON type)",
         R"(InvalidBSONType("foo"))"},
        {Error::invalid_combination_of_fields(), "invalid combination of fields",
         "InvalidCombinationOfFields"},
        {Error::cannot_enumerate_all_field_paths(INT),
         "cannot exhaustively enumerate all field paths in schema Atomic(Integer)",
         "CannotEnumerateAllFieldPaths(Atomic(Integer))"},
        {Error::cannot_convert_bson_type_to_atomic(BsonTypeName::Object),
         "cannot convert bson type Object to atomic", "CannotConvertBsonTypeToAtomic(Object)"},
        {Error::field_conflict_in_non_namespaced_result("conflict"), "conflict",
         R"(FieldConflictInNonNamespacedResult("conflict"))"},
        {Error::invalid_bottom_field("bottom"), "bottom", R"(InvalidBottomField("bottom"))"},
        {Error::invalid_namespace("ns"), "ns", R"(InvalidNamespace("ns"))"},
        {Error::unsupported_bson_type("t"), "t", R"(UnsupportedBsonType("t"))"},
        {Error::json_schema_failure(), "JsonSchemaFailure", "JsonSchemaFailure"},
        {Error::bson_failure(json_schema::Error::BsonDeserializationFailure),
         "bson failure: failed to deserialize JSON Schema from BSON",
         "BsonFailure(BsonDeserializationFailure)"},
        {Error::bson_failure(json_schema::Error::BsonSerializationFailure),
         "bson failure: failed to serialize JSON Schema to BSON",
         "BsonFailure(BsonSerializationFailure)"},
    };
    for (const auto& [error, message, debug] : cases) {
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(common::debug_string(error), debug);
    }
}

}  // namespace
}  // namespace vantusql::schema::testing
