// The dialect's grammar: what each rule accepts, the tree it builds, and what it refuses.
// Trees are written as tests/tree_dump.hpp prints them; "unrecognized: T [A, B]" is a syntax
// error at token T expecting A or B, "error: M" a refusal with message M.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vantusql/parser/tests/tree_dump.hpp"

namespace vantusql::parser {
namespace {

using testing::expr_dump;
using testing::from_dump;
using testing::parse_dump;

using Cases = std::vector<std::pair<std::string, std::string>>;

// Each input is an expression for expr_dump, and its printed tree must match exactly. The input
// goes into the failure message so that a failing case in a long list can be found.
void expect_expressions(const Cases& cases) {
    for (const auto& [input, tree] : cases)
        EXPECT_EQ(expr_dump(input), tree) << input;
}

// The same check on whole statements through parse_dump. Its output also carries the
// "unrecognized:" and "error:" forms, so one list may mix accepted and refused statements.
void expect_statements(const Cases& cases) {
    for (const auto& [input, tree] : cases)
        EXPECT_EQ(parse_dump(input), tree) << input;
}

// The same check for datasources through from_dump. The cases give the datasource text alone,
// without the SELECT around it.
void expect_sources(const Cases& cases) {
    for (const auto& [input, tree] : cases)
        EXPECT_EQ(from_dump(input), tree) << input;
}

// Only that the driver refuses the input (a token, or the end of input, where it stands);
// where exactly is the driver's business.
void expect_syntax_errors(const std::vector<std::string>& statements) {
    for (const auto& statement : statements) {
        const std::string result = parse_dump(statement);
        // A rule's refusal ("error: unknown function ...") starts with neither prefix and so fails
        // here. Such cases belong in the other helpers, with their exact message.
        EXPECT_TRUE(result.starts_with("unrecognized: ") ||
                    result.starts_with("error: UnrecognizedEOF"))
            << statement << " -> " << result;
    }
}

// The pairs pin the relative binding. AND binds tighter than OR, || tighter than =, + tighter than
// ||, and IN tighter than LIKE. Every level groups left: "a - b - c" is Sub(Sub(a, b), c), and a
// run of four comparisons nests four deep rather than being refused. NOT IN builds a single NotIn
// node. A parenthesized list on the right becomes a Tuple and a parenthesized SELECT a Subquery.
TEST(Grammar, BinaryLevelsBindByTheLadderAndGroupToTheLeft) {
    expect_expressions({
        {"a OR b AND c", "Or(a, And(b, c))"},
        {"a AND b OR c", "Or(And(a, b), c)"},
        {"a OR b OR c", "Or(Or(a, b), c)"},
        {"a - b - c", "Sub(Sub(a, b), c)"},
        {"a = b = c", "Eq(Eq(a, b), c)"},
        {"a <> b != c", "Neq(Neq(a, b), c)"},
        {"a < b <= c > d >= e", "Gte(Gt(Lte(Lt(a, b), c), d), e)"},
        {"1 + 2 * 3", "Add(1, Mul(2, 3))"},
        {"a * b / c", "Div(Mul(a, b), c)"},
        {"'a' || 'b' = 'ab'", "Eq(Concat('a', 'b'), 'ab')"},
        {"a || b + c", "Concat(a, Add(b, c))"},
        {"a LIKE b IN c", "Like(a, In(b, c))"},
        {"a IN b LIKE c", "Like(In(a, b), c)"},
        {"a NOT IN (1, 2)", "NotIn(a, Tuple(1, 2))"},
        {"a IN (SELECT x FROM c)", "In(a, Subquery(Select([x] from=Collection(c))))"},
    });
}

// NOT is looser than =, IS and LIKE, so it wraps the whole comparison. Unary minus binds tighter
// than * but looser than the postfix ::, ::!, . and [], which chain left in any mix. The two minus
// signs are spaced because "--" starts a comment. A parenthesized single expression still builds a
// Tuple, as "(a).b" shows.
TEST(Grammar, PrefixAndPostfixLevels) {
    expect_expressions({
        {"NOT a = b", "Not(Eq(a, b))"},
        {"NOT a AND b", "And(Not(a), b)"},
        {"NOT NOT a", "Not(Not(a))"},
        {"NOT a IS NULL", "Not(Is(a, NULL))"},
        {"NOT a LIKE b IS NULL", "Not(Is(Like(a, b), NULL))"},
        {"-a * b", "Mul(Neg(a), b)"},
        {"+a", "Pos(a)"},
        {"- - 1", "Neg(Neg(1))"},
        {"- a.b::INT", "Neg(Cast(Subpath(a, b), INT))"},
        {"a::INT::STRING", "Cast(Cast(a, INT), STRING)"},
        {"a::!INT", "Assert(a, INT)"},
        {"a.b.c", "Subpath(Subpath(a, b), c)"},
        {"a.`b c`", "Subpath(a, b c)"},
        {"abs(x).y", "Subpath(ABS(x), y)"},
        {"(a).b", "Subpath(Tuple(a), b)"},
        {"a::INT[0]", "Access(Cast(a, INT), 0)"},
        {"a[0][1]", "Access(Access(a, 0), 1)"},
        {"[1, 2][0]", "Access([1, 2], 0)"},
        {"a.b[0].c", "Subpath(Access(Subpath(a, b), 0), c)"},
    });
    // After a dot only a name may follow, after :: a type, and brackets after an expression need
    // an index. An empty "[]" is only an array literal.
    expect_syntax_errors({"SELECT a.1", "SELECT a::INT::", "SELECT a[]"});
}

// IS NOT and NOT BETWEEN wrap their test in Not rather than having nodes of their own. BETWEEN
// takes the first AND as its own, so "a BETWEEN 1 AND 2 AND b" is And(Between(a, 1, 2), b). An AND
// inside a bound needs parentheses, which then show as a Tuple. SOME builds the same Any node as
// ANY.
TEST(Grammar, IsBetweenAndSubqueryComparisons) {
    expect_expressions({
        {"a IS NOT NULL", "Not(Is(a, NULL))"},
        {"a IS MISSING IS BOOLEAN", "Is(Is(a, Missing), BOOL)"},
        {"a IS NOT MISSING", "Not(Is(a, Missing))"},
        {"a IS NUMBER", "Is(a, Number)"},
        {"a IS NOT NUMBER", "Not(Is(a, Number))"},
        {"a NOT BETWEEN 1 AND 2", "Not(Between(a, 1, 2))"},
        {"a BETWEEN 1 AND 2 AND b", "And(Between(a, 1, 2), b)"},
        {"a BETWEEN 1 AND 2 BETWEEN c AND d", "Between(Between(a, 1, 2), c, d)"},
        {"a BETWEEN x AND y OR z", "Or(Between(a, x, y), z)"},
        {"a BETWEEN (x AND y) AND z", "Between(a, Tuple(And(x, y)), z)"},
        {"a = ANY (SELECT x FROM c)",
         "SubqueryComparison(a, Eq, Any, Select([x] from=Collection(c)))"},
        {"a = SOME (SELECT x FROM c)",
         "SubqueryComparison(a, Eq, Any, Select([x] from=Collection(c)))"},
        {"a < ALL (SELECT x FROM c)",
         "SubqueryComparison(a, Lt, All, Select([x] from=Collection(c)))"},
    });
    // ANY needs a comparison before it and a parenthesized subquery after it. IS takes a type
    // name, not a value, and BETWEEN without its AND bound is incomplete.
    expect_syntax_errors(
        {"SELECT a = ANY b", "SELECT a ANY (SELECT 1)", "SELECT a IS 1", "SELECT a BETWEEN 1"});
}

// ESCAPE must be a string of exactly one character, counted after quote doubling, so '''' passes
// as a single quote. The empty and two-character strings are refused by the rule itself, with the
// same message under NOT LIKE, where Not wraps the Like together with its escape.
TEST(Grammar, LikeAndItsEscape) {
    expect_expressions({
        {"a LIKE 'x%'", "Like(a, 'x%')"},
        {"a LIKE 'x!%' ESCAPE '!'", "Like(a, 'x!%', escape !)"},
        {"a LIKE 'x' ESCAPE ''''", "Like(a, 'x', escape ')"},
        {"a LIKE 'x' ESCAPE '\xC3\xA9'", "Like(a, 'x', escape \xC3\xA9)"},
        {"a NOT LIKE 'x'", "Not(Like(a, 'x'))"},
        {"a NOT LIKE 'x' ESCAPE '!'", "Not(Like(a, 'x', escape !))"},
        {"a LIKE b LIKE c", "Like(Like(a, b), c)"},
        {"a LIKE 'x' ESCAPE ''", "error: Escape character must be a string of length 1."},
        {"a LIKE 'x' ESCAPE 'ab'", "error: Escape character must be a string of length 1."},
        {"a NOT LIKE 'x' ESCAPE 'ab'", "error: Escape character must be a string of length 1."},
    });
}

// Integers that fit in 32 bits print bare. Larger ones up to 9223372036854775807 become Long, and
// one more fails. Minus is no part of a literal ("-1" is Neg(1)), so -9223372036854775808 fails
// too: its digits overflow before any negation. Leading zeros are dropped. Decimals that overflow
// or underflow give inf or 0 instead of failing. A backslash in a string is kept as written, so
// 'a\n' holds a backslash and an n.
TEST(Grammar, Literals) {
    expect_statements(
        {{"SELECT NULL, TRUE, false, 1, 1.5", "Select([NULL, true, false, 1, Double(1.5)])"}});
    expect_expressions({
        {"2147483647", "2147483647"},
        {"2147483648", "Long(2147483648)"},
        {"007", "7"},
        {"9223372036854775807", "Long(9223372036854775807)"},
        {"9223372036854775808", "error: failed to parse integer"},
        {"-9223372036854775808", "error: failed to parse integer"},
        {"-1", "Neg(1)"},
        {".5", "Double(0.5)"},
        {"1.", "Double(1)"},
        {"1e3", "Double(1000)"},
        {"1.5E-1", "Double(0.15)"},
        {"1e400", "Double(inf)"},
        {"1e-400", "Double(0)"},
        {"'it''s'", "'it's'"},
        {"''", "''"},
        {"'a\\n'", "'a\\n'"},
    });
}

// Double-quoted and backticked names embed their delimiter by doubling it. A quoted name may be a
// keyword such as "select", or even empty. Arrays and documents allow one trailing comma, and a
// repeated document key keeps both entries.
TEST(Grammar, IdentifiersArraysDocumentsAndExists) {
    expect_expressions({
        {"\"a\"\"b\"", "a\"b"},
        {"`a``b`", "a`b"},
        {"\"select\"", "select"},
        {"\"\"\"\"", "\""},
        {"``", ""},
        {"`value`", "value"},
        {"\"depth\"", "depth"},
        {"MixedCase", "MixedCase"},
        {"[]", "[]"},
        {"[1, 2,]", "[1, 2]"},
        {"{}", "{}"},
        {"{'a': 1, 'a': 2,}", "{'a': 1, 'a': 2}"},
        {"EXISTS (SELECT * FROM c)", "Exists(Select([*] from=Collection(c)))"},
    });
    // depth and value are keywords here, so bare they are refused, while the quoted forms above
    // parse as names. Document keys must be string literals, and EXISTS needs a parenthesized
    // subquery.
    expect_syntax_errors({"SELECT [,]", "SELECT [1,,2]", "SELECT {a: 1}", "SELECT {'a': 1,,}",
                          "SELECT EXISTS c", "SELECT depth", "SELECT a + value"});
}

// A missing CASE operand or ELSE prints as "-". EXTRACT matches its date part case-insensitively
// and folds several spellings, SQL_TSI_ forms among them, into one part. An unknown part is
// refused by the rule, which names the word as written. In the last case both the date part and
// the function are bad, and the function's refusal wins.
TEST(Grammar, CaseCastAndExtract) {
    expect_expressions({
        {"CASE WHEN a THEN 1 END", "Case(-, [When(a, 1)], -)"},
        {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
         "Case(x, [When(1, 'a'), When(2, 'b')], 'c')"},
        {"CASE WHEN a THEN 1 WHEN b THEN 2 END", "Case(-, [When(a, 1), When(b, 2)], -)"},
        {"CAST(a AS INT)", "Cast(a, INT)"},
        {"CAST(a AS INT, 0 ON ERROR)", "Cast(a, INT, on_error 0)"},
        {"CAST(a AS INT, 1 ON NULL)", "Cast(a, INT, on_null 1)"},
        {"CAST(a AS INT, 1 ON NULL, 0 ON ERROR)", "Cast(a, INT, on_null 1, on_error 0)"},
        {"EXTRACT(year FROM d)", "Extract(YEAR, d)"},
        {"EXTRACT(Year FROM d)", "Extract(YEAR, d)"},
        {"EXTRACT(Sql_Tsi_Year FROM d)", "Extract(YEAR, d)"},
        {"EXTRACT(SQL_TSI_FRAC_SECOND FROM d)", "Extract(MILLISECOND, d)"},
        {"EXTRACT(dayofyear FROM d)", "Extract(DAY_OF_YEAR, d)"},
        {"EXTRACT(DAY_OF_WEEK FROM d)", "Extract(DAY_OF_WEEK, d)"},
        {"EXTRACT(iso_weekday FROM d)", "Extract(ISO_WEEKDAY, d)"},
        {"EXTRACT(yr FROM d)", "error: unknown date part yr"},
        {"EXTRACT(SQL_TSI_MILLISECOND FROM d)", "error: unknown date part SQL_TSI_MILLISECOND"},
        // Checks run bottom-up: the argument's fails first.
        {"EXTRACT(yr FROM nosuch(1))", "error: unknown function nosuch"},
    });
    // CASE needs at least one WHEN, and CAST's options must come ON NULL before ON ERROR. The date
    // part is a bare word, so a string, or the type keyword DATE, is refused by the grammar before
    // any date-part check.
    expect_syntax_errors({"SELECT CASE END", "SELECT CASE x END",
                          "SELECT CAST(a AS INT, 0 ON ERROR, 1 ON NULL)",
                          "SELECT EXTRACT(DATE FROM d)", "SELECT EXTRACT('year' FROM d)"});
}

// Function names match case-insensitively and print upper-case under one canonical name, so lcase
// becomes LOWER and now becomes CURRENT_TIMESTAMP. Argument counts are not checked here: abs() and
// abs(1, 2, 3) both parse. In the brace escapes the leading word is also case-insensitive. A call
// inside the braces demands fn and a string demands ts, and the refusal message follows from which
// one came. {ts 'text'} becomes a Cast to BSON_DATE.
TEST(Grammar, FunctionCallsAndEscapes) {
    expect_expressions({
        {"count(*)", "COUNT(*)"},
        {"COUNT(DISTINCT *)", "COUNT(DISTINCT *)"},
        {"sum(ALL x)", "SUM(ALL x)"},
        {"Sum(DISTINCT x, y,)", "SUM(DISTINCT x, y)"},
        {"max(ALL)", "MAX(ALL )"},
        {"abs()", "ABS()"},
        {"abs(1, 2, 3)", "ABS(1, 2, 3)"},
        {"lcase(x)", "LOWER(x)"},
        {"ceiling(x)", "CEIL(x)"},
        {"timestampdiff(x)", "DATEDIFF(x)"},
        {"Log10(x)", "LOG10(x)"},
        {"nosuch(x)", "error: unknown function nosuch"},
        {"charlength(x)", "error: unknown function charlength"},
        {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP()"},
        {"CURRENT_TIMESTAMP(3)", "CURRENT_TIMESTAMP(3)"},
        {"now()", "CURRENT_TIMESTAMP()"},
        {"{fn abs(x)}", "ABS(x)"},
        {"{FN abs(x)}", "ABS(x)"},
        {"{Fn CURRENT_TIMESTAMP}", "CURRENT_TIMESTAMP()"},
        {"{fn SUBSTRING(a, 1)}", "SUBSTRING(a, 1)"},
        {"{fx abs(x)}", "error: function escape must use `fn`, found:`fx`"},
        {"{fx nosuch(x)}", "error: unknown function nosuch"},
        {"{ts abs(x)}", "error: function escape must use `fn`, found:`ts`"},
        {"{ts '2024-01-01 10:00:00'}", "Cast('2024-01-01 10:00:00', BSON_DATE)"},
        {"{TS 'x'}", "Cast('x', BSON_DATE)"},
        {"{d '2024-01-01'}", "error: timestamp escape sequence must use `ts`, found:`d`"},
        {"{fn '2024-01-01'}", "error: timestamp escape sequence must use `ts`, found:`fn`"},
    });
    // CURRENT_TIMESTAMP with empty parentheses is refused, though CURRENT_TIMESTAMP(3) parses.
    // LEFT is a join keyword and cannot be called, and a backticked name cannot be called either.
    // date, unlike d, is a keyword (a type name below), so it cannot stand as the escape word.
    expect_syntax_errors({"SELECT CURRENT_TIMESTAMP()", "SELECT {fn x}", "SELECT LEFT(a)",
                          "SELECT `abs`(x)", "SELECT {date '2024-01-01'}"});
}

// POSITION's argument must parse to an IN. Any other binary operator gets the "invalid BinaryOp"
// refusal, while a non-binary argument, a parenthesized IN (a Tuple) among them, gets "failed to
// parse". Since IN groups left, "a IN b IN c" uses In(a, b) as the needle. The FROM/FOR and comma
// forms of SUBSTRING build the same node. TRIM defaults to Both and a single space.
TEST(Grammar, PositionSubstringTrimAndTuples) {
    expect_expressions({
        {"POSITION('a' IN s)", "POSITION('a', s)"},
        {"POSITION(a IN b IN c)", "POSITION(In(a, b), c)"},
        {"POSITION('a' NOT IN s)", "error: invalid BinaryOp in call to Position()"},
        {"POSITION(a = b)", "error: invalid BinaryOp in call to Position()"},
        {"POSITION(a)", "error: failed to parse Position()"},
        {"POSITION((a IN b))", "error: failed to parse Position()"},
        {"SUBSTRING(a FROM 1 FOR 2)", "SUBSTRING(a, 1, 2)"},
        {"SUBSTRING(a, 1, 2)", "SUBSTRING(a, 1, 2)"},
        {"SUBSTRING(a FROM 1)", "SUBSTRING(a, 1)"},
        {"SUBSTRING(a, 1)", "SUBSTRING(a, 1)"},
        {"TRIM(a)", "Trim(Both, ' ', a)"},
        {"TRIM(BOTH FROM a)", "Trim(Both, ' ', a)"},
        {"TRIM(BOTH ' ' FROM a)", "Trim(Both, ' ', a)"},
        {"TRIM('x' FROM a)", "Trim(Both, 'x', a)"},
        {"TRIM(TRAILING 'x' FROM a)", "Trim(Trailing, 'x', a)"},
        {"TRIM(LEADING FROM a)", "Trim(Leading, ' ', a)"},
        {"(1, 2)", "Tuple(1, 2)"},
        {"(a + b) * c", "Mul(Tuple(Add(a, b)), c)"},
    });
    // "a = b" reaches the POSITION check but "a AND b" is a syntax error, so the argument is
    // parsed at a level without AND. SUBSTRING cannot mix FROM with commas, LEADING needs FROM,
    // and tuples allow neither emptiness nor a trailing comma.
    expect_syntax_errors({"SELECT POSITION(a AND b)", "SELECT SUBSTRING(a FROM 1, 2)",
                          "SELECT TRIM(LEADING a)", "SELECT ()", "SELECT (1,)"});
}

// Each spelling maps to the canonical type name printed on the right. Several spellings take a
// precision or length, which the tree drops.
TEST(Grammar, TypeNames) {
    const std::vector<std::pair<std::string, std::string>> types = {
        {"DECIMAL", "DECIMAL"},
        {"DEC(10)", "DECIMAL"},
        {"NUMERIC(10, 2)", "DECIMAL"},
        {"DEC(4294967295)", "DECIMAL"},
        {"DOUBLE PRECISION", "DOUBLE"},
        {"double", "DOUBLE"},
        {"REAL", "DOUBLE"},
        {"FLOAT(53)", "DOUBLE"},
        {"FLOAT", "DOUBLE"},
        {"SMALLINT", "INT"},
        {"INTEGER", "INT"},
        {"INT", "INT"},
        {"BIT", "BOOL"},
        {"BOOL", "BOOL"},
        {"BOOLEAN", "BOOL"},
        {"TIMESTAMP", "BSON_DATE"},
        {"BSON_DATE", "BSON_DATE"},
        {"VARCHAR(10)", "STRING"},
        {"CHARACTER VARYING(5)", "STRING"},
        {"char varying", "STRING"},
        {"CHAR(1)", "STRING"},
        {"CHARACTER", "STRING"},
        {"STRING", "STRING"},
        {"DOCUMENT", "DOCUMENT"},
        {"ARRAY", "ARRAY"},
        {"BINDATA", "BINDATA"},
        {"UNDEFINED", "UNDEFINED"},
        {"OBJECTID", "OBJECTID"},
        {"NULL", "NULL"},
        {"REGEX", "REGEX"},
        {"DBPOINTER", "DBPOINTER"},
        {"JAVASCRIPT", "JAVASCRIPT"},
        {"SYMBOL", "SYMBOL"},
        {"JavaScriptWithScope", "JAVASCRIPTWITHSCOPE"},
        {"BSON_TIMESTAMP", "BSON_TIMESTAMP"},
        {"LONG", "LONG"},
        {"MINKEY", "MINKEY"},
        {"MAXKEY", "MAXKEY"},
        {"DATE", "DATE"},
        {"TIME", "TIME"},
    };
    // Each spelling is tried in all three places a type appears (CAST, IS and ::!), and all three
    // must agree.
    for (const auto& [written, type] : types) {
        EXPECT_EQ(expr_dump("CAST(x AS " + written + ")"), "Cast(x, " + type + ")") << written;
        EXPECT_EQ(expr_dump("x IS " + written), "Is(x, " + type + ")") << written;
        EXPECT_EQ(expr_dump("x::!" + written), "Assert(x, " + type + ")") << written;
    }
    // Precision and length must fit an unsigned 32-bit value. 4294967295 passes above; one more is
    // refused by the rule.
    expect_expressions({
        {"CAST(x AS DEC(4294967296))", "error: failed to convert number to u32"},
        {"CAST(x AS VARCHAR(4294967296))", "error: failed to convert number to u32"},
    });
    // Only some spellings take arguments: DEC and NUMERIC one or two, FLOAT one. REAL, DOUBLE,
    // INTEGER and STRING take none. NUMBER is valid after IS but is no cast type.
    expect_syntax_errors({"SELECT CAST(x AS NUMERIC(10, 2, 3))", "SELECT CAST(x AS DECIMAL())",
                          "SELECT CAST(x AS FLOAT(1, 2))", "SELECT CAST(x AS REAL(4))",
                          "SELECT CAST(x AS DOUBLE(4))", "SELECT CAST(x AS INTEGER(4))",
                          "SELECT CAST(x AS STRING(5))", "SELECT CAST(x AS NUMBER)"});
}

// An alias may follow its expression without AS. VALUE and VALUES are the same. In "LIMIT m, n"
// the first number is the limit and the second the offset. LIMIT and OFFSET come in either order,
// and FETCH FIRST/NEXT ... ROW(S) ONLY is one more spelling of the limit. WHERE and HAVING need no
// FROM. The limit must fit in 32 unsigned bits. A second LIMIT after the pair is refused at that
// token.
TEST(Grammar, SelectQueryClauses) {
    expect_statements({
        {"SELECT *", "Select([*])"},
        {"SELECT ALL *", "Select([*])"},
        {"SELECT a b, c AS d FROM t", "Select([a AS b, c AS d] from=Collection(t))"},
        {"SELECT a, b, c", "Select([a, b, c])"},
        {"SELECT t.* FROM t", "Select([t.*] from=Collection(t))"},
        {"SELECT DISTINCT VALUES x.*", "Select(DISTINCT VALUES[x.*])"},
        {"SELECT VALUE x.*", "Select(VALUES[x.*])"},
        {"SELECT VALUES {'a': 1}, b", "Select(VALUES[{'a': 1}, b])"},
        {"SELECT * WHERE a", "Select([*] where=a)"},
        {"SELECT * HAVING x", "Select([*] having=x)"},
        {"SELECT * FROM t HAVING x > 1", "Select([*] from=Collection(t) having=Gt(x, 1))"},
        {"SELECT * FROM t LIMIT 5, 10", "Select([*] from=Collection(t) limit=5 offset=10)"},
        {"SELECT * FROM t LIMIT 5 OFFSET 10", "Select([*] from=Collection(t) limit=5 offset=10)"},
        {"SELECT * FROM t OFFSET 10 LIMIT 5", "Select([*] from=Collection(t) limit=5 offset=10)"},
        {"SELECT * FROM t OFFSET 10", "Select([*] from=Collection(t) offset=10)"},
        {"SELECT * FROM t FETCH NEXT 3 ROW ONLY", "Select([*] from=Collection(t) limit=3)"},
        {"SELECT * FROM t fetch first 3 rows only", "Select([*] from=Collection(t) limit=3)"},
        {"SELECT * FROM t LIMIT 4294967295", "Select([*] from=Collection(t) limit=4294967295)"},
        {"SELECT * FROM t LIMIT 4294967296", "error: failed to convert number to u32"},
        {"SELECT * FROM t LIMIT 007", "Select([*] from=Collection(t) limit=7)"},
        {"SELECT a FROM t WHERE b GROUP BY c HAVING d ORDER BY e LIMIT 1 OFFSET 2",
         "Select([a] from=Collection(t) where=b group=(c; ) having=d order=[e Asc] limit=1 "
         "offset=2)"},
        {"SELECT * FROM t LIMIT 1 OFFSET 2 LIMIT 3", "unrecognized: LIMIT [SEMICOLON, UNION]"},
    });
    // Clauses keep a fixed order and appear once each. The select list takes no trailing comma and
    // cannot be empty.
    expect_syntax_errors({"SELECT * FROM t GROUP BY a WHERE b", "SELECT a,", "SELECT",
                          "SELECT * FROM t WHERE a WHERE b", "SELECT * FROM t ORDER BY a FROM u"});
}

// GROUP BY keys take optional aliases. In the dump the AGGREGATE list follows the semicolon, and
// each aggregate needs an alias. An ORDER BY key is a name, a path or a column number (printed
// "#2"), and the direction defaults to Asc.
TEST(Grammar, GroupByAndOrderBy) {
    expect_statements({
        {"SELECT * FROM t GROUP BY a, b AS x",
         "Select([*] from=Collection(t) group=(a, b AS x; ))"},
        {"SELECT * FROM t GROUP BY a AGGREGATE SUM(b) AS s, COUNT(*) c",
         "Select([*] from=Collection(t) group=(a; SUM(b) AS s, COUNT(*) AS c))"},
        {"SELECT * FROM t ORDER BY a, b DESC",
         "Select([*] from=Collection(t) order=[a Asc, b Desc])"},
        {"SELECT * FROM t ORDER BY a.b DESC",
         "Select([*] from=Collection(t) order=[Subpath(a, b) Desc])"},
        {"SELECT * FROM t ORDER BY 2 ASC", "Select([*] from=Collection(t) order=[#2 Asc])"},
        {"SELECT * FROM t ORDER BY `a b`", "Select([*] from=Collection(t) order=[a b Asc])"},
        {"SELECT * FROM t ORDER BY a::INT",
         "error: UnrecognizedEOF at 31 with expected [\"LEFT_BRACKET\"]"},
    });
    // Each key here parses as an expression but is neither a plain path nor an accepted column
    // number, so the refusal comes from the rule rather than from the driver.
    for (const char* key : {"'a'", "1.5", "abs(a)", "a[0]", "(a)", "3000000000", "NULL", "{}"}) {
        EXPECT_EQ(parse_dump(std::string("SELECT * FROM t ORDER BY ") + key),
                  "error: failed to parse ORDER BY sort key")
            << key;
    }
    // An aggregate without an alias, a trailing comma, or an empty list is refused by the grammar
    // itself. So are arithmetic and negated sort keys, unlike the expressions above.
    expect_syntax_errors({"SELECT * FROM t GROUP BY a AGGREGATE SUM(b)",
                          "SELECT * FROM t GROUP BY a,", "SELECT * FROM t GROUP BY",
                          "SELECT * FROM t GROUP BY a AGGREGATE", "SELECT * FROM t ORDER BY a + 1",
                          "SELECT * FROM t ORDER BY -1", "SELECT * FROM t ORDER BY a,"});
}

// UNION and UNION ALL group left. ORDER BY and LIMIT attach to the SELECT they follow, not to the
// whole union. WITH needs each definition as "name AS (query)" and its body in parentheses. A WITH
// cannot nest inside a definition or a subquery. A statement cannot open with a parenthesis, and
// only one statement is taken, with at most one semicolon.
TEST(Grammar, UnionAndWith) {
    expect_statements({
        {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3",
         "UnionAll(Union(Select([1]), Select([2])), Select([3]))"},
        {"SELECT * FROM t ORDER BY a UNION SELECT 1",
         "Union(Select([*] from=Collection(t) order=[a Asc]), Select([1]))"},
        {"SELECT a FROM t UNION SELECT b FROM u ORDER BY b LIMIT 1",
         "Union(Select([a] from=Collection(t)), Select([b] from=Collection(u) order=[b Asc] "
         "limit=1))"},
        {"WITH a AS (SELECT 1), b AS (SELECT 2) (SELECT * FROM a)",
         "With([a = Select([1]), b = Select([2])], Select([*] from=Collection(a)))"},
        {"WITH x AS (SELECT 1 UNION SELECT 2) (SELECT 3 UNION SELECT 4);",
         "With([x = Union(Select([1]), Select([2]))], Union(Select([3]), Select([4])))"},
        {"(SELECT 1)", "unrecognized: ( [SELECT, WITH]"},
        {"SELECT 1;; ", "unrecognized: ; []"},
        {"SELECT 1; SELECT 2", "unrecognized: SELECT []"},
        {"SELECT 1 UNION (SELECT 2)", "unrecognized: ( [ALL, SELECT]"},
        {"SELECT 1 UNION ALL ALL SELECT 2", "unrecognized: ALL [SELECT]"},
        {"WITH a AS (SELECT 1) SELECT * FROM a", "unrecognized: SELECT [COMMA, LEFT_PAREN]"},
        {"WITH a (SELECT 1) (SELECT 2)", "unrecognized: ( [AS]"},
        {"WITH a AS (WITH b AS (SELECT 1) (SELECT 2)) (SELECT 3)", "unrecognized: WITH [SELECT]"},
        {"SELECT EXISTS (WITH a AS (SELECT 1) (SELECT 2))", "unrecognized: WITH [SELECT]"},
    });
}

// A name with at most one dot qualifier is a collection, with an optional alias, AS or not. Array
// and derived sources must have an alias. Any other expression is refused, and the message
// reprints it in SQL form ("a + 1", "(a)") rather than in tree form.
TEST(Grammar, NamedArrayAndDerivedSources) {
    expect_sources({
        {"coll", "Collection(coll)"},
        {"coll c", "Collection(coll AS c)"},
        {"coll AS c", "Collection(coll AS c)"},
        {"db.coll AS c", "Collection(db.coll AS c)"},
        {"`a.b`", "Collection(a.b)"},
        {"\"my db\".\"my coll\"", "Collection(my db.my coll)"},
        {"[{'a': 1}] AS arr", "ArraySource([{'a': 1}] AS arr)"},
        {"(SELECT * FROM t) AS d", "Derived(Select([*] from=Collection(t)) AS d)"},
        {"a.b.c",
         "error: collection datasources can only have database qualification, found: a.b.c"},
        {"abs(x).y",
         "error: collection datasources can only have database qualification, found: "
         "ABS(x).y"},
        {"[{'a': 1}]", "error: array datasources must have aliases"},
        {"(SELECT * FROM t)", "error: derived query datasources must have aliases"},
        {"'x'", "error: found unsupported expression used as datasource: 'x'"},
        {"abs(x) AS y", "error: found unsupported expression used as datasource: ABS(x)"},
        {"a + 1 AS y", "error: found unsupported expression used as datasource: a + 1"},
        {"(a)", "error: found unsupported expression used as datasource: (a)"},
    });
}

// A comma and a bare JOIN both give Cross. OUTER is optional after LEFT, and ON is accepted even
// on CROSS. Commas and JOINs mix at one level and group left. Parentheses cannot group joins in
// the FROM list, though FLATTEN's argument may hold one (below).
TEST(Grammar, Joins) {
    expect_sources({
        {"a, b", "Join(Cross, Collection(a), Collection(b))"},
        {"a JOIN b", "Join(Cross, Collection(a), Collection(b))"},
        {"a INNER JOIN b", "Join(Inner, Collection(a), Collection(b))"},
        {"a LEFT OUTER JOIN b ON x", "Join(Left, Collection(a), Collection(b), on x)"},
        {"a LEFT JOIN b ON x", "Join(Left, Collection(a), Collection(b), on x)"},
        {"a RIGHT JOIN b", "Join(Right, Collection(a), Collection(b))"},
        {"a CROSS JOIN b ON x", "Join(Cross, Collection(a), Collection(b), on x)"},
        {"a JOIN b ON x JOIN c ON y",
         "Join(Cross, Join(Cross, Collection(a), Collection(b), on x), Collection(c), on y)"},
        {"a, b, c", "Join(Cross, Join(Cross, Collection(a), Collection(b)), Collection(c))"},
        {"a, b JOIN c ON x",
         "Join(Cross, Join(Cross, Collection(a), Collection(b)), Collection(c), on x)"},
        {"a JOIN b ON x, c",
         "Join(Cross, Join(Cross, Collection(a), Collection(b), on x), Collection(c))"},
        {"a JOIN FLATTEN(b)", "Join(Cross, Collection(a), Flatten(Collection(b), []))"},
        {"a JOIN UNWIND(b)", "Join(Cross, Collection(a), Unwind(Collection(b), []))"},
        {"a JOIN (b JOIN c)", "unrecognized: JOIN [COMMA, RIGHT_PAREN]"},
        {"(a JOIN b)", "unrecognized: JOIN [COMMA, RIGHT_PAREN]"},
    });
    // OUTER alone and NATURAL are not join forms, ON needs an expression, and the source list
    // takes no trailing comma.
    expect_syntax_errors({"SELECT * FROM a OUTER JOIN b", "SELECT * FROM a NATURAL JOIN b",
                          "SELECT * FROM a JOIN b ON", "SELECT * FROM a,"});
}

// Options after WITH are kept in written order, duplicates included. FLATTEN's argument may itself
// be a join or another FLATTEN, and DEPTH must fit 32 unsigned bits. PATH and PATHS are one
// option. A path is names joined by dots, with per-segment bracket options INDEX and OUTER, which
// allow a trailing comma, or empty brackets. A path ending in a dot expects a name.
TEST(Grammar, FlattenAndUnwind) {
    expect_sources({
        {"FLATTEN(c)", "Flatten(Collection(c), [])"},
        {"FLATTEN(c WITH DEPTH => 2, SEPARATOR => '_')",
         "Flatten(Collection(c), [Depth 2, Separator '_'])"},
        {"FLATTEN(c WITH DEPTH => 1, DEPTH => 2)", "Flatten(Collection(c), [Depth 1, Depth 2])"},
        {"FLATTEN(a JOIN b)", "Flatten(Join(Cross, Collection(a), Collection(b)), [])"},
        {"FLATTEN(FLATTEN(c))", "Flatten(Flatten(Collection(c), []), [])"},
        {"FLATTEN(c WITH DEPTH => 4294967296)", "error: failed to convert number to u32"},
        {"UNWIND(t)", "Unwind(Collection(t), [])"},
        {"UNWIND(t WITH PATH => a.b.c)", "Unwind(Collection(t), [Paths(a.b.c)])"},
        {"UNWIND(t WITH PATHS => (a.b))", "Unwind(Collection(t), [Paths(a.b)])"},
        {"UNWIND(t WITH PATH => a[INDEX => i].b)", "Unwind(Collection(t), [Paths(a[INDEX i].b)])"},
        {"UNWIND(t WITH PATHS => (a, b.c[INDEX => i, OUTER => true][OUTER => false]))",
         "Unwind(Collection(t), [Paths(a, b.c[INDEX i, OUTER true][OUTER false])])"},
        {"UNWIND(t WITH PATH => a[], INDEX => i, OUTER => false, PATH => b)",
         "Unwind(Collection(t), [Paths(a[]), Index i, Outer false, Paths(b)])"},
        {"UNWIND(t WITH PATH => a[INDEX => i,][OUTER => true])",
         "Unwind(Collection(t), [Paths(a[INDEX i][OUTER true])])"},
        {"UNWIND(t WITH PATH => a.)",
         "unrecognized: ) [DELIMITED_IDENT_BACKTICK, "
         "DELIMITED_IDENT_QUOTE, ID]"},
    });
    // WITH needs at least one option and, unlike bracket options, allows no trailing comma.
    // SEPARATOR takes only a string, and a path may neither use * nor be an empty list.
    expect_syntax_errors(
        {"SELECT * FROM FLATTEN(c WITH)", "SELECT * FROM FLATTEN(c WITH DEPTH => 1,)",
         "SELECT * FROM FLATTEN(c WITH SEPARATOR => x)", "SELECT * FROM UNWIND(t WITH PATH => a.*)",
         "SELECT * FROM UNWIND(t WITH PATHS => ())", "SELECT * FROM UNWIND(t WITH)"});
}

}  // namespace
}  // namespace vantusql::parser
