// Statements nested 100,000 levels deep: parsing, failing, printing a message and destroying
// the tree all run without recursion, so none of them can exhaust the stack.

#include <gtest/gtest.h>

#include <string>

#include "vantusql/parser/parse.hpp"

namespace vantusql::parser {
namespace {

constexpr int DEPTH = 100'000;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close) {
    return repeat(open, DEPTH) + std::string(inner) + repeat(close, DEPTH);
}

TEST(Depth, DeepStatementsParse) {
    const std::string statements[] = {
        "SELECT " + nested("(", "1", ")"),
        "SELECT " + nested("[", "", "]"),
        "SELECT " + nested("NOT ", "a", ""),
        "SELECT " + nested("- ", "1", ""),
        "SELECT a" + repeat(".b", DEPTH),
        "SELECT 1" + repeat(" + 1", DEPTH),
        "SELECT " + nested("abs(", "x", ")"),
        "SELECT " + nested("(SELECT ", "1", ")"),
        "SELECT " + nested("CASE WHEN a THEN ", "1", " END"),
        "SELECT * FROM " + nested("FLATTEN(", "t", ")"),
        "SELECT * FROM " + nested("(SELECT * FROM ", "t", ") AS d"),
        "SELECT * FROM t" + repeat(", t", DEPTH),
        "SELECT 1" + repeat(" UNION SELECT 1", DEPTH),
    };
    for (const auto& statement : statements) {
        EXPECT_TRUE(parse_query(statement).ok()) << statement.substr(0, 40);
    }
}

TEST(Depth, DeepStatementsFailCleanly) {
    // The end of input deep inside: the expected list is computed on the deep stack.
    auto unclosed = parse_query("SELECT " + repeat("(", DEPTH));
    ASSERT_FALSE(unclosed.ok());
    EXPECT_EQ(std::get<Error::Message>(unclosed.error().shape())
                  .text.rfind("UnrecognizedEOF at " + std::to_string(7 + DEPTH), 0),
              0u);

    // A refused datasource quotes the whole deep expression.
    auto datasource = parse_query("SELECT * FROM " + nested("(", "1", ")"));
    ASSERT_FALSE(datasource.ok());
    EXPECT_EQ(std::get<Error::Message>(datasource.error().shape()).text,
              "found unsupported expression used as datasource: " + nested("(", "1", ")"));

    // A refusal deep inside drops every partial tree on the stack.
    EXPECT_FALSE(parse_query("SELECT " + nested("(", "nosuch(1)", ")")).ok());
    EXPECT_FALSE(parse_query("SELECT " + nested("NOT ", "a", "") + " 1").ok());
}

}  // namespace
}  // namespace vantusql::parser
