// The argument records of the named-argument operators, family by family: what each accepts,
// what it refuses, and with which text.

#include <gtest/gtest.h>

#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::expect_reads;

// "n" ends up as a 64-bit integer. Doubles are truncated toward zero (3.9 gives 3, -2.5 gives -2),
// NaN gives 0, and out-of-range values saturate (1e30 gives 9223372036854775807). A decimal must
// be written as a plain integer: "5" reads, "5.0" and "5E+1" do not.
TEST(AccumulatorArguments, TopBottomN) {
    // "$literal" is unwrapped and its content must be numeric, so "4" and true are refused. A
    // field reference or an operator is not a constant and is reported as "must be specified",
    // like a missing "n". "n" is checked before "sortBy" and "output". Unknown keys such as
    // "extra" are ignored, and an array input is refused.
    expect_reads<TopBottomN>({
        {R"({"n": 3.9, "sortBy": {"a": 1}, "output": "$x", "extra": 1})",
         R"(TopBottomN { sort_by: Document({"a": Literal(Int32(1))}), output: Ref(FieldRef("x")), n: 3 })"},
        {R"({"n": -2.5, "sortBy": null, "output": "$x"})",
         R"(TopBottomN { sort_by: Literal(Null), output: Ref(FieldRef("x")), n: -2 })"},
        {R"({"n": {"$numberDouble": "NaN"}, "sortBy": 1, "output": 1})",
         "TopBottomN { sort_by: Literal(Int32(1)), output: Literal(Int32(1)), n: 0 }"},
        {R"({"n": 1e30, "sortBy": 1, "output": 1})",
         "TopBottomN { sort_by: Literal(Int32(1)), output: Literal(Int32(1)), n: "
         "9223372036854775807 }"},
        {R"({"n": {"#dec": "5"}, "sortBy": 1, "output": 1})",
         "TopBottomN { sort_by: Literal(Int32(1)), output: Literal(Int32(1)), n: 5 }"},
        {R"({"n": {"#dec": "5.0"}, "sortBy": 1, "output": 1})",
         "error: invalid decimal literal value for n in top/bottomN operator"},
        {R"({"n": {"#dec": "5E+1"}, "sortBy": 1, "output": 1})",
         "error: invalid decimal literal value for n in top/bottomN operator"},
        {R"({"n": {"$literal": 4}, "sortBy": 1, "output": 1})",
         "TopBottomN { sort_by: Literal(Int32(1)), output: Literal(Int32(1)), n: 4 }"},
        {R"({"n": {"$literal": "4"}, "sortBy": 1, "output": 1})",
         "error: n to top/bottomN must be an numeric"},
        {R"({"n": true, "sortBy": 1, "output": 1})", "error: n to top/bottomN must be an numeric"},
        {R"({"n": "$k", "sortBy": 1, "output": 1})", "error: n to top/bottomN must be specified"},
        {R"({"n": {"$add": [1, 2]}, "sortBy": 1, "output": 1})",
         "error: n to top/bottomN must be specified"},
        // "n" is checked before "sortBy" and "output".
        {R"({"sortBy": {"a": 1}})", "error: n to top/bottomN must be specified"},
        {R"({"n": 2, "sortBy": {"a": 1}})",
         "error: sortBy and output must be specified for top/bottomN"},
        {R"([1, 2, 3])", "error: input to top/bottomN must be document"},
    });
}

// ExpMovingAvg needs "input" plus an "alpha" or "N" option read from the same flattened document.
// With only "input" no option variant is found. In the case with both keys, Alpha is taken.
TEST(AccumulatorArguments, ExpMovingAvgAndShift) {
    // An integer alpha of 1 reads as 1.0, "N" must be an i32 so 2.5 fails, and the sequence form
    // is not accepted at all.
    expect_reads<ExpMovingAvg>({
        {R"({"N": 3})", "error: missing field `input`"},
        {R"({"input": "$x"})", "error: no variant of enum ExpMovingAvgOpt found in flattened data"},
        {R"({"input": "$x", "alpha": 1})",
         R"(ExpMovingAvg { input: Ref(FieldRef("x")), opt: Alpha(1.0) })"},
        {R"({"input": "$x", "alpha": 0.5, "N": 3})",
         R"(ExpMovingAvg { input: Ref(FieldRef("x")), opt: Alpha(0.5) })"},
        {R"({"N": 3, "input": "$x"})", R"(ExpMovingAvg { input: Ref(FieldRef("x")), opt: N(3) })"},
        {R"({"input": "$x", "N": 2.5})", "error: invalid type: floating point `2.5`, expected i32"},
        {R"(["$x", 3])", "error: invalid type: sequence, expected struct ExpMovingAvg"},
    });
    // "by" is a strict i32: 1.0 is refused as a double, and 2147483648, one past 2147483647, is
    // refused as out of range. A null "default" reads as None here.
    expect_reads<Shift>({
        {R"({"output": "$x", "by": 1, "default": null})",
         R"(Shift { output: Ref(FieldRef("x")), by: 1, default: None })"},
        {R"({"output": "$x", "by": 1.0})",
         "error: invalid type: floating point `1.0`, expected i32"},
        {R"({"output": "$x", "by": {"#long": 2147483648}})",
         "error: invalid value: integer `2147483648`, expected i32"},
    });
}

// Accumulator requires "init" and "accumulateArgs". A null "init" is kept as Literal(Null), while
// a null "finalize" reads as None and an absent "initArgs" is None.
TEST(AccumulatorArguments, RecordRules) {
    // The first case gives every field and checks the full rendering, including "lang" kept as a
    // plain string.
    expect_reads<Accumulator>({
        {R"({"init": null, "accumulate": 1, "accumulateArgs": [], "merge": 1, "finalize": null, "lang": "js"})",
         "Accumulator { init: Literal(Null), init_args: None, accumulate: Literal(Int32(1)), "
         R"(accumulate_args: [], merge: Literal(Int32(1)), finalize: None, lang: "js" })"},
        {R"({"accumulate": 1, "accumulateArgs": [], "merge": 1})", "error: missing field `init`"},
        {R"({"init": 1, "accumulate": 1, "merge": 1})", "error: missing field `accumulateArgs`"},
    });
    // "p" must be a sequence even for one value. Its elements are expressions, so a double and a
    // field reference may mix.
    expect_reads<Percentile>({
        {R"({"input": "$x", "p": 0.5, "method": "approximate"})",
         "error: invalid type: floating point `0.5`, expected a sequence"},
        {R"({"input": "$x", "p": [0.5, "$q"], "method": "approximate"})",
         R"(Percentile { input: Ref(FieldRef("x")), p: [Literal(Double(0.5)), Ref(FieldRef("q"))], method: "approximate" })"},
    });
    // The sequence form of Derivative needs both elements, and a null unit reads as None.
    expect_reads<Derivative>({
        {R"(["$x"])", "error: invalid length 1, expected struct Derivative with 2 elements"},
        {R"(["$x", null])", R"(Derivative { input: Ref(FieldRef("x")), unit: None })"},
    });
    // "distinct" is a required strict boolean, so 1 is refused. With both "arg_is_possibly_doc":
    // null and "argIsPossiblyDoc": 1 present, the result is None, so the camelCase key's value is
    // not taken.
    expect_reads<SqlAccumulator>({
        {R"({"distinct": 1, "var": "$x"})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"var": "$x"})", "error: missing field `distinct`"},
        {R"({"distinct": true, "var": "$x", "arg_is_possibly_doc": null, "argIsPossiblyDoc": 1})",
         R"(SqlAccumulator { distinct: true, var: Ref(FieldRef("x")), arg_is_possibly_doc: None })"},
    });
    // EmptyDoc accepts any document, dropping its keys, and an empty sequence. A non-empty
    // sequence and null are refused.
    expect_reads<EmptyDoc>({
        {R"({"a": 1})", "EmptyDoc"},
        {R"([])", "EmptyDoc"},
        {R"([1])", "error: invalid length 1, expected 0 elements in sequence"},
        {R"(null)", "error: invalid type: unit value, expected struct EmptyDoc"},
    });
}

// A string, an array or an operator document is read whole as the date expression. {"$toDate":
// "$d"} reads as an operator, while {} and {"timezone": "UTC"} are taken as the named form and
// fail for lacking "date". In the named form, any key besides date and timezone is "too many
// arguments".
TEST(DateArguments, ReadThroughAnExpression) {
    // A timezone given as a string becomes a Literal expression inside Some.
    expect_reads<DateExpression>({
        {R"("$d")", R"(DateExpression { date: Ref(FieldRef("d")), timezone: None })"},
        {R"(["$d"])", R"(DateExpression { date: Array([Ref(FieldRef("d"))]), timezone: None })"},
        {R"({"$toDate": "$d"})",
         R"(DateExpression { date: UntaggedOperator(UntaggedOperator { op: ToDate, args: [Ref(FieldRef("d"))] }), timezone: None })"},
        {R"({"date": "$d", "timezone": "UTC"})",
         R"(DateExpression { date: Ref(FieldRef("d")), timezone: Some(Literal(String("UTC"))) })"},
        {R"({"date": "$d", "x": 1})", "error: too many arguments for date Document"},
        {R"({"timezone": "UTC"})",
         R"(error: document to date operator does not contain field "date")"},
        {R"({})", R"(error: document to date operator does not contain field "date")"},
    });
    // Every part of DateFromParts is optional, so {} reads with all fields None, and year with
    // isoWeekYear is not refused here. A misspelled key such as "yaer" is an error rather than
    // being ignored, and a non-document input is refused.
    expect_reads<DateFromParts>({
        {R"({})",
         "DateFromParts { year: None, iso_week_year: None, month: None, iso_week: None, day: None, "
         "iso_day_of_week: None, hour: None, minute: None, second: None, millisecond: None, "
         "timezone: None }"},
        {R"({"year": 2020, "isoWeekYear": 2021})",
         "DateFromParts { year: Some(Literal(Int32(2020))), iso_week_year: "
         "Some(Literal(Int32(2021))), "
         "month: None, iso_week: None, day: None, iso_day_of_week: None, hour: None, minute: None, "
         "second: None, millisecond: None, timezone: None }"},
        {R"({"year": 2020, "yaer": 1})", "error: too many arguments for date Document"},
        {R"("x")", "error: input to dateFromParts must be document"},
    });
    // The input must be a document, so a string and an array both fail, and "date" is required. A
    // null timezone is kept as Some(Literal(Null)).
    expect_reads<DateToString>({
        {R"("x")", "error: input to dateToString must be document"},
        {R"([1])", "error: input to dateToString must be document"},
        {R"({"date": "$d", "timezone": null})",
         R"(DateToString { date: Ref(FieldRef("d")), format: None, timezone: Some(Literal(Null)), on_null: None })"},
        {R"({"format": "%Y"})", R"(error: document to dateToString does not contain field "date")"},
    });
    // "dateString" is required, and a non-document input is refused.
    expect_reads<DateFromString>({
        {R"({"format": "%Y"})",
         R"(error: document to dateFromString does not contain field "dateString")"},
        {R"(5)", "error: input to dateFromString must be document"},
    });
}

// In these records, the document form keeps null as a value while the sequence form reads null as
// None.
TEST(DateArguments, RecordRules) {
    // DateAdd ignores the unknown key "x". The sequence form needs all four elements: with three
    // it fails, and with four a null timezone gives None.
    expect_reads<DateAdd>({
        // A null "timezone" is the value null (the result is then null), not an absent one.
        {R"({"startDate": "$d", "unit": "day", "amount": 1, "timezone": null, "x": 1})",
         R"(DateAdd { start_date: Ref(FieldRef("d")), unit: Literal(String("day")), amount: Literal(Int32(1)), timezone: Some(Literal(Null)) })"},
        {R"(["$d", "day", 1])", "error: invalid length 3, expected struct DateAdd with 4 elements"},
        {R"(["$d", "day", 1, null])",
         R"(DateAdd { start_date: Ref(FieldRef("d")), unit: Literal(String("day")), amount: Literal(Int32(1)), timezone: None })"},
    });
    // DateSubtract names the first required field missing: "startDate" when only "unit" is given,
    // then "unit".
    expect_reads<DateSubtract>({
        {R"({"unit": "day"})", "error: missing field `startDate`"},
        {R"({"startDate": 1})", "error: missing field `unit`"},
    });
    // "iso8601" is any expression: a boolean, null, a field reference or an operator. An unknown
    // operator there fails the whole record with Expression's generic message.
    expect_reads<DateToParts>({
        // "iso8601" is an expression; null is a value (the parts are then null), not absent.
        {R"({"date": 1, "iso8601": true})",
         "DateToParts { date: Literal(Int32(1)), timezone: None, iso8601: "
         "Some(Literal(Boolean(true))) }"},
        {R"({"date": 1, "iso8601": null})",
         "DateToParts { date: Literal(Int32(1)), timezone: None, iso8601: Some(Literal(Null)) }"},
        {R"({"date": 1, "iso8601": "$x"})",
         R"(DateToParts { date: Literal(Int32(1)), timezone: None, iso8601: Some(Ref(FieldRef("x"))) })"},
        {R"({"date": 1, "iso8601": {"$eq": ["$t", "iso"]}})",
         R"(DateToParts { date: Literal(Int32(1)), timezone: None, iso8601: Some(UntaggedOperator(UntaggedOperator { op: Eq, args: [Ref(FieldRef("t")), Literal(String("iso"))] })) })"},
        {R"({"date": 1, "iso8601": {"$foo": 1}})",
         "error: data did not match any variant of untagged enum Expression"},
        {R"({"date": 1})",
         "DateToParts { date: Literal(Int32(1)), timezone: None, iso8601: None }"},
        {R"({"date": 1, "timezone": null})",
         "DateToParts { date: Literal(Int32(1)), timezone: Some(Literal(Null)), iso8601: None }"},
    });
    // A null timezone, binSize or startOfWeek is the value null too (for weeks the result is
    // then null); in the array form, which cannot leave an element out, null is absent.
    expect_reads<DateDiff>({
        {R"("x")", R"(error: invalid type: string "x", expected struct DateDiff)"},
        {R"({"startDate": 1, "endDate": 2, "unit": "week", "timezone": null, "startOfWeek": null})",
         R"(DateDiff { start_date: Literal(Int32(1)), end_date: Literal(Int32(2)), unit: Literal(String("week")), timezone: Some(Literal(Null)), start_of_week: Some(Literal(Null)) })"},
        {R"([1, 2, "week", null, null])",
         R"(DateDiff { start_date: Literal(Int32(1)), end_date: Literal(Int32(2)), unit: Literal(String("week")), timezone: None, start_of_week: None })"},
    });
    // Sequence order is date, unit, binSize, timezone, startOfWeek. A null in any optional slot of
    // the sequence is None, while in the document form each is Some(Literal(Null)).
    expect_reads<DateTrunc>({
        {R"({"date": 1, "unit": "day", "binSize": 2, "startOfWeek": "mon"})",
         "DateTrunc { date: Literal(Int32(1)), unit: Literal(String(\"day\")), bin_size: "
         "Some(Literal(Int32(2))), timezone: None, start_of_week: Some(Literal(String(\"mon\"))) "
         "}"},
        {R"({"date": 1, "unit": "week", "binSize": null, "startOfWeek": null})",
         R"(DateTrunc { date: Literal(Int32(1)), unit: Literal(String("week")), bin_size: Some(Literal(Null)), timezone: None, start_of_week: Some(Literal(Null)) })"},
        {R"([1, "week", null, null, null])",
         R"(DateTrunc { date: Literal(Int32(1)), unit: Literal(String("week")), bin_size: None, timezone: None, start_of_week: None })"},
    });
}

// Trim accepts only a document. "chars" may be left out, and a null one is kept as a value.
TEST(StringArguments, TrimAndConvert) {
    // An unknown key is "too many arguments", and a missing "input" is named.
    expect_reads<Trim>({
        {R"({"input": "$s"})", R"(Trim { input: Ref(FieldRef("s")), chars: None })"},
        {R"({"input": "$s", "chars": null})",
         R"(Trim { input: Ref(FieldRef("s")), chars: Some(Literal(Null)) })"},
        {R"({"input": "$s", "x": 1})", "error: too many arguments for trim Document"},
        {R"({"chars": "x"})", R"(error: document to trim does not contain field "input")"},
        {R"(["$s"])", "error: input to trim must be document"},
    });
    // "to" is an expression, but a "$literal" is unwrapped and must hold a string or an integer.
    // "int" and 16 read, while a boolean, null, or any array, empty or not, is refused. "format"
    // must be a constant string or null, where null reads as None and a field reference fails.
    expect_reads<Convert>({
        {R"({"input": "$i", "to": "int"})",
         R"(Convert { input: Ref(FieldRef("i")), to: Literal(String("int")), format: None, on_null: None, on_error: None })"},
        {R"({"input": "$i", "to": {"$literal": "int"}, "onNull": null, "x": 1})",
         R"(Convert { input: Ref(FieldRef("i")), to: Literal(String("int")), format: None, on_null: Some(Literal(Null)), on_error: None })"},
        // The literal is the array itself, which names no type.
        {R"({"input": "$i", "to": {"$literal": [16, "x"]}, "format": "hex"})",
         "error: invalid to format for convert"},
        {R"({"input": "$i", "to": {"$literal": 16}, "format": "hex"})",
         R"(Convert { input: Ref(FieldRef("i")), to: Literal(Int32(16)), format: Some("hex"), on_null: None, on_error: None })"},
        {R"({"input": "$i", "to": {"$literal": true}})", "error: invalid to format for convert"},
        {R"({"input": "$i", "to": {"$literal": null}})", "error: invalid to format for convert"},
        {R"({"input": "$i", "to": {"$literal": []}})", "error: invalid to format for convert"},
        {R"({"input": "$i", "to": "int", "format": null})",
         R"(Convert { input: Ref(FieldRef("i")), to: Literal(String("int")), format: None, on_null: None, on_error: None })"},
        {R"({"input": "$i", "to": "int", "format": "$f"})",
         "error: expected format for convert to be string or none"},
        {R"({"input": "$i", "format": 5})",
         "error: input and to are required arguments for convert"},
        {R"("$i")", "error: input to convert must be document"},
    });
}

// Replace also reads its sequence form in the order input, find, replacement, and all three fields
// are required.
TEST(StringArguments, RecordRules) {
    expect_reads<Replace>({
        {R"(["$i", "a", "b"])",
         R"(Replace { input: Ref(FieldRef("i")), find: Literal(String("a")), replacement: Literal(String("b")) })"},
        {R"({"input": "$i", "find": "a"})", "error: missing field `replacement`"},
    });
    // A null "options" reads as None, yet the sequence form still requires all three elements.
    expect_reads<RegexAggExpression>({
        {R"({"input": "$i", "regex": "r", "options": null})",
         R"(RegexAggExpression { input: Ref(FieldRef("i")), regex: Literal(String("r")), options: None })"},
        {R"(["$i", "r"])",
         "error: invalid length 2, expected struct RegexAggExpression with 3 elements"},
    });
    // "escape" must be exactly one character. A single code point written as a surrogate pair in
    // the text reads, while "ab", "", and an integer are refused.
    expect_reads<Like>({
        {R"({"input": "$i", "pattern": "p", "escape": "!"})",
         R"(Like { input: Ref(FieldRef("i")), pattern: Literal(String("p")), escape: Some('!') })"},
        {R"({"input": "$i", "pattern": "p", "escape": "\ud83d\ude00"})",
         "Like { input: Ref(FieldRef(\"i\")), pattern: Literal(String(\"p\")), escape: "
         "Some('\xF0\x9F\x98\x80') }"},
        {R"({"input": "$i", "pattern": "p", "escape": "ab"})",
         R"(error: invalid value: string "ab", expected a character)"},
        {R"({"input": "$i", "pattern": "p", "escape": ""})",
         R"(error: invalid value: string "", expected a character)"},
        {R"({"input": "$i", "pattern": "p", "escape": 5})",
         "error: invalid type: integer `5`, expected a character"},
    });
    // SqlConvert requires "onError", and "to" is a plain string rather than an expression, so 5 is
    // refused.
    expect_reads<SqlConvert>({
        {R"({"input": "$i", "to": "int", "onNull": 1})", "error: missing field `onError`"},
        {R"({"input": "$i", "to": 5, "onNull": 1, "onError": 2})",
         "error: invalid type: integer `5`, expected a string"},
    });
    // The sequence form of SqlDivide fills dividend, divisor, onError in that order, and "onError"
    // is required in the document form too.
    expect_reads<SqlDivide>({
        {R"([1, 2, 3])",
         "SqlDivide { dividend: Literal(Int32(1)), divisor: Literal(Int32(2)), on_error: "
         "Literal(Int32(3)) }"},
        {R"({"dividend": 1, "divisor": 2})", "error: missing field `onError`"},
    });
}

// An array form of $cond needs exactly three elements.
TEST(ControlFlowArguments, CondSwitchLetFunction) {
    // A document form of $cond needs exactly if, then and else. An extra key gives "too many
    // arguments", a missing one gives "incorrect arguments", and a non-array, non-document value
    // is refused.
    expect_reads<Cond>({
        {R"([true, 1, null])",
         "Cond { if: Literal(Boolean(true)), then: Literal(Int32(1)), else: Literal(Null) }"},
        {R"([true, 1])", "error: incorrect number of arguments for $cond array"},
        {R"({"if": 1, "then": 2, "else": 3, "x": 1})",
         "error: too many arguments for $cond document"},
        {R"({"if": 1, "then": 2})", "error: incorrect arguments to $cond document"},
        {R"("$x")", "error: unexpected value for $cond operator"},
    });
    // Each branch reads in either the [case, then] or the {case, then} form. An empty branch list
    // fails only when "default" is absent. A branch without "then" fails, and "branches" must be a
    // sequence.
    expect_reads<Switch>({
        // "default" may be left out; a null one is the value null.
        {R"({"branches": []})", "error: $switch requires at least one branch"},
        {R"({"branches": [[true, 1], {"case": false, "then": 2}], "default": 3})",
         "Switch { branches: [SwitchCase { case: Literal(Boolean(true)), then: Literal(Int32(1)) "
         "}, "
         "SwitchCase { case: Literal(Boolean(false)), then: Literal(Int32(2)) }], default: "
         "Some(Literal(Int32(3))) }"},
        {R"({"branches": [{"case": "$a", "then": 1}]})",
         R"(Switch { branches: [SwitchCase { case: Ref(FieldRef("a")), then: Literal(Int32(1)) }], default: None })"},
        {R"({"branches": [{"case": "$a", "then": 1}], "default": null})",
         R"(Switch { branches: [SwitchCase { case: Ref(FieldRef("a")), then: Literal(Int32(1)) }], default: Some(Literal(Null)) })"},
        {R"({"branches": [], "default": 3})",
         "Switch { branches: [], default: Some(Literal(Int32(3))) }"},
        {R"({"branches": [{"case": "$a"}], "default": 3})", "error: missing field `then`"},
        {R"({"branches": {"case": 1, "then": 2}, "default": 3})",
         "error: invalid type: map, expected a sequence"},
    });
    // The "vars" of Let keep their written order ("b" before "a"), and a "$$" reference reads as a
    // VariableRef.
    expect_reads<Let>({
        {R"({"vars": {"b": 1, "a": 2}, "in": "$$a"})",
         R"(Let { vars: {"b": Literal(Int32(1)), "a": Literal(Int32(2))}, inside: Ref(VariableRef("a")) })"},
    });
    // Function requires "args", even when it is empty.
    expect_reads<Function>({
        {R"({"body": "f", "args": [], "lang": "js"})",
         R"(Function { body: Literal(String("f")), args: [], lang: "js" })"},
        {R"({"body": "f", "lang": "js"})", "error: missing field `args`"},
    });
}

// "field" must be a constant string: a plain one, or a "$literal" of any string, including one
// starting with "$". A bare "$x" is refused as a field reference. In the full form the unknown key
// "x" is ignored.
TEST(ControlFlowArguments, FieldAccess) {
    // The short form takes a string or a literal string as the field, with the CURRENT variable as
    // input. A field reference, a number, an operator, or a literal number are all refused.
    // "field" is checked before "input", so {} reports the field.
    expect_reads<GetField>({
        {R"({"field": "a.b", "input": "$i", "x": 1})",
         R"(GetField { field: "a.b", input: Ref(FieldRef("i")) })"},
        {R"({"field": {"$literal": "$x"}, "input": 1})",
         R"(GetField { field: "$x", input: Literal(Int32(1)) })"},
        {R"({"field": "$x", "input": 1})", "error: field to getField must be a string"},
        // The short form reads a field of the current document.
        {R"("s")", R"(GetField { field: "s", input: Ref(VariableRef("CURRENT")) })"},
        {R"({"$literal": "$s.t"})",
         R"(GetField { field: "$s.t", input: Ref(VariableRef("CURRENT")) })"},
        {R"("$s")", "error: input to getField must be document"},
        {R"(5)", "error: input to getField must be document"},
        {R"({"$concat": ["a", "b"]})", "error: input to getField must be document"},
        {R"({"$literal": 5})", "error: input to getField must be document"},
        {R"({"field": "a"})", "error: input must be specified for $getField"},
        {R"({})", "error: field to getField must be a string"},
    });
    // SetField also requires "value", and its message names both "input" and "value".
    expect_reads<SetField>({
        {R"({"field": "a", "input": 1})", "error: input and value must be specified for $setField"},
        {R"({"field": "a", "input": 1, "value": 2})",
         R"(SetField { field: "a", input: Literal(Int32(1)), value: Literal(Int32(2)) })"},
    });
    // UnsetField drops a "value" key instead of refusing it, and requires "input".
    expect_reads<UnsetField>({
        {R"({"field": "a", "input": 1, "value": 2})",
         R"(UnsetField { field: "a", input: Literal(Int32(1)) })"},
        {R"({"field": "a"})", "error: input must be specified for $unsetField"},
    });
}

// Filter reports "input" before "cond" when both are missing, and its sequence form allows at most
// four elements.
TEST(ArrayArguments, RecordsAndSortSpec) {
    expect_reads<Filter>({
        {R"({"input": "$a"})", "error: missing field `cond`"},
        {R"({})", "error: missing field `input`"},
        {R"(["$a", null, true, null, 5])",
         "error: invalid length 5, expected 4 elements in sequence"},
    });
    // "as" of Map must be a string, so an integer is refused.
    expect_reads<Map>({{R"({"input": "$a", "as": 5, "in": 1})",
                        "error: invalid type: integer `5`, expected a string"}});
    // A null "initialValue" is kept as Literal(Null), and "in" is stored as inside.
    expect_reads<Reduce>({
        {R"({"input": "$a", "initialValue": null, "in": 1})",
         R"(Reduce { input: Ref(FieldRef("a")), initial_value: Literal(Null), inside: Literal(Int32(1)) })"},
    });
    // An integer "sortBy" reads as Value when it fits: -1 and 127 read, 128 does not. A document
    // of integer directions reads as Keys in written order, and {} is allowed. Doubles, whether
    // bare or as a direction, match no form. The unknown key "x" is ignored.
    expect_reads<SortArray>({
        {R"({"input": "$a", "sortBy": -1, "x": 1})",
         R"(SortArray { input: Ref(FieldRef("a")), sort_by: Value(-1) })"},
        {R"({"input": "$a", "sortBy": 127})",
         R"(SortArray { input: Ref(FieldRef("a")), sort_by: Value(127) })"},
        {R"({"input": "$a", "sortBy": {"b": 1, "a": -1}})",
         R"(SortArray { input: Ref(FieldRef("a")), sort_by: Keys({"b": 1, "a": -1}) })"},
        {R"({"input": "$a", "sortBy": {}})",
         R"(SortArray { input: Ref(FieldRef("a")), sort_by: Keys({}) })"},
        {R"({"input": "$a", "sortBy": 128})",
         "error: data did not match any variant of untagged enum SortArraySpec"},
        {R"({"input": "$a", "sortBy": 1.0})",
         "error: data did not match any variant of untagged enum SortArraySpec"},
        {R"({"input": "$a", "sortBy": {"b": 1.0}})",
         "error: data did not match any variant of untagged enum SortArraySpec"},
    });
    // "useLongestLength" defaults to false when absent but must be a real boolean when present, so
    // 1 and null are refused. The three-element sequence form reads.
    expect_reads<Zip>({
        {R"({"inputs": "$a"})",
         R"(Zip { inputs: Ref(FieldRef("a")), use_longest_length: false, defaults: None })"},
        {R"({"inputs": "$a", "useLongestLength": 1})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"inputs": "$a", "useLongestLength": null})",
         "error: invalid type: unit value, expected a boolean"},
        {R"(["$a", true, null])",
         R"(Zip { inputs: Ref(FieldRef("a")), use_longest_length: true, defaults: None })"},
    });
}

// Only "pipeline" is required, and it must be a sequence, so null is refused. The sequence form
// needs exactly five elements with the pipeline last. A stage that fails inside the pipeline gives
// Stage's generic message.
TEST(SubqueryArguments, Records) {
    expect_reads<Subquery>({
        {R"({"pipeline": [], "x": 1})",
         "Subquery { db: None, collection: None, let_bindings: None, output_path: None, pipeline: "
         "[] }"},
        {R"({"db": "d", "collection": "c"})", "error: missing field `pipeline`"},
        {R"({"pipeline": null})", "error: invalid type: unit value, expected a sequence"},
        {R"({"pipeline": [{"$limit": 1}], "let": {}, "outputPath": ["a"]})",
         R"(Subquery { db: None, collection: None, let_bindings: Some({}), output_path: Some(["a"]), pipeline: [Limit(1)] })"},
        {R"([null, null, null, null, []])",
         "Subquery { db: None, collection: None, let_bindings: None, output_path: None, pipeline: "
         "[] }"},
        {R"([null, null, null, []])",
         "error: invalid length 4, expected struct Subquery with 5 elements"},
        {R"([null, null, null, null, [], 1])",
         "error: invalid length 6, expected 5 elements in sequence"},
        {R"({"pipeline": [{"$limit": "x"}]})",
         "error: data did not match any variant of untagged enum Stage"},
    });
    // "op" is any string, even empty, and "subquery" must be a document, so a string is refused.
    // The first missing field named is "subquery" in one case and "op" in the other.
    expect_reads<SubqueryComparison>({
        {R"({"op": "", "modifier": "any", "arg": 1, "subquery": {"pipeline": []}})",
         R"(SubqueryComparison { op: "", modifier: "any", arg: Literal(Int32(1)), subquery: Subquery { db: None, collection: None, let_bindings: None, output_path: None, pipeline: [] } })"},
        {R"({"op": "eq", "modifier": "any", "arg": 1})", "error: missing field `subquery`"},
        {R"({"modifier": "any", "arg": 1})", "error: missing field `op`"},
        {R"({"op": "eq", "modifier": "any", "arg": 1, "subquery": "x"})",
         R"(error: invalid type: string "x", expected struct Subquery)"},
    });
    // SubqueryExists has no output path, so "outputPath" is ignored even with a value of the wrong
    // type.
    expect_reads<SubqueryExists>({
        {R"({"pipeline": [], "outputPath": 5})",
         "SubqueryExists { db: None, collection: None, let_bindings: None, pipeline: [] }"},
    });
    // "let" bindings keep their written order, so the same bindings in swapped order compare
    // unequal.
    EXPECT_NE(
        read_bson<Subquery>(bson_value(R"({"pipeline": [], "let": {"a": 1, "b": 2}})")).value(),
        read_bson<Subquery>(bson_value(R"({"pipeline": [], "let": {"b": 2, "a": 1}})")).value());
}

}  // namespace
}  // namespace agg_ast::definitions
