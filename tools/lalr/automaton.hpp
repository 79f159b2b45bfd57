#pragma once
// The LALR(1) automaton of a grammar and its parse tables.
//
// The states are those of the LR(0) automaton (state 0 holds the accept production's start
// item; the others are numbered in the order a breadth-first walk over the transitions finds
// them, symbols in number order). Each state reduces by a completed production exactly on the
// terminals of that item's LALR(1) lookahead set — there are no default reductions — and shifts
// on every terminal it has a transition for.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lalr/grammar.hpp"

namespace lalr {

struct Conflict {
    int state;
    int terminal;                  // -1: the end of input
    std::vector<int> productions;  // the reductions involved
    bool with_shift;               // shift/reduce rather than reduce/reduce
};

struct Tables {
    int state_count = 0;
    // Per state and terminal: v > 0 shifts and enters state v - 1, v < 0 reduces by production
    // -v - 1, 0 is an error.
    std::vector<std::int16_t> action;
    // Per state, at the end of input: v < 0 reduces by production -v - 1, anything else is an
    // error.
    std::vector<std::int16_t> end_action;
    // Per state and nonterminal: the state entered after reducing to it, or -1.
    std::vector<std::int16_t> goto_state;
    std::vector<Conflict> conflicts;

    // Shortcuts over chains of pass-through reductions (one symbol whose value is passed on,
    // Grammar::passes_through): after a reduction to nonterminal n with state u uncovered, and
    // with lookahead t (terminal_count for the end of input), the parser enters GOTO[u][n]
    // and then, while that state reduces by a pass-through production on t, the goto of u for
    // that production's nonterminal. chain[chain_row[u][n]][t] is the state where this ends,
    // the same for every driver that follows the tables step by step; chain_row is 0xFFFF
    // where u has no goto on n.
    std::vector<std::uint16_t> chain_row;  // per state and nonterminal
    std::vector<std::int16_t> chain;       // per row, terminal_count + 1 entries
    int chain_rows = 0;

    // chain_row packed by row displacement, for a table that stays in the cache: the entry of
    // (u, n) is goto_entries[goto_base[u] + n] when that entry's state is u, and none
    // otherwise.
    struct GotoEntry {
        std::uint16_t state;  // 0xFFFF: a free slot
        std::uint16_t chain_row;
    };
    std::vector<std::uint16_t> goto_base;  // per state
    std::vector<GotoEntry> goto_entries;

    // The driver's compact forms of the action table and of the chain rows: a fraction of the
    // full tables' size, so that the lookups of a parse stay in the nearest caches.
    //
    // Actions: a state reduces by one production at most, on a set of lookaheads (a few
    // states reduce by several; all their actions go with the shifts). The shifts are packed
    // by row displacement: the action of (s, t) is packed_actions[state_actions[s].base + t]
    // when that entry's state is s; otherwise it is state_actions[s].reduce if t is in
    // reduce_sets[state_actions[s].reduce_set] (set 0 is empty), and an error if not.
    struct PackedAction {
        std::uint16_t state;  // 0xFFFF: a free slot
        std::int16_t action;
    };
    struct StateActions {
        std::uint16_t base;
        std::int16_t reduce;
        std::uint16_t reduce_set;
    };
    std::vector<StateActions> state_actions;  // per state
    std::vector<PackedAction> packed_actions;
    int reduce_set_words = 0;                // 64-bit words per lookahead set
    std::vector<std::uint64_t> reduce_sets;  // per set, reduce_set_words words
    // Chains: lookaheads that end every chain alike share a class, and
    // chain[row][t] == chain_by_class[row][chain_class[t]].
    std::vector<std::uint8_t> chain_class;  // per lookahead, the end of input last
    int chain_classes = 0;
    std::vector<std::int16_t> chain_by_class;  // per row, chain_classes entries

    std::int16_t action_at(int state, int terminal, int terminal_count) const {
        return action[static_cast<std::size_t>(state) * terminal_count + terminal];
    }
};

Tables build_tables(const Grammar& grammar);

// One line per conflict: the state, the terminal and the productions involved.
std::string describe_conflicts(const Grammar& grammar, const Tables& tables);

}  // namespace lalr
