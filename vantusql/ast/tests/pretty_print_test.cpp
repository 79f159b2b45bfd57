/*
 * Tests the printer on its own: identifier quoting, the parentheses it chooses, the canonical
 * spelling of each form, the formatting of doubles, the keyword matcher that quoting uses,
 * printing of inner nodes, and the errors it returns for trees the parser never builds. Parsed
 * statements feed most cases, and hand-built trees cover the refused shapes.
 */
#include "vantusql/ast/pretty_print.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantusql/ast/tests/trees.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast::pretty_print {
namespace {

using namespace definitions;

// Parses and prints in one step, returning "parse error" or the printer's error name in place of
// text, so every outcome compares as a string.
std::string printed(std::string_view statement) {
    const auto query = parser::parse_query(statement);
    if (!query.ok())
        return "parse error";
    auto text = pretty_print(*query);
    return text.ok() ? *text : std::string(error_name(text.error()));
}

TEST(IdentifierToString, QuotesNamesThatWouldNotReadBack) {
    // In these cases a name is quoted when it starts with a digit, holds a space, a hyphen or a
    // non-ASCII byte, or ends in a keyword; select, date and time stay bare because KEYWORDS does
    // not match them. An inner backquote is doubled, and the empty name prints as two backquotes.
    const std::pair<std::string, std::string> cases[] = {
        {"x1", "x1"},
        {"_x1", "_x1"},
        {"select", "select"},
        {"date", "date"},
        {"time", "time"},
        {"name", "name"},
        {"total", "total"},
        {"pathss", "pathss"},
        {"from", "`from`"},
        {"FROM", "`FROM`"},
        {"Order", "`Order`"},
        {"minute", "`minute`"},
        {"values", "`values`"},
        {"path", "`path`"},
        {"paths", "`paths`"},
        // Ending in a keyword is enough.
        {"alias", "`alias`"},
        {"person", "`person`"},
        {"color", "`color`"},
        {"min", "`min`"},
        {"legend", "`legend`"},
        {"nearby", "`nearby`"},
        {"1x", "`1x`"},
        {"a b", "`a b`"},
        {"a-b", "`a-b`"},
        {"caf\xC3\xA9", "`caf\xC3\xA9`"},
        {"x`y", "`x``y`"},
        {"", "``"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(identifier_to_string(name), text) << name;
}

// The statement's own parentheses are dropped from its tree first, so the printer decides on
// every one.
TEST(PrettyPrint, WritesTheFewestParenthesesThatKeepTheTree) {
    // For instance 1 - (2 + 3) keeps its parentheses because subtraction chains to the left, while
    // (a - b) - c loses them; a NOT BETWEEN prints as NOT around the positive form, and a::INT
    // prints as CAST(a AS INT) while ::! stays an operator.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT (1 + 2) * 3", "SELECT (1 + 2) * 3"},
        {"SELECT 1 + (2 * 3)", "SELECT 1 + 2 * 3"},
        {"SELECT 1 - (2 + 3)", "SELECT 1 - (2 + 3)"},
        {"SELECT (a - b) - c, a - (b - c)", "SELECT a - b - c, a - (b - c)"},
        {"SELECT NOT (a AND b), NOT (NOT a)", "SELECT NOT (a AND b), NOT NOT a"},
        {"SELECT - (a + b), - (- a)", "SELECT - (a + b), - - a"},
        {"SELECT (a OR b) AND c, a OR (b AND c)", "SELECT (a OR b) AND c, a OR b AND c"},
        {"SELECT (a.b)[1], (a.b).c, (a[1]).b", "SELECT (a.b)[1], a.b.c, a[1].b"},
        {"SELECT NOT a IS NULL, (NOT a) IS NULL", "SELECT NOT a IS NULL, (NOT a) IS NULL"},
        {"SELECT a NOT BETWEEN 1 AND 2", "SELECT NOT a BETWEEN 1 AND 2"},
        {"SELECT (a = b) BETWEEN (c OR d) AND (e BETWEEN f AND g)",
         "SELECT a = b BETWEEN (c OR d) AND (e BETWEEN f AND g)"},
        {"SELECT (a BETWEEN b AND c) BETWEEN d AND e",
         "SELECT (a BETWEEN b AND c) BETWEEN d AND e"},
        {"SELECT (a LIKE b) LIKE (c LIKE d), (a IS NULL) IS NULL",
         "SELECT a LIKE b LIKE (c LIKE d), (a IS NULL) IS NULL"},
        {"SELECT (a::!INT)::!INT, (- a)::!INT, a::!INT, a::INT",
         "SELECT (a::!INT)::!INT, (- a)::!INT, a::!INT, CAST(a AS INT)"},
        {"SELECT (a = b) = ANY (SELECT 1), (a = ANY (SELECT 1)) = b",
         "SELECT (a = b) = ANY(SELECT 1), a = ANY(SELECT 1) = b"},
        {"SELECT POSITION((a IN b) IN (c IN d))", "SELECT POSITION(a IN b IN (c IN d))"},
        {"SELECT (a || b) || (c || d), a IN (b), (1), (a, b)",
         "SELECT a || b || (c || d), a IN b, (1), (a, b)"},
    };
    for (const auto& [statement, text] : cases) {
        const auto query = parser::parse_query(statement);
        ASSERT_TRUE(query.ok()) << statement;
        // Grouping nodes are stripped from a clone, so the printer sees no parentheses and must
        // derive every one from precedence; a printer error shows as "refused".
        const auto printed = pretty_print(testing::without_grouping(query->clone()));
        EXPECT_EQ(printed.ok() ? *printed : "refused", text) << statement;
    }
}

TEST(PrettyPrint, WritesEachFormInItsCanonicalSpelling) {
    // Each form changes to one spelling: a bare alias gains AS, an ORDER BY key gains ASC, 1e2
    // becomes 100.0, now() becomes CURRENT_TIMESTAMP, comma SUBSTRING becomes FROM and FOR,
    // TRIM(x) gains BOTH ' ' FROM, PATH becomes PATHS with a parenthesised list, and a comma or a
    // plain JOIN becomes CROSS JOIN.
    const std::pair<const char*, const char*> cases[] = {
        {"select distinct a b from db.c where x = 'it''s' order by a limit 1 offset 2",
         "SELECT DISTINCT a AS b FROM db.c WHERE x = 'it''s' ORDER BY a ASC LIMIT 1 OFFSET 2"},
        {"SELECT VALUE {'a': 1}", "SELECT VALUE {'a': 1}"},
        {"SELECT VALUES {'a': 1}, {'b': 2}", "SELECT VALUES {'a': 1}, {'b': 2}"},
        {"SELECT count(*), count(DISTINCT x), now(), CURRENT_TIMESTAMP(3)",
         "SELECT COUNT(*), COUNT(DISTINCT x), CURRENT_TIMESTAMP, CURRENT_TIMESTAMP(3)"},
        {"SELECT 1e2, 1.5, true, NULL, 7", "SELECT 100.0, 1.5, true, NULL, 7"},
        {"SELECT POSITION(a IN b), SUBSTRING(s, 1, 2), TRIM(x), EXTRACT(year FROM d)",
         "SELECT POSITION(a IN b), SUBSTRING(s FROM 1 FOR 2), TRIM(BOTH ' ' FROM x), "
         "EXTRACT(YEAR FROM d)"},
        {"SELECT CASE x WHEN 1 THEN 'a' ELSE 'b' END, CAST(a AS INT, 0 ON NULL)",
         "SELECT CASE x WHEN 1 THEN 'a' ELSE 'b' END, CAST(a AS INT, 0 ON NULL)"},
        {"SELECT a LIKE 'x!%' ESCAPE '!', a = ANY (SELECT 1), EXISTS (SELECT 1)",
         "SELECT a LIKE 'x!%' ESCAPE '!', a = ANY(SELECT 1), EXISTS(SELECT 1)"},
        {"SELECT * FROM UNWIND(t WITH PATH => a.b)", "SELECT * FROM UNWIND(t WITH PATHS => (a.b))"},
        {"SELECT * FROM FLATTEN(t WITH SEPARATOR => 'x', DEPTH => 2)",
         "SELECT * FROM FLATTEN(t WITH SEPARATOR => 'x', DEPTH => 2)"},
        {"SELECT * FROM a JOIN b ON x, [1] AS c",
         "SELECT * FROM a CROSS JOIN b ON x CROSS JOIN [1] AS c"},
        {"SELECT * FROM t GROUP BY a AGGREGATE SUM(b) AS s",
         "SELECT * FROM t GROUP BY a AGGREGATE SUM(b) AS s"},
        {"WITH q AS (SELECT 1) (SELECT * FROM q UNION ALL SELECT 2)",
         "WITH q AS (SELECT 1) (SELECT * FROM q UNION ALL SELECT 2)"},
        {"SELECT `from`.x FROM `from`", "SELECT `from`.x FROM `from`"},
    };
    for (const auto& [statement, text] : cases)
        EXPECT_EQ(printed(statement), text) << statement;
}

TEST(PrettyPrint, WritesDoublesAsTheShortestDecimalThatReadsBack) {
    // 1e22 is written out in all its digits rather than with an exponent.
    EXPECT_EQ(printed("SELECT 0.1, 1e22, .000001, 123456789.125"),
              "SELECT 0.1, 10000000000000000000000.0, 0.000001, 123456789.125");
    // A literal too large for a double reads as infinity, and so does what is printed for it.
    const std::string infinity = "18" + std::string(307, '0') + ".0";
    EXPECT_EQ(printed("SELECT 1e999"), "SELECT " + infinity);
    EXPECT_EQ(printed("SELECT " + infinity), "SELECT " + infinity);
}

TEST(Keywords, MatchTheEndOfAnyTextInAnyCase) {
    // Matching is at the end of the text and ignores case, and the words of a keyword may be split
    // by any run of spaces, tabs or newlines.
    for (const char* text :
         {"from", "xFROM", "not  in", "x NOT\tLIKE", "char\nvarying", "Character Varying",
          "row only", "ROWS ONLY", "fetch first", "fetch last", "path", "paths", "x with"}) {
        EXPECT_TRUE(KEYWORDS.matches(text)) << text;
    }
    // The empty text, a keyword followed by more text, and fetch next all fail; pathss fails
    // although path and paths match.
    for (const char* text : {"", "select", "date", "time", "fetch next", "pathss", "from x",
                             "notin_", "rows  onlyx"}) {
        EXPECT_FALSE(KEYWORDS.matches(text)) << text;
    }
}

TEST(PrettyPrint, PrintsInnerNodesOnTheirOwn) {
    const auto query = parser::parse_query(
        "SELECT COUNT(*), CASE WHEN a THEN b END, x AS y, t.* FROM UNWIND(t WITH PATH => "
        "a[INDEX => i, OUTER => true][].b, OUTER => false) ORDER BY 2 DESC");
    ASSERT_TRUE(query.ok());
    // Each std::get names the alternative this statement parses to, and throws
    // std::bad_variant_access if the parser gives another shape.
    const auto& select = *std::get<Box<SelectQuery>>(query->node);
    const auto& items = std::get<std::vector<SelectExpression>>(select.select_clause.body);
    const auto expression = [&](std::size_t i) -> const Expression& {
        return std::get<Expression>(std::get<OptionallyAliasedExpr>(items[i]));
    };
    // The argument list of COUNT(*) prints as a lone star.
    EXPECT_EQ(*pretty_print(std::get<FunctionExpr>(expression(0).node).args), "*");
    EXPECT_EQ(*pretty_print(std::get<CaseExpr>(expression(1).node).when_branch[0]),
              "WHEN a THEN b");
    EXPECT_EQ(*pretty_print(std::get<AliasedExpr>(std::get<OptionallyAliasedExpr>(items[2]))),
              "x AS y");
    EXPECT_EQ(*pretty_print(items[3]), "t.*");
    EXPECT_EQ(*pretty_print(select.order_by_clause->sort_specs[0]), "2 DESC");
    // Operators print on their own, including the two-word NOT IN and <> for not-equal.
    EXPECT_EQ(*pretty_print(BinaryOp(BinaryOp::Kind::NotIn)), "NOT IN");
    EXPECT_EQ(*pretty_print(BinaryOp(ComparisonOp::Neq)), "<>");

    const auto& options = std::get<ExtendedUnwindSource>(select.from_clause->node).options;
    // The parsed PATH option prints as PATHS with its list of paths in parentheses.
    EXPECT_EQ(*pretty_print(options[0]), "PATHS => (a[INDEX => i, OUTER => true][].b)");
    EXPECT_EQ(*pretty_print(options[1]), "OUTER => false");
    const auto& path = std::get<UnwindPaths>(options[0]).paths[0];
    EXPECT_EQ(*pretty_print(path), "a[INDEX => i, OUTER => true][].b");
    // Paths print step by step: the first step carries its bracket options, and its second option,
    // written [], prints as an empty bracket pair.
    EXPECT_EQ(*pretty_print(path[0]), "a[INDEX => i, OUTER => true][]");
    EXPECT_EQ(*pretty_print(path[0].options[1]), "[]");

    // A single-path option built directly keeps the singular PATH, and its identifier is quoted
    // like any other name.
    const UnwindOption simple_path = UnwindPathOption{Expression(Identifier{"from"})};
    EXPECT_EQ(*pretty_print(simple_path), "PATH => `from`");
}

TEST(PrettyPrint, RefusesShapesTheParserNeverBuilds) {
    // Builds a select with an empty select clause and nothing else, the smallest query used inside
    // the refused shapes.
    const auto select = [] {
        return Query(
            std::make_unique<SelectQuery>(SelectQuery{SelectClause{SetQuantifier::All, {}}}));
    };
    const auto collection = [](const char* name) {
        return CollectionSource{std::nullopt, name, std::nullopt};
    };

    // The right operand is itself a set operation; the printer refuses this right-leaning shape
    // with its own error instead of printing it.
    Query right_set(SetQuery{
        std::make_unique<Query>(select()), SetOperator::Union,
        std::make_unique<Query>(SetQuery{std::make_unique<Query>(select()), SetOperator::Union,
                                         std::make_unique<Query>(select())})});
    EXPECT_EQ(pretty_print(right_set).error(), Error::RightAssociativeSetQuery);

    // Likewise a join whose right side is another join is refused.
    Datasource right_join(JoinSource{
        JoinType::Cross, std::make_unique<Datasource>(collection("a")),
        std::make_unique<Datasource>(JoinSource{JoinType::Cross,
                                                std::make_unique<Datasource>(collection("b")),
                                                std::make_unique<Datasource>(collection("c"))})});
    EXPECT_EQ(pretty_print(right_join).error(), Error::RightAssociativeJoin);

    // A WITH holding no named queries is refused too, and error_name gives the error's identifier
    // as text.
    Query empty_with(std::make_unique<WithQuery>(WithQuery{{}, select()}));
    EXPECT_EQ(pretty_print(empty_with).error(), Error::EmptyWithQueryNamedQueries);
    EXPECT_EQ(error_name(Error::EmptyWithQueryNamedQueries), "EmptyWithQueryNamedQueries");
}

}  // namespace
}  // namespace vantusql::ast::pretty_print
