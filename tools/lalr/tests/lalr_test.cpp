#include <gtest/gtest.h>

#include <string>

#include "tools/lalr/automaton.hpp"
#include "tools/lalr/grammar.hpp"

namespace lalr {
namespace {

Grammar read(const std::string& text) {
    auto grammar = read_grammar(text);
    EXPECT_TRUE(grammar.ok()) << (grammar.ok() ? "" : grammar.error());
    return std::move(grammar).value();
}

int terminal(const Grammar& g, const std::string& name) {
    for (int t = 0; t < g.terminal_count(); ++t) {
        if (g.terminal_names[t] == name)
            return t;
    }
    ADD_FAILURE() << "no terminal " << name;
    return 0;
}

// The state reached from state 0 over a sequence of terminals, by shifts only.
int shift_path(const Grammar& g, const Tables& tables, std::initializer_list<const char*> path) {
    int state = 0;
    for (const char* name : path) {
        const int entry = tables.action_at(state, terminal(g, name), g.terminal_count());
        EXPECT_GT(entry, 0) << "no shift on " << name;
        state = entry - 1;
    }
    return state;
}

// The classic grammar that LALR(1) handles and SLR(1) does not: in the state after L, SLR
// would reduce R = L on EQ as well.
constexpr const char* ASSIGNMENT = R"(
%start S
%token EQ 0
%token STAR 1
%token ID 2
S : int
    = L EQ R   => 1
    | R        => 2
    ;
L : int
    = STAR R   => 3
    | ID       => 4
    ;
R : int
    = L
    ;
)";

TEST(LalrTables, BuildsTheLalrAutomatonWithExactLookaheads) {
    const Grammar g = read(ASSIGNMENT);
    const Tables tables = build_tables(g);
    EXPECT_TRUE(tables.conflicts.empty()) << describe_conflicts(g, tables);
    EXPECT_EQ(tables.state_count, 10);  // the LR(0) automaton, accept state included
    EXPECT_EQ(g.terminal_names, (std::vector<std::string>{"EQ", "ID", "STAR"}));

    // After ID: L = ID is reduced on EQ and at the end only, never by default.
    const int after_id = shift_path(g, tables, {"ID"});
    const int reduce_l = -tables.action_at(after_id, terminal(g, "EQ"), g.terminal_count()) - 1;
    EXPECT_EQ(g.describe(reduce_l), "L = ID");
    EXPECT_EQ(tables.end_action[after_id], -reduce_l - 1);
    EXPECT_EQ(tables.action_at(after_id, terminal(g, "STAR"), g.terminal_count()), 0);
    EXPECT_EQ(tables.action_at(after_id, terminal(g, "ID"), g.terminal_count()), 0);

    // Exactly one state accepts, at the end of input.
    int accepting = 0;
    for (int s = 0; s < tables.state_count; ++s) {
        accepting += tables.end_action[s] == -g.accept_production() - 1;
    }
    EXPECT_EQ(accepting, 1);
}

TEST(LalrTables, ReportsConflicts) {
    struct Case {
        const char* name;
        const char* grammar;
        bool with_shift;
    };
    const Case cases[] = {
        {"ambiguous", R"(
%start E
%token PLUS 0
%token ID 1
E : int
    = E PLUS E => 1
    | ID => 2
    ;
)",
         true},
        // LR(1), but merging the two states that reduce C leaves a reduce/reduce conflict.
        {"lr1 but not lalr1", R"(
%start S
%token A 0
%token B 1
%token C 2
%token D 3
%token E 4
S : int
    = A X D => 1
    | B Y D => 2
    | A Y E => 3
    | B X E => 4
    ;
X : int
    = C => 5
    ;
Y : int
    = C => 6
    ;
)",
         false},
    };
    for (const auto& c : cases) {
        const Grammar g = read(c.grammar);
        const Tables tables = build_tables(g);
        ASSERT_FALSE(tables.conflicts.empty()) << c.name;
        EXPECT_EQ(tables.conflicts.front().with_shift, c.with_shift) << c.name;
    }
}

TEST(LalrGrammar, ExpandsOptionalPartsAndResolvesLabels) {
    const Grammar g = read(R"(
%start A
%token B 0
%token C 1
%token D 2
A : Node
    = B:b [C:c [D:d]]   => make(b, c, d.x, Node::d)
    | %empty            => {}
    ;
)");
    ASSERT_EQ(g.productions.size(), 5u);  // three combinations, the empty one, accept
    EXPECT_EQ(g.describe(0), "A = B C D");
    EXPECT_EQ(g.productions[0].action,
              "make(std::move(v_b), std::move(v_c), std::move(v_d).x, Node::d)");
    EXPECT_EQ(g.describe(1), "A = B C");
    EXPECT_EQ(g.productions[1].action, "make(std::move(v_b), std::move(v_c), {}.x, Node::d)");
    EXPECT_EQ(g.describe(2), "A = B");
    EXPECT_EQ(g.productions[3].action, "Node{}");
    EXPECT_EQ(g.describe(3), "A = %empty");
}

TEST(LalrGrammar, RefusesInconsistentGrammars) {
    const std::pair<const char*, const char*> cases[] = {
        {"%start A\n%token B 0\nA : int = C => 1\n;\n", "line 3: unknown symbol C"},
        {"%start A\n%token B 0\nA : int = B ;\n",
         "line 3: passing B through to A needs equal "
         "value types"},
        {"%start A\n%token B 0\nA : int = B:b B => 1\n;\n", "line 3: the action does not use b"},
        {"%start A\n%token B 0\n%token C 0\nA : int = B => 1\n;\n",
         "line 3: two terminals for lexer row 0"},
        {"%start A\n%token B 0\nA : int = B => 1\n", "line 4: rule A is not closed by ';'"},
    };
    for (const auto& [text, message] : cases) {
        const auto grammar = read_grammar(text);
        ASSERT_FALSE(grammar.ok()) << text;
        EXPECT_EQ(grammar.error(), message);
    }
}

}  // namespace
}  // namespace lalr
