// Stages: the stage reader, and each family of stage bodies.

#include <gtest/gtest.h>

#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::expect_reads;
using testing::read_text;
using testing::read_value;

// The single text every failed Stage read gives here, whatever the cause: a bad keyword, two keys,
// an empty document or an unreadable body. A Stage failure therefore never says which part was
// wrong, so the cases that need the precise message read the body type on its own, as with
// Collection, ProjectStage and SubqueryLookup below.
constexpr std::string_view NO_STAGE =
    "error: data did not match any variant of untagged enum Stage";

// Covers how the stage reader picks a keyword and reads its body, the keywords that share a
// variant, search stages, and whole pipelines.
TEST(StageReader, KeywordsAndSearchStages) {
    // Each pair is an input text and either the expected debug text or "error: " plus the message.
    // {"$limit": {"#long": -3}} reads as Limit(-3), so the limit body takes 64-bit and negative
    // values. One dollar makes a FieldRef ("$x") and two make a VariableRef ("$$PRUNE"). "$out"
    // and a keyword with the wrong case both give NO_STAGE.
    expect_reads<Stage>({
        {R"({"$limit": 5})", "Limit(5)"},
        {R"({"$limit": {"#long": -3}})", "Limit(-3)"},
        {R"({"$skip": 0})", "Skip(0)"},
        {R"({"$count": "n\"1"})", R"(Count("n\"1"))"},
        {R"({"$sortByCount": "$x"})", R"(SortByCount(Ref(FieldRef("x"))))"},
        {R"({"$redact": "$$PRUNE"})", R"(Redact(Ref(VariableRef("PRUNE"))))"},
        {R"({"$search": {"index": "i", "text": {}}})",
         R"(CirroSearchStage(Search(Document({"index": Literal(String("i")), "text": Document({})}))))"},
        {R"({"$vectorSearch": 3})", "CirroSearchStage(VectorSearch(Literal(Int32(3))))"},
        // A search body is a query: its conditions are kept as written.
        {R"({"$vectorSearch": {"filter": {"y": {"$gte": 1, "$exists": true}}}})",
         R"(CirroSearchStage(VectorSearch(Document({"filter": Document({"y": Document({"$gte": Literal(Int32(1)), "$exists": Literal(Boolean(true))})})}))))"},
        // Anywhere else such a document is no expression.
        {R"({"$set": {"y": {"$gte": 1, "$exists": true}}})", NO_STAGE},
        {R"({"$limit": 5, "$skip": 1})", NO_STAGE},
        {R"({})", NO_STAGE},
        {R"("$limit")", NO_STAGE},
        {R"({"$Match": {}})", NO_STAGE},
        {R"({"$out": "c"})", NO_STAGE},
        // A keyword stage whose body does not read is tried only as a search stage.
        {R"({"$limit": "ten"})", NO_STAGE},
        {R"({"$limit": 2.5})", NO_STAGE},
    });
    // Both keywords read into equal values. The comparison is between values, not texts, so field
    // order and literal types must match too.
    EXPECT_EQ(read_value<Stage>(R"({"$set": {"a": 1}})"),
              read_value<Stage>(R"({"$addFields": {"a": 1}})"));
    // The shared variant prints as AddFields, so a $set stage read back shows the $addFields name.
    EXPECT_EQ(read_text<Stage>(R"({"$set": {"a": 1}})"), R"(AddFields({"a": Literal(Int32(1))}))");
    // A body of exactly {"newRoot": ...} reads as the same value under either keyword. The
    // body-forms case below shows that an extra key makes $replaceWith keep the whole document as
    // a plain expression instead.
    EXPECT_EQ(read_value<Stage>(R"({"$replaceRoot": {"newRoot": "$x"}})"),
              read_value<Stage>(R"({"$replaceWith": {"newRoot": "$x"}})"));

    // A list of stages fails as a whole when any element fails, and it reports only NO_STAGE, not
    // which element. An empty list reads as an empty vector.
    expect_reads<std::vector<Stage>>({
        {R"([])", "[]"},
        {R"([{"$match": {}}, {"$bogus": 1}])", NO_STAGE},
    });
    // read_pipeline takes an already parsed BSON array rather than text. bson_value parses the
    // text, and as_array is dereferenced because the literal is known to be an array.
    auto pipeline = read_pipeline(*bson_value(R"([{"$limit": 1}, {"$skip": 2}])").as_array());
    ASSERT_TRUE(pipeline.ok());
    // Stages keep their array order: Limit comes before Skip, just as written.
    EXPECT_EQ(common::debug_string(pipeline.value()), "[Limit(1), Skip(2)]");
}

// Covers how each $project value becomes an exclusion, an inclusion or an assigned expression.
TEST(DocumentShapingStages, Project) {
    // Worked values: a zero of any numeric type, including long 0 and double -0.0, gives
    // Exclusion. Nonzero numbers, true and NaN give Inclusion, since NaN is not zero. Strings and
    // null become Assignment, so "g": null assigns a null literal rather than excluding. An empty
    // body is an empty item map, while a null body fails the stage.
    expect_reads<Stage>({
        {R"({"$project": {"a": 0, "b": false, "c": 0.0, "d": 1, "e": true, "f": "$x", "g": "lit"}})",
         R"(Project(ProjectStage { items: {"a": Exclusion, "b": Exclusion, "c": Exclusion, "d": Inclusion, "e": Inclusion, "f": Assignment(Ref(FieldRef("x"))), "g": Assignment(Literal(String("lit")))} }))"},
        // Every decimal zero excludes, as the server reads it: {a: NumberDecimal("0")} keeps
        // every other field.
        {R"({"$project": {"a": {"#long": 0}, "b": {"#long": 5}, "c": {"#dec": "0.0"}, "d": {"#dec": "0"}, "e": {"#dec": "0.00"}, "f": {"#dec": "-0.0"}, "g": null, "h": -0.0, "i": {"$numberDouble": "NaN"}, "j": {"#dec": "0.01"}}})",
         R"(Project(ProjectStage { items: {"a": Exclusion, "b": Inclusion, "c": Exclusion, "d": Exclusion, "e": Exclusion, "f": Exclusion, "g": Assignment(Literal(Null)), "h": Exclusion, "i": Inclusion, "j": Inclusion} }))"},
        {R"({"$project": {}})", "Project(ProjectStage { items: {} })"},
        {R"({"$project": null})", NO_STAGE},
        // A value is taken as a BSON value first, so a malformed typed value fails the stage.
        {R"({"$project": {"a": {"$oid": "xyz"}}})", NO_STAGE},
    });
}

// Covers stage bodies that can take more than one shape, and which shape wins for each input.
TEST(DocumentShapingStages, BodiesWithAlternativeForms) {
    // $match turns a plain value into Eq and an operator document into its operators, but a nested
    // plain document fails the stage. $unwind reads a string as FieldPath and a well-typed
    // document as UnwindExpr. With a non-boolean flag it falls back to FieldPath holding the whole
    // document, so the bad flag gives no error. $unset needs a string or an all-string array.
    // $documents gives Literals only when every element is a document; otherwise it gives
    // Expr(Array).
    expect_reads<Stage>({
        {R"({"$match": {"a": 1, "b": {"$gt": 2}}})",
         R"(Match(MatchStage { expr: [Field(MatchField { field: FieldRef("a"), ops: {Eq: Int32(1)} }), Field(MatchField { field: FieldRef("b"), ops: {Gt: Int32(2)} })] }))"},
        {R"({"$match": {}})", "Match(MatchStage { expr: [] })"},
        {R"({"$match": {"a": {"b": 1}}})", NO_STAGE},
        {R"({"$unwind": "$a"})", R"(Unwind(FieldPath(Ref(FieldRef("a")))))"},
        {R"({"$unwind": {"path": "$a", "preserveNullAndEmptyArrays": true}})",
         R"(Unwind(Document(UnwindExpr { path: Ref(FieldRef("a")), include_array_index: None, preserve_null_and_empty_arrays: Some(true) })))"},
        {R"({"$unwind": {"path": "$a", "includeArrayIndex": null}})",
         R"(Unwind(Document(UnwindExpr { path: Ref(FieldRef("a")), include_array_index: None, preserve_null_and_empty_arrays: None })))"},
        {R"({"$unwind": {"path": "$a", "preserveNullAndEmptyArrays": "yes"}})",
         R"(Unwind(FieldPath(Document({"path": Ref(FieldRef("a")), "preserveNullAndEmptyArrays": Literal(String("yes"))}))))"},
        {R"({"$unset": "a"})", R"(Unset(Single("a")))"},
        {R"({"$unset": ["a", "b"]})", R"(Unset(Multiple(["a", "b"])))"},
        {R"({"$unset": ["a", 1]})", NO_STAGE},
        {R"({"$unset": 1})", NO_STAGE},
        {R"({"$documents": [{"x": 1}, {"x": 2}]})",
         R"(Documents(Literals([{"x": Literal(Int32(1))}, {"x": Literal(Int32(2))}])))"},
        {R"({"$documents": [{"x": 1}, 2]})",
         R"(Documents(Expr(Array([Document({"x": Literal(Int32(1))}), Literal(Int32(2))]))))"},
        {R"({"$documents": []})", "Documents(Literals([]))"},
        {R"({"$replaceWith": "newRoot"})",
         R"(ReplaceWith(Expression(Literal(String("newRoot")))))"},
        {R"({"$replaceWith": {"newRoot": "$d", "x": 1}})",
         R"(ReplaceWith(Expression(Document({"newRoot": Ref(FieldRef("d")), "x": Literal(Int32(1))}))))"},
        {R"({"$replaceRoot": {"newRoot": "$d"}})", R"(ReplaceWith(NewRoot(Ref(FieldRef("d")))))"},
    });
}

// Covers stages whose bodies are plain records, lists or maps, and the range limits on their
// numbers.
TEST(DocumentShapingStages, Records) {
    // Worked limits: $sample size must fit u32, so -1, 2^32 and 10.0 all fail, while unknown keys
    // beside size are skipped. $sort takes 1 and -1 but refuses 200. The $collection array form
    // maps its two elements to db then collection. Each $facet value must be an array of stages.
    expect_reads<Stage>({
        {R"({"$sample": {"size": 0, "x": 1}})", "Sample(Sample { size: 0 })"},
        {R"({"$sample": {"size": -1}})", NO_STAGE},
        {R"({"$sample": {"size": {"#long": 4294967296}}})", NO_STAGE},
        {R"({"$sample": {"size": 10.0}})", NO_STAGE},
        {R"({"$sort": {"a": 1, "b": -1}})", R"(Sort({"a": 1, "b": -1}))"},
        {R"({"$sort": {"a": 200}})", NO_STAGE},
        {R"({"$collection": ["d", "c"]})",
         R"(Collection(Collection { db: "d", collection: "c" }))"},
        {R"({"$collection": {"db": "d"}})", NO_STAGE},
        {R"({"$facet": {"a": [{"$limit": 1}], "b": []}})", R"(Facet({"a": [Limit(1)], "b": []}))"},
        {R"({"$facet": {"a": {"$limit": 1}}})", NO_STAGE},
    });
    // Reading the body type on its own gives the specific message that NO_STAGE hides. Here it
    // names the first missing required field.
    EXPECT_EQ(read_text<Collection>(R"({"db": "d"})"), "error: missing field `collection`");
    // A bare null is refused by ProjectStage itself, with the text shown. This agrees with
    // {"$project": null} failing as a stage above.
    EXPECT_EQ(read_text<ProjectStage>(R"(null)"),
              "error: invalid type: unit value, expected a map or `null`");
}

// Covers the grouping records: which fields each needs, and how keys, boundaries, defaults and
// bucket counts are read.
TEST(GroupingStages, GroupBucketBucketAuto) {
    // _id is required and becomes keys. Every other key becomes an aggregation expression, kept in
    // document order, so "b" stays before "a". Group refuses the array form, reporting the
    // sequence against struct Group rather than a length.
    expect_reads<Group>({
        {R"({"_id": null})", "Group { keys: Literal(Null), aggregations: {} }"},
        {R"({"total": {"$sum": "$x"}, "_id": "$k"})",
         R"(Group { keys: Ref(FieldRef("k")), aggregations: {"total": UntaggedOperator(UntaggedOperator { op: Sum, args: [Ref(FieldRef("x"))] })} })"},
        {R"({"_id": 1, "b": 1, "a": 2})",
         R"(Group { keys: Literal(Int32(1)), aggregations: {"b": Literal(Int32(1)), "a": Literal(Int32(2))} })"},
        {R"({"n": {"$sum": 1}})", "error: missing field `_id`"},
        {R"([{"_id": 1}])", "error: invalid type: sequence, expected struct Group"},
    });
    // Unknown keys such as "foo" are skipped. Boundaries are literal values that keep their
    // numeric type, so 0 stays Int32 and 100.0 stays Double. In the document form a null default
    // is kept as Some(Null).
    expect_reads<Bucket>({
        {R"({"groupBy": "$x", "boundaries": [0, 100.0], "foo": 1})",
         R"(Bucket { group_by: Ref(FieldRef("x")), boundaries: [Int32(0), Double(100.0)], default: None, output: None })"},
        // A null default is kept: it is where documents without a bucket go.
        {R"({"groupBy": "$x", "boundaries": [0], "default": null})",
         R"(Bucket { group_by: Ref(FieldRef("x")), boundaries: [Int32(0)], default: Some(Null), output: None })"},
        {R"({"groupBy": "$x", "boundaries": [], "default": "Other", "output": {"n": {"$sum": 1}}})",
         R"(Bucket { group_by: Ref(FieldRef("x")), boundaries: [], default: Some(String("Other")), output: Some({"n": UntaggedOperator(UntaggedOperator { op: Sum, args: [Literal(Int32(1))] })}) })"},
        {R"({"groupBy": "$x"})", "error: missing field `boundaries`"},
        {R"({"groupBy": "$x", "boundaries": 5})",
         "error: invalid type: integer `5`, expected a sequence"},
    });
    // buckets is an i32, so -3 reads, but 4.0 is refused even though its value is whole. The array
    // form needs all four elements in field order, the last being granularity.
    expect_reads<BucketAuto>({
        {R"({"groupBy": "$x", "buckets": -3})",
         R"(BucketAuto { group_by: Ref(FieldRef("x")), buckets: -3, output: None, granularity: None })"},
        {R"({"groupBy": "$x", "buckets": 4.0})",
         "error: invalid type: floating point `4.0`, expected i32"},
        {R"({})", "error: missing field `groupBy`"},
        {R"(["$x", 4, null, "R5"])",
         R"(BucketAuto { group_by: Ref(FieldRef("x")), buckets: 4, output: None, granularity: Some("R5") })"},
        {R"(["$x", 4, null])",
         "error: invalid length 3, expected struct BucketAuto with 4 elements"},
    });  // In the array form, where an element cannot be left out, a null default is no default.
    // The array form of Bucket: a null default gives None here, while the document form above
    // keeps Some(Null). A non-null default such as "Other" is kept in both forms.
    expect_reads<Bucket>({
        {R"(["$x", [0, 10], null, null])",
         R"(Bucket { group_by: Ref(FieldRef("x")), boundaries: [Int32(0), Int32(10)], default: None, output: None })"},
        {R"(["$x", [0], "Other", null])",
         R"(Bucket { group_by: Ref(FieldRef("x")), boundaries: [Int32(0)], default: Some(String("Other")), output: None })"},
    });
}

// Covers the three $lookup forms, which fields choose each form, and what each refuses.
TEST(LookupStages, Forms) {
    // The present fields choose the form. from, localField, foreignField and as without a readable
    // pipeline give Equality. localField and foreignField with a pipeline give ConciseSubquery. A
    // pipeline without them gives Subquery. from may be a string, a db/coll document or a
    // two-element array. Array bodies go by length: four elements [from, localField, foreignField,
    // as] give Equality or [from, let, pipeline, as] give Subquery, six give ConciseSubquery, and
    // three fail.
    expect_reads<Stage>({
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x"}})",
         R"(Lookup(Equality(EqualityLookup { from: Collection("c"), local_field: "a", foreign_field: "b", as_var: "x" })))"},
        {R"({"$lookup": {"localField": "a", "foreignField": "b", "pipeline": [], "as": "x"}})",
         R"(Lookup(ConciseSubquery(ConciseSubqueryLookup { from: None, local_field: "a", foreign_field: "b", let_body: None, pipeline: [], as_var: "x" })))"},
        {R"({"$lookup": {"from": {"db": "d", "coll": "c"}, "pipeline": [], "as": "x", "let": null}})",
         R"(Lookup(Subquery(SubqueryLookup { from: Some(Namespace(Namespace { database: "d", collection: "c" })), let_body: None, pipeline: [], as_var: "x" })))"},
        {R"({"$lookup": {"from": ["d", "c"], "pipeline": [], "as": "x"}})",
         R"(Lookup(Subquery(SubqueryLookup { from: Some(Namespace(Namespace { database: "d", collection: "c" })), let_body: None, pipeline: [], as_var: "x" })))"},
        {R"({"$lookup": ["c", "a", "b", "x"]})",
         R"(Lookup(Equality(EqualityLookup { from: Collection("c"), local_field: "a", foreign_field: "b", as_var: "x" })))"},
        {R"({"$lookup": [null, null, [], "x"]})",
         R"(Lookup(Subquery(SubqueryLookup { from: None, let_body: None, pipeline: [], as_var: "x" })))"},
        {R"({"$lookup": {"from": "c", "localField": "a", "as": "x"}})", NO_STAGE},
        {R"({"$lookup": {"from": {"database": "d"}, "localField": "a", "foreignField": "b", "as": "x"}})",
         NO_STAGE},
        {R"({"$lookup": {"from": null, "localField": "a", "foreignField": "b", "as": "x"}})",
         NO_STAGE},
        {R"({"$lookup": ["a", "b", "c"]})", NO_STAGE},
        // Bindings that read are dropped by an equality lookup, which has no use for them.
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x", "let": {"v": 1}}})",
         R"(Lookup(Equality(EqualityLookup { from: Collection("c"), local_field: "a", foreign_field: "b", as_var: "x" })))"},
        // A sub-pipeline or bindings that are there but do not read never leave a plain
        // equality lookup behind.
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x", "pipeline": 5}})",
         NO_STAGE},
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x", "pipeline": [{"$bogus": 1}]}})",
         NO_STAGE},
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x", "let": 5}})",
         NO_STAGE},
        // A null pipeline is no pipeline: the sub-query forms need one, the equality form
        // drops nothing by reading without it.
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "pipeline": null, "as": "x"}})",
         R"(Lookup(Equality(EqualityLookup { from: Collection("c"), local_field: "a", foreign_field: "b", as_var: "x" })))"},
        {R"({"$lookup": {"from": "c", "pipeline": null, "as": "x"}})", NO_STAGE},
        {R"({"$lookup": {"localField": "a", "foreignField": "b", "pipeline": null, "as": "x"}})",
         NO_STAGE},
        {R"({"$lookup": [null, null, null, "x"]})", NO_STAGE},
        // Bindings must be a document (or null) in every form.
        {R"({"$lookup": {"from": "c", "pipeline": [], "as": "x", "let": [{"v": 1}]}})", NO_STAGE},
        {R"({"$lookup": {"from": "c", "localField": "a", "foreignField": "b", "as": "x", "let": []}})",
         NO_STAGE},
        {R"({"$lookup": ["c", "a", "b", [], [], "x"]})", NO_STAGE},
        {R"({"$lookup": ["c", "a", "b", null, [], "x"]})",
         R"(Lookup(ConciseSubquery(ConciseSubqueryLookup { from: Some(Collection("c")), local_field: "a", foreign_field: "b", let_body: None, pipeline: [], as_var: "x" })))"},
    });
    // Read as SubqueryLookup directly, an array in let gives the map-type message that the Stage
    // read hides.
    EXPECT_EQ(read_text<SubqueryLookup>(R"({"pipeline": [], "as": "x", "let": [1]})"),
              "error: invalid type: sequence, expected a map");
    // The subquery form refuses a null pipeline as a unit value, so it needs a real array there.
    EXPECT_EQ(read_text<SubqueryLookup>(R"({"pipeline": null, "as": "x"})"),
              "error: invalid type: unit value, expected a sequence");
    // With only "as", every form fails, and the error names the Lookup enum rather than any
    // missing field.
    EXPECT_EQ(read_text<Lookup>(R"({"as": "x"})"),
              "error: data did not match any variant of untagged enum Lookup");
    // "db" and "database" fill the same field, so giving both is reported as a duplicate under the
    // name database.
    EXPECT_EQ(read_text<Namespace>(R"({"db": "a", "database": "b"})"),
              "error: duplicate field `database`");
    // Even with the collection given through "coll", the missing database is reported under its
    // full name.
    EXPECT_EQ(read_text<Namespace>(R"({"coll": "c"})"), "error: missing field `database`");
    // LookupFrom takes a string or a namespace, so an integer matches neither and fails as the
    // enum.
    EXPECT_EQ(read_text<LookupFrom>(R"(5)"),
              "error: data did not match any variant of untagged enum LookupFrom");
}

// Covers how Namespace values order and how they print as text.
TEST(LookupStages, NamespaceOrderAndText) {
    // Three namespaces whose database and collection order disagree, so the checks show which part
    // decides.
    const Namespace a{"a", "y"}, ab{"ab", "x"}, b{"b", "a"};
    // The database decides first: "a" sorts before "ab" even though "y" sorts after "x".
    EXPECT_LT(a, ab);
    // "ab" sorts before "b" by database, although its collection "x" sorts after "a".
    EXPECT_LT(ab, b);
    // to_text joins database and collection with one dot and leaves dots inside the collection as
    // they are.
    EXPECT_EQ((Namespace{"db1", "c.x"}.to_text()), "db1.c.x");
    // An empty database still gets the dot, so the text starts with ".".
    EXPECT_EQ((Namespace{"", "orders"}.to_text()), ".orders");
}

// Covers $unionWith and $join bodies, plus the required fields and number types of the related
// EquiJoin and GraphLookup records.
TEST(UnionAndJoinStages, Records) {
    // $unionWith reads a string as Collection and a document as Pipeline with both fields
    // optional, so {} reads. Its array form is [coll, pipeline]. joinType is a string or a
    // single-key map with a null value. The $join array form gives six elements in order:
    // database, collection, joinType, let, pipeline, condition.
    expect_reads<Stage>({
        {R"({"$unionWith": "other"})", R"(UnionWith(Collection("other")))"},
        {R"({"$unionWith": {"coll": "other"}})",
         R"(UnionWith(Pipeline(UnionWithPipeline { coll: Some("other"), pipeline: None })))"},
        {R"({"$unionWith": {}})",
         "UnionWith(Pipeline(UnionWithPipeline { coll: None, pipeline: None }))"},
        {R"({"$unionWith": ["other", []]})",
         R"(UnionWith(Pipeline(UnionWithPipeline { coll: Some("other"), pipeline: Some([]) })))"},
        {R"({"$join": {"joinType": "inner", "pipeline": []}})",
         "Join(Join { database: None, collection: None, join_type: Inner, let_body: None, "
         "pipeline: [], condition: None })"},
        {R"({"$join": {"joinType": {"left": null}, "pipeline": []}})",
         "Join(Join { database: None, collection: None, join_type: Left, let_body: None, pipeline: "
         "[], condition: None })"},
        {R"({"$join": ["d", "c", "inner", null, [], null]})",
         R"(Join(Join { database: Some("d"), collection: Some("c"), join_type: Inner, let_body: None, pipeline: [], condition: None }))"},
    });
    // A coll that is not a string, a pipeline that is not an array, and an empty array all fail as
    // the UnionWith enum, without naming the field.
    expect_reads<UnionWith>({
        {R"({"coll": 5})", "error: data did not match any variant of untagged enum UnionWith"},
        {R"({"pipeline": "x"})",
         "error: data did not match any variant of untagged enum UnionWith"},
        {R"([])", "error: data did not match any variant of untagged enum UnionWith"},
    });
    // Join is a record, so its messages are specific: an unknown join type lists inner and left,
    // five elements are too few, and seven are too many.
    expect_reads<Join>({
        {R"({"joinType": "right", "pipeline": []})",
         "error: unknown variant `right`, expected `inner` or `left`"},
        {R"({})", "error: missing field `joinType`"},
        {R"(["d", "c", "inner", null, []])",
         "error: invalid length 5, expected struct Join with 6 elements"},
        {R"(["d", "c", "inner", null, [], null, 1])",
         "error: invalid length 7, expected 6 elements in sequence"},
    });
    // "as" is required. With every other field present, it is the one reported missing.
    expect_reads<EquiJoin>({
        {R"({"joinType": "left", "localField": "a", "foreignField": "b"})",
         "error: missing field `as`"},
    });
    // maxDepth is an i32, so 2.0 is refused. restrictSearchWithMatch keeps operator documents such
    // as {"$gt": 1, "$lt": 5} as nested Documents, while the same shape under $set fails the
    // stage.
    expect_reads<GraphLookup>({
        {R"({"from": "c", "startWith": "$a", "connectFromField": "f", "as": "x"})",
         "error: missing field `connectToField`"},
        {R"({"from": "c", "startWith": "$a", "connectFromField": "f", "connectToField": "t", "as": "x", "maxDepth": 2.0})",
         "error: invalid type: floating point `2.0`, expected i32"},
        {R"({"from": "c", "startWith": "$a", "connectFromField": "f", "connectToField": "t", "as": "x", "restrictSearchWithMatch": {"a": 1}})",
         R"(GraphLookup { from: "c", start_with: Ref(FieldRef("a")), connect_from_field: "f", connect_to_field: "t", as_var: "x", max_depth: None, depth_field: None, restrict_search_with_match: Some(Document({"a": Literal(Int32(1))})) })"},
        {R"({"from": "c", "startWith": "$a", "connectFromField": "f", "connectToField": "t", "as": "x", "restrictSearchWithMatch": {"a": {"$gt": 1, "$lt": 5}}})",
         R"(GraphLookup { from: "c", start_with: Ref(FieldRef("a")), connect_from_field: "f", connect_to_field: "t", as_var: "x", max_depth: None, depth_field: None, restrict_search_with_match: Some(Document({"a": Document({"$gt": Literal(Int32(1)), "$lt": Literal(Int32(5))})})) })"},
    });
}

// Covers the $rankFusion body: its input pipelines, optional weights and score-details flag.
TEST(RankFusionStage, InputsAndCombination) {
    // Named pipelines keep their key order. Integer weights become f64, so 2 becomes 2.0.
    // scoreDetails must be a real boolean, so 1 is refused. A combination document needs weights.
    expect_reads<RankFusion>({
        {R"({"input": {"pipelines": {"p": [], "q": [{"$limit": 1}]}}})",
         R"(RankFusion { input: RankFusionInput { pipelines: {"p": [], "q": [Limit(1)]} }, combination: None, score_details: None })"},
        {R"({"input": {"pipelines": {}}, "combination": {"weights": {"p": 2}}, "scoreDetails": true})",
         "RankFusion { input: RankFusionInput { pipelines: {} }, combination: "
         R"(Some(RankFusionCombination { weights: {"p": 2.0} }), score_details: Some(true) })"},
        {R"({"input": {"pipelines": {}}, "scoreDetails": 1})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"input": {"pipelines": {}}, "combination": {}})", "error: missing field `weights`"},
    });
    // Unknown keys are skipped. The array form holds one element, the pipelines map, and both
    // empty and two-element arrays are refused with their lengths. Each pipeline value must be an
    // array of stages.
    expect_reads<RankFusionInput>({
        {R"({"pipelines": {}, "x": 1})", "RankFusionInput { pipelines: {} }"},
        {R"([{"a": []}])", R"(RankFusionInput { pipelines: {"a": []} })"},
        {R"([])", "error: invalid length 0, expected struct RankFusionInput with 1 element"},
        {R"([{}, {}])", "error: invalid length 2, expected 1 element in sequence"},
        {R"("x")", R"(error: invalid type: string "x", expected struct RankFusionInput)"},
        {R"({})", "error: missing field `pipelines`"},
        {R"({"pipelines": {"a": {"$limit": 1}}})", "error: invalid type: map, expected a sequence"},
    });
    // The optional map reads null as None and {} as Some({}). An array is refused by the map
    // reader rather than read as None.
    expect_reads<std::optional<OrderedMap<Expression>>>({
        {R"(null)", "None"},
        {R"({})", "Some({})"},
        {R"([])", "error: invalid type: sequence, expected a map"},
    });
}

// Covers the $geoNear body, the forms its near point may take, and the field order of its array
// form.
TEST(GeoNearStage, PointsAndFields) {
    // near may be a GeoJSON document, a two-element legacy array, or [type, coordinates].
    // Coordinates keep their numeric type. maxDistance takes any value, such as "far", and a null
    // minDistance is None. In the nine-element array form, near is the seventh element.
    expect_reads<Stage>({
        {R"({"$geoNear": {"near": {"type": "Point", "coordinates": [-73.99, 40.73]}, "distanceField": "dist"}})",
         R"(GeoNear(GeoNear { distance_field: "dist", distance_multiplier: None, include_locs: None, key: None, max_distance: None, min_distance: None, near: GeoJSON(GeoJSON { type: "Point", coordinates: [Double(-73.99), Double(40.73)] }), query: None, spherical: None }))"},
        {R"({"$geoNear": {"near": [1, 2], "distanceField": "d", "spherical": true, "maxDistance": "far", "minDistance": null, "query": {"a": 1}}})",
         R"(GeoNear(GeoNear { distance_field: "d", distance_multiplier: None, include_locs: None, key: None, max_distance: Some(String("far")), min_distance: None, near: Legacy([Int32(1), Int32(2)]), query: Some(Field(MatchField { field: FieldRef("a"), ops: {Eq: Int32(1)} })), spherical: Some(true) }))"},
        {R"({"$geoNear": ["d", null, null, null, null, null, ["Point", [1, 2]], null, null]})",
         R"(GeoNear(GeoNear { distance_field: "d", distance_multiplier: None, include_locs: None, key: None, max_distance: None, min_distance: None, near: GeoJSON(GeoJSON { type: "Point", coordinates: [Int32(1), Int32(2)] }), query: None, spherical: None }))"},
    });
    // On an empty document distanceField is reported before near, which follows declaration order.
    // query holds a single MatchExpression, so a two-field document that $match accepts as a list
    // fails here. The array form needs all nine elements.
    expect_reads<GeoNear>({
        {R"({"distanceField": "d"})", "error: missing field `near`"},
        {R"({})", "error: missing field `distanceField`"},
        {R"({"distanceField": "d", "near": [1, 2], "spherical": 1})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"distanceField": "d", "near": [1, 2], "query": {"a": 1, "b": 2}})",
         "error: data did not match any variant of untagged enum MatchExpression"},
        {R"(["d", null, null, null, null, null, [1, 2], null])",
         "error: invalid length 8, expected struct GeoNear with 9 elements"},
    });
    // Extra keys such as crs are skipped. Three coordinates fail both the GeoJSON and the legacy
    // form, as does a non-string type.
    expect_reads<GeoNearPoint>({
        {R"(["Point", [1, 2]])",
         R"(GeoJSON(GeoJSON { type: "Point", coordinates: [Int32(1), Int32(2)] }))"},
        {R"({"type": "Point", "coordinates": [1, 2], "crs": {}})",
         R"(GeoJSON(GeoJSON { type: "Point", coordinates: [Int32(1), Int32(2)] }))"},
        {R"({"type": "Point", "coordinates": [1, 2, 3]})",
         "error: data did not match any variant of untagged enum GeoNearPoint"},
        {R"([1, 2, 3])", "error: data did not match any variant of untagged enum GeoNearPoint"},
        {R"("x")", "error: data did not match any variant of untagged enum GeoNearPoint"},
        {R"({"type": 5, "coordinates": [1, 2]})",
         "error: data did not match any variant of untagged enum GeoNearPoint"},
    });
}

// Covers $setWindowFields: its record, each output entry, and the window bounds.
TEST(WindowStages, SetWindowFields) {
    // output is required. sortBy values are i8, so 1.0 fails as a floating point and 200 fails as
    // out of range.
    expect_reads<SetWindowFields>({
        {R"({"output": {}})", "SetWindowFields { partition_by: None, sort_by: None, output: {} }"},
        {R"({"sortBy": {"t": 1}})", "error: missing field `output`"},
        {R"({"sortBy": {"t": -1}, "output": {}})",
         R"(SetWindowFields { partition_by: None, sort_by: Some({"t": -1}), output: {} })"},
        {R"({"sortBy": {"t": 1.0}, "output": {}})",
         "error: invalid type: floating point `1.0`, expected i8"},
        {R"({"sortBy": {"t": 200}, "output": {}})",
         "error: invalid value: integer `200`, expected i8"},
    });
    // An output entry holds exactly one operator key starting with '$', plus an optional "window"
    // in either order. One non-'$' key gives the start-with message. Two such keys give "no window
    // operator found", and an empty document gives the could-not-be-parsed text. A third key gives
    // a length error, and window must be a document.
    expect_reads<SetWindowFieldsOutput>({
        {R"({"$sum": "$x"})",
         R"(SetWindowFieldsOutput { window_func: UntaggedOperator(UntaggedOperator { op: Sum, args: [Ref(FieldRef("x"))] }), window: None })"},
        {R"({"window": {"documents": ["unbounded", "current"]}, "$sum": "$x"})",
         R"(SetWindowFieldsOutput { window_func: UntaggedOperator(UntaggedOperator { op: Sum, args: [Ref(FieldRef("x"))] }), window: Some(Window { documents: Some([String("unbounded"), String("current")]), range: None, unit: None }) })"},
        {R"({"$sum": 1, "$avg": 1})", "error: multiple window operators found: '$sum' and '$avg'"},
        {R"({"sum": 1})", "error: expected window operator key to start with '$' but found 'sum'"},
        {R"({"$sum": 1, "frame": {}})", "error: expected key 'window' but found 'frame'"},
        {R"({"frame": {}, "$sum": 1})", "error: expected key 'window' but found 'frame'"},
        {R"({"a": 1, "b": 2})", "error: no window operator found"},
        {R"({})", "error: setWindowFields output could not be parsed"},
        {R"({"$sum": 1, "window": {}, "t": 2})",
         "error: invalid length 3, expected 2 elements in map"},
        {R"({"$sum": 1, "window": 5})", "error: invalid type: integer `5`, expected struct Window"},
        {R"(5)",
         R"(error: invalid type: integer `5`, expected {"$op": <expression>, "window": {"documents": [<lower boundary>, <upper boundary>], "range": [<lower boundary>, <upper boundary>], "unit": <time unit>}})"},
    });
    // documents and range take the first two elements of a longer array, so [-1, 1, 5] keeps -1
    // and 1, while one element is refused. The array form is [documents, range, unit], and a bare
    // null is refused.
    expect_reads<Window>({
        {R"({"documents": [-1, 1, 5]})",
         "Window { documents: Some([Int32(-1), Int32(1)]), range: None, unit: None }"},
        {R"({"documents": [0]})", "error: invalid length 1, expected an array of length 2"},
        {R"({"range": "x"})", R"(error: invalid type: string "x", expected an array of length 2)"},
        {R"({"unit": "day"})", R"(Window { documents: None, range: None, unit: Some("day") })"},
        {R"([null, [0, 10], "day"])",
         R"(Window { documents: None, range: Some([Int32(0), Int32(10)]), unit: Some("day") })"},
        {R"([null])", "error: invalid length 1, expected struct Window with 3 elements"},
        {R"(null)", "error: invalid type: unit value, expected struct Window"},
        // Typed values other than numbers and texts are read as an empty window.
        {R"({"#date": 5})", "Window { documents: None, range: None, unit: None }"},
    });
}

// Covers $densify and $fill: their bodies, bounds, fill methods and value entries.
TEST(WindowStages, DensifyAndFill) {
    // Densify bounds are "full" or a two-element array, with unit optional. Each $fill output
    // entry has exactly one key, "method" or "value", and having both fails. Methods are lowercase
    // only, a bare string is refused, and partitionByFields must be all strings.
    expect_reads<Stage>({
        {R"({"$densify": {"field": "t", "range": {"step": 1, "bounds": "full"}}})",
         R"(Densify(Densify { field: "t", partition_by_fields: None, range: DensifyRange { step: Int32(1), bounds: Full, unit: None } }))"},
        {R"({"$densify": {"field": "t", "range": {"step": 1, "bounds": [0, 10], "unit": "hour"}}})",
         R"(Densify(Densify { field: "t", partition_by_fields: None, range: DensifyRange { step: Int32(1), bounds: Array([Int32(0), Int32(10)]), unit: Some("hour") } }))"},
        {R"({"$fill": {"output": {"a": {"method": "linear"}, "b": {"value": 0}}}})",
         R"(Fill(Fill { partition_by: None, partition_by_fields: None, sort_by: None, output: {"a": Method(Linear), "b": Value(Literal(Int32(0)))} }))"},
        {R"({"$fill": {"output": {"a": {"method": "LINEAR"}}}})", NO_STAGE},
        {R"({"$fill": {"output": {"a": "value"}}})", NO_STAGE},
        {R"({"$fill": {"output": {"a": {"value": 1, "method": "locf"}}}})", NO_STAGE},
        {R"({"$fill": {"partitionByFields": ["a", 1], "output": {}}})", NO_STAGE},
    });
    // field is the one required key of Densify, so an empty body reports it.
    expect_reads<Densify>({{R"({})", "error: missing field `field`"}});
    // The bounds keywords are lowercase and case-sensitive, so "FULL" fails. An array bound must
    // have exactly two elements.
    expect_reads<DensifyRangeBounds>({
        {R"("partition")", "Partition"},
        {R"("FULL")", "error: data did not match any variant of untagged enum DensifyRangeBounds"},
        {R"([0])", "error: data did not match any variant of untagged enum DensifyRangeBounds"},
        {R"([0, 10, 20])",
         "error: data did not match any variant of untagged enum DensifyRangeBounds"},
    });
    // Only linear and locf are methods, and the message for an unknown one lists both.
    expect_reads<FillMethod>(
        {{R"("locf")", "Locf"},
         {R"("x")", "error: unknown variant `x`, expected `linear` or `locf`"}});
}

}  // namespace
}  // namespace agg_ast::definitions
