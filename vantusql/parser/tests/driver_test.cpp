// The LR driver: the automaton it runs, its failures and their expected-terminal lists.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "vantusql/parser/grammar_tables.hpp"
#include "vantusql/parser/parse.hpp"
#include "vantusql/parser/tests/tree_dump.hpp"

namespace vantusql::parser {
namespace {

using testing::parse_dump;

TEST(Automaton, HasTheSizeOfTheDialectsLalrAutomaton) {
    EXPECT_EQ(grammar::TERMINAL_COUNT, 138);
    EXPECT_EQ(grammar::NONTERMINAL_COUNT, 140);
    EXPECT_EQ(grammar::PRODUCTION_COUNT, 409 + 1);
    EXPECT_EQ(grammar::ACCEPT_PRODUCTION, 409);
    EXPECT_EQ(grammar::STATE_COUNT, 615);

    // The generator's own account, conflicts included.
    std::unique_ptr<FILE, int (*)(FILE*)> report(
        popen(LALR_GENERATOR " " VANTUSQL_GRAMMAR " --check", "r"), pclose);
    ASSERT_TRUE(report);
    std::array<char, 256> line{};
    ASSERT_TRUE(fgets(line.data(), line.size(), report.get()));
    EXPECT_EQ(std::string(line.data()),
              "138 terminals, 140 nonterminals, 409 productions, 615 states, 0 conflicts\n");
}

TEST(Automaton, TerminalsAreNumberedInByteOrderAndOneStateAccepts) {
    for (int t = 1; t < grammar::TERMINAL_COUNT; ++t) {
        EXPECT_LT(grammar::TERMINAL_NAMES[t - 1], grammar::TERMINAL_NAMES[t]);
    }
    int accepting = 0;
    for (int s = 0; s < grammar::STATE_COUNT; ++s) {
        accepting += grammar::END_ACTION[s] == -grammar::ACCEPT_PRODUCTION - 1;
        for (int t = 0; t < grammar::TERMINAL_COUNT; ++t) {
            EXPECT_NE(grammar::ACTION[t][s], -grammar::ACCEPT_PRODUCTION - 1);
        }
    }
    EXPECT_EQ(accepting, 1);
}

// The driver jumps over chains of pass-through reductions through the packed goto table; every
// jump must land where taking the reductions one by one (plain GOTO and ACTION) would.
TEST(Automaton, ChainShortcutsMatchTheStepByStepAutomaton) {
    using namespace grammar;
    const auto action = [](int state, int lookahead) {
        return lookahead == TERMINAL_COUNT ? END_ACTION[state] : ACTION[lookahead][state];
    };
    int gotos = 0;
    for (int u = 0; u < STATE_COUNT; ++u) {
        for (int n = 0; n < NONTERMINAL_COUNT; ++n) {
            const GotoEntry& entry = GOTO_ENTRIES[GOTO_BASE[u] + n];
            ASSERT_EQ(entry.state == u, GOTO[u][n] >= 0) << u << " " << n;
            if (GOTO[u][n] < 0)
                continue;
            ++gotos;
            for (int t = 0; t <= TERMINAL_COUNT; ++t) {
                int state = GOTO[u][n];
                for (int a = action(state, t);
                     a < 0 && -a - 1 != ACCEPT_PRODUCTION && PRODUCTIONS[-a - 1].passes_through;
                     a = action(state, t)) {
                    state = GOTO[u][PRODUCTIONS[-a - 1].lhs];
                }
                ASSERT_EQ(CHAIN[t][entry.chain_row], state) << u << " " << n << " " << t;
            }
        }
    }
    EXPECT_GT(gotos, 0);
}

// The driver reads the compact forms of ACTION and CHAIN; they must hold every entry of the
// full tables.
TEST(Automaton, CompactTablesHoldTheFullTables) {
    using namespace grammar;
    for (int s = 0; s < STATE_COUNT; ++s) {
        for (int t = 0; t < TERMINAL_COUNT; ++t)
            ASSERT_EQ(action(t, s), ACTION[t][s]) << s << " " << t;
    }
    for (int row = 0; row < CHAIN_ROW_COUNT; ++row) {
        for (int t = 0; t <= TERMINAL_COUNT; ++t)
            ASSERT_EQ(chain_end(CHAIN_CLASS[t], row), CHAIN[t][row]) << row << " " << t;
    }
}

TEST(Driver, ReportsEachKindOfFailure) {
    const std::pair<const char*, const char*> cases[] = {
        // Nothing but white space and comments: the end of input where a statement begins.
        {"", "error: UnrecognizedEOF at 0 with expected [\"SELECT\", \"WITH\"]"},
        {"  \n\t ", "error: UnrecognizedEOF at 0 with expected [\"SELECT\", \"WITH\"]"},
        {"-- note", "error: UnrecognizedEOF at 0 with expected [\"SELECT\", \"WITH\"]"},
        {"/* note */", "error: UnrecognizedEOF at 0 with expected [\"SELECT\", \"WITH\"]"},
        // The location is the end of the last token, not of the text.
        {"SELECT a FROM b LIMIT", "error: UnrecognizedEOF at 21 with expected [\"INT\"]"},
        {"SELECT a FROM b LIMIT   ", "error: UnrecognizedEOF at 21 with expected [\"INT\"]"},
        {"#", "error: InvalidToken at 0"},
        {"SELECT 'abc", "error: InvalidToken at 7"},
        {"SELECT * FROM foo bar baz",
         "unrecognized: baz [COMMA, CROSS, FETCH_FIRST, GROUP, HAVING, INNER, JOIN, LEFT, LIMIT, "
         "OFFSET, ORDER, RIGHT, SEMICOLON, UNION, WHERE]"},
        {"SELECT * FROM foo;;", "unrecognized: ; []"},
        // Reductions allowed by merged lookaheads run first; the list names what may follow the
        // reduced stack only.
        {"SELECT * FROM foo)", "unrecognized: ) [SEMICOLON, UNION]"},
        // An unclosed block comment is no comment: a division, whose operand cannot be a star.
        {"SELECT 1 /*x",
         "unrecognized: * [ADD, CASE, CAST, CURRENT_TIMESTAMP, DELIMITED_IDENT_BACKTICK, "
         "DELIMITED_IDENT_QUOTE, DOUBLE, EXISTS, EXTRACT, FALSE, ID, INT, LEFT_BRACKET, "
         "LEFT_CURLY_BRACE, LEFT_PAREN, NULL, POSITION, STRING, SUB, SUBSTRING, TRIM, TRUE]"},
        // A grammar rule's refusal is the whole message.
        {"SELECT nosuchfunction(1)", "error: unknown function nosuchfunction"},
    };
    for (const auto& [statement, expected] : cases) {
        EXPECT_EQ(parse_dump(statement), expected) << statement;
    }
}

TEST(Driver, ListsEveryTerminalThatCanFollowInOrder) {
    const auto result = parse_query("SELECT");
    ASSERT_FALSE(result.ok());
    const auto& message = std::get<Error::Message>(result.error().shape()).text;
    EXPECT_EQ(message.rfind("UnrecognizedEOF at 6 with expected [\"ADD\", \"ALL\", \"CASE\", ", 0),
              0)
        << message;
    EXPECT_EQ(message.find("SEMICOLON"), std::string::npos);
}

TEST(Driver, AcceptsOneStatementWithAnOptionalSemicolon) {
    const std::string tree = "Select([*] from=Collection(foo))";
    EXPECT_EQ(parse_dump("SELECT * FROM foo"), tree);
    EXPECT_EQ(parse_dump("SELECT * FROM foo;"), tree);
    EXPECT_EQ(parse_dump("select * from foo ; -- trailing note"), tree);
    EXPECT_EQ(parse_dump("SELECT 1 -- x"), "Select([1])");
}

}  // namespace
}  // namespace vantusql::parser
