/*
 * Checks the derivation's error values, the state it carries from stage to stage, and the pipeline
 * driver. Each error is compared by its message and by its debug form. The state tests show which
 * members a clone shares with its source. The driver tests show how the starting schema is picked
 * from the namespace map, that the first failing stage ends the fold and leaves the state as the
 * earlier stages set it, and that simplification happens once, at the end of a pipeline.
 */
#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

TEST(DerivationError, TextsAndDebugForms) {
    struct Case {
        Error error;
        std::string message;
        std::string debug;
    };
    // Each case pairs an error with its message and its compact debug form; strings inside a debug
    // form are quoted with their inner quotes escaped, as Ref(FieldRef(\"a\")) shows.
    Case cases[] = {
        {Error::invalid_literal_type(), "Cannot derive schema for undefined literals",
         "InvalidLiteralType"},
        {Error::invalid_json_schema(), "Invalid JsonSchema", "InvalidJsonSchema"},
        {Error::invalid_project_stage(), "Invalid $project stage: must have at least one field",
         "InvalidProjectStage"},
        {Error::invalid_convert_type_value("x"), "Type value for convert invalid: x",
         "InvalidConvertTypeValue(\"x\")"},
        {Error::invalid_group_accumulator("$f"),
         "Cannot derive schema for unsupported group accumulator: $f",
         "InvalidGroupAccumulator(\"$f\")"},
        {Error::invalid_type(INT, 2),
         "Invalid type " + vantusql::schema::definitions::display_text(INT) +
             " at argument index: 2",
         "InvalidType(Atomic(Integer), 2)"},
        {Error::invalid_expression_for_field("Ref(FieldRef(\"a\"))", "input"),
         "Invalid expression \"Ref(FieldRef(\\\"a\\\"))\" at argument named: input",
         "InvalidExpressionForField(\"Ref(FieldRef(\\\"a\\\"))\", \"input\")"},
        {Error::invalid_untagged_operator("$coalesce"),
         "Cannot derive schema for unsupported operator: $coalesce",
         "InvalidUntaggedOperator(\"$coalesce\")"},
        {Error::invalid_stage(stage(R"({"$limit": 5})")),
         "Cannot derive schema for unsupported stage: Limit(5)", "InvalidStage(Limit(5))"},
        {Error::unknown_reference("x"), "Unknown reference in current context: x",
         "UnknownReference(\"x\")"},
        {Error::not_enough_arguments("$unionWith"),
         "Not enough arguments for expression: $unionWith", "NotEnoughArguments(\"$unionWith\")"},
        {Error::missing_from_field(), "Missing from field in lookup", "MissingFromField"},
    };
    for (const Case& c : cases) {
        // The debug form labels the case, so a failure names which error it was.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(common::debug_string(c.error), c.debug);
    }
    // Passing true asks for the pretty form: one field per line, indented four spaces per level,
    // each field followed by a comma.
    EXPECT_EQ(common::debug_string(Error::invalid_type(INT, 2), true),
              "InvalidType(\n    Atomic(\n        Integer,\n    ),\n    2,\n)");
}

TEST(DerivationState, CopiesShareOnlyTheCollectionSchemas) {
    ResultSetState state = state_over(INT, {{{"db", "c"}, STRING}});
    state.variables.emplace("v", LONG);
    // clone copies the flowing schema, the variables and the current database, so changing them in
    // the copy leaves the original alone, while namespace_schemas stays one shared object.
    ResultSetState copy = state.clone();
    copy.result_set_schema = STRING;
    copy.variables["v"] = DATE;
    copy.current_db = "other";
    EXPECT_EQ(state.result_set_schema, INT);
    EXPECT_EQ(state.variables.at("v"), LONG);
    EXPECT_EQ(state.current_db, "db");
    EXPECT_EQ(copy.namespace_schemas.get(), state.namespace_schemas.get());

    // Built from a null map, make still gives an empty map that can be dereferenced, an Any
    // flowing schema, no accumulator context and nullability Not.
    const ResultSetState fresh = ResultSetState::make("db", nullptr);
    EXPECT_EQ(fresh.result_set_schema, ANY);
    EXPECT_TRUE(fresh.namespace_schemas->empty());
    EXPECT_FALSE(fresh.accumulator_context);
    EXPECT_EQ(fresh.nullability, Satisfaction::Not);
}

TEST(PipelineDriver, StartRule) {
    const Schema stored = doc({{"a", any_of({INT, INT})}}, {"a"});
    const NamespaceSchemas namespaces{{{"db", "c"}, stored}, {{"other", "d"}, STRING}};
    // run derives an empty pipeline from a given start schema and database; after each run the
    // state's flowing schema reads Any, whatever the start was.
    auto run = [&](std::optional<std::string> collection, Schema start, std::string db = "db") {
        ResultSetState state = state_over(std::move(start), namespaces);
        state.current_db = std::move(db);
        auto result = derive_schema_for_pipeline({}, std::move(collection), state);
        EXPECT_EQ(state.result_set_schema, ANY);
        return result;
    };
    // The stored schema, simplified.
    EXPECT_SCHEMA(run("c", ANY), doc({{"a", INT}}, {"a"}));
    // Without a stored schema for the collection, or without any collection, the start stays Any.
    EXPECT_SCHEMA(run("missing", ANY), ANY);
    EXPECT_SCHEMA(run(std::nullopt, ANY), ANY);
    // A start other than Any is taken as it is, and the stored schema of c is not used.
    EXPECT_SCHEMA(run("c", LONG), LONG);
    // Keyed by database and collection: "d" of another database is not "d" here.
    EXPECT_SCHEMA(run("d", ANY), ANY);
    EXPECT_SCHEMA(run("d", ANY, "other"), STRING);
}

TEST(PipelineDriver, FirstErrorEndsTheFold) {
    ResultSetState state = state_over(doc({{"a", INT}}, {"a"}));
    // The third stage would fail too, with another error.
    auto result = derive_schema_for_pipeline(
        pipeline(R"([{"$count": "n"}, {"$project": {}}, {"$unionWith": "absent"}])"), std::nullopt,
        state);
    // $count succeeds and then the empty $project fails; the error is the project's, so the
    // $unionWith of an absent namespace is never derived.
    EXPECT_DERIVE_ERROR(result, "Invalid $project stage: must have at least one field");
    // The state keeps what the stages so far left in it.
    EXPECT_EQ(state.result_set_schema, doc({{"n", INTEGRAL_SCHEMA}}, {"n"}));
}

TEST(PipelineDriver, SimplifiesOnlyTheFinalSchema) {
    ResultSetState state = state_over(doc({{"a", any_of({INT})}}, {"a"}));
    // A single stage keeps the one-member anyOf as it came in; the two-stage pipeline returns it
    // simplified to a plain INT.
    EXPECT_EQ(derive_schema(stage(R"({"$limit": 1})"), state).value(),
              doc({{"a", any_of({INT})}}, {"a"}));
    EXPECT_SCHEMA(derive_schema_for_pipeline(pipeline(R"([{"$limit": 1}, {"$skip": 2}])"),
                                             std::nullopt, state),
                  doc({{"a", INT}}, {"a"}));
}

}  // namespace
}  // namespace schema_derivation::testing
