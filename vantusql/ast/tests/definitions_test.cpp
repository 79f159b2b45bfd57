/*
 * Checks the function-name type's conversion from written names and back to canonical text, the
 * order in which for_each_child reports a query's children, and that destroying a very deep tree
 * of mixed node kinds completes.
 */
#include "vantusql/ast/definitions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantusql/ast/children.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast::definitions {
namespace {

// Each spelling, in any letter case or as an alias, must convert to the canonical text on the
// right: lower-case now and mixed-case Now both give CURRENT_TIMESTAMP.
TEST(FunctionName, ConvertsNamesAndAliasesInAnyCase) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"now", "CURRENT_TIMESTAMP"},
        {"Now", "CURRENT_TIMESTAMP"},
        {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
        {"ceiling", "CEIL"},
        {"lcase", "LOWER"},
        {"ucase", "UPPER"},
        {"power", "POW"},
        {"character_length", "CHAR_LENGTH"},
        {"timestampadd", "DATEADD"},
        {"timestampdiff", "DATEDIFF"},
        {"timestamptrunc", "DATETRUNC"},
        {"Log10", "LOG10"},
        {"log", "LOG"},
        {"merge_documents", "MERGE_DOCUMENTS"},
        {"position", "POSITION"},
        // Full Unicode upper-casing: the ligature fi upper-cases to FI.
        {"\xEF\xAC\x81rst", "FIRST"},
        {"\xC5\xBFum", "SUM"},  // long s
    };
    for (const auto& [written, text] : cases) {
        const auto name = FunctionName::try_from(written);
        ASSERT_TRUE(name.ok()) << written;
        EXPECT_EQ(name->as_str(), text) << written;
    }
}

// Names close to a real one (no underscore, an inner space, a trailing digit) and the empty name
// are refused, and the error text repeats the input exactly as written.
TEST(FunctionName, RefusesOtherNamesAsWritten) {
    for (const std::string written :
         {"", "charlength", "mergedocuments", "LOG 10", "sqrt2", "S\xC3\xBCM", "cou\xFFnt"}) {
        const auto name = FunctionName::try_from(written);
        ASSERT_FALSE(name.ok()) << written;
        EXPECT_EQ(name.error(), "unknown function " + written);
    }
}

// Pins three values to their text and FunctionName::COUNT at 55, so the last check fails whenever
// that constant changes.
TEST(FunctionName, TextFormsFollowTheValues) {
    EXPECT_EQ(FunctionName(FunctionName::AddToArray).as_str(), "ADD_TO_ARRAY");
    EXPECT_EQ(FunctionName(FunctionName::CurrentTimestamp).as_str(), "CURRENT_TIMESTAMP");
    EXPECT_EQ(FunctionName(FunctionName::Millisecond).as_str(), "MILLISECOND");
    EXPECT_EQ(FunctionName::COUNT, 55);
}

// The children of every hub, in visiting order, named by their printed kind.
std::vector<std::string> children_of(const Query& query) {
    std::vector<std::string> seen;
    // Records each child as it is visited: an expression that is a bare identifier by its name,
    // any other expression as "expression", and a datasource or query by its kind.
    const auto note = [&seen](const auto& child) {
        using C = std::remove_cvref_t<decltype(child)>;
        if constexpr (std::is_same_v<C, Expression>) {
            if (const auto* id = std::get_if<Identifier>(&child.node)) {
                seen.push_back(id->name);
            } else {
                seen.push_back("expression");
            }
        } else if constexpr (std::is_same_v<C, Datasource>) {
            seen.push_back("datasource");
        } else {
            seen.push_back("query");
        }
    };
    for_each_child(query, note);
    return seen;
}

TEST(Children, ListsTheHubsBelowInVisitingOrder) {
    const auto query = parser::parse_query(
        "SELECT a, b AS x, t.* FROM c WHERE w GROUP BY g AGGREGATE SUM(s) AS s HAVING h "
        "ORDER BY o, 2");
    ASSERT_TRUE(query.ok());
    // The alias x, the t.* item and the positional key 2 add no entry, and SUM(s) appears once as
    // "expression" without its argument s, so only the direct children of the query are reported.
    EXPECT_EQ(children_of(*query),
              (std::vector<std::string>{"a", "b", "datasource", "w", "g", "expression", "h", "o"}));

    const auto set = parser::parse_query("SELECT 1 UNION SELECT 2");
    ASSERT_TRUE(set.ok());
    // A set operation's children are its two operand queries.
    EXPECT_EQ(children_of(*set), (std::vector<std::string>{"query", "query"}));
}

TEST(Children, DestroyingADeepTreeDoesNotRecurseOncePerLevel) {
    // Far more levels than the call stack would hold at a frame or two each; the tree hangs
    // below a query, so the hubs of every kind take part.
    Expression expr(Identifier{"a"});
    for (int i = 0; i < 300'000; ++i) {
        expr = Expression(UnaryExpr{UnaryOp::Not, std::make_unique<Expression>(std::move(expr))});
        // Every 1000th level, starting at i = 0, the chain is wrapped in a subquery, giving 300
        // subqueries among 300,000 NOT nodes; the test passes if destroying expr at scope end
        // returns.
        if (i % 1000 == 0) {
            expr = Expression(
                SubqueryExpr{std::make_unique<Query>(std::make_unique<SelectQuery>(SelectQuery{
                    SelectClause{SetQuantifier::All, {}}, std::nullopt, std::move(expr)}))});
        }
    }
}

}  // namespace
}  // namespace vantusql::ast::definitions
