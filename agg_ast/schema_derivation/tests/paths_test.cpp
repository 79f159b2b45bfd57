/*
 * Tests the path helpers that read, locate, create, insert and remove a dotted field path inside a
 * Schema, plus the type-name and type-code lookups, and then checks the same operations as the
 * stages apply them through derive. Paths are always built with split_path, so every other test
 * depends on its segment rules. The read-only lookup returns a copied schema or nullopt. The
 * mutable lookups return a pointer into the schema they were given, or nullptr, and a refused
 * creation must leave that schema unchanged. The stage-level tests run JSON pipelines over an
 * input schema and compare the derived schema.
 */
#include "agg_ast/schema_derivation/paths.hpp"

#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {
namespace {

using vantusql::schema::definitions::ANY_ARRAY;
using vantusql::schema::definitions::ANY_DOCUMENT;
using vantusql::schema::definitions::EMPTY_DOCUMENT;
using vantusql::schema::definitions::UNFOLDED_ANY;

// Splitting keeps every empty segment, so a path always has one more segment than it has dots:
// "a..b" has two dots and three segments, and "" has one empty segment rather than none.
TEST(SplitPath, KeepsEmptySegments) {
    EXPECT_EQ(split_path("a.b"), (Path{"a", "b"}));
    EXPECT_EQ(split_path("a..b"), (Path{"a", "", "b"}));
    EXPECT_EQ(split_path(""), (Path{""}));
    EXPECT_EQ(split_path("a."), (Path{"a", ""}));
}

// Table-driven: nullopt means the path cannot be followed at all, which differs from a MISSING
// result. A null or missing value on the way gives MISSING, a string on the way gives nullopt, and
// ANY stays ANY however deep the path goes.
TEST(GetSchemaForPath, Table) {
    struct Case {
        const char* name;
        Schema schema;
        const char* path;
        std::optional<Schema> expected;
    };
    // Through an array the result keeps the array around it: "a.b" over an array of {b: String}
    // documents yields an array of String.
    const Case cases[] = {
        {"closed without key", doc({{"a", INT}}, {"a"}), "b", std::nullopt},
        {"open without key", doc({{"a", INT}}, {"a"}, true), "b", ANY},
        {"optional key has no Missing", doc({{"a", INT}}), "a", INT},
        {"through an array", doc({{"a", arr(doc({{"b", STRING}}))}}), "a.b", arr(STRING)},
        {"any-of member without it", any_of({doc({{"a", INT}}), STRING}), "a",
         any_of({INT, MISSING})},
        {"through null", doc({{"a", NUL}}), "a.b.c", MISSING},
        {"through missing", doc({{"a", MISSING}}), "a.b", MISSING},
        {"through a string", doc({{"a", STRING}}), "a.b", std::nullopt},
        {"through any", doc({{"a", ANY}}), "a.b.c", ANY},
        {"empty any-of", Schema::any_of({}), "a", std::nullopt},
        {"unsat", UNSAT, "a", std::nullopt},
        // "$x.a" over [{b: 1}] is [], and "$a.b" over {a: [1, 2]} is []: elements that hold
        // nothing at the path are left out, not the whole array.
        {"array without the key", arr(doc({{"b", INT}})), "a", arr(UNSAT)},
        {"array of scalars", doc({{"a", arr(INT)}}), "a.b", arr(UNSAT)},
        {"segment 0 is a key", doc({{"0", INT}}), "0", INT},
    };
    // SCOPED_TRACE labels any failure with the case name, so one loop can report which row broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = get_schema_for_path(c.schema, split_path(c.path));
        // ASSERT rather than EXPECT, so *c.expected is never read when it is empty; a mismatch
        // here ends the whole test, and later rows are not checked.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(*found, *c.expected) << common::debug_string(*found);
        }
    }
    // An empty path yields the schema itself.
    EXPECT_EQ(get_schema_for_path(STRING, {}), STRING);
}

// The mutable lookup only steps into documents and arrays. The any-of under c, mixing a document
// and null, gives nullptr, as does an open document that has no key x. An empty path returns the
// address of the root.
TEST(GetSchemaForPathMut, EntersDocumentsAndArraysOnly) {
    Schema schema = doc({{"a", arr(doc({{"b", INT}}))}, {"c", any_of({doc({{"d", INT}}), NUL})}});
    // Unlike the read-only lookup, going through the array lands on the element document's b, so
    // the pointer is to INT rather than to an array of INT.
    Schema* b = get_schema_for_path_mut(schema, split_path("a.b"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*b, INT);
    Schema* a = get_schema_for_path_mut(schema, split_path("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, arr(doc({{"b", INT}})));
    EXPECT_EQ(get_schema_for_path_mut(schema, split_path("c.d")), nullptr);
    Schema open = doc({}, {}, true);
    EXPECT_EQ(get_schema_for_path_mut(open, split_path("x")), nullptr);
    EXPECT_EQ(get_schema_for_path_mut(schema, {}), &schema);
}

// Creation turns ANY into an open document holding the new key as ANY. An open document gains the
// key as ANY while its required set stays {"x"}. A closed document refuses, returns nullptr and is
// left as it was.
TEST(GetOrCreateSchemaForPathMut, CreatesWhereAllowed) {
    Schema any = ANY;
    Schema* inner = get_or_create_schema_for_path_mut(any, split_path("a"));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner, ANY);
    EXPECT_EQ(any, doc({{"a", ANY}}, {}, true));

    Schema open = doc({{"x", INT}}, {"x"}, true);
    ASSERT_NE(get_or_create_schema_for_path_mut(open, split_path("y")), nullptr);
    EXPECT_EQ(open, doc({{"x", INT}, {"y", ANY}}, {"x"}, true));

    Schema closed = doc({{"x", INT}});
    EXPECT_EQ(get_or_create_schema_for_path_mut(closed, split_path("y")), nullptr);
    EXPECT_EQ(closed, doc({{"x", INT}}));

    // At the top, where only documents flow, the lone document stands for the alternatives.
    Schema documents = any_of({NUL, doc({{"a", INT}})});
    // A top-level any-of of null and a single document collapses to that document before the key
    // is found.
    ASSERT_NE(get_or_create_schema_for_path_mut(documents, split_path("a")), nullptr);
    EXPECT_EQ(documents, doc({{"a", INT}}));
}

// One place cannot stand for every value on the way: nothing is returned and nothing dropped
// (each of these once kept one alternative and dropped the others, such as the Long of b,
// though {b: 5} has no b.x and passes {"b.x": {"$ne": 0}}).
TEST(GetOrCreateSchemaForPathMut, RefusesWhereOnePlaceCannotStandForAll) {
    // Each row must return nullptr and leave the schema equal to its input.
    struct Case {
        const char* name;
        Schema schema;
        const char* path;
    };
    const Case cases[] = {
        {"two documents", any_of({STRING, doc({{"a", INT}}), doc({{"b", INT}})}), "a"},
        {"a document beside any document", any_of({doc({{"a", INT}}), ANY}), "a"},
        {"a document beside a scalar below the top",
         doc({{"b", any_of({LONG, doc({{"x", INT}}, {"x"})})}}, {"b"}), "b.x"},
        {"an array", doc({{"a", arr(doc({{"b", INT}}))}}), "a.b"},
        {"scalars only", doc({{"a", any_of({STRING, INT})}}), "a.b"},
        {"unknown below the top", doc({{"a", ANY}}), "a.b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schema schema = c.schema;
        EXPECT_EQ(get_or_create_schema_for_path_mut(schema, split_path(c.path)), nullptr);
        EXPECT_EQ(schema, c.schema);
    }
}

// Both sides are simplified before comparing, so each row only fixes the meaning of the result and
// not how its any-of members are grouped. A path crossing a non-document value makes it a document
// holding the new key as required. Every document alternative takes the key. A top-level ANY, a
// plain scalar, and an any-of with no document stay unchanged.
TEST(InsertRequiredKey, Table) {
    struct Case {
        const char* name;
        Schema schema;
        const char* path;
        Schema insert;
        Schema expected;
        // Replace turns an array on the path into a document. EachElement instead applies the
        // insert inside the array: a scalar element becomes a document, and an element that is
        // itself an array gets the key inside its own elements.
        ArrayOnPath arrays = ArrayOnPath::Replace;
    };
    const Case cases[] = {
        {"nested into an empty closed document", EMPTY_DOCUMENT.get(), "a.b", INT,
         doc({{"a", doc({{"b", INT}}, {"b"})}}, {"a"})},
        // {$set: {"a.b": 1}} over {a: "s"} gives {a: {b: 1}}: a value that is no document
        // becomes one.
        {"through a string", doc({{"a", STRING}}, {"a"}), "a.b", INT,
         doc({{"a", doc({{"b", INT}}, {"b"})}}, {"a"})},
        {"overwrites the last key", doc({{"a", STRING}}), "a", INT, doc({{"a", INT}}, {"a"})},
        {"keeps an inner document", doc({{"a", doc({{"c", INT}})}}), "a.b", STRING,
         doc({{"a", doc({{"b", STRING}, {"c", INT}}, {"b"})}}, {"a"})},
        // Every document alternative takes the key: {d: 1} gives {d: 1, a: 5}.
        {"every document of an any-of", any_of({NUL, doc({{"c", INT}}), doc({{"d", INT}})}), "a",
         INT, doc({{"a", INT}, {"c", INT}, {"d", INT}}, {"a"})},
        // {c: "s"} is among the documents Any stands for.
        {"any document among the alternatives", any_of({doc({{"c", INT}}), ANY}), "a", INT,
         doc({{"a", INT}, {"c", ANY}}, {"a"}, true)},
        // {$set: {"a.x": 2.5}} over {} gives {a: {x: 2.5}}: an absent a gets a document of its
        // own, so z no longer is required.
        {"a key that may be absent", doc({{"a", doc({{"z", INT}}, {"z"})}}), "a.x", DOUBLE,
         doc({{"a", doc({{"x", DOUBLE}, {"z", INT}}, {"x"})}}, {"a"})},
        {"each alternative below", doc({{"b", any_of({LONG, doc({{"y", INT}}, {"y"})})}}, {"b"}),
         "b.x", INT, doc({{"b", doc({{"x", INT}, {"y", INT}}, {"x"})}}, {"b"})},
        // Setting a nested field replaces an array on the way by a document.
        {"through an array", doc({{"a", arr(INT)}}, {"a"}), "a.b", INT,
         doc({{"a", doc({{"b", INT}}, {"b"})}}, {"a"})},
        {"an unknown value below", doc({{"a", ANY}}, {"a"}), "a.b", INT,
         doc({{"a", doc({{"b", INT}}, {"b"}, true)}}, {"a"})},
        {"an unknown top stays", ANY, "a.b", INT, ANY},
        // {$set: {"a.b": 1}} over {a: [2, {y: 3}, [4]]} gives {a: [{b: 1}, {y: 3, b: 1}, [{b:
        // 1}]]}.
        {"each element",
         doc({{"a", arr(any_of({INT, doc({{"y", INT}}, {"y"}), arr(INT)}))}}, {"a"}), "a.b", INT,
         doc({{"a",
               arr(any_of({doc({{"b", INT}, {"y", INT}}, {"b"}), arr(doc({{"b", INT}}, {"b"}))}))}},
             {"a"}),
         ArrayOnPath::EachElement},
        {"each element of an unknown value", doc({{"a", ANY}}, {"a"}), "a.b", INT,
         doc({{"a", any_of({doc({{"b", INT}}, {"b"}, true), arr(ANY)})}}, {"a"}),
         ArrayOnPath::EachElement},
        {"any-of without document unchanged", any_of({NUL, INT}), "a", INT, any_of({NUL, INT})},
        {"not a document", STRING, "a", INT, STRING},
        {"closed documents still take the key", doc({}, {}, false), "x", INT,
         doc({{"x", INT}}, {"x"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schema schema = c.schema;
        // Only the last two EachElement rows override the default. In the unknown-value row, ANY
        // becomes either an open document with b or an array of ANY.
        insert_required_key_into_document(schema, c.insert, split_path(c.path), c.arrays);
        EXPECT_EQ(schema.simplify(), c.expected.simplify()) << common::debug_string(schema);
    }
}

// remove_field drops the key from both the properties and the required set. A document left
// without keys is kept as doc({}), not dropped. A missing parent or a non-document array element
// leaves the schema untouched.
TEST(RemoveField, Table) {
    struct Case {
        const char* name;
        Schema schema;
        const char* path;
        Schema expected;
    };
    const Case cases[] = {
        {"document", doc({{"a", INT}, {"b", INT}}, {"a", "b"}), "a", doc({{"b", INT}}, {"b"})},
        {"nested", doc({{"a", doc({{"b", INT}}, {"b"})}}, {"a"}), "a.b",
         doc({{"a", doc({})}}, {"a"})},
        {"array of documents", doc({{"a", arr(doc({{"b", INT}}, {"b"}))}}), "a.b",
         doc({{"a", arr(doc({}))}})},
        {"array of strings", arr(STRING), "b", arr(STRING)},
        // {$unset: "p.x"} over {p: {x: 1}} gives {p: {}}: a document left without keys stays.
        {"lone document of an any-of kept when empty", any_of({doc({{"x", INT}}, {"x"}), NUL}), "x",
         any_of({NUL, doc({})})},
        {"lone document of an any-of kept with keys",
         any_of({doc({{"x", INT}, {"y", INT}}, {"x"}), NUL}), "x",
         any_of({doc({{"y", INT}}), NUL})},
        {"two documents in an any-of",
         any_of({doc({{"x", INT}}), doc({{"x", STRING}, {"y", INT}})}), "x",
         any_of({doc({}), doc({{"y", INT}})})},
        // {x: "s", y: 1} gives {y: 1}, which the required x of the input would refuse.
        {"two documents, the key required",
         any_of({doc({{"x", INT}}), doc({{"x", STRING}, {"y", INT}}, {"x", "y"})}), "x",
         any_of({doc({}), doc({{"y", INT}}, {"y"})})},
        {"array of documents beside scalars", arr(any_of({INT, doc({{"b", INT}}, {"b"})})), "b",
         arr(any_of({INT, doc({})}))},
        {"nested arrays", arr(arr(doc({{"b", INT}}, {"b"}))), "b", arr(arr(doc({})))},
        {"through an any-of on the way",
         doc({{"a", any_of({NUL, doc({{"b", doc({{"c", INT}}, {"c"})}}, {"b"})})}}), "a.b.c",
         doc({{"a", any_of({NUL, doc({{"b", doc({})}}, {"b"})})}})},
        {"missing parent", doc({{"a", INT}}), "b.c", doc({{"a", INT}})},
        {"parent any-of with one document", doc({{"a", any_of({doc({{"b", INT}}), NUL})}}), "a.b",
         doc({{"a", any_of({NUL, doc({})})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schema schema = c.schema;
        remove_field(schema, split_path(c.path));
        // No simplify here, unlike the insert table, so each expected value spells out the exact
        // shape remove_field leaves.
        EXPECT_EQ(schema, c.expected) << common::debug_string(schema);
    }
}

// Every optional key becomes required, with MISSING added to its alternatives. This applies at
// every depth, through arrays and any-of members. ANY and an any-of of scalars come back
// unchanged.
TEST(PromoteMissing, OptionalKeysBecomeRequiredWithMissing) {
    EXPECT_EQ(promote_missing(doc({{"a", INT}, {"b", STRING}}, {"a"})),
              doc({{"a", INT}, {"b", any_of({STRING, MISSING})}}, {"a", "b"}));
    // At every depth, through arrays and alternatives; an any-of of one member unwraps.
    EXPECT_EQ(promote_missing(arr(any_of({doc({{"a", doc({{"b", INT}})}}, {"a"})}))),
              arr(doc({{"a", doc({{"b", any_of({INT, MISSING})}}, {"b"})}}, {"a"})));
    EXPECT_EQ(promote_missing(ANY), ANY);
    EXPECT_EQ(promote_missing(any_of({INT, STRING})), any_of({INT, STRING}));
}

TEST(SchemaDifference, Table) {
    Schema atomic = INT;
    // A lone atomic schema is not reduced even when the set holds it: INT stays INT. Only an
    // any-of loses members, and removing all of them leaves an empty any-of.
    schema_difference(atomic, SchemaSet{INT});
    EXPECT_EQ(atomic, INT);
    Schema pair = any_of({INT, STRING});
    schema_difference(pair, SchemaSet{INT});
    EXPECT_EQ(pair, STRING);
    Schema all = any_of({INT, STRING});
    schema_difference(all, SchemaSet{INT, STRING});
    EXPECT_EQ(all, Schema::any_of({}));
    Schema any = ANY;
    // ANY is first unfolded into its member list, so removing MISSING leaves an any-of of every
    // other member of UNFOLDED_ANY.
    schema_difference(any, SchemaSet{MISSING});
    SchemaSet expected;
    for (const Schema& member : *UNFOLDED_ANY->as_any_of()) {
        if (!member.is_missing())
            expected.insert(member);
    }
    EXPECT_EQ(any, Schema::any_of(expected));
}

// Each name and its numeric code must map to the same schema.
TEST(SchemaForType, NamesAndCodes) {
    struct Case {
        const char* name;
        std::int32_t code;
        Schema expected;
    };
    const Case cases[] = {
        {"double", 1, DOUBLE},
        {"string", 2, STRING},
        {"object", 3, ANY_DOCUMENT.get()},
        {"array", 4, ANY_ARRAY.get()},
        {"binData", 5, Schema(Atomic::BinData)},
        {"undefined", 6, Schema(Atomic::Undefined)},
        {"objectId", 7, Schema(Atomic::ObjectId)},
        {"bool", 8, BOOL},
        {"date", 9, DATE},
        {"null", 10, NUL},
        {"regex", 11, Schema(Atomic::Regex)},
        {"dbPointer", 12, Schema(Atomic::DbPointer)},
        {"javascript", 13, Schema(Atomic::Javascript)},
        {"symbol", 14, Schema(Atomic::Symbol)},
        {"javascriptWithScope", 15, Schema(Atomic::JavascriptWithScope)},
        {"int", 16, INT},
        {"timestamp", 17, Schema(Atomic::Timestamp)},
        {"long", 18, LONG},
        {"decimal", 19, DECIMAL},
        {"minKey", -1, MIN_KEY},
        {"maxKey", 127, MAX_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(schema_for_type_str(c.name), c.expected);
        EXPECT_EQ(schema_for_type_numeric(c.code), c.expected);
    }
    // Names are matched exactly: a changed case such as "Int", or an alias such as "number", gives
    // nullopt.
    for (const char* name : {"Int", "number", "", "integer"})
        EXPECT_EQ(schema_for_type_str(name), std::nullopt) << name;
    // Codes next to the accepted ones, such as 0, 20, -2, 126 and 128, give nullopt.
    for (std::int32_t code : {0, 20, -2, 126, 128})
        EXPECT_EQ(schema_for_type_numeric(code), std::nullopt) << code;
}

// Long paths through unknown values stay small: each level adds a bounded number of
// alternatives rather than copies of everything below it.
TEST(PathOperations, LongPathsOverUnknownValuesStaySmall) {
    std::string path = "p";
    // The loop adds 200 ".p" segments to the first "p", making a path of 201 segments.
    for (int i = 0; i < 200; ++i)
        path += ".p";
    // The same long path is tried through a $set, a $match on equality and a $match on $exists
    // false.
    for (const std::string& pipeline :
         {R"([{"$set": {")" + path + R"(": 1}}])", R"([{"$match": {")" + path + R"(": 1}}])",
          R"([{"$match": {")" + path + R"(": {"$exists": false}}}])"}) {
        // Only the first 20 characters go into the trace, because the full pipeline text runs to
        // hundreds of characters.
        SCOPED_TRACE(pipeline.substr(0, 20));
        auto result = derive(pipeline, doc({{"p", ANY}}, {"p"}));
        ASSERT_TRUE(result.ok()) << outcome(result);
        // The bound is 1u << 20, or 1,048,576 characters of debug text. A schema that copied every
        // lower level at each step would grow far past it over 201 levels.
        EXPECT_LT(common::debug_string(result.value()).size(), 1u << 20);
    }
}

// The path operations as the stages apply them; each expected schema admits the real output
// noted beside it, which the derivation once refused.
TEST(PathOperations, InStages) {
    // Each row runs a one-stage pipeline through derive, so these tests cover the helpers as the
    // stages call them, not on their own.
    struct Case {
        const char* pipeline;
        Schema input;
        Schema expected;
    };
    const Case cases[] = {
        // {} gives {a: {x: 2.5}}.
        {R"([{"$addFields": {"a.x": 2.5}}])", doc({{"a", doc({{"z", INT}}, {"z"})}}),
         doc({{"a", doc({{"x", DOUBLE}, {"z", INT}}, {"x"})}}, {"a"})},
        // {a: [1, {y: 2}]} gives {a: [{x: 2.5}, {y: 2, x: 2.5}]}.
        {R"([{"$set": {"a.x": 2.5}}])",
         doc({{"a", arr(any_of({INT, doc({{"y", INT}}, {"y"})}))}}, {"a"}),
         doc({{"a", arr(doc({{"x", DOUBLE}, {"y", INT}}, {"x"}))}}, {"a"})},
        // {p: {x: 1}} gives {p: {}}.
        {R"([{"$unset": "p.x"}])", doc({{"p", any_of({doc({{"x", INT}}, {"x"}), NUL})}}, {"p"}),
         doc({{"p", any_of({NUL, doc({})})}}, {"p"})},
        // {a: [1, 2]} gives {a: [1, 2], c: []}.
        {R"([{"$addFields": {"c": "$a.b"}}])", doc({{"a", arr(INT)}}, {"a"}),
         doc({{"a", arr(INT)}, {"c", arr(UNSAT)}}, {"a", "c"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        // The expected schema is simplified first, because EXPECT_SCHEMA compares with plain
        // equality and the stage result comes back simplified.
        EXPECT_SCHEMA(derive(c.pipeline, c.input), c.expected.simplify());
    }
}

}  // namespace
}  // namespace schema_derivation::testing
