// Expression derivation: references, literals, array and document literals, and the operator
// families, each as a table of expressions over one document schema.

#include <gtest/gtest.h>

#include "agg_ast/schema_derivation/tests/expression_fixture.hpp"
#include "common/quote.hpp"

namespace schema_derivation::testing {
namespace {

// Adds or replaces key in a document schema in place and marks it required, so an added field
// keeps the fixture's rule that every field is required.
void defs_insert(Schema& document, std::string key, Schema value) {
    document.as_document()->keys.insert_or_assign(key, std::move(value));
    document.as_document()->required.insert(std::move(key));
}

// The expected text of an InvalidType error: invalid_type(NUL, 1) gives "Invalid type ", NUL's
// display text, then " at argument index: 1".
std::string invalid_type(const Schema& s, int index) {
    return "Invalid type " + vantusql::schema::definitions::display_text(s) +
           " at argument index: " + std::to_string(index);
}

TEST(ExpressionDerivation, ReferencesLiteralsAndLiteralContainers) {
    // The shape of each element of $$USER_ROLES: three required string fields.
    const Schema user_role =
        doc({{"_id", STRING}, {"role", STRING}, {"db", STRING}}, {"_id", "role", "db"});
    // Reading the table: a path through an array maps over its elements, so "$ai.x" is an array of
    // nothing. Inside an array literal a missing element becomes null, so ["$absent", 1] is an
    // array of null or int. A document literal drops a key bound to $$REMOVE, does not require a
    // key whose value may be missing, and keeps "y.z" as one literal key. An unbound $$ROOT path
    // or an unbound variable is an error.
    expect_derives({
        {R"("$i")", INT},
        {R"("$o.a")", INT},
        {R"("$absent")", MISSING},
        {R"("$any.x.y")", ANY},
        // [1, 2] holds no x: "$ai.x" is [], not missing.
        {R"("$ai.x")", arr(UNSAT)},
        {R"("$$NOW")", DATE},
        {R"("$$CURRENT_TIME")", TS},
        {R"("$$REMOVE")", MISSING},
        {R"("$$USER_ROLES")", arr(user_role)},
        {R"("$$CURRENT.o.b")", STRING},
        {R"("$$CURRENT.nope")", MISSING},
        {R"("$$ROOT.a")", {}, "Unknown reference in current context: ROOT.a"},
        {R"("$$x")", {}, "Unknown reference in current context: x"},
        {R"({"#undefined": 1})", UNDEF},
        {R"({"#dec": "1.5"})", DEC},
        {R"({"#long": 1})", LONG},
        {R"({"#regex": ["a", ""]})", REGEX},
        {R"([1, 2])", arr(INT)},
        {R"([1, "x"])", arr(any_of({INT, STRING}))},
        {R"([])", arr(UNSAT)},
        {R"(["$absent", 1])", arr(any_of({NUL, INT}))},
        {R"({"a": "$$REMOVE", "b": 1})", doc({{"b", INT}}, {"b"})},
        {R"({"x": "$mi", "y.z": "$s"})",
         doc({{"x", any_of({MISSING, INT})}, {"y.z", STRING}}, {"y.z"})},
    });
    // $$ROOT is the flowing schema even when a variable named ROOT is bound.
    ResultSetState state = state_over(fields());
    // With ROOT bound as a variable, "$$ROOT" still reads the flowing schema fields(), and
    // "$$ROOT.a" no longer errors but is missing, because fields() has no a; the INT bound to ROOT
    // plays no part.
    state.variables.insert_or_assign("ROOT", INT);
    EXPECT_SCHEMA(derive_schema(expression(R"("$$ROOT")"), state), fields());
    EXPECT_SCHEMA(derive_schema(expression(R"("$$ROOT.a")"), state), MISSING);
}

TEST(ExpressionDerivation, VariablesAndCurrent) {
    ResultSetState state = state_over(fields());
    state.variables.insert_or_assign("v", doc({{"a", INT}}, {"a"}));
    // Binding CURRENT moves the root of every plain field reference: "$i" now reads the string i
    // of this variable instead of the integer i of fields().
    state.variables.insert_or_assign("CURRENT", doc({{"i", STRING}}, {"i"}));
    EXPECT_SCHEMA(derive_schema(expression(R"("$$v.a")"), state), INT);
    // A path into a bound variable that finds nothing is missing: {$$v.b} of v = {a: 1} has no
    // value.
    EXPECT_SCHEMA(derive_schema(expression(R"("$$v.b")"), state), MISSING);
    // A bound CURRENT is the root of field references.
    EXPECT_SCHEMA(derive_schema(expression(R"("$i")"), state), STRING);
    EXPECT_SCHEMA(derive_schema(expression(R"("$$CURRENT.i")"), state), STRING);
}

TEST(ExpressionDerivation, PromotesTheFlowingSchemaOnEveryCall) {
    // Field a starts optional. Deriving any expression, even the literal 1, first rewrites the
    // flowing schema so that a is required and may be missing, and the next reference to a sees
    // that union.
    ResultSetState state = state_over(doc({{"a", INT}}, {}));
    EXPECT_SCHEMA(derive_schema(expression("1"), state), INT);
    EXPECT_EQ(state.result_set_schema, doc({{"a", any_of({MISSING, INT})}}, {"a"}));
    EXPECT_SCHEMA(derive_schema(expression(R"("$a")"), state), any_of({MISSING, INT}));
}

TEST(UntaggedDerivation, FixedAndNullableResults) {
    // Fixed-result operators derive none of their arguments, so $eq and $toLower over the unbound
    // $$nope succeed, while $toString derives its argument and fails. Nullable conversions give
    // null for a null or missing input, so $toInt of "$ns" is null or int and of "$absent" is only
    // null. $concat is null or string as soon as one operand may be null.
    expect_derives({
        // Fixed results derive no argument, so an unknown variable goes unnoticed.
        {R"({"$eq": ["$$nope", 1]})", BOOL},
        {R"({"$toLower": "$$nope"})", STRING},
        {R"({"$count": {}})", any_of({INT, LONG})},
        {R"({"$range": [0, 5]})", arr(INT)},
        {R"({"$cmp": [1, 2]})", INT},
        {R"({"$rand": {}})", DOUBLE},
        {R"({"$toHashedIndexKey": "$s"})", LONG},
        {R"({"$toInt": "$ns"})", any_of({NUL, INT})},
        {R"({"$toInt": "$absent"})", NUL},
        {R"({"$toInt": "$s"})", INT},
        {R"({"$split": ["$s", ","]})", arr(STRING)},
        {R"({"$concat": ["$s", "$ns"]})", any_of({NUL, STRING})},
        {R"({"$size": "$ai"})", INT},
        {R"({"$toDate": "$mi"})", any_of({NUL, DATE})},
        {R"({"$toString": "$$x"})", {}, "Unknown reference in current context: x"},
    });
}

TEST(UntaggedDerivation, ArithmeticAndNumericPromotion) {
    // Integer operands give int or long, as an int result may leave the int range.
    const Schema integral = any_of({INT, LONG});
    // The widest operand type wins: with a long the product is long or double, with a double it is
    // double, with a decimal it is decimal. A null or missing operand makes the whole result null,
    // while a string operand adds nothing, so "$s" times "$i" is the integral union. A date plus a
    // number is a date, a date minus a date is a long, and an empty or short argument list fails
    // with the operator's quoted name.
    expect_derives({
        {R"({"$multiply": ["$i", "$i"]})", integral},
        {R"({"$multiply": ["$i", "$l"]})", any_of({LONG, DOUBLE})},
        {R"({"$multiply": ["$d", "$i"]})", DOUBLE},
        {R"({"$multiply": ["$dec", "$i"]})", DEC},
        {R"({"$multiply": ["$i", "$absent"]})", NUL},
        {R"({"$multiply": ["$i", "$n"]})", NUL},
        {R"({"$multiply": ["$s", "$i"]})", integral},
        // 2 to the -1 is the double 0.5.
        {R"({"$pow": ["$ni", 2]})", any_of({NUL, INT, LONG, DOUBLE})},
        {R"({"$add": ["$dt", 1]})", DATE},
        {R"({"$add": ["$di", "$i"]})", any_of({INT, LONG, DATE})},
        {R"({"$add": ["$i", 1]})", integral},
        {R"({"$subtract": ["$dt", "$dt"]})", LONG},
        {R"({"$subtract": ["$dt", "$i"]})", DATE},
        {R"({"$subtract": ["$i", "$i"]})", integral},
        {R"({"$subtract": ["$n", "$i"]})", NUL},
        {R"({"$subtract": ["$i", "$ni"]})", any_of({NUL, INT, LONG})},
        {R"({"$sum": "$ai"})", numeric()},
        {R"({"$sum": "$i"})", integral},
        {R"({"$sum": ["$d", "$l"]})", DOUBLE},
        // The average of [] is null.
        {R"({"$avg": "$ai"})", any_of({NUL, DOUBLE})},
        {R"({"$avg": ["$dec", "$i"]})", DEC},
        {R"({"$avg": "$any"})", any_of({NUL, DOUBLE, DEC})},
        {R"({"$divide": ["$i", 2]})", DOUBLE},
        // One decimal operand makes a decimal: {$divide: [1, 0.5]} with a decimal 1 is 2.
        {R"({"$divide": [{"$ifNull": ["$mi", "$dec"]}, 0.5]})", any_of({DOUBLE, DEC})},
        {R"({"$sqrt": "$n"})", NUL},
        {R"({"$ln": "$ni"})", any_of({NUL, DOUBLE})},
        {R"({"$cos": "$dec"})", DEC},
        {R"({"$stdDevPop": "$i"})", any_of({NUL, DOUBLE})},
        // A standard deviation of decimals is a double.
        {R"({"$stdDevPop": ["$dec", "$d"]})", any_of({NUL, DOUBLE})},
        // Only a null input gives null: the index of a missing value in [1] is -1.
        {R"({"$indexOfArray": ["$ai", "$absent"]})", INT},
        {R"({"$setDifference": ["$ai", "$absent"]})", any_of({NUL, arr(INT)})},
        {R"({"$concatArrays": ["$ai", "$absent"]})", any_of({NUL, arr(INT)})},
        {R"({"$covariancePop": ["$dec", "$d"]})", any_of({NUL, DOUBLE, DEC})},
        {R"({"$mod": ["$l", "$i"]})", LONG},
        {R"({"$mod": ["$n", "$i"]})", NUL},
        // A remainder with an operand that may be null may be null.
        {R"({"$mod": ["$ni", "$i"]})", any_of({NUL, INT})},
        {R"({"$mod": ["$mi", "$d"]})", any_of({NUL, DOUBLE})},
        // The absolute value of -2147483648 is the long 2147483648.
        {R"({"$abs": "$ni"})", any_of({NUL, INT, LONG})},
        {R"({"$abs": ["$s", "$$nope"]})", STRING},
        {R"({"$multiply": []})", {}, R"(Not enough arguments for expression: "$multiply")"},
        {R"({"$add": []})", {}, R"(Not enough arguments for expression: "$add")"},
        {R"({"$sum": []})", {}, R"(Not enough arguments for expression: "$sum")"},
        {R"({"$subtract": [1]})", {}, R"(Not enough arguments for expression: "$subtract")"},
        {R"({"$mod": [1]})", {}, R"(Not enough arguments for expression: "$mod")"},
        {R"({"$abs": []})", {}, R"(Not enough arguments for expression: "$abs")"},
    });
}

// The operands decide whether the result is null, not the filter around it: {$bitAnd: [6, 3]}
// is the long 2 even where a filter needs null, and {$bitAnd: [null, 3]} is null anywhere.
TEST(UntaggedDerivation, BitwiseIsNullableByItsOperands) {
    // The same $bitAnd of two longs is LONG at each nullability level the state can carry, so a
    // surrounding filter's need for null never adds null to a bitwise result.
    for (const auto& [nullability, expected] :
         {std::pair{Satisfaction::Not, LONG}, std::pair{Satisfaction::May, LONG},
          std::pair{Satisfaction::Must, LONG}}) {
        ResultSetState state = state_over(fields());
        state.nullability = nullability;
        EXPECT_SCHEMA(derive_schema(expression(R"({"$bitAnd": ["$l", "$l"]})"), state), expected);
    }
    // Bitwise results follow the widest integer operand: int with int stays int, int with long is
    // long, and a nullable or missing operand adds null.
    expect_derives({{R"({"$bitOr": ["$i", "$i"]})", INT},
                    {R"({"$bitXor": ["$i", "$l"]})", LONG},
                    {R"({"$bitAnd": ["$ni", 3]})", any_of({NUL, INT})},
                    {R"({"$bitNot": "$absent"})", NUL}});
}

TEST(UntaggedDerivation, ArraySetAndDocumentOperators) {
    // An empty document schema that allows any further key, the shape $arrayToObject gives since
    // its keys are not known.
    const Schema open = doc({}, {}, true);
    // Reading the table: $max over no arguments is Unsat. $ifNull of a possibly null field keeps
    // the fallback's type, and over a field that is never null its fallback is not derived, so
    // "$$nope" goes unnoticed. $concatArrays, $setIntersection and $arrayElemAt fail on an operand
    // of the wrong type with its index, as null at index 1 and a string at index 2 show.
    // $objectToArray of a non-document names its argument. $mergeObjects lets a later key replace
    // an earlier one and ignores a non-document operand.
    expect_derives({
        // The first element of [] is missing.
        {R"({"$first": "$ai"})", any_of({MISSING, INT})},
        {R"({"$first": [["$absent"]]})", NUL},
        {R"({"$last": "$s"})", STRING},
        {R"({"$max": ["$i", "$absent"]})", any_of({NUL, INT})},
        {R"({"$max": []})", UNSAT},
        {R"({"$ifNull": ["$ns", "$i"]})", any_of({INT, STRING})},
        {R"({"$ifNull": ["$n", "$i"]})", INT},
        {R"({"$ifNull": ["$s", "$$nope"]})", STRING},
        {R"({"$push": "$i"})", arr(INT)},
        {R"({"$concatArrays": ["$as", "$nai"]})", any_of({NUL, arr(any_of({INT, STRING}))})},
        {R"({"$concatArrays": ["$ai", "$n"]})", {}, invalid_type(NUL, 1)},
        {R"({"$concatArrays": []})", arr(UNSAT)},
        {R"({"$setUnion": ["$ai", "$as"]})", arr(any_of({INT, STRING}))},
        {R"({"$setIntersection": ["$absent", "$ai"]})", NUL},
        {R"({"$setIntersection": ["$ai", [{"#long": 1}]]})", arr(INT)},
        {R"({"$setIntersection": ["$ai", "$ai", "$s"]})", {}, invalid_type(STRING, 2)},
        // An index out of range gives nothing: {$arrayElemAt: [[], 0]} is missing. Only a null
        // array or index gives null.
        {R"({"$arrayElemAt": ["$as", 0]})", any_of({MISSING, STRING})},
        {R"({"$arrayElemAt": ["$as", "$ni"]})", any_of({MISSING, NUL, STRING})},
        {R"({"$arrayElemAt": ["$n", 0]})", NUL},
        {R"({"$arrayElemAt": ["$nai", 0]})", any_of({MISSING, NUL, INT})},
        {R"({"$arrayElemAt": ["$s", 0]})", {}, invalid_type(STRING, 0)},
        {R"({"$objectToArray": "$o"})",
         arr(doc({{"k", STRING}, {"v", any_of({INT, STRING})}}, {"k", "v"}))},
        {R"({"$objectToArray": "$s"})",
         {},
         "Invalid expression " + common::quote(R"(Ref(FieldRef("s")))") +
             " at argument named: object"},
        {R"({"$arrayToObject": "$ai"})", open},
        {R"({"$arrayToObject": "$nai"})", any_of({NUL, open})},
        // A missing argument gives null, not a missing value.
        {R"({"$arrayToObject": "$absent"})", any_of({NUL, open})},
        {R"({"$mergeObjects": ["$o", {"a": "$mi"}]})",
         doc({{"a", INT}, {"b", STRING}}, {"a", "b"})},
        {R"({"$mergeObjects": ["$o", {"a": "$s"}, "$i"]})",
         doc({{"a", STRING}, {"b", STRING}}, {"a", "b"})},
        {R"({"$mergeObjects": []})", doc({})},
        {R"({"$coalesce": ["$$nope"]})",
         {},
         "Cannot derive schema for unsupported operator: $coalesce"},
        {R"({"$sqlSum": [1]})", {}, "Cannot derive schema for unsupported operator: $sqlSum"},
        {R"({"$slice": []})", {}, R"(Not enough arguments for expression: "$slice")"},
    });
}

// What $dateToParts gives without "iso8601".
Schema date_parts() {
    // Seven required integer fields, the calendar parts from year down to millisecond.
    return doc({{"year", INT},
                {"month", INT},
                {"day", INT},
                {"hour", INT},
                {"minute", INT},
                {"second", INT},
                {"millisecond", INT}},
               {"year", "month", "day", "hour", "minute", "second", "millisecond"});
}

TEST(TaggedDerivation, DateStringAndConversionOperators) {
    // For $convert, a constant "to" picks one type: a name such as "int", or a numeric code
    // truncated toward zero, so 16 and 16.9 both give INT and the decimal 2 gives STRING. A "to"
    // that is not constant gives the union of every target type. With to "null", onNull 1 and
    // onError "x", the result is int or string. A name that is no type, a code as large as 1e300,
    // or a NaN code fails, and the text shows the value in its printed form.
    expect_derives({
        {R"({"$hour": {"date": "$dt"}})", INT},
        {R"({"$hour": {"date": ["$dt"], "timezone": "$ns"}})", any_of({NUL, INT})},
        {R"({"$year": {"date": []}})", {}, R"(Not enough arguments for expression: "$year")"},
        {R"({"$dateAdd": {"startDate": "$dt", "unit": "day", "amount": "$mi"}})",
         any_of({NUL, DATE})},
        {R"({"$dateDiff": {"startDate": "$dt", "endDate": "$dt", "unit": "day"}})", LONG},
        {R"({"$dateToString": {"date": "$dt", "format": "%Y", "timezone": "UTC"}})", STRING},
        {R"({"$dateFromString": {"dateString": "$ns", "onError": "x"}})",
         any_of({NUL, STRING, DATE})},
        {R"({"$dateFromString": {"dateString": "$n", "onError": "x"}})", NUL},
        {R"({"$dateToParts": {"date": "$dt"}})", date_parts()},
        {R"({"$trim": {"input": "$ns"}})", any_of({NUL, STRING})},
        {R"({"$replaceAll": {"input": "$s", "find": "a", "replacement": "b"}})", STRING},
        // A regular expression match is true or false.
        {R"({"$regexMatch": {"input": "$$nope", "regex": "a"}})", BOOL},
        {R"({"$convert": {"input": "$s", "to": "int"}})", INT},
        {R"({"$convert": {"input": "$s", "to": 16}})", INT},
        {R"({"$convert": {"input": "$s", "to": 16.9}})", INT},
        {R"({"$convert": {"input": "$s", "to": {"#dec": "2"}}})", STRING},
        {R"({"$convert": {"input": "$s", "to": "$s"}})",
         any_of({INT, DOUBLE, LONG, DEC, BOOL, DATE, TS, BINDATA, STRING})},
        {R"({"$convert": {"input": "$s", "to": "null", "onNull": 1, "onError": "x"}})",
         any_of({INT, STRING})},
        {R"({"$convert": {"input": "$s", "to": "number"}})",
         {},
         "Type value for convert invalid: number"},
        // A huge or NaN code saturates instead of overflowing, and names no type.
        {R"({"$convert": {"input": "$s", "to": 1e300}})",
         {},
         "Type value for convert invalid: 1e+300"},
        {R"({"$convert": {"input": "$s", "to": {"#dec": "NaN"}}})",
         {},
         "Type value for convert invalid: NaN"},
        {R"({"$getField": {"field": "a", "input": "$o"}})", INT},
        {R"({"$getField": {"field": "z", "input": "$o"}})", MISSING},
        {R"({"$setField": {"field": "c", "input": "$o", "value": "$d"}})",
         doc({{"a", INT}, {"b", STRING}, {"c", DOUBLE}}, {"a", "b", "c"})},
        {R"({"$unsetField": {"field": "a", "input": "$o"}})", doc({{"b", STRING}}, {"b"})},
    });
}

TEST(TaggedDerivation, ControlFlowVariablesAndArrayOperators) {
    // $cond and $switch derive no condition, so the unbound $$nope is never seen and the result is
    // the union of the branches. $map over a null input gives null without deriving its body, and
    // $reduce over a null input gives null. $filter fails on an input that can only be null, and
    // $zip fails when inputs is a reference rather than a list; each error names that argument.
    expect_derives({
        {R"({"$cond": {"if": "$$nope", "then": "$i", "else": "$s"}})", any_of({INT, STRING})},
        {R"({"$switch": {"branches": [{"case": "$$nope", "then": "$i"}], "default": "$s"}})",
         any_of({INT, STRING})},
        {R"({"$let": {"vars": {"x": "$i"}, "in": "$$x"}})", INT},
        {R"({"$map": {"input": "$nai", "in": "$$this"}})", any_of({NUL, arr(INT)})},
        {R"({"$map": {"input": "$n", "in": "$$nope"}})", NUL},
        {R"({"$map": {"input": "$ai", "as": "e", "in": {"$toString": "$$e"}}})", arr(STRING)},
        {R"({"$filter": {"input": "$ai", "cond": {"$gt": ["$$this", 1]}}})", arr(INT)},
        {R"({"$filter": {"input": "$n", "cond": true}})",
         {},
         "Invalid expression " + common::quote(R"(Ref(FieldRef("n")))") +
             " at argument named: input"},
        {R"({"$reduce": {"input": "$ai", "initialValue": "x", "in": "$$value"}})", STRING},
        {R"({"$reduce": {"input": "$n", "initialValue": "x", "in": "$$value"}})", NUL},
        {R"({"$zip": {"inputs": ["$ai", "$as"]}})", arr(arr(any_of({INT, STRING})))},
        {R"({"$zip": {"inputs": "$ai"}})",
         {},
         "Invalid expression " + common::quote(R"(Ref(FieldRef("ai")))") +
             " at argument named: inputs"},
        // The expression selects from its array; {$firstN: {input: [1, 2, 3], n: 2}} is [1, 2].
        {R"({"$firstN": {"input": "$ai", "n": 2}})", arr(INT)},
        {R"({"$maxN": {"input": "$ai", "n": 2}})", arr(INT)},
        {R"({"$shift": {"output": "$i", "by": 1}})", any_of({NUL, INT})},
        {R"({"$denseRank": {}})", any_of({INT, LONG})},
        {R"({"$derivative": {"input": "$i"}})", any_of({NUL, DOUBLE})},
        {R"({"$integral": {"input": "$dec"}})", DEC},
        {R"({"$median": {"input": "$i", "method": "approximate"}})", DOUBLE},
        {R"({"$sqlSum": {"var": "$ai", "distinct": false}})", numeric()},
        {R"({"$function": {"body": "f", "args": [], "lang": "js"}})",
         {},
         "Cannot derive schema for unsupported operator: "
         R"(Function(Function { body: Literal(String("f")), args: [], lang: "js" }))"},
    });
    // Inside an accumulator $maxN collects one input per document.
    ResultSetState state = state_over(fields());
    // In accumulator context the same $maxN takes each document's whole array as one input, so it
    // collects arrays: an array of arrays of int.
    state.accumulator_context = true;
    EXPECT_SCHEMA(derive_schema(expression(R"({"$maxN": {"input": "$ai", "n": 2}})"), state),
                  arr(arr(INT)));
}

TEST(TaggedDerivation, ScopesLeaveTheCallerUnchanged) {
    ResultSetState state = state_over(fields());
    state.variables.insert_or_assign("x", STRING);
    EXPECT_SCHEMA(
        derive_schema(expression(R"({"$let": {"vars": {"x": "$i"}, "in": "$$x"}})"), state), INT);
    // The outer x bound to STRING is shadowed only inside $let, and below only inside $map's "as";
    // after each one "$$x" again reads the outer STRING, so a scope leaves the caller's variables
    // as they were.
    EXPECT_SCHEMA(derive_schema(expression(R"("$$x")"), state), STRING);
    EXPECT_SCHEMA(
        derive_schema(expression(R"({"$map": {"input": "$ai", "as": "x", "in": "$$x"}})"), state),
        arr(INT));
    EXPECT_SCHEMA(derive_schema(expression(R"("$$x")"), state), STRING);
}

// Each result admits what the server really gives; the comment names a value the earlier rule
// left out.
TEST(OperatorDerivation, ResultsAdmitEveryRealValue) {
    // fields() extended with more required keys: a union of int and string, undefined or int, an
    // open document, a union of two array types, an array of long or double, and an array of
    // documents.
    Schema input = fields();
    defs_insert(input, "is", any_of({INT, STRING}));
    defs_insert(input, "ui", any_of({UNDEF, INT}));
    defs_insert(input, "od", doc({{"x", INT}}, {"x"}, true));
    defs_insert(input, "aias", any_of({arr(INT), arr(STRING)}));
    defs_insert(input, "ald", arr(any_of({LONG, DOUBLE})));
    defs_insert(input, "ao", arr(doc({{"x", INT}}, {"x"})));
    const Schema pair = doc({{"k", STRING}, {"v", ANY}}, {"k", "v"});
    // Each trailing comment names a value that shows why a type is in the result: {$subtract} of
    // two longs can overflow, so double joins long, and {$pow: [2, -1]} is 0.5, so double joins
    // int and long.
    expect_derives(
        {
            {R"({"$first": [[]]})", MISSING},                                 // missing
            {R"({"$ifNull": ["$ui", "$s"]})", any_of({INT, STRING, UNDEF})},  // "x" for undefined
            {R"({"$max": "$ai"})", any_of({NUL, INT})},                       // 2 of [1, 2]
            {R"({"$stdDevPop": "$ai"})", any_of({NUL, DOUBLE})},              // 0.5 of [1, 2]
            {R"({"$avg": ["$is", "$s"]})", any_of({NUL, DOUBLE})},            // null of "x", "y"
            {R"({"$sum": "$ns"})", INT},                                      // 0 of null
            {R"({"$sum": ["$n", "$s"]})", INT},                               // 0
            {R"({"$sum": "$absent"})", INT},                                  // 0
            {R"({"$subtract": ["$l", "$l"]})", any_of({LONG, DOUBLE})},       // overflow
            {R"({"$pow": [2, -1]})", any_of({INT, LONG, DOUBLE})},            // 0.5
            {R"({"$bitAnd": ["$n", 1]})", NUL},                               // null
            {R"({"$literal": [1, 2]})", arr(INT)},                            // [1, 2]
            {R"({"$abs": "$absent"})", NUL},                                  // null
            {R"({"$setIntersection": ["$ai", "$absent"]})", NUL},             // null
            {R"({"$convert": {"input": "$ns", "to": "int"}})", any_of({NUL, INT})},  // null
            {R"({"$zip": {"inputs": ["$ai", "$as"], "useLongestLength": true}})",
             arr(arr(any_of({NUL, INT, STRING})))},  // [[1, "x"], [2, null]]
            {R"({"$zip": {"inputs": ["$nai"]}})", any_of({NUL, arr(arr(INT))})},  // null
            {R"({"$objectToArray": "$od"})", arr(pair)},  // [{k: "y", v: true}]
            {R"({"$mergeObjects": ["$o", "$od"]})",
             doc({{"a", ANY}, {"b", ANY}, {"x", INT}}, {"x"}, true)},  // {a: [true], x: 1}
            {R"({"$getField": {"field": "a", "input": "$n"}})", NUL},  // null
            {R"({"$median": {"input": "$ai", "method": "approximate"}})",
             any_of({NUL, DOUBLE})},  // null of []
            {R"({"$reduce": {"input": "$ai", "initialValue": 0, "in": {"$add": ["$$value", 0.5]}}})",
             any_of({INT, DOUBLE})},  // 0 of []
            {R"({"$filter": {"input": "$aias", "cond": true}})",
             arr(any_of({INT, STRING}))},                                   // ["x"]
            {R"({"$round": ["$d", "$ni"]})", any_of({NUL, DOUBLE})},        // null place
            {R"({"$round": ["$i", -1]})", any_of({INT, LONG})},             // 2147483650
            {R"({"$slice": ["$ai", 1, "$mi"]})", any_of({NUL, arr(INT)})},  // null count
            {R"({"$sum": "$ald"})", any_of({INT, LONG, DOUBLE, DEC})},  // long of [NumberLong(2)]
            {R"({"$mergeObjects": "$ao"})", doc({{"x", INT}})},         // {x: 1} of [{x: 1}]
        },
        input);
}

// An accumulator takes each document's value whole: {$first: "$ai"} over {ai: [1]} is [1],
// {$avg: "$ai"} leaves arrays out (null), {$sum} of no number is 0.
TEST(OperatorDerivation, AccumulatorsTakeEachValueWhole) {
    // Each case gets a fresh state in accumulator context, where a whole field value counts as one
    // input. $first and $max of "$ai" give the array itself, and $avg and $stdDevSamp of arrays
    // give only null. $sum over a nullable int is int or long, and over a missing one it is the
    // int 0.
    for (const DeriveCase& c : std::initializer_list<DeriveCase>{
             {R"({"$first": "$ai"})", arr(INT)},
             {R"({"$last": "$absent"})", NUL},
             {R"({"$max": "$ai"})", arr(INT)},
             {R"({"$avg": "$ai"})", NUL},
             {R"({"$avg": "$ni"})", any_of({NUL, DOUBLE})},
             {R"({"$sum": "$absent"})", INT},
             {R"({"$sum": "$ni"})", any_of({INT, LONG})},
             {R"({"$stdDevSamp": "$ai"})", NUL},
             {R"({"$median": {"input": "$i", "method": "approximate"}})", DOUBLE},
             {R"({"$firstN": {"input": "$ai", "n": 2}})", arr(arr(INT))},
         }) {
        SCOPED_TRACE(c.json);
        ResultSetState state = state_over(fields());
        state.accumulator_context = true;
        EXPECT_SCHEMA(derive_schema(expression(c.json), state), c.expected);
    }
}

// Each level of nested arithmetic derives its operands once, so a deep nest stays cheap (the
// benchmark measures the growth; here a depth that would never finish if it were exponential).
TEST(UntaggedDerivation, DeepArithmeticDerivesEachOperandOnce) {
    // Sixty levels, each adding the previous expression to a $sqrt of "$d". The innermost "$i"
    // meets a double at every level, so the whole is DOUBLE. Deriving each operand twice per level
    // would mean about 2^60 derivations.
    std::string json = R"("$i")";
    for (int i = 0; i < 60; ++i)
        json = R"({"$add": [)" + json + R"(, {"$sqrt": "$d"}]})";
    EXPECT_SCHEMA(derive_expression(json), DOUBLE);
}

// "$literal" keeps its exact value, and the operators that used to be read as literal documents
// of their own text derive as the operators.
TEST(ExpressionDerivation, OperatorsAndLiteralsReadAsWritten) {
    const Schema plain_parts = date_parts();
    // What $dateToParts gives with iso8601 true: the ISO week-year, week and weekday replace year,
    // month and day.
    const Schema iso_parts =
        doc({{"isoWeekYear", INT},
             {"isoWeek", INT},
             {"isoDayOfWeek", INT},
             {"hour", INT},
             {"minute", INT},
             {"second", INT},
             {"millisecond", INT}},
            {"isoWeekYear", "isoWeek", "isoDayOfWeek", "hour", "minute", "second", "millisecond"});
    // Reading the table: $literal derives its value as written, so "$i" is a string and a key such
    // as "$add" stays a key. A $switch without default gives only its branches. An iso8601 that
    // may be either boolean gives both part shapes. A null timezone, binSize or iso8601 makes the
    // result null. startOfWeek counts only when the unit is week or may be week, so with unit "$s"
    // the result is long or null. An iso8601 that may be missing adds null too.
    expect_derives({
        {R"({"$literal": 5})", INT},
        {R"({"$literal": [5]})", arr(INT)},
        {R"({"$literal": []})", arr(UNSAT)},
        {R"({"$literal": [[5, "x"], null]})", arr(any_of({arr(any_of({INT, STRING})), NUL}))},
        {R"({"$literal": "$i"})", STRING},
        {R"({"$literal": {"$add": [1], "b": "$s"}})",
         doc({{"$add", arr(INT)}, {"b", STRING}}, {"$add", "b"})},
        {R"({"$literal": {}})", doc({}, {})},
        // No default: a document that no branch takes fails, so only the branches give values.
        {R"({"$switch": {"branches": [{"case": "$b", "then": "$i"}, {"case": true, "then": "$s"}]}})",
         any_of({INT, STRING})},
        {R"({"$switch": {"branches": [{"case": "$b", "then": "$i"}], "default": null}})",
         any_of({INT, NUL})},
        {R"({"$getField": "i"})", INT},
        {R"({"$getField": {"$literal": "o"}})", doc({{"a", INT}, {"b", STRING}}, {"a", "b"})},
        {R"({"$dateToParts": {"date": "$dt", "iso8601": true}})", iso_parts},
        {R"({"$dateToParts": {"date": "$dt", "iso8601": "$b"}})",
         Schema::union_(plain_parts, iso_parts)},
        {R"({"$dateToParts": {"date": "$dt", "iso8601": null}})", NUL},
        {R"({"$dateToParts": {"date": "$dt", "timezone": null}})", NUL},
        {R"({"$dateAdd": {"startDate": "$dt", "unit": "day", "amount": 1, "timezone": null}})",
         NUL},
        {R"({"$dateTrunc": {"date": "$dt", "unit": "day", "timezone": null}})", NUL},
        {R"({"$dateTrunc": {"date": "$dt", "unit": "day", "binSize": null}})", NUL},
        {R"({"$dateDiff": {"startDate": "$dt", "endDate": "$dt", "unit": "day", "timezone": null}})",
         NUL},
        {R"({"$dateFromParts": {"year": 2020, "timezone": null}})", NUL},
        // startOfWeek is read for weeks only: a unit that is not written may be another.
        {R"({"$dateTrunc": {"date": "$dt", "unit": "week", "startOfWeek": null}})", NUL},
        {R"({"$dateTrunc": {"date": "$dt", "unit": "day", "startOfWeek": null}})", DATE},
        {R"({"$dateDiff": {"startDate": "$dt", "endDate": "$dt", "unit": "$s", "startOfWeek": null}})",
         any_of({LONG, NUL})},
        {R"({"$dateToParts": {"date": "$dt", "iso8601": "$mi"}})",
         Schema::union_(Schema::union_(plain_parts, iso_parts), NUL)},
    });
}

}  // namespace
}  // namespace schema_derivation::testing
