/*
 * Checks that cloning a parsed or hand-built syntax tree gives a copy equal to its source and
 * independent of it. The first test clones each statement's tree and compares the clone with its
 * source using tree_equal, then does the same for nodes built by hand because the grammar never
 * produces them. The second test consumes and rewrites clones by walking them, checks through the
 * printer that the source's text does not change, and then destroys the source before printing the
 * copy.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantusql/ast/tests/trees.hpp"
#include "vantusql/ast/visitor.hpp"
#include "vantusql/ast/visitors/collections.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast {
namespace {

using namespace definitions;
using testing::printed;

// Between them, every variant of every node kind the parser builds.
constexpr const char* STATEMENTS[] = {
    "SELECT DISTINCT a AS x, t.*, - b, + c, NOT d, e BETWEEN 1 AND 2, "
    "CASE f WHEN 1 THEN 'a' ELSE 'b' END, CASE WHEN g THEN 1 END, COUNT(*), "
    "COUNT(DISTINCT h), SUM(ALL i), TRIM(LEADING 'x' FROM j), EXTRACT(DAY_OF_YEAR FROM k), "
    "CAST(l AS DECIMAL(10, 2), 0 ON NULL, 1 ON ERROR), [m, 2], (SELECT 1), EXISTS (SELECT 2), "
    "n >= ALL (SELECT 3), {'k': o, 'k': p}, q[1], r.s.t, u IS NOT MISSING, v IS NUMBER, "
    "w IS INT, y NOT LIKE 'z' ESCAPE '!', NULL, true, 7, 3000000000, 2.5, 'str', (1, 2), "
    "z::!STRING, POSITION(a IN b), SUBSTRING(c FROM 1 FOR 2), {ts '2024-01-01'}, a || b, "
    "a / b * c - d + e, a NOT IN (1) OR b IN (2) AND c <> d "
    "FROM db.c AS c LEFT JOIN (SELECT 1) AS d ON x RIGHT JOIN [1] AS e INNER JOIN f "
    "CROSS JOIN FLATTEN(g WITH SEPARATOR => '_', DEPTH => 2) "
    "CROSS JOIN UNWIND(h WITH PATHS => (a.b[INDEX => i, OUTER => true][], c), INDEX => j, "
    "OUTER => false) WHERE w GROUP BY a, b AS bb AGGREGATE SUM(c) AS s HAVING h "
    "ORDER BY a.b DESC, 2 LIMIT 10 OFFSET 5",
    "SELECT VALUES {'a': 1}, t.*",
    "WITH q AS (SELECT 1 UNION SELECT 2), r AS (SELECT 3) (SELECT * FROM q UNION ALL SELECT 4)",
};

TEST(Clone, CopiesEveryNodeFieldForField) {
    for (const char* statement : STATEMENTS) {
        const auto query = parser::parse_query(statement);
        ASSERT_TRUE(query.ok()) << statement;
        // tree_equal compares the clone against the still-intact original, so both trees must be
        // alive at this point.
        EXPECT_TRUE(testing::tree_equal(query->clone(), *query)) << statement;
    }

    // Nodes the grammar never builds: the simple UNWIND form and the date functions.
    std::vector<UnwindOption> options;
    // One option of each kind, so every UnwindOption alternative goes through clone at least once.
    options.emplace_back(UnwindPathOption{Expression(Identifier{"p"})});
    options.emplace_back(UnwindIndex{"i"});
    options.emplace_back(UnwindOuter{true});
    const Datasource unwind(UnwindSource{
        std::make_unique<Datasource>(CollectionSource{"db", "c", "a"}), std::move(options)});
    EXPECT_TRUE(testing::tree_equal(unwind.clone(), unwind));

    std::vector<Expression> args;
    // Arguments of two different kinds, so cloning the argument vector has to copy each element by
    // its own kind.
    args.emplace_back(Literal(1.0));
    args.emplace_back(Identifier{"d"});
    const Expression date(
        DateFunctionExpr{DateFunctionName::Diff, DatePart::IsoWeek, std::move(args)});
    EXPECT_TRUE(testing::tree_equal(date.clone(), date));
}

TEST(Clone, CopyAndSourceLiveApart) {
    auto parsed = parser::parse_query(STATEMENTS[0]);
    ASSERT_TRUE(parsed.ok());
    const std::string text = printed(*parsed);

    // Walking a copy, which consumes it, leaves the source usable.
    visitors::collections::CollectionVisitor visitor;
    (void)parsed->clone().walk(visitor);
    // The visitor collected these sources while walking the clone, which shows that the walk went
    // through the copy's FROM clause.
    EXPECT_EQ(visitor.sources.size(), 4u);
    EXPECT_EQ(printed(*parsed), text);

    // A change to the copy, down to its leaves, is not seen in the source, and the copy
    // outlives its source.
    struct Renamer : visitor::Visitor {
        Expression visit_expression(Expression expression) override {
            // Renames each Identifier before walking its children, so nested names are renamed as
            // well.
            if (auto* name = std::get_if<Identifier>(&expression.node))
                name->name = "renamed";
            return std::move(expression).walk(*this);
        }
    } renamer;
    Query copy = parsed->clone().walk(renamer);
    EXPECT_EQ(printed(*parsed), text);
    { const Query dropped = std::move(parsed).value(); }
    const std::string changed = printed(copy);
    EXPECT_NE(changed, text);
    // Checks that the identifier x, which prints between spaces as in ON x, no longer appears.
    EXPECT_EQ(changed.find(" x "), std::string::npos);
    // The source's u IS NOT MISSING prints in this form, with u renamed.
    EXPECT_NE(changed.find("NOT renamed IS MISSING"), std::string::npos);
}

}  // namespace
}  // namespace vantusql::ast
