#include "tools/lalr/automaton.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>

namespace lalr {
namespace {

// A set of terminals, the end of input counting as one more.
class TerminalSet {
  public:
    explicit TerminalSet(int size = 0) : words_((size + 63) / 64, 0) {}

    void insert(int t) { words_[t / 64] |= std::uint64_t{1} << (t % 64); }
    bool contains(int t) const { return (words_[t / 64] >> (t % 64)) & 1; }
    void clear() { std::fill(words_.begin(), words_.end(), 0); }

    // Adds the members of other; tells whether this set grew.
    bool unite(const TerminalSet& other) {
        bool grew = false;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            const std::uint64_t merged = words_[i] | other.words_[i];
            grew |= merged != words_[i];
            words_[i] = merged;
        }
        return grew;
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < words_.size(); ++i) {
            for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) {
                f(static_cast<int>(i * 64 + __builtin_ctzll(w)));
            }
        }
    }

  private:
    std::vector<std::uint64_t> words_;
};

struct State {
    std::vector<int> kernel;             // item numbers, ascending
    std::vector<int> closure;            // nonterminals whose productions the closure adds
    std::vector<int> next;               // per symbol: the state entered on it, or -1
    std::vector<TerminalSet> lookahead;  // per kernel item
};

class Builder {
  public:
    explicit Builder(const Grammar& grammar)
        : g_(grammar),
          terminals_(grammar.terminal_count()),
          end_(terminals_),
          set_size_(terminals_ + 1) {
        int item = 0;
        for (const auto& production : g_.productions) {
            item_offset_.push_back(item);
            for (int dot = 0; dot <= static_cast<int>(production.rhs.size()); ++dot) {
                item_production_.push_back(static_cast<int>(item_offset_.size()) - 1);
                item_dot_.push_back(dot);
            }
            item += static_cast<int>(production.rhs.size()) + 1;
        }
        by_lhs_.resize(g_.nonterminal_count() + 1);
        for (int p = 0; p < static_cast<int>(g_.productions.size()); ++p) {
            by_lhs_[g_.productions[p].lhs].push_back(p);
        }
        compute_first_sets();
    }

    Tables build() {
        build_states();
        compute_lookaheads();
        return fill_tables();
    }

  private:
    int nonterminal_of(int symbol) const { return symbol - terminals_; }
    int rhs_length(int production) const {
        return static_cast<int>(g_.productions[production].rhs.size());
    }
    // The symbol after the dot of an item, or -1 when the item is complete.
    int symbol_after_dot(int item) const {
        const auto& rhs = g_.productions[item_production_[item]].rhs;
        const int dot = item_dot_[item];
        return dot < static_cast<int>(rhs.size()) ? rhs[dot].symbol : -1;
    }

    void compute_first_sets() {
        const int n = g_.nonterminal_count() + 1;
        nullable_.assign(n, false);
        first_.assign(n, TerminalSet(set_size_));
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& production : g_.productions) {
                bool all_nullable = true;
                for (const auto& symbol : production.rhs) {
                    if (g_.is_terminal(symbol.symbol)) {
                        if (!first_[production.lhs].contains(symbol.symbol)) {
                            first_[production.lhs].insert(symbol.symbol);
                            changed = true;
                        }
                        all_nullable = false;
                        break;
                    }
                    const int m = nonterminal_of(symbol.symbol);
                    changed |= first_[production.lhs].unite(first_[m]);
                    if (!nullable_[m]) {
                        all_nullable = false;
                        break;
                    }
                }
                if (all_nullable && !nullable_[production.lhs]) {
                    nullable_[production.lhs] = true;
                    changed = true;
                }
            }
        }
        // For the item with the dot before symbol d: what can follow that symbol within the
        // production, and whether all of it can be empty.
        const int items = static_cast<int>(item_production_.size());
        tail_first_.assign(items, TerminalSet(set_size_));
        tail_nullable_.assign(items, false);
        for (int p = 0; p < static_cast<int>(g_.productions.size()); ++p) {
            const auto& rhs = g_.productions[p].rhs;
            TerminalSet first(set_size_);  // of the symbols after the one at d
            bool nullable = true;
            tail_nullable_[item_offset_[p] + rhs.size()] = true;
            for (int d = static_cast<int>(rhs.size()) - 1; d >= 0; --d) {
                tail_first_[item_offset_[p] + d] = first;
                tail_nullable_[item_offset_[p] + d] = nullable;
                const int symbol = rhs[d].symbol;
                if (g_.is_terminal(symbol)) {
                    first.clear();
                    first.insert(symbol);
                    nullable = false;
                } else {
                    const int m = nonterminal_of(symbol);
                    if (!nullable_[m])
                        first.clear();
                    first.unite(first_[m]);
                    nullable = nullable && nullable_[m];
                }
            }
        }
    }

    std::vector<int> closure_of(const std::vector<int>& kernel) const {
        std::vector<int> closure;
        std::vector<bool> added(g_.nonterminal_count() + 1, false);
        const auto add = [&](int symbol) {
            if (symbol < 0 || g_.is_terminal(symbol))
                return;
            const int n = nonterminal_of(symbol);
            if (!added[n]) {
                added[n] = true;
                closure.push_back(n);
            }
        };
        for (const int item : kernel)
            add(symbol_after_dot(item));
        for (std::size_t i = 0; i < closure.size(); ++i) {
            for (const int p : by_lhs_[closure[i]])
                add(symbol_after_dot(item_offset_[p]));
        }
        return closure;
    }

    void build_states() {
        std::map<std::vector<int>, int> known;
        const auto state_for = [&](std::vector<int> kernel) {
            const auto [it, inserted] = known.emplace(kernel, static_cast<int>(states_.size()));
            if (inserted) {
                State state;
                state.kernel = std::move(kernel);
                states_.push_back(std::move(state));
            }
            return it->second;
        };
        state_for({item_offset_[g_.accept_production()]});
        for (std::size_t s = 0; s < states_.size(); ++s) {
            std::vector<int> closure = closure_of(states_[s].kernel);
            std::map<int, std::vector<int>> moves;  // symbol -> the kernel reached on it
            for (const int item : states_[s].kernel) {
                if (const int symbol = symbol_after_dot(item); symbol >= 0) {
                    moves[symbol].push_back(item + 1);
                }
            }
            for (const int n : closure) {
                for (const int p : by_lhs_[n]) {
                    if (const int symbol = symbol_after_dot(item_offset_[p]); symbol >= 0) {
                        moves[symbol].push_back(item_offset_[p] + 1);
                    }
                }
            }
            std::vector<int> next(g_.symbol_count(), -1);
            for (auto& [symbol, kernel] : moves) {
                std::sort(kernel.begin(), kernel.end());
                next[symbol] = state_for(std::move(kernel));
            }
            states_[s].closure = std::move(closure);
            states_[s].next = std::move(next);
        }
        for (auto& state : states_) {
            state.lookahead.assign(state.kernel.size(), TerminalSet(set_size_));
        }
        states_[0].lookahead[0].insert(end_);
    }

    // The lookahead sets that a state's closure gives its nonterminals' productions (all the
    // productions of one nonterminal share one set there).
    void closure_lookaheads(const State& state, std::vector<TerminalSet>& sets) const {
        for (const int n : state.closure)
            sets[n].clear();
        for (std::size_t k = 0; k < state.kernel.size(); ++k) {
            const int item = state.kernel[k];
            const int symbol = symbol_after_dot(item);
            if (symbol < 0 || g_.is_terminal(symbol))
                continue;
            auto& set = sets[nonterminal_of(symbol)];
            set.unite(tail_first_[item]);
            if (tail_nullable_[item])
                set.unite(state.lookahead[k]);
        }
        for (const int n : state.closure) {
            for (const int p : by_lhs_[n]) {
                const int item = item_offset_[p];
                const int symbol = symbol_after_dot(item);
                if (symbol >= 0 && !g_.is_terminal(symbol)) {
                    sets[nonterminal_of(symbol)].unite(tail_first_[item]);
                }
            }
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (const int n : state.closure) {
                for (const int p : by_lhs_[n]) {
                    const int item = item_offset_[p];
                    const int symbol = symbol_after_dot(item);
                    if (symbol >= 0 && !g_.is_terminal(symbol) && tail_nullable_[item] &&
                        nonterminal_of(symbol) != n) {
                        changed |= sets[nonterminal_of(symbol)].unite(sets[n]);
                    }
                }
            }
        }
    }

    static std::size_t kernel_index(const State& state, int item) {
        return static_cast<std::size_t>(
            std::lower_bound(state.kernel.begin(), state.kernel.end(), item) -
            state.kernel.begin());
    }

    // Spreads lookaheads along the transitions until nothing changes.
    void compute_lookaheads() {
        std::vector<TerminalSet> sets(g_.nonterminal_count() + 1, TerminalSet(set_size_));
        std::deque<int> work;
        std::vector<bool> queued(states_.size(), true);
        for (std::size_t s = 0; s < states_.size(); ++s)
            work.push_back(static_cast<int>(s));
        const auto spread = [&](int target, int item, const TerminalSet& lookahead) {
            State& next = states_[target];
            if (next.lookahead[kernel_index(next, item)].unite(lookahead) && !queued[target]) {
                queued[target] = true;
                work.push_back(target);
            }
        };
        while (!work.empty()) {
            const int s = work.front();
            work.pop_front();
            queued[s] = false;
            const State& state = states_[s];
            closure_lookaheads(state, sets);
            for (std::size_t k = 0; k < state.kernel.size(); ++k) {
                const int item = state.kernel[k];
                if (const int symbol = symbol_after_dot(item); symbol >= 0) {
                    spread(state.next[symbol], item + 1, state.lookahead[k]);
                }
            }
            for (const int n : state.closure) {
                for (const int p : by_lhs_[n]) {
                    if (const int symbol = symbol_after_dot(item_offset_[p]); symbol >= 0) {
                        spread(state.next[symbol], item_offset_[p] + 1, sets[n]);
                    }
                }
            }
        }
    }

    Tables fill_tables() {
        Tables tables;
        tables.state_count = static_cast<int>(states_.size());
        const int nonterminals = g_.nonterminal_count();
        if (tables.state_count >= INT16_MAX || g_.productions.size() >= INT16_MAX) {
            throw std::length_error("the grammar is too large for 16-bit table entries");
        }
        tables.action.assign(states_.size() * terminals_, 0);
        tables.end_action.assign(states_.size(), 0);
        tables.goto_state.assign(states_.size() * nonterminals, -1);
        std::vector<TerminalSet> sets(nonterminals + 1, TerminalSet(set_size_));

        for (int s = 0; s < tables.state_count; ++s) {
            const State& state = states_[s];
            std::int16_t* row = &tables.action[static_cast<std::size_t>(s) * terminals_];
            for (int symbol = 0; symbol < g_.symbol_count(); ++symbol) {
                const int target = state.next[symbol];
                if (target < 0)
                    continue;
                if (g_.is_terminal(symbol)) {
                    row[symbol] = static_cast<std::int16_t>(target + 1);
                } else if (nonterminal_of(symbol) < nonterminals) {
                    tables.goto_state[static_cast<std::size_t>(s) * nonterminals +
                                      nonterminal_of(symbol)] = static_cast<std::int16_t>(target);
                }
            }
            const auto reduce = [&](int production, const TerminalSet& lookahead) {
                const auto entry = static_cast<std::int16_t>(-production - 1);
                lookahead.for_each([&](int t) {
                    std::int16_t& slot = t == end_ ? tables.end_action[s] : row[t];
                    if (slot == 0) {
                        slot = entry;
                    } else if (slot > 0) {
                        tables.conflicts.push_back({s, t, {production}, true});
                    } else {
                        tables.conflicts.push_back(
                            {s, t == end_ ? -1 : t, {-slot - 1, production}, false});
                    }
                });
            };
            for (std::size_t k = 0; k < state.kernel.size(); ++k) {
                const int item = state.kernel[k];
                if (symbol_after_dot(item) < 0)
                    reduce(item_production_[item], state.lookahead[k]);
            }
            closure_lookaheads(state, sets);
            for (const int n : state.closure) {
                for (const int p : by_lhs_[n]) {
                    if (rhs_length(p) == 0)
                        reduce(p, sets[n]);
                }
            }
        }
        return tables;
    }

    const Grammar& g_;
    const int terminals_;
    const int end_;                     // the lookahead number of the end of input
    const int set_size_;                // terminals and the end of input
    std::vector<int> item_offset_;      // per production: the number of its first item
    std::vector<int> item_production_;  // per item
    std::vector<int> item_dot_;         // per item
    std::vector<std::vector<int>> by_lhs_;
    std::vector<bool> nullable_;
    std::vector<TerminalSet> first_;
    std::vector<TerminalSet> tail_first_;
    std::vector<bool> tail_nullable_;
    std::vector<State> states_;
};

}  // namespace

// Follows every goto through the pass-through reductions that come after it, per lookahead,
// and keeps each distinct row of end states once.
void add_chain_shortcuts(const Grammar& grammar, Tables& tables) {
    const int terminals = grammar.terminal_count();
    const int nonterminals = grammar.nonterminal_count();
    const auto action = [&](int state, int lookahead) {
        return lookahead == terminals ? tables.end_action[state]
                                      : tables.action_at(state, lookahead, terminals);
    };
    std::map<std::vector<std::int16_t>, std::uint16_t> rows;
    tables.chain_row.assign(static_cast<std::size_t>(tables.state_count) * nonterminals, 0xFFFF);
    for (int u = 0; u < tables.state_count; ++u) {
        for (int n = 0; n < nonterminals; ++n) {
            const std::size_t cell = static_cast<std::size_t>(u) * nonterminals + n;
            if (tables.goto_state[cell] < 0)
                continue;
            std::vector<std::int16_t> row(terminals + 1);
            for (int t = 0; t <= terminals; ++t) {
                std::int16_t state = tables.goto_state[cell];
                for (int entry = action(state, t); entry < 0 && grammar.passes_through(-entry - 1);
                     entry = action(state, t)) {
                    const int lhs = grammar.productions[-entry - 1].lhs;
                    state = tables.goto_state[static_cast<std::size_t>(u) * nonterminals + lhs];
                    // A state entered from u on a symbol holds only items that u had, so u has
                    // a goto on the reduced nonterminal.
                    if (state < 0)
                        throw std::logic_error("a reduction without a goto");
                }
                row[t] = state;
            }
            const auto [it, added] = rows.emplace(row, static_cast<std::uint16_t>(rows.size()));
            if (added)
                tables.chain.insert(tables.chain.end(), row.begin(), row.end());
            tables.chain_row[cell] = it->second;
        }
    }
    tables.chain_rows = static_cast<int>(rows.size());
}

// Lays sparse rows over one array: each row goes at the lowest offset where its columns fall
// on free slots, the fullest rows first. Returns each row's offset; the array needs room for
// the largest offset plus `width`.
std::vector<std::size_t> displace_rows(const std::vector<std::vector<int>>& columns, int width) {
    std::vector<int> order(columns.size());
    for (std::size_t row = 0; row < columns.size(); ++row)
        order[row] = static_cast<int>(row);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return columns[a].size() > columns[b].size(); });
    std::vector<std::size_t> offsets(columns.size(), 0);
    std::vector<bool> used(width, false);
    for (const int row : order) {
        const auto fits = [&](std::size_t at) {
            for (const int column : columns[row]) {
                if (at + column < used.size() && used[at + column])
                    return false;
            }
            return true;
        };
        std::size_t offset = 0;
        while (!fits(offset))
            ++offset;
        if (offset > 0xFFFF)
            throw std::length_error("a table is too large to pack");
        if (offset + width > used.size())
            used.resize(offset + width, false);
        for (const int column : columns[row])
            used[offset + column] = true;
        offsets[row] = offset;
    }
    return offsets;
}

// Packs the sparse rows of chain_row into one array.
void pack_goto_rows(const Grammar& grammar, Tables& tables) {
    const int nonterminals = grammar.nonterminal_count();
    std::vector<std::vector<int>> columns(tables.state_count);
    for (int u = 0; u < tables.state_count; ++u) {
        for (int n = 0; n < nonterminals; ++n) {
            if (tables.chain_row[static_cast<std::size_t>(u) * nonterminals + n] != 0xFFFF) {
                columns[u].push_back(n);
            }
        }
    }
    const auto offsets = displace_rows(columns, nonterminals);
    constexpr Tables::GotoEntry FREE{0xFFFF, 0xFFFF};
    tables.goto_base.assign(tables.state_count, 0);
    tables.goto_entries.assign(nonterminals, FREE);
    for (int u = 0; u < tables.state_count; ++u) {
        if (offsets[u] + nonterminals > tables.goto_entries.size())
            tables.goto_entries.resize(offsets[u] + nonterminals, FREE);
        tables.goto_base[u] = static_cast<std::uint16_t>(offsets[u]);
        for (const int n : columns[u]) {
            tables.goto_entries[offsets[u] + n] = {
                static_cast<std::uint16_t>(u),
                tables.chain_row[static_cast<std::size_t>(u) * nonterminals + n]};
        }
    }
}

// The compact action table (Tables::state_actions and what it points into).
void pack_actions(const Grammar& grammar, Tables& tables) {
    const int terminals = grammar.terminal_count();
    tables.reduce_set_words = (terminals + 63) / 64;
    std::map<std::vector<std::uint64_t>, std::uint16_t> sets;
    sets.emplace(std::vector<std::uint64_t>(tables.reduce_set_words, 0), 0);
    tables.reduce_sets.assign(tables.reduce_set_words, 0);
    tables.state_actions.assign(tables.state_count, {0, 0, 0});
    std::vector<std::vector<int>> columns(tables.state_count);
    for (int s = 0; s < tables.state_count; ++s) {
        std::vector<std::int16_t> reductions;
        for (int t = 0; t < terminals; ++t) {
            const std::int16_t action = tables.action_at(s, t, terminals);
            if (action < 0 &&
                std::find(reductions.begin(), reductions.end(), action) == reductions.end()) {
                reductions.push_back(action);
            }
        }
        const bool one_reduction = reductions.size() == 1;
        std::vector<std::uint64_t> set(tables.reduce_set_words, 0);
        for (int t = 0; t < terminals; ++t) {
            const std::int16_t action = tables.action_at(s, t, terminals);
            if (action < 0 && one_reduction)
                set[t / 64] |= std::uint64_t{1} << (t % 64);
            else if (action != 0)
                columns[s].push_back(t);
        }
        if (one_reduction) {
            const auto [it, added] = sets.emplace(set, static_cast<std::uint16_t>(sets.size()));
            if (added)
                tables.reduce_sets.insert(tables.reduce_sets.end(), set.begin(), set.end());
            tables.state_actions[s].reduce = reductions.front();
            tables.state_actions[s].reduce_set = it->second;
        }
    }
    const auto offsets = displace_rows(columns, terminals);
    constexpr Tables::PackedAction FREE{0xFFFF, 0};
    tables.packed_actions.assign(terminals, FREE);
    for (int s = 0; s < tables.state_count; ++s) {
        if (offsets[s] + terminals > tables.packed_actions.size())
            tables.packed_actions.resize(offsets[s] + terminals, FREE);
        tables.state_actions[s].base = static_cast<std::uint16_t>(offsets[s]);
        for (const int t : columns[s]) {
            tables.packed_actions[offsets[s] + t] = {static_cast<std::uint16_t>(s),
                                                     tables.action_at(s, t, terminals)};
        }
    }
}

// Gives the lookaheads whose column of chain end states is the same one class, and keeps each
// row's ends per class.
void class_chain_lookaheads(const Grammar& grammar, Tables& tables) {
    const int lookaheads = grammar.terminal_count() + 1;
    std::map<std::vector<std::int16_t>, std::uint8_t> classes;
    std::vector<int> first_of_class;
    tables.chain_class.assign(lookaheads, 0);
    for (int t = 0; t < lookaheads; ++t) {
        std::vector<std::int16_t> column(tables.chain_rows);
        for (int row = 0; row < tables.chain_rows; ++row)
            column[row] = tables.chain[static_cast<std::size_t>(row) * lookaheads + t];
        const auto [it, added] = classes.emplace(column, static_cast<std::uint8_t>(classes.size()));
        if (added) {
            if (classes.size() > 0xFF)
                throw std::length_error("too many lookahead classes");
            first_of_class.push_back(t);
        }
        tables.chain_class[t] = it->second;
    }
    tables.chain_classes = static_cast<int>(first_of_class.size());
    tables.chain_by_class.clear();
    for (int row = 0; row < tables.chain_rows; ++row) {
        for (const int t : first_of_class) {
            tables.chain_by_class.push_back(
                tables.chain[static_cast<std::size_t>(row) * lookaheads + t]);
        }
    }
}

Tables build_tables(const Grammar& grammar) {
    Tables tables = Builder(grammar).build();
    if (tables.conflicts.empty()) {
        add_chain_shortcuts(grammar, tables);
        pack_goto_rows(grammar, tables);
        pack_actions(grammar, tables);
        class_chain_lookaheads(grammar, tables);
    }
    return tables;
}

std::string describe_conflicts(const Grammar& grammar, const Tables& tables) {
    std::string text;
    for (const auto& conflict : tables.conflicts) {
        text += conflict.with_shift ? "shift/reduce" : "reduce/reduce";
        text += " conflict in state " + std::to_string(conflict.state) + " on " +
                (conflict.terminal < 0 ? std::string("the end of input")
                                       : grammar.terminal_names[conflict.terminal]) +
                ":";
        for (const int production : conflict.productions) {
            text += " [" + grammar.describe(production) + "]";
        }
        text += "\n";
    }
    return text;
}

}  // namespace lalr
