// Narrowing by "$expr" expressions: the references an operator reads narrow to the types it
// accepts, or to what makes its value null, and comparisons narrow by the schema order.

#include <gtest/gtest.h>

#include "agg_ast/schema_derivation/tests/expression_fixture.hpp"

namespace schema_derivation::testing {
namespace {

Schema ab(Schema a, Schema b) {
    return doc({{"a", std::move(a)}, {"b", std::move(b)}}, {"a", "b"});
}

// The flowing schema after the expression narrowed it, or the error's text.
std::string after(std::string_view json, Schema input,
                  Satisfaction nullability = Satisfaction::Not) {
    ResultSetState state = state_over(std::move(input));
    state.nullability = nullability;
    MatchResult result = match_derive_schema(expression(json), state);
    if (!result.ok())
        return "error: " + result.error().message();
    // Nullability is put back after success.
    EXPECT_EQ(state.nullability, nullability) << json;
    return common::debug_string(state.result_set_schema);
}

struct ExprCase {
    std::string_view json;
    Schema a, b;
    Schema a_after, b_after;
    Satisfaction nullability = Satisfaction::Not;
};

void expect_narrows(std::initializer_list<ExprCase> cases) {
    for (const ExprCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(after(c.json, ab(c.a, c.b), c.nullability),
                  common::debug_string(ab(c.a_after, c.b_after)));
    }
}

TEST(ExprConstraints, Comparisons) {
    const Schema ns = any_of({NUL, INT, STRING});
    expect_narrows({
        {R"({"$gt": ["$a", 1]})", ns, INT, any_of({INT, STRING}), INT},
        {R"({"$lt": ["$a", 1]})", any_of({INT, DOUBLE}), INT, any_of({INT, DOUBLE}), INT},
        {R"({"$lt": ["$a", null]})", any_of({NUL, INT}), INT, Schema::any_of({}), INT},
        {R"({"$gt": ["$a", null]})", NUL, INT, UNSAT, INT},
        // The server ranks undefined with a missing value, below null: undefined < 1.
        {R"({"$lt": ["$a", 1]})", ANY, INT,
         any_of({MISSING, MIN_KEY, NUL, INT, LONG, DOUBLE, DEC, UNDEF}), INT},
        // Arrays and documents rank below the max key ([1] < MaxKey), undefined below 1.
        {R"({"$lt": ["$a", "$b"]})", any_of({INT, arr(INT), doc({})}), ANY,
         any_of({INT, arr(INT), doc({})}),
         any_of({INT, LONG, DOUBLE, DEC, Schema(Atomic::Symbol), STRING, BINDATA, OID, BOOL, DATE,
                 TS, REGEX, Schema(Atomic::DbPointer), Schema(Atomic::Javascript),
                 Schema(Atomic::JavascriptWithScope), MAX_KEY, arr(ANY), doc({}, {}, true)})},
        // $gt mirrored for the second operand: b > a's least member.
        {R"({"$gte": [5, "$b"]})", INT, any_of({INT, STRING}), INT, INT},
        {R"({"$eq": ["$a", "$b"]})", any_of({INT, STRING}), any_of({INT, LONG}), INT,
         any_of({INT, LONG})},
        {R"({"$eq": ["$a", 1, 2]})", ns, INT, ns, INT},
        {R"({"$ne": ["$a", null]})", any_of({MISSING, NUL, INT}), INT, any_of({MISSING, INT}), INT},
        {R"({"$ne": ["$a", "$b"]})", NUL, NUL, UNSAT, UNSAT},
        {R"({"$ne": ["$a", "$b"]})", INT, INT, INT, INT},
    });
}

TEST(ExprConstraints, OperatorArgumentsByNullability) {
    const Schema mix = any_of({MISSING, NUL, INT, STRING});
    expect_narrows({
        // {$toUpper: null} is "" and {$toUpper: 5} is "5": both true.
        {R"({"$toUpper": "$a"})", mix, INT, mix, INT},
        {R"({"$toUpper": "$a"})", mix, INT, any_of({MISSING, NUL}), INT, Satisfaction::Must},
        // {$concat: [null, 5]} is null: an argument after one that may be null is not read.
        {R"({"$concat": ["$a", "$b"]})", mix, mix, any_of({MISSING, NUL, STRING}), mix,
         Satisfaction::Must},
        // {$multiply: [null, "x"]} is null too; a string first fails.
        {R"({"$multiply": ["$a", "$b"]})", mix, mix, any_of({MISSING, NUL, INT}), mix,
         Satisfaction::Must},
        {R"({"$abs": "$a"})", mix, INT, INT, INT},
        {R"({"$abs": "$a"})", mix, INT, any_of({MISSING, NUL, INT}), INT, Satisfaction::May},
        {R"({"$add": ["$a", "$b"]})", any_of({DATE, STRING}), mix, DATE, INT},
        {R"({"$max": ["$a"]})", mix, INT, any_of({INT, STRING}), INT},
        {R"({"$isNumber": "$a"})", mix, INT, INT, INT},
        {R"({"$isNumber": "$a"})", mix, INT, any_of({MISSING, NUL, STRING}), INT,
         Satisfaction::Must},
        {R"({"$in": ["$b", "$a"]})", any_of({STRING, arr(INT)}), mix, arr(INT), mix},
        {R"({"$size": "$a"})", any_of({STRING, arr(INT)}), INT, arr(INT), INT},
        // Once a number may pass, every number does (b keeps all four).
        {R"({"$and": [{"$eq": ["$a", "$b"]}, {"$eq": ["$b", 1]}]})", any_of({INT, STRING}), ANY,
         INT, numeric()},
        {R"({"$or": [{"$eq": ["$a", 1]}, {"$eq": ["$a", "x"]}]})", mix, INT, any_of({INT, STRING}),
         INT},
        // The operand that is no reference is walked with the comparison's nullability; b
        // ranks below a string (undefined among them). $toLower reads null as "", 5 as "5".
        {R"({"$gt": [{"$toLower": "$a"}, "$b"]})", mix, ANY, mix,
         any_of({MISSING, MIN_KEY, NUL, INT, LONG, DOUBLE, DEC, Schema(Atomic::Symbol), STRING,
                 UNDEF})},
        {R"({"$gt": [{"$toLower": "$a"}, "$b"]})", mix, INT, mix, INT},
        {R"({"$dateAdd": {"startDate": "$a", "unit": "day", "amount": "$b"}})",
         any_of({DATE, STRING}), mix, DATE, INT},
        {R"({"$regexMatch": {"input": "$a", "regex": "x"}})", mix, INT, STRING, INT},
    });
    // A case need not be a boolean (5 is true), and the default may give the value: a is not
    // narrowed, and b only in the branch that $abs gives (the union leaves b optional).
    EXPECT_EQ(
        after(
            R"({"$switch": {"branches": [{"case": "$a", "then": {"$abs": "$b"}}], "default": 1}})",
            ab(any_of({BOOL, INT}), mix)),
        common::debug_string(
            doc({{"a", any_of({BOOL, INT})}, {"b", any_of({NUL, INT, STRING})}}, {"a"})));
    EXPECT_EQ(after(R"({"$round": []})", ab(INT, INT)),
              R"(error: Not enough arguments for expression: "$round")");
    EXPECT_EQ(after(R"({"$arrayElemAt": ["$a"]})", ab(INT, INT)),
              R"(error: Not enough arguments for expression: "$arrayElemAt")");
    EXPECT_EQ(after(R"({"$eq": ["$a"]})", ab(INT, INT)), common::debug_string(ab(INT, INT)));
    EXPECT_EQ(after(R"({"$gt": ["$$nope", 1]})", ab(INT, INT)),
              "error: Unknown reference in current context: nope");
}

// The server returns null at a null argument without checking the types of the arguments it
// has not reached: an operand is narrowed only where its type must have been checked. The
// comment names a document that a narrowing past a null would drop.
TEST(ExprConstraints, NarrowsOnlyArgumentsWhoseTypeIsChecked) {
    const Schema mix = any_of({MISSING, NUL, INT, STRING});
    const Schema ns = any_of({NUL, STRING});
    const Schema ni = any_of({NUL, INT});
    expect_narrows({
        // Null-checked together. {b: true}: {$arrayElemAt: [missing, true]} is null.
        {R"({"$toUpper": {"$arrayElemAt": ["$zz", "$b"]}})", INT, BOOL, INT, BOOL},
        {R"({"$subtract": ["$a", "$b"]})", any_of({INT, STRING}), mix, any_of({INT, STRING}),
         any_of({MISSING, NUL, INT}), Satisfaction::May},
        // Left to right. {a: null, b: 5}: {$concat: [null, 5]} is null.
        {R"({"$concat": ["$a", "$b"]})", any_of({NUL, STRING, INT}), INT, ns, INT,
         Satisfaction::May},
        {R"({"$concat": ["$a", "$b"]})", STRING, any_of({NUL, STRING, INT}), STRING, ns,
         Satisfaction::May},
        // {a: "x", b: null}: the array and n are null-checked together.
        {R"({"$slice": ["$a", "$b"]})", any_of({NUL, STRING, arr(INT)}), ni,
         any_of({NUL, STRING, arr(INT)}), ni, Satisfaction::May},
        // {a: null, b: "x"}: the timezone is checked only after the date's null.
        {R"({"$hour": {"date": "$a", "timezone": "$b"}})", any_of({NUL, DATE, STRING}),
         any_of({NUL, INT, STRING}), any_of({NUL, DATE, STRING}), any_of({NUL, INT, STRING}),
         Satisfaction::May},
        {R"({"$hour": {"date": "$a", "timezone": "$b"}})", any_of({NUL, DATE, INT}), STRING,
         any_of({NUL, DATE}), STRING, Satisfaction::May},
        // Where the result must be null and every other argument cannot be, this one is.
        {R"({"$add": [1, "$a", "$b"]})", mix, INT, any_of({MISSING, NUL}), INT, Satisfaction::Must},
        // The operand's own null does not make these null or false. {b: null}.
        {R"({"$in": [{"$abs": "$b"}, [null]]})", INT, ni, INT, ni},
        {R"({"$eq": [{"$indexOfArray": [[null], {"$abs": "$b"}]}, 0]})", INT, ni, INT, ni},
        {R"({"$eq": [{"$isArray": {"$abs": "$b"}}, false]})", INT, ni, INT, ni},
        {R"({"$eq": [{"$isNumber": {"$abs": "$b"}}, false]})", INT, ni, INT, ni},
        {R"({"$eq": [{"$allElementsTrue": [[{"$abs": "$b"}]]}, false]})", INT, ni, INT, ni},
        {R"({"$let": {"vars": {"v": {"$abs": "$b"}}, "in": true}})", INT, ni, INT, ni},
        // As wide as the server accepts: a place of 2.0, a start of NumberLong(0).
        {R"({"$round": ["$a", "$b"]})", INT, any_of({INT, DOUBLE, STRING}), INT,
         any_of({INT, DOUBLE})},
        {R"({"$indexOfCP": ["x", "y", "$b"]})", INT, any_of({LONG, DOUBLE, STRING}), INT,
         any_of({LONG, DOUBLE})},
        // {a: 5, b: 5}: startOfWeek is read for weeks only; onError catches a number.
        {R"({"$dateTrunc": {"date": "$a", "unit": "day", "startOfWeek": "$b"}})", DATE, mix, DATE,
         mix},
        {R"({"$dateFromString": {"dateString": "$a", "onError": 0}})", mix, INT, mix, INT},
        // {a: 5}: a number is its own median.
        {R"({"$median": {"input": "$a", "method": "approximate"}})", any_of({INT, STRING}), INT,
         INT, INT},
        // {a: undefined, b: null}: $max skips undefined as it skips null.
        {R"({"$max": ["$a", "$b"]})", any_of({UNDEF, INT}), ni, UNDEF, NUL, Satisfaction::Must},
        // {$zip} defaults may be anything.
        {R"({"$zip": {"inputs": ["$a"], "defaults": ["$b"], "useLongestLength": true}})", arr(INT),
         mix, arr(INT), mix},
    });
}

// An operator that goes left to right returns at its first null argument without evaluating
// those after it: nothing in an argument it may never reach narrows, not even an operator nested
// there. {a: null, b: "x"} passes each of the first group. Where the server evaluates every
// argument before it checks for null, the nested operator runs and narrows.
TEST(ExprConstraints, ArgumentsTheServerMayNeverEvaluateNarrowNothing) {
    const Schema num_or_text = any_of({INT, STRING});
    const std::string_view never_evaluated[] = {
        R"({"$add": ["$a", {"$abs": "$b"}]})",
        R"({"$multiply": ["$a", {"$abs": "$b"}]})",
        R"({"$atan2": ["$a", {"$abs": "$b"}]})",
        R"({"$round": ["$a", {"$abs": "$b"}]})",
        R"({"$bitOr": ["$a", {"$abs": "$b"}]})",
        R"({"$concat": ["$a", {"$abs": "$b"}]})",
        R"({"$setUnion": ["$a", {"$abs": "$b"}]})",
        R"({"$zip": {"inputs": ["$a", {"$abs": "$b"}]}})",
        R"({"$trim": {"input": "$a", "chars": {"$abs": "$b"}}})",
        R"({"$indexOfCP": ["$a", {"$abs": "$b"}]})",
        R"({"$indexOfArray": ["$a", {"$abs": "$b"}]})",
        R"({"$indexOfArray": ["$a", 1, {"$abs": "$b"}]})",
        R"({"$slice": ["$a", 1, {"$abs": "$b"}]})",
        R"({"$dateFromParts": {"year": {"$abs": "$b"}, "hour": "$a"}})",
        R"({"$hour": {"date": "$a", "timezone": {"$toString": {"$abs": "$b"}}}})",
        R"({"$dateFromString": {"dateString": "$a", "timezone": {"$toString": {"$abs": "$b"}}}})",
        R"({"$dateToParts": {"date": "$$NOW", "iso8601": "$a", "timezone": {"$toString": {"$abs": "$b"}}}})",
        R"({"$filter": {"input": "$a", "cond": true, "limit": {"$abs": "$b"}}})",
        R"({"$add": [1, "$a", {"$multiply": [2, {"$abs": "$b"}]}]})",
    };
    for (std::string_view json : never_evaluated) {
        SCOPED_TRACE(json);
        for (Satisfaction nullability : {Satisfaction::May, Satisfaction::Must})
            EXPECT_EQ(after(json, ab(NUL, num_or_text), nullability),
                      common::debug_string(ab(NUL, num_or_text)));
    }
    expect_narrows({
        // Never evaluated, whatever the result: the defaults of inputs of one length, the
        // startOfWeek of days.
        {R"({"$zip": {"inputs": [[1], [2]], "useLongestLength": true, "defaults": [{"$abs": "$b"}, 0]}})",
         NUL, num_or_text, NUL, num_or_text},
        {R"({"$dateTrunc": {"date": "$$NOW", "unit": "day", "startOfWeek": {"$toString": {"$abs": "$b"}}}})",
         NUL, num_or_text, NUL, num_or_text},
        // A result that is not null: every argument was reached.
        {R"({"$add": ["$a", {"$abs": "$b"}]})", any_of({NUL, INT}), num_or_text, INT, INT},
        {R"({"$dateToParts": {"date": "$$NOW", "iso8601": "$a", "timezone": "$b"}})",
         any_of({NUL, BOOL}), num_or_text, BOOL, STRING},
        // Every argument evaluated before any is null-checked.
        {R"({"$subtract": ["$a", {"$abs": "$b"}]})", NUL, num_or_text, NUL, INT, Satisfaction::May},
        {R"({"$divide": ["$a", {"$abs": "$b"}]})", NUL, num_or_text, NUL, INT, Satisfaction::May},
        {R"({"$arrayElemAt": ["$a", {"$abs": "$b"}]})", NUL, num_or_text, NUL, INT,
         Satisfaction::May},
        {R"({"$setDifference": ["$a", {"$abs": "$b"}]})", NUL, num_or_text, NUL, INT,
         Satisfaction::May},
        {R"({"$dateAdd": {"startDate": "$a", "unit": "day", "amount": {"$abs": "$b"}}})", NUL,
         num_or_text, NUL, INT, Satisfaction::May},
    });
}

// Only a value that must be true narrows by truth, and only what the server really needs of
// an argument narrows it; the comment names a document the earlier narrowing dropped.
TEST(ExprConstraints, NarrowsOnlyWhatEveryPassingDocumentHas) {
    const Schema sym(Atomic::Symbol);
    const Schema pair = doc({{"k", STRING}, {"v", INT}}, {"k", "v"});
    expect_narrows({
        // {a: 5}: {$isArray: 5} is false.
        {R"({"$eq": [{"$isArray": "$a"}, false]})", any_of({INT, arr(INT)}), INT,
         any_of({INT, arr(INT)}), INT},
        // {a: null}: null > 5 is false.
        {R"({"$eq": [{"$gt": ["$a", 5]}, false]})", any_of({NUL, INT}), INT, any_of({NUL, INT}),
         INT},
        // {a: 5, b: 5}: the $and is false.
        {R"({"$eq": [{"$and": [{"$isNumber": "$a"}, {"$isArray": "$b"}]}, false]})",
         any_of({INT, STRING}), any_of({INT, arr(INT)}), any_of({INT, STRING}),
         any_of({INT, arr(INT)})},
        // {a: null, b: 3}: the greatest of null and 3 is 3.
        {R"({"$max": ["$a", "$b"]})", any_of({NUL, INT}), INT, any_of({NUL, INT}), INT},
        // {a: ISODate(...)}: a date converts to its milliseconds.
        {R"({"$toLong": "$a"})", DATE, INT, DATE, INT},
        // {a: [{k: "x", v: 1}]}.
        {R"({"$arrayToObject": "$a"})", arr(pair), INT, arr(pair), INT},
        // {a: null}: [] is true.
        {R"({"$regexFindAll": {"input": "$a", "regex": "x"}})", any_of({NUL, STRING}), INT,
         any_of({NUL, STRING}), INT},
        // {a: [1], b: ISODate(...)}: an array ranks below a date.
        {R"({"$lt": ["$a", "$b"]})", any_of({arr(INT), doc({}), BOOL, TS}), DATE,
         any_of({BOOL, arr(INT), doc({})}), DATE},
        // {a: [1], b: 5}: the $filter is true however its condition goes.
        {R"({"$filter": {"input": "$a", "cond": {"$isArray": "$b"}}})", arr(INT),
         any_of({INT, arr(INT)}), arr(INT), any_of({INT, arr(INT)})},
        // {a: [], b: "x"}: the body never runs.
        {R"({"$map": {"input": "$a", "in": {"$add": ["$b", 1]}}})", arr(INT), any_of({INT, STRING}),
         arr(INT), any_of({INT, STRING})},
        // {a: 1, b: NumberLong(1)}: equal.
        {R"({"$eq": ["$a", "$b"]})", INT, LONG, INT, LONG},
        // {a: "x", b: Symbol("x")}: equal.
        {R"({"$eq": ["$a", "$b"]})", STRING, sym, STRING, sym},
        // {a: null}: {$setUnion: [null, [1]]} is null, and only a null a makes it null.
        {R"({"$eq": [{"$setUnion": ["$a", [1]]}, null]})", any_of({NUL, arr(INT)}), INT, NUL, INT},
        // {a: null}: $mergeObjects passes over null.
        {R"({"$mergeObjects": ["$a", {"x": 1}]})", any_of({NUL, doc({})}), INT,
         any_of({NUL, doc({})}), INT},
        // {a: null}: {$substrCP: [null, 0, 1]} is "".
        {R"({"$substrCP": ["$a", 0, 1]})", any_of({NUL, STRING}), INT, any_of({NUL, STRING}), INT},
        // {a: undefined}: undefined ranks with a missing value, below null.
        {R"({"$lte": [{"$abs": "$a"}, null]})", any_of({UNDEF, INT}), INT, UNDEF, INT},
    });
}

TEST(ExprConstraints, LetFilterMapAndReduce) {
    const Schema mix = any_of({NUL, INT, STRING});
    expect_narrows({
        // What "in" requires of a variable reaches the field it was bound to.
        {R"({"$let": {"vars": {"x": "$a"}, "in": {"$gt": ["$$x", 1]}}})", mix, INT,
         any_of({INT, STRING}), INT},
        {R"({"$filter": {"input": "$a", "cond": {"$gt": ["$$this", 1]}}})", any_of({NUL, arr(INT)}),
         INT, arr(INT), INT},
        {R"({"$reduce": {"input": "$a", "initialValue": 0, "in": {"$gt": ["$$value", 1]}}})",
         any_of({NUL, arr(INT)}), INT, arr(INT), INT},
    });
    // The write-back narrows only, and never through an array.
    const Schema input = doc({{"o", arr(doc({{"x", mix}}, {"x"}))}}, {"o"});
    EXPECT_EQ(after(R"({"$let": {"vars": {"v": "$o.x"}, "in": {"$gt": ["$$v", 1]}}})", input),
              common::debug_string(input));
    EXPECT_EQ(
        after(R"({"$reduce": {"input": {"$toLower": "$a"}, "initialValue": 0, "in": true}})",
              ab(STRING, INT)),
        "error: Invalid expression " +
            common::quote(
                R"(UntaggedOperator(UntaggedOperator { op: ToLower, args: [Ref(FieldRef("a"))] }))") +
            " at argument named: input");
}

TEST(ExprConstraints, BindingsOfArrayOperatorsAreScoped) {
    ResultSetState state = state_over(ab(arr(INT), INT));
    state.variables.insert_or_assign("this", STRING);
    ASSERT_TRUE(
        match_derive_schema(
            expression(R"({"$filter": {"input": "$a", "cond": {"$eq": ["$$this", 1]}}})"), state)
            .ok());
    // The shadowed binding comes back unchanged.
    EXPECT_EQ(state.variables.at("this"), STRING);
    state.variables.clear();
    ASSERT_TRUE(
        match_derive_schema(
            expression(
                R"({"$let": {"vars": {"y": 1}, "in": {"$filter": {"input": "$a", "cond": true}}}})"),
            state)
            .ok());
    EXPECT_TRUE(state.variables.empty());
}

// An $and whose members keep changing each other's schema stops after a fixed number of passes.
TEST(ExprConstraints, AndFixedPointIsBounded) {
    std::string members;
    for (int i = 0; i < 32; ++i)
        members += std::string(i ? "," : "") + R"({"$gt": ["$a", "$b"]}, {"$lt": ["$b", "$a"]})";
    const std::string json = R"({"$and": [)" + members + "]}";
    const std::string result = after(json, ab(ANY, ANY));
    EXPECT_EQ(result.find("error"), std::string::npos) << result;
}

// Nested $and (directly and through $or) iterate only at the outermost level, so nesting does
// not multiply the passes; a nest this deep would not finish otherwise.
TEST(ExprConstraints, NestedAndPassesDoNotMultiply) {
    std::string json = R"({"$gt": ["$a", "$b"]})";
    for (int i = 0; i < 40; ++i) {
        json =
            i % 2 ? R"({"$or": [)" + json + R"(, {"$lt": ["$b", "$a"]}]})"
                  : R"({"$and": [)" + json + R"(, {"$gte": ["$b", "$a"]}, {"$ne": ["$a", null]}]})";
    }
    const std::string result = after(json, ab(ANY, ANY));
    EXPECT_EQ(result.find("error"), std::string::npos) << result;
}

// A $filter in the condition of a $filter is derived twice per level (once as an operand, once
// when walked); past a few levels the condition is left unapplied, so a deep nest (here as deep
// as the reader allows) still ends.
TEST(ExprConstraints, NestedFilterConditionsStayBounded) {
    std::string json = R"({"$gt": ["$$this", 1]})";
    for (int i = 0; i < 24; ++i)
        json = R"({"$gt": [{"$size": {"$filter": {"input": "$a", "cond": )" + json + R"(}}}, 0]})";
    const std::string result = after(json, ab(arr(any_of({INT, STRING})), INT));
    EXPECT_EQ(result.find("error"), std::string::npos) << result;
}

}  // namespace
}  // namespace schema_derivation::testing
