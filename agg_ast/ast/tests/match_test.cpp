// The match language: one predicate at a time, as "$match" hands them over.

#include <gtest/gtest.h>

#include "agg_ast/ast/custom_readers.hpp"
#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::expect_reads;
using testing::read_text;
using testing::read_value;

constexpr std::string_view NO_PREDICATE =
    "error: data did not match any variant of untagged enum MatchExpression";

// A one-key document whose key does not start with "$" reads as a field condition. A plain value,
// including an array or null, becomes a single Eq. An operator document becomes its map of
// operators in the order written, and an empty document becomes an empty map. Operator values are
// not checked at this level, so "$in": 5 and "$size": "x" both read.
TEST(MatchLanguage, FieldConditions) {
    // A "#regex" value or an extended-JSON "$date" under "$eq" is an Eq operand, not a regex or
    // date predicate. NO_PREDICATE is expected both for unknown "$" keys and for an "$expr" whose
    // expression is refused, and also when a sibling key such as "$b" fails the document.
    expect_reads<MatchExpression>({
        {R"({"a": 5})", R"(Field(MatchField { field: FieldRef("a"), ops: {Eq: Int32(5)} }))"},
        {R"({"a.b": [1, 2]})",
         R"(Field(MatchField { field: FieldRef("a.b"), ops: {Eq: Array([Int32(1), Int32(2)])} }))"},
        {R"({"a": null})", R"(Field(MatchField { field: FieldRef("a"), ops: {Eq: Null} }))"},
        {R"({"a": {}})", R"(Field(MatchField { field: FieldRef("a"), ops: {} }))"},
        {R"({"a": {"$gt": 1, "$lt": 5}})",
         R"(Field(MatchField { field: FieldRef("a"), ops: {Gt: Int32(1), Lt: Int32(5)} }))"},
        {R"({"a": {"$in": 5, "$size": "x"}})",
         R"(Field(MatchField { field: FieldRef("a"), ops: {In: Int32(5), Size: String("x")} }))"},
        {R"({"a": {"#regex": ["x", "i"]}})",
         R"(Field(MatchField { field: FieldRef("a"), ops: {Eq: Regex { pattern: "x", options: "i" }} }))"},
        {R"({"a": {"$eq": {"$date": {"$numberLong": "5"}}}})",
         R"(Field(MatchField { field: FieldRef("a"), ops: {Eq: DateTime(1970-01-01 0:00:00.005 +00:00:00)} }))"},
        // A "$" key is an operator, never a field: an unknown one, or an "$expr" whose
        // expression does not read, is no predicate.
        {R"({"$sort": 1})", NO_PREDICATE},
        {R"({"$expr": {"$filter": 5}})", NO_PREDICATE},
        {R"({"$expr": [{"$foo": 1}]})", NO_PREDICATE},
        {R"({"a": {"$not": {"$gt": 1}}, "$b": 1})", NO_PREDICATE},
        // A document value must consist of operators.
        {R"({"a": {"b": 1}})", NO_PREDICATE},
        {R"({"a": 1, "b": 2})", NO_PREDICATE},
    });
    // The ops map keeps the order its keys were written in and compares by it, so the same two
    // operators in swapped order give values that are not equal.
    EXPECT_NE(read_value<MatchExpression>(R"({"a": {"$gt": 1, "$lt": 5}})"),
              read_value<MatchExpression>(R"({"a": {"$lt": 5, "$gt": 1}})"));

    // Read on its own, MatchField checks the key count before anything else, so an empty document
    // and a two-key one fail with the count in the message. A non-document fails on its type.
    expect_reads<MatchField>({
        {R"({})",
         "error: invalid map length: 0, expected exactly 1 key-value pair in MatchField expression "
         "context"},
        {R"({"a": 1, "b": 2})",
         "error: invalid map length: 2, expected exactly 1 key-value pair in MatchField expression "
         "context"},
        {R"(5)", "error: invalid type: integer `5`, expected a map"},
    });
    // A non-"$" key inside the operator document is taken as an operator name and refused, with a
    // message listing every accepted name. The same input read as a MatchExpression above only
    // yields NO_PREDICATE, so this is the place to see the detailed error.
    const std::string unknown = read_text<MatchField>(R"({"a": {"b": 1}})");
    EXPECT_EQ(unknown,
              "error: Failed to deserialize operator name: unknown variant `b`, expected one of "
              "`$eq`, `$gt`, `$gte`, `$in`, `$lt`, `$lte`, `$ne`, `$nin`, `$exists`, `$type`, "
              "`$size`, `$mod`, `$bitsAnySet`, `$bitsAnyClear`, `$bitsAllSet`, `$bitsAllClear`, "
              "`$all`, `$geoIntersects`, `$geoWithin`, `$near`, `$nearSphere`");
}

// "$regex" with "$options" reads as a regex predicate in either key order, and other operators
// beside them, such as "$exists", are dropped.
TEST(MatchLanguage, RegexNotAndElemMatch) {
    // "$not" keeps an operator document as Query, and a BSON regex as Regex. Any other value,
    // including a "$regex" document or the integer 5, is kept unread inside Regex(...). Inside
    // "$not", an "$elemMatch" document drops its sibling "$size". A "$not" beside another operator
    // fails. "$elemMatch" of operators or {} is Value, while "$elemMatch" of field predicates is
    // Query, and a nested non-operator document there fails.
    expect_reads<MatchExpression>({
        {R"({"a": {"$regex": "x", "$options": "i", "$exists": true}})",
         R"(Misc(Regex(MatchRegex { field: FieldRef("a"), pattern: String("x"), options: Some(String("i")) })))"},
        {R"({"a": {"$options": "i", "$regex": "x"}})",
         R"(Misc(Regex(MatchRegex { field: FieldRef("a"), pattern: String("x"), options: Some(String("i")) })))"},
        {R"({"a": {"$regex": {"#regex": ["x", "i"]}}})",
         R"(Misc(Regex(MatchRegex { field: FieldRef("a"), pattern: Regex { pattern: "x", options: "i" }, options: None })))"},
        {R"({"a": {"$not": {"$gt": 5}}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Query({Gt: Int32(5)}) })))"},
        {R"({"a": {"$not": {"#regex": ["x", ""]}}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Regex(Regex { pattern: "x", options: "" }) })))"},
        {R"({"a": {"$not": {"$regex": "x"}}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Regex(Document({"$regex": String("x")})) })))"},
        {R"({"a": {"$not": {}}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Query({}) })))"},
        {R"({"a": {"$not": 5}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Regex(Int32(5)) })))"},
        {R"({"a": {"$not": {"$elemMatch": {"$gt": 1}, "$size": 2}}})",
         R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Element(Value({Gt: Int32(1)})) })))"},
        {R"({"a": {"$not": {"$gt": 5}, "$exists": true}})", NO_PREDICATE},
        {R"({"a": {"$elemMatch": {}}})",
         R"(Misc(Element(MatchElement { field: FieldRef("a"), query: Value({}) })))"},
        {R"({"a": {"$elemMatch": {"b": 1, "c": {"$gt": 2}}}})",
         R"(Misc(Element(MatchElement { field: FieldRef("a"), query: Query(MatchArrayQuery { query: [Field(MatchField { field: FieldRef("b"), ops: {Eq: Int32(1)} }), Field(MatchField { field: FieldRef("c"), ops: {Gt: Int32(2)} })] }) })))"},
        {R"({"a": {"$elemMatch": {"b": {"c": 1}}}})", NO_PREDICATE},
    });
    // MatchNot alone needs a document value, exactly one outer key, exactly one inner key, and
    // that inner key spelled "$not". Each rule has its own message, and a near miss like "$nott"
    // is named in the error.
    expect_reads<MatchNot>({
        {R"({"a": 5})", "error: expected a map in MatchNot context, found Int32(5)"},
        {R"({"a": 1, "b": 2})",
         "error: invalid map length: 2, expected exactly 1 key-value pair in $not context"},
        {R"({"a": {"$not": 1, "b": 2}})",
         "error: invalid map length: 2, expected exactly 1 key-value pair in $not expression "
         "context"},
        {R"({"a": {"$nott": 1}})",
         "error: invalid key: $nott, expected $not in $not expression context"},
    });
    // MatchRegex errors print the value they found: a document without "$regex" is shown whole,
    // and an ObjectId written as "#oid" is refused as not a map.
    expect_reads<MatchRegex>({
        {R"({"a": {"x": 1}})",
         R"(error: expected $regex key in MatchRegex context, found Document({"x": Int32(1)}))"},
        {R"({"a": {"#oid": "5f0a1b2c3d4e5f60718293a4"}})",
         R"(error: expected a map in MatchRegex context, found ObjectId("5f0a1b2c3d4e5f60718293a4"))"},
    });
    // MatchElement applies the one-key and key-name checks of MatchNot, with "$elemMatch" as the
    // required key.
    expect_reads<MatchElement>({
        {R"({"a": {"$elemMatch": 1, "b": 2}})",
         "error: invalid map length: 2, expected exactly 1 key-value pair in $elemMatch expression "
         "context"},
        {R"({"a": {"b": 1}})",
         "error: invalid key: b, expected $elemMatch in $elemMatch expression context"},
    });
}

// "$and", "$or" and "$nor" take a list. An empty list reads, but an empty document or a
// non-document element fails the whole predicate. An array element such as ["$x"] reads through
// MatchExpr's one-element sequence form, giving Expr(Ref x).
TEST(MatchLanguage, LogicalOperators) {
    // A list element of several keys becomes a nested And of its one-key predicates in written
    // order, and it fails as a whole if any key fails, as with "b": {"c": 1}. A value that is not
    // a list fails instead of being read as a field named "$and".
    expect_reads<MatchExpression>({
        {R"({"$and": []})", "Logical(And([]))"},
        {R"({"$or": [{"a": 1}, {"b": 2}]})",
         R"(Logical(Or([Field(MatchField { field: FieldRef("a"), ops: {Eq: Int32(1)} }), Field(MatchField { field: FieldRef("b"), ops: {Eq: Int32(2)} })])))"},
        {R"({"$nor": [["$x"]]})",
         R"(Logical(Nor([Expr(MatchExpr { expr: Ref(FieldRef("x")) })])))"},
        {R"({"$and": [{}]})", NO_PREDICATE},
        {R"({"$and": [5]})", NO_PREDICATE},
        // A list element of several keys is the conjunction of its one-key predicates.
        {R"({"$or": [{"a": 1, "b": {"$gt": 2}}]})",
         R"(Logical(Or([Logical(And([Field(MatchField { field: FieldRef("a"), ops: {Eq: Int32(1)} }), Field(MatchField { field: FieldRef("b"), ops: {Gt: Int32(2)} })]))])))"},
        {R"({"$and": [{"$expr": "$x", "y": 1}]})",
         R"(Logical(And([Logical(And([Expr(MatchExpr { expr: Ref(FieldRef("x")) }), Field(MatchField { field: FieldRef("y"), ops: {Eq: Int32(1)} })]))])))"},
        {R"({"$nor": [{"a": 1, "b": {"c": 1}}]})", NO_PREDICATE},
        // The logical operators are never field names.
        {R"({"$and": 5})", NO_PREDICATE},
        {R"({"$or": {"a": 1}})", NO_PREDICATE},
        {R"({"$nor": {"$not": {"$gt": 1}}})", NO_PREDICATE},
        {R"({"$and": {"$regex": "x"}})", NO_PREDICATE},
    });
}

// "$expr" reads any expression. The whole document is offered to each form, so with {"$expr":
// "$x", "x": 1} the "$expr" form reads and "x" is dropped rather than becoming a conjunction;
// "$where" behaves the same.
TEST(MatchLanguage, OperatorForms) {
    // "$text" needs "$search", "$comment" needs a string, and "$jsonSchema" keeps its document
    // unread. An empty document or a bare integer is no predicate.
    expect_reads<MatchExpression>({
        {R"({"$expr": {"$eq": ["$a", 1]}})",
         R"(Expr(MatchExpr { expr: UntaggedOperator(UntaggedOperator { op: Eq, args: [Ref(FieldRef("a")), Literal(Int32(1))] }) }))"},
        // Read whole (not split by keys), the first form that reads wins.
        {R"({"$expr": "$x", "x": 1})", R"(Expr(MatchExpr { expr: Ref(FieldRef("x")) }))"},
        {R"({"$where": "w", "a": 1})", R"(Misc(Where(MatchWhere { code: String("w") })))"},
        {R"({"$text": {"$search": "x"}})",
         R"(Misc(Text(MatchText { expr: MatchTextContents { search: "x", language: None, case_sensitive: None, diacritic_sensitive: None } })))"},
        {R"({"$text": {}})", NO_PREDICATE},
        {R"({"$comment": "c"})", R"(Misc(Comment(MatchComment { comment: "c" })))"},
        {R"({"$comment": 5})", NO_PREDICATE},
        {R"({"$jsonSchema": {"required": ["a"]}})",
         R"(Misc(JsonSchema(MatchJsonSchema { schema: Document({"required": Array([String("a")])}) })))"},
        {R"({})", NO_PREDICATE},
        {R"(5)", NO_PREDICATE},
    });
    // MatchExpr also reads from a one-element sequence. An empty sequence and a two-element one
    // fail in different checks, so their messages differ. A document needs the "$expr" key.
    expect_reads<MatchExpr>({
        {R"([])", "error: invalid length 0, expected struct MatchExpr with 1 element"},
        {R"([1, 2])", "error: invalid length 2, expected 1 element in sequence"},
        {R"({"x": 1})", "error: missing field `$expr`"},
        {R"(5)", "error: invalid type: integer `5`, expected struct MatchExpr"},
    });
    // "$caseSensitive" must be a real boolean, so 1 is refused, and "$search" is required. The
    // sequence form needs all four fields, so three elements fail.
    expect_reads<MatchTextContents>({
        {R"({"$search": "x", "$caseSensitive": 1})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"$language": "en"})", "error: missing field `$search`"},
        {R"(["x", null, true])",
         "error: invalid length 3, expected struct MatchTextContents with 4 elements"},
    });
}

// get_single_entry gives nullopt for an empty document. For several keys it does not fail: {"k":
// [1], "x": 2} gives ("k", [1]), the first entry.
TEST(MatchLanguage, SingleEntry) {
    EXPECT_EQ(custom_readers::get_single_entry(bson::Document()), std::nullopt);
    const auto entry =
        custom_readers::get_single_entry(testing::bson_document(R"({"k": [1], "x": 2})"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->first, "k");
    EXPECT_EQ(entry->second, bson_value("[1]"));
}

}  // namespace
}  // namespace agg_ast::definitions
