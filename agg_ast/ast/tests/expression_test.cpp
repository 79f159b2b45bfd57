// Expressions: references, literals, positional and named-argument operators, and the order in
// which the forms are tried.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agg_ast/ast/custom_readers.hpp"
#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::expect_reads;
using testing::read_text;
using testing::read_value;

// Inputs that fit none of Expression's forms all fail with this one message, which does not say
// which form came closest.
constexpr std::string_view NO_EXPRESSION =
    "error: data did not match any variant of untagged enum Expression";

// A string starting with "$$" is a variable reference with those two characters dropped, so "$$$x"
// names "$x". A string starting with one "$" is a field reference, and any other string, including
// "", is a string literal.
TEST(ExpressionReader, ReferencesAndLiterals) {
    expect_reads<Expression>({
        {R"("$a.b")", R"(Ref(FieldRef("a.b")))"},
        {R"("$$CURRENT.x")", R"(Ref(VariableRef("CURRENT.x")))"},
        {R"("$")", R"(Ref(FieldRef("")))"},
        {R"("$$")", R"(Ref(VariableRef("")))"},
        {R"("$$$x")", R"(Ref(VariableRef("$x")))"},
        {R"("a$b")", R"(Literal(String("a$b")))"},
        {R"("")", R"(Literal(String("")))"},
        {R"(5)", "Literal(Int32(5))"},
        {R"({"#long": 5})", "Literal(Int64(5))"},
        {R"(5.0)", "Literal(Double(5.0))"},
        {R"(null)", "Literal(Null)"},
        {R"({"#undefined": 1})", "Literal(Undefined)"},
        {R"({"#oid": "5f0a1b2c3d4e5f60718293a4"})",
         R"(Literal(ObjectId("5f0a1b2c3d4e5f60718293a4")))"},
        // Wrapper documents written by hand read as the typed values they denote; a malformed
        // one is an unknown operator, no expression.
        {R"({"$oid": "5f0a1b2c3d4e5f60718293a4"})",
         R"(Literal(ObjectId("5f0a1b2c3d4e5f60718293a4")))"},
        {R"({"$oid": "xyz"})", "error: data did not match any variant of untagged enum Expression"},
        {R"({"$numberLong": "5"})", "Literal(Int64(5))"},
        {R"({})", "Document({})"},
        {R"([])", "Array([])"},
        {R"([1, "$a"])", R"(Array([Literal(Int32(1)), Ref(FieldRef("a"))]))"},
    });
    // Read on its own, Ref rejects a string without '$' as a bad value and a non-string as a bad
    // type.
    EXPECT_EQ(read_text<Ref>(R"("abc")"),
              R"(error: invalid value: string "abc", expected a string beginning with '$')");
    EXPECT_EQ(read_text<Ref>(R"(5)"),
              "error: invalid type: integer `5`, expected a string beginning with '$'");
    // LiteralValue refuses documents and arrays outright; inside Expression those become the
    // Document and Array forms instead.
    EXPECT_EQ(read_text<LiteralValue>(R"({"a": 1})"),
              "error: expected a literal value, found a document or array");
}

TEST(ExpressionReader, OrderOfForms) {
    // The same operator can read in two forms: "$cond" with a three-element array reads as the
    // named Cond record, while "$cond": 5 falls back to the positional form with a single
    // argument.
    expect_reads<Expression>({
        {R"({"$add": [1, "$a"]})",
         R"(UntaggedOperator(UntaggedOperator { op: Add, args: [Literal(Int32(1)), Ref(FieldRef("a"))] }))"},
        {R"({"$cond": [true, 1, 2]})",
         "TaggedOperator(Cond(Cond { if: Literal(Boolean(true)), then: Literal(Int32(1)), else: "
         "Literal(Int32(2)) }))"},
        {R"({"a": "$x", "b": {"$literal": 1}})",
         R"(Document({"a": Ref(FieldRef("x")), "b": UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Int32(1))] })}))"},
        // A named-argument operator whose arguments do not read falls through to the
        // positional form for "$cond" and "$sqlSum"; any other is no expression (never a
        // document of the operator's own text).
        {R"({"$filter": 5})", NO_EXPRESSION},
        {R"({"$cond": 5})",
         "UntaggedOperator(UntaggedOperator { op: Cond, args: [Literal(Int32(5))] })"},
        {R"({"$sqlSum": ["$a", "$b"]})",
         R"(UntaggedOperator(UntaggedOperator { op: SqlSum, args: [Ref(FieldRef("a")), Ref(FieldRef("b"))] }))"},
        {R"({"$dateSubtract": {"unit": "day"}})", NO_EXPRESSION},
        // Operator names are exact; an unknown one, an operator with other keys beside it, and
        // an operator key after a field are no expressions.
        {R"({"$Add": [1, 2]})", NO_EXPRESSION},
        {R"({"$add": [1, 2], "$sum": 1})", NO_EXPRESSION},
        {R"({"$cond": [1, 2, 3], "x": 1})", NO_EXPRESSION},
        {R"({"x": 1, "$add": [1, 2]})", NO_EXPRESSION},
        {R"({"a": {"b": [{"$foo": 1}]}})", NO_EXPRESSION},
        // An operator that does not read fails every expression around it.
        {R"({"$add": [1, {"$switch": {"branches": 5}}]})", NO_EXPRESSION},
        {R"({"$filter": {"input": "$a", "cond": {"$filter": 5}}})", NO_EXPRESSION},
        {R"({"$rank": {}})", "TaggedOperator(Rank(EmptyDoc))"},
        {R"("$rank")", R"(Ref(FieldRef("rank")))"},
        {R"({"$regexMatch": {"input": "$a", "regex": "x"}})",
         R"(TaggedOperator(Regex(RegexAggExpression { input: Ref(FieldRef("a")), regex: Literal(String("x")), options: None })))"},
        {R"({"$maxN": {"input": "$a", "n": 2}})",
         R"(TaggedOperator(MaxNArrayElement(NArrayOp { input: Ref(FieldRef("a")), n: Literal(Int32(2)) })))"},
    });
}

TEST(UntaggedOperators, Arguments) {
    // A non-array value is a single argument, and an array is the argument list. So [[1, 2]]
    // passes one array argument, and [] passes none.
    expect_reads<Expression>({
        {R"({"$toUpper": "$s"})",
         R"(UntaggedOperator(UntaggedOperator { op: ToUpper, args: [Ref(FieldRef("s"))] }))"},
        {R"({"$size": [[1, 2]]})",
         "UntaggedOperator(UntaggedOperator { op: Size, args: [Array([Literal(Int32(1)), "
         "Literal(Int32(2))])] })"},
        {R"({"$concatArrays": []})",
         "UntaggedOperator(UntaggedOperator { op: ConcatArrays, args: [] })"},
        {R"({"$zqlBetween": ["$a", 1, 2]})",
         R"(UntaggedOperator(UntaggedOperator { op: ZqlBetween, args: [Ref(FieldRef("a")), Literal(Int32(1)), Literal(Int32(2))] }))"},
        // "$literal" holds one argument, its value exactly as written: references, operator
        // documents and unknown "$" keys are text, an array is one value (not a list of
        // arguments), and nothing inside is read as an expression.
        {R"({"$literal": "$x"})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(String("$x"))] }))"},
        {R"({"$literal": 5})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Int32(5))] }))"},
        {R"({"$literal": [5]})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Array([Int32(5)]))] }))"},
        {R"({"$literal": []})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Array([]))] }))"},
        {R"({"$literal": ["$$y", "$z", 1]})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Array([String("$$y"), String("$z"), Int32(1)]))] }))"},
        {R"({"$literal": {"a": "$x"}})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Document({"a": String("$x")}))] }))"},
        {R"({"$literal": {"$add": [1, {"$foo": [[]]}], "b": {}}})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(Document({"$add": Array([Int32(1), Document({"$foo": Array([Array([])])})]), "b": Document({})}))] }))"},
        {R"({"$literal": {"#oid": "5f0a1b2c3d4e5f60718293a4"}})",
         R"(UntaggedOperator(UntaggedOperator { op: Literal, args: [Literal(ObjectId("5f0a1b2c3d4e5f60718293a4"))] }))"},
    });
}

TEST(UntaggedOperators, ReaderErrors) {
    // The empty document is refused so that Expression can read {} as a Document. A two-key map
    // fails on its length before its operator name is looked at.
    expect_reads<UntaggedOperator>({
        {R"(5)", R"(error: invalid type: integer `5`, expected {"$op": [args]})"},
        {R"({})", "error: fail when there are no keys; this lets empty doc be parsed as Document"},
        {R"({"$add": 1, "b": 2})", "error: invalid length 2, expected 1 element in map"},
    });
    // The unknown-name message lists every untagged keyword. Only the two ends of that long list
    // are pinned here.
    const std::string unknown = read_text<UntaggedOperator>(R"({"$Add": 1})");
    EXPECT_TRUE(
        unknown.starts_with("error: Failed to deserialize operator name: unknown variant "
                            "`$Add`, expected one of `$abs`, `$acos`, `$acosh`, "))
        << unknown;
    EXPECT_TRUE(unknown.ends_with("`$tsIncrement`, `$tsSecond`, `$type`")) << unknown;
}

// Checks names whose keyword is not simply the enumerator in lower camel case (NotIn is "$nin",
// TSIncrement is "$tsIncrement"). `display` is the keyword in double quotes, and the debug text is
// the enumerator name.
TEST(UntaggedOperators, NameForms) {
    struct NameCase {
        UntaggedOperatorName op;
        std::string_view keyword, debug;
    };
    for (const NameCase& c :
         {NameCase{UntaggedOperatorName::NotIn, "$nin", "NotIn"},
          NameCase{UntaggedOperatorName::TSIncrement, "$tsIncrement", "TSIncrement"},
          NameCase{UntaggedOperatorName::Strcasecmp, "$strcasecmp", "Strcasecmp"},
          NameCase{UntaggedOperatorName::SqlStrLenCP, "$sqlStrLenCP", "SqlStrLenCP"},
          NameCase{UntaggedOperatorName::Type, "$type", "Type"}}) {
        EXPECT_EQ(keyword(c.op), c.keyword);
        EXPECT_EQ(display(c.op), fmt::format("\"{}\"", c.keyword));
        EXPECT_EQ(common::debug_string(c.op), c.debug);
    }
}

TEST(TaggedOperators, ReaderErrors) {
    // These errors come from the keyword-tagged readers: a map with more than one key, a value
    // that is neither string nor map, and a bare keyword with no body. An absent optional field
    // such as "chars" reads as None.
    expect_reads<TaggedOperator>({
        {R"({"$cond": [1, 2, 3], "x": 1})",
         "error: invalid value: map, expected map with a single key"},
        {R"(5)", "error: invalid type: integer `5`, expected string or map"},
        {R"("$cond")", "error: invalid type: unit variant, expected newtype variant"},
        {R"({"$ltrim": {"input": "$a"}})",
         R"(LTrim(Trim { input: Ref(FieldRef("a")), chars: None }))"},
    });
    // Tagged keywords form a list separate from the untagged one, starting at `$accumulator` and
    // ending at `$sqlSum`.
    const std::string unknown = read_text<TaggedOperator>(R"({"$Cond": 1})");
    EXPECT_TRUE(unknown.starts_with(
        "error: unknown variant `$Cond`, expected one of `$accumulator`, `$function`, "))
        << unknown;
    EXPECT_TRUE(unknown.ends_with("`$sqlStdDevSamp`, `$sqlSum`")) << unknown;
}

TEST(TaggedOperators, FieldSetterName) {
    // The "field" entry is taken out of the document whether or not it yields a name, so every
    // rest lacks "field". A name comes from a plain string or from a "$literal" of a string; a
    // field reference, a number or a literal array gives none.
    struct SetterCase {
        std::string_view document;
        std::optional<std::string> name;
        std::string_view rest;
    };
    for (const SetterCase& c : {
             SetterCase{R"({"field": "a", "input": 1})", "a", R"({"input": Literal(Int32(1))})"},
             SetterCase{R"({"field": {"$literal": "$a.b"}})", "$a.b", "{}"},
             // The literal is the array, no name.
             SetterCase{R"({"field": {"$literal": ["x", "y"]}})", std::nullopt, "{}"},
             SetterCase{R"({"field": 1})", std::nullopt, "{}"},
             SetterCase{R"({"field": "$a"})", std::nullopt, "{}"},
             SetterCase{R"({"input": 1})", std::nullopt, R"({"input": Literal(Int32(1))})"},
         }) {
        SCOPED_TRACE(c.document);
        Expression e = read_value<Expression>(c.document);
        // `read_value` already expects the read to succeed, and every document here reads as the
        // Document form.
        auto& map = e.get<ExpressionKind::Document>();
        EXPECT_EQ(custom_readers::get_field_setter_name(map), c.name);
        EXPECT_EQ(common::debug_string(map), c.rest);
    }
}

TEST(ExpressionValues, StructuralEquality) {
    // Equality is structural: member order counts, Int32, Int64 and Double holding 5 all differ,
    // and 0.0 equals -0.0 as doubles do.
    EXPECT_NE(read_value<Expression>(R"({"a": 1, "b": 2})"),
              read_value<Expression>(R"({"b": 2, "a": 1})"));
    EXPECT_NE(read_value<Expression>("5"), read_value<Expression>(R"({"#long": 5})"));
    EXPECT_NE(read_value<Expression>("5"), read_value<Expression>("5.0"));
    EXPECT_EQ(read_value<Expression>("0.0"), read_value<Expression>("-0.0"));
    // The value of "$literal" tells 5 from [5], and a copy keeps the whole value.
    const Expression five = read_value<Expression>(R"({"$literal": 5})");
    const Expression five_in_array = read_value<Expression>(R"({"$literal": [5]})");
    EXPECT_NE(five, five_in_array);
    const Expression literal_copy = five_in_array;
    EXPECT_EQ(literal_copy, five_in_array);
    EXPECT_NE(read_value<Expression>(R"({"$literal": [5]})"),
              read_value<Expression>(R"({"$literal": [[5]]})"));
    // The "$numberDouble" wrapper reads as a Double NaN, and NaN compared with itself is unequal,
    // so Expression equality follows double comparison.
    const Expression nan = read_value<Expression>(R"({"$numberDouble": "NaN"})");
    EXPECT_NE(nan, nan);
    // Variants that share an argument record stay apart.
    EXPECT_NE(read_value<Expression>(R"({"$ltrim": {"input": "$a"}})"),
              read_value<Expression>(R"({"$rtrim": {"input": "$a"}})"));
    // These two compare equal although their bodies differ, so the contents of the "$rank" body
    // play no part in equality.
    EXPECT_EQ(read_value<Expression>(R"({"$rank": {}})"),
              read_value<Expression>(R"({"$rank": {"a": 1}})"));

    // A copy starts equal to its original. It is then changed by `insert_move_to_end` with the
    // same key "b" and the same value 1, so the inequality afterwards comes from the entry's new
    // place, and shows the original was left as it was.
    const Expression original =
        read_value<Expression>(R"({"$let": {"vars": {"b": 1, "a": [2]}, "in": "$$a"}})");
    Expression copy = original;
    EXPECT_EQ(copy, original);
    copy.get<ExpressionKind::TaggedOperator>()
        .get<TaggedOperatorKind::Let>()
        .vars.insert_move_to_end("b", read_value<Expression>("1"));
    EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace agg_ast::definitions
