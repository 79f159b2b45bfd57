// What a user is told about a statement that does not parse.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantusql/parser/parse.hpp"

namespace vantusql::parser {
namespace {

// Checks the message a user sees for a statement that does not parse. user_message parses the
// statement, requires it to fail, and returns the error's user_message, where an empty optional
// means no message. The cases cover suggestions by edit distance and their order, the full
// expected list when too many terminals are near, a separate text for a distance of zero, and how
// get_token prints terminal names.
std::optional<std::string> user_message(std::string_view statement) {
    const auto result = parse_query(statement);
    EXPECT_FALSE(result.ok()) << statement;
    if (result.ok())
        return std::nullopt;
    return result.error().user_message();
}

// The edit distance is case-sensitive. A near terminal gives "did you mean", and with none near
// the text falls back to "expected:" and a list.
TEST(UserMessage, SuggestsTheNearestExpectedTerminals) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT * FORM t", "Unrecognized token `FORM`, did you mean `FROM`?"},
        // Equal distances keep terminal order (COMMA before SEMICOLON), not printed-form order.
        {"SELECT * FROM foo y z", "Unrecognized token `z`, did you mean `,`, `;`?"},
        // Case matters: selct is 6 edits from SELECT.
        {"selct * FROM t", "Unrecognized token `selct`, expected: `SELECT`, `WITH`"},
        {"SELECT a FROM b LIMIT STRING", "Unrecognized token `STRING`, expected: `INT`"},
        // The keyword INT spelt like the terminal that an integer literal is.
        {"SELECT a FROM b LIMIT INT",
         "Unrecognized token `INT`. Unexpected edit distance of 0 found with input: INT and "
         "expected: [\"INT\"]"},
    };
    for (const auto& [statement, message] : cases) {
        EXPECT_EQ(user_message(statement), message) << statement;
    }
}

// When the near terminals are too many, the message lists every expected printed form rather than
// only the near ones.
TEST(UserMessage, ListsEveryPrintedFormWhenTooManyAreNear) {
    // Within two edits of "1": "+", ",", "/", ".", "=", and more: the whole list, printed
    // forms in terminal order.
    EXPECT_EQ(
        user_message("SELECT * FROM b 1"),
        "Unrecognized token `1`, expected: `+`, `AND`, `AS`, `BETWEEN`, `,`, `||`, `CROSS`, "
        "```, `\"`, `/`, `.`, `::`, `=`, `FETCH FIRST`, `GROUP`, `>`, `>=`, `HAVING`, `ID`, "
        "`IN`, `INNER`, `IS`, `JOIN`, `LEFT`, `[`, `(`, `LIKE`, `LIMIT`, `<`, `<=`, `<>`, "
        "`NOT`, `NOT IN`, `NOT LIKE`, `OFFSET`, `OR`, `ORDER`, `RIGHT`, `;`, `*`, `-`, `::!`, "
        "`UNION`, `WHERE`");
}

// A double quote in this list is written with a backslash, so the printed form of
// DELIMITED_IDENT_QUOTE stays inside its own quotes.
TEST(UserMessage, QuotesADoubleQuoteInTheDistanceZeroList) {
    EXPECT_EQ(
        user_message("SELECT a FROM b WHERE x = INT"),
        "Unrecognized token `INT`. Unexpected edit distance of 0 found with input: INT and "
        "expected: [\"+\", \"ALL\", \"ANY\", \"CASE\", \"CAST\", \"CURRENT_TIMESTAMP\", \"`\", "
        "\"\\\"\", \"DOUBLE\", \"EXISTS\", \"EXTRACT\", \"FALSE\", \"ID\", \"INT\", \"[\", \"{\", "
        "\"(\", \"NULL\", \"POSITION\", \"SOME\", \"STRING\", \"-\", \"SUBSTRING\", \"TRIM\", "
        "\"TRUE\"]");
}

// These statements fail with errors that carry no user message.
TEST(UserMessage, IsEmptyForEveryOtherError) {
    for (const char* statement : {"", "SELECT", "#", "SELECT nosuch(1)", "SELECT * FROM 'x'",
                                  "SELECT * FROM t LIMIT 4294967296"}) {
        // A statement that parsed would also yield nullopt, but the EXPECT_FALSE inside
        // user_message fails first, so such a case cannot pass by accident.
        EXPECT_EQ(user_message(statement), std::nullopt) << statement;
    }
}

// Punctuation terminals print as their symbol and multi-word keywords with a space. The delimited
// identifiers print only their opening quote, and other terminals print their own name.
TEST(UserMessage, PrintsTerminalsAsTheirPunctuation) {
    EXPECT_EQ(get_token("COMMA"), ",");
    EXPECT_EQ(get_token("CONCAT"), "||");
    EXPECT_EQ(get_token("NEQ"), "<>");
    EXPECT_EQ(get_token("FETCH_FIRST"), "FETCH FIRST");
    EXPECT_EQ(get_token("DELIMITED_IDENT_BACKTICK"), "`");
    EXPECT_EQ(get_token("DELIMITED_IDENT_QUOTE"), "\"");
    EXPECT_EQ(get_token("SELECT"), "SELECT");
    EXPECT_EQ(get_token("ID"), "ID");
}

}  // namespace
}  // namespace vantusql::parser
