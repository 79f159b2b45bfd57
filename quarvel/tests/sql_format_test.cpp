/*
 * Tests the SQL pretty-printer's `format`. It puts clause keywords on their own lines with their
 * items indented two spaces, keeps quoted commas and non-subquery parentheses inline, and nests
 * subqueries one level deeper. Text it cannot parse comes back with every token kept.
 */
#include "quarvel/report/sql_format.hpp"

#include <gtest/gtest.h>

namespace report::sql_format {
namespace {

TEST(SqlFormat, PutsClausesAndItemsOnTheirOwnLines) {
    // The comma inside 'a, b' does not split an item because it is quoted, while AND starts a new
    // indented line under WHERE.
    EXPECT_EQ(format("SELECT a, COUNT(*) AS n FROM db.c WHERE x = 'a, b' AND y > 2 GROUP BY a"),
              "SELECT\n  a,\n  COUNT(*) AS n\nFROM\n  db.c\nWHERE\n  x = 'a, b'\n  AND y > 2\n"
              "GROUP BY\n  a");
    EXPECT_EQ(format("select distinct a from t"), "select distinct\n  a\nfrom\n  t");
    EXPECT_EQ(format("SELECT * FROM a JOIN b ON a.id = b.id LEFT OUTER JOIN c ON TRUE"),
              "SELECT\n  *\nFROM\n  a\n  JOIN b ON a.id = b.id\n  LEFT OUTER JOIN c ON TRUE");
}

TEST(SqlFormat, NestsSubqueriesAndKeepsOtherParenthesesInline) {
    EXPECT_EQ(format("SELECT * FROM (SELECT a FROM t) AS s WHERE a IN (1, 2)"),
              "SELECT\n  *\nFROM\n  (\n    SELECT\n      a\n    FROM\n      t\n  ) AS s\nWHERE\n"
              "  a IN (1, 2)");
    EXPECT_EQ(format("SELECT 1 UNION ALL SELECT 2"), "SELECT\n  1\nUNION ALL\nSELECT\n  2");
}

TEST(SqlFormat, KeepsEveryTokenOfHostileText) {
    // The unterminated quote runs to the end, so the later comma and FROM stay part of one item.
    EXPECT_EQ(format("SELECT 'unterminated, FROM"), "SELECT\n  'unterminated, FROM");
    // A line comment swallows the rest of the input, so nothing after -- is treated as a clause.
    EXPECT_EQ(format("SELECT a -- trailing, FROM x"), "SELECT\n  a -- trailing, FROM x");
    EXPECT_EQ(format(")))"), ")))");
    EXPECT_EQ(format(""), "");
    // Deep nesting is shown at a bounded indentation, so the output stays linear.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "(SELECT ";
    const std::string out = format(deep);
    // Each repetition adds 8 input bytes and the bound allows 96 output bytes for it; indentation
    // that grew two spaces per level would make the output quadratic and break this bound.
    EXPECT_LT(out.size(), deep.size() * 12);
}

}  // namespace
}  // namespace report::sql_format
