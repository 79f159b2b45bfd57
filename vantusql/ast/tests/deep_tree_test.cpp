// Trees nested 100,000 levels deep are copied, walked, printed and destroyed without running
// out of stack, in every way a statement can nest.

#include <gtest/gtest.h>

#include <string>

#include "vantusql/ast/pretty_print.hpp"
#include "vantusql/ast/tests/trees.hpp"
#include "vantusql/ast/visitors/collections.hpp"
#include "vantusql/ast/visitors/subpath_fields.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast {
namespace {

// Each case nests or chains this many levels, and every stage of the loop (clone, compare, print,
// both walks, destruction) runs on the whole tree.
constexpr int DEPTH = 100'000;

// Reserving piece.size() * times bytes first keeps each of these long strings to a single
// allocation.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Wraps inner in DEPTH copies of open and of close: open "(" and close ")" give DEPTH opening
// parentheses, inner, then DEPTH closing ones.
std::string nested(std::string_view open, std::string_view inner, std::string_view close) {
    return repeat(open, DEPTH) + std::string(inner) + repeat(close, DEPTH);
}

TEST(DeepTree, IsCopiedWalkedPrintedAndDestroyed) {
    // A statement, the exact text the printer must give for it, and how many sources the
    // collection visitor and paths the subpath visitor must find.
    struct Case {
        std::string statement;
        std::string text;  // as printed
        std::size_t collections;
        std::size_t paths;
    };
    // Most cases print back as written; lower-case abs prints as ABS, and each comma in the FROM
    // list prints as CROSS JOIN, giving DEPTH + 1 sources. A chain of steps is one path: a
    // followed by DEPTH .b steps counts 1, while DEPTH separate x.y operands count DEPTH.
    const Case cases[] = {
        {"SELECT " + nested("(", "a.b", ")"), "SELECT " + nested("(", "a.b", ")"), 0, 1},
        {"SELECT " + nested("NOT ", "a", ""), "SELECT " + nested("NOT ", "a", ""), 0, 0},
        {"SELECT 1" + repeat(" - x.y", DEPTH), "SELECT 1" + repeat(" - x.y", DEPTH), 0, DEPTH},
        {"SELECT a" + repeat(".b", DEPTH), "SELECT a" + repeat(".b", DEPTH), 0, 1},
        {"SELECT " + nested("abs(", "x", ")"), "SELECT " + nested("ABS(", "x", ")"), 0, 0},
        {"SELECT " + nested("CASE WHEN a THEN ", "1", " END"),
         "SELECT " + nested("CASE WHEN a THEN ", "1", " END"), 0, 0},
        {"SELECT " + nested("(SELECT ", "1 FROM t", ")"),
         "SELECT " + nested("(SELECT ", "1 FROM t", ")"), 1, 0},
        {"SELECT * FROM " + nested("FLATTEN(", "t", ")"),
         "SELECT * FROM " + nested("FLATTEN(", "t", ")"), 1, 0},
        {"SELECT * FROM " + nested("(SELECT * FROM ", "t", ") AS d"),
         "SELECT * FROM " + nested("(SELECT * FROM ", "t", ") AS d"), 1, 0},
        {"SELECT * FROM t" + repeat(", t", DEPTH),
         "SELECT * FROM t" + repeat(" CROSS JOIN t", DEPTH), DEPTH + 1, 0},
        {"SELECT 1 FROM t" + repeat(" UNION SELECT 1 FROM t", DEPTH),
         "SELECT 1 FROM t" + repeat(" UNION SELECT 1 FROM t", DEPTH), DEPTH + 1, 0},
    };
    for (const Case& c : cases) {
        // Only the first 30 characters go into the trace, so a failure does not print the whole
        // statement.
        SCOPED_TRACE(c.statement.substr(0, 30));
        auto query = parser::parse_query(c.statement);
        ASSERT_TRUE(query.ok());

        definitions::Query copy = query->clone();
        EXPECT_TRUE(testing::tree_equal(copy, *query));

        const auto text = pretty_print::pretty_print(copy);
        ASSERT_TRUE(text.ok());
        // Sizes are compared first and the texts only with EXPECT_TRUE, so a mismatch reports two
        // numbers instead of printing two texts of this length.
        EXPECT_EQ(text->size(), c.text.size());
        EXPECT_TRUE(*text == c.text);

        visitors::subpath_fields::SubpathFieldVisitor fields;
        copy.walk_ref(fields);
        EXPECT_EQ(fields.paths.size(), c.paths);

        visitors::collections::CollectionVisitor collections;
        // The rvalue walk takes the copy and returns a tree; comparing that with the parsed
        // original shows the walk gives the same tree back.
        const definitions::Query walked = std::move(copy).walk(collections);
        EXPECT_EQ(collections.sources.size(), c.collections);
        EXPECT_TRUE(testing::tree_equal(walked, *query));
    }
}

}  // namespace
}  // namespace vantusql::ast
