#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

using vantusql::schema::definitions::ANY_DOCUMENT;

const Schema OID{Atomic::ObjectId};

// _id, a and b, all required.
Schema input() {
    return doc({{"_id", OID}, {"a", INT}, {"b", STRING}}, {"_id", "a", "b"});
}

Schema simplified(Schema schema) {
    return std::move(schema).simplify();
}

TEST(Project, NoItemsFailsAndLeavesTheState) {
    ResultSetState state = state_over(doc({{"a", INT}}));
    EXPECT_DERIVE_ERROR(derive_schema(stage(R"({"$project": {}})"), state),
                        "Invalid $project stage: must have at least one field");
    EXPECT_EQ(state.result_set_schema, doc({{"a", INT}}));
}

TEST(Project, Table) {
    struct Case {
        const char* project;
        Schema input;
        Schema expected;
    };
    const Schema nested = doc({{"_id", OID},
                               {"open", doc({{"x", INT}}, {"x"}, true)},
                               {"closed", doc({{"x", INT}}, {"x"})},
                               {"list", arr(doc({{"b", INT}, {"c", INT}}, {"b", "c"}))},
                               {"any", ANY}},
                              {"_id", "open", "closed", "list", "any"});
    const Schema id_only = doc({{"_id", OID}}, {"_id"});
    const Case cases[] = {
        // Exclusion projections.
        {R"({"_id": 0})", input(), doc({{"a", INT}, {"b", STRING}}, {"a", "b"})},
        {R"({"_id": 0, "a": 0})", input(), doc({{"b", STRING}}, {"b"})},
        // "_id" kept by name stays: {_id: 1, a: 2, b: "x"} gives {_id: 1, b: "x"}.
        {R"({"_id": 1, "a": 0})", input(), doc({{"_id", OID}, {"b", STRING}}, {"_id", "b"})},
        // Inclusion projections; "_id" is kept unless excluded.
        {R"({"a": 1})", input(), doc({{"_id", OID}, {"a", INT}}, {"_id", "a"})},
        {R"({"a": 1, "_id": 0})", input(), doc({{"a", INT}}, {"a"})},
        {R"({"a": 1, "b": 0})", input(), doc({{"_id", OID}, {"a", INT}}, {"_id", "a"})},
        {R"({"_id": 1})", input(), id_only},
        {R"({"c": "$a", "a": true})", input(),
         doc({{"_id", OID}, {"a", INT}, {"c", INT}}, {"_id", "a", "c"})},
        // An absent key of a closed document is missing; an assignment gives it a value.
        {R"({"zz": 1, "_id": 0})", input(), simplified(doc({{"zz", MISSING}}, {"zz"}))},
        // "$literal" assigns its exact value: 5 is no array.
        {R"({"zz": {"$literal": 5}, "_id": 0})", input(), doc({{"zz", INT}}, {"zz"})},
        {R"({"zz": {"$literal": [5]}, "_id": 0})", input(), doc({{"zz", arr(INT)}}, {"zz"})},
        // Below a document, open or closed, and through arrays.
        {R"({"open.y": 1, "closed.y": 1, "closed.x": 1})", nested,
         simplified(doc({{"_id", OID},
                         {"open", doc({{"y", ANY}}, {"y"})},
                         {"closed", doc({{"x", INT}, {"y", MISSING}}, {"x", "y"})}},
                        {"_id", "open", "closed"}))},
        {R"({"list.b": 1, "_id": 0})", nested,
         doc({{"list", arr(doc({{"b", INT}}, {"b"}))}}, {"list"})},
        // A projected path below Any: missing, the projected document, or an array of such
        // documents and of arrays, whose elements are projected in turn ({any: [[{b: 1}]]}).
        {R"({"any.b": 1, "_id": 0})", nested,
         simplified(doc({{"any", any_of({MISSING, doc({{"b", ANY}}, {"b"}),
                                         arr(any_of({doc({{"b", ANY}}, {"b"}), arr(ANY)}))})}},
                        {"any"}))},
        // Later items of the same path replace earlier ones.
        {R"({"a": 1, "a.x": 1})", input(),
         simplified(doc({{"_id", OID}, {"a", INT}}, {"_id", "a"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        EXPECT_SCHEMA(derive(std::string(R"([{"$project": )") + c.project + "}]", c.input),
                      c.expected);
    }
}

// Over an input that is not one document schema, a projected key is never claimed absent
// (simplified, a required Any is an optional Any), nor is the "_id" an open document may hold.
TEST(Project, InputThatIsNotADocument) {
    struct Case {
        const char* name;
        Schema input;
        Schema expected;
    };
    const Case cases[] = {
        {"any", ANY, doc({{"_id", ANY}, {"a", ANY}}, {"_id", "a"})},
        {"open document without the key", doc({{"_id", OID}}, {"_id"}, true),
         doc({{"_id", OID}, {"a", ANY}}, {"_id", "a"})},
        {"a string", STRING, doc({{"_id", ANY}, {"a", ANY}}, {"_id", "a"})},
        {"member by member", any_of({doc({{"a", INT}}, {"a"}), doc({{"a", STRING}}, {"a"}), NUL}),
         Schema::union_(doc({{"a", INT}}, {"a"}), doc({{"a", STRING}}, {"a"}))},
        {"any among the members", any_of({doc({{"a", INT}}, {"a"}), ANY}),
         Schema::union_(doc({{"a", INT}}, {"a"}), doc({{"_id", ANY}, {"a", ANY}}, {"_id", "a"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_SCHEMA(derive(R"([{"$project": {"a": 1}}])", c.input), simplified(c.expected));
    }
}

// A projected path below a field that holds no document: the field is left out, or, with
// assignments below, becomes a document of them; an array keeps its document elements. Each
// row once refused the output noted beside it.
TEST(Project, PathsBelowOtherValues) {
    struct Case {
        const char* project;
        Schema input;
        Schema expected;
    };
    const Schema a_doc = doc({{"b", INT}, {"c", INT}}, {"b", "c"});
    const Case cases[] = {
        // {a: 5} gives {}.
        {R"({"a.b": 1, "_id": 0})", doc({{"a", any_of({INT, a_doc})}}, {"a"}),
         simplified(doc({{"a", any_of({MISSING, doc({{"b", INT}}, {"b"})})}}, {"a"}))},
        // {a: 5} and {} give {a: {b: "s"}}.
        {R"({"a.b": "$s", "_id": 0})",
         doc({{"a", any_of({INT, a_doc})}, {"s", STRING}}, {"a", "s"}),
         doc({{"a", doc({{"b", STRING}}, {"b"})}}, {"a"})},
        {R"({"a.b": "$s", "_id": 0})", doc({{"s", STRING}}, {"s"}),
         doc({{"a", doc({{"b", STRING}}, {"b"})}}, {"a"})},
        // {a: [1, {b: 2, c: 3}]} gives {a: [{b: 2}]}: elements that are no documents go.
        {R"({"a.b": 1, "_id": 0})", doc({{"a", arr(any_of({INT, a_doc}))}}, {"a"}),
         doc({{"a", arr(doc({{"b", INT}}, {"b"}))}}, {"a"})},
        {R"({"a.b": 1, "_id": 0})", doc({{"a", arr(INT)}}, {"a"}), doc({{"a", arr(UNSAT)}}, {"a"})},
        // {a: [1, [2]]} gives {a: [{b: "s"}, [{b: "s"}]]}: a computed field fills the place of
        // an element that is no document.
        {R"({"a.b": "$s", "_id": 0})", doc({{"a", arr(any_of({INT, arr(INT)}))}, {"s", STRING}}, {"a", "s"}),
         doc({{"a", arr(any_of({doc({{"b", STRING}}, {"b"}), arr(doc({{"b", STRING}}, {"b"}))}))}},
             {"a"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        EXPECT_SCHEMA(derive(std::string(R"([{"$project": )") + c.project + "}]", c.input),
                      c.expected);
    }
}

// An assignment that cannot be derived leaves its path's value unknown, present or not: the
// stage fails and the view is sampled (once, over a present path, the key was dropped, though
// it holds a value).
TEST(Project, FailedAssignments) {
    EXPECT_DERIVE_ERROR(derive(R"([{"$project": {"a": "$$nope", "_id": 0}}])", input()),
                        "Unknown reference in current context: nope");
    EXPECT_DERIVE_ERROR(derive(R"([{"$project": {"zz": "$$nope"}}])", input()),
                        "Unknown reference in current context: nope");
}

// A long path over Any stays small: past a few levels the projected value is Any.
TEST(Project, LongPathOverAnyIsBounded) {
    std::string path = "p";
    for (int i = 0; i < 200; ++i)
        path += ".p";
    auto result = derive(R"([{"$project": {")" + path + R"(": 1, "_id": 0}}])", ANY);
    ASSERT_TRUE(result.ok()) << outcome(result);
    EXPECT_LT(common::debug_string(result.value()).size(), 1u << 20);
}

}  // namespace
}  // namespace schema_derivation::testing

namespace schema_derivation::testing {
namespace {

// A long path that a $set built, projected again: each level of the path is simplified once,
// at the end, not once per level above it.
TEST(Project, LongPathThroughDocumentsIsLinear) {
    constexpr int LEVELS = 20'000;
    std::string path = "p";
    for (int i = 0; i < LEVELS; ++i)
        path += ".p";
    auto result = derive(
        R"([{"$set": {")" + path + R"(": 1}}, {"$project": {")" + path + R"(": 1, "_id": 0}}])",
        doc({{"q", INT}}, {"q"}));
    ASSERT_TRUE(result.ok()) << outcome(result);
    const Schema* level = &result.value();
    for (int i = 0; i <= LEVELS; ++i) {
        const auto* document = level->as_document();
        ASSERT_NE(document, nullptr) << i;
        ASSERT_EQ(document->keys.size(), 1u) << i;
        ASSERT_TRUE(document->required.contains("p")) << i;
        level = document->keys.get("p");
    }
    EXPECT_EQ(*level, INT);
}

}  // namespace
}  // namespace schema_derivation::testing
