#pragma once
// The grammar file of the LALR(1) generator, and the flat grammar expanded from it.
//
// A grammar file holds, in any order and with '#' comments:
//   %start Query                      the start symbol
//   %token SELECT 92                  a terminal and the lexer row that produces it
//   Name : C++ value type             a nonterminal, then its alternatives:
//       = Symbol Symbol:label ...     => action expression (to the end of the line)
//       | [Optional Symbols] ...      => action expression
//       | %empty                      => action expression
//       ;
// `[...]` marks an optional part: the alternative stands for every combination of present and
// absent optional parts, each a production of its own. `Symbol:label` names a value for the
// action; a label whose symbol is absent in a combination is passed as `{}`. An action `{}`
// yields the value-initialised type. An alternative of one symbol without an action passes
// that symbol's value through, which needs equal value types.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lalr {

// One production of the expanded grammar.
struct RhsSymbol {
    int symbol;         // a terminal number, or terminal_count + nonterminal number
    std::string label;  // empty when the action does not use the value
};

struct Production {
    int lhs;  // nonterminal number
    std::vector<RhsSymbol> rhs;
    std::string action;  // C++ expression with labels resolved; empty for a pass-through
    int line;            // where the alternative stands in the grammar file
};

struct Grammar {
    // Terminals in ascending byte order of their names; that order is their number.
    std::vector<std::string> terminal_names;
    std::vector<int> terminal_rows;  // the lexer row of each terminal
    std::vector<std::string> nonterminal_names;
    std::vector<std::string> nonterminal_types;
    // The grammar's productions, then the accept production (lhs == accept_nonterminal()).
    std::vector<Production> productions;
    int start = 0;  // nonterminal number of the start symbol

    int terminal_count() const { return static_cast<int>(terminal_names.size()); }
    // The grammar's own nonterminals; the accept nonterminal comes after them.
    int nonterminal_count() const { return static_cast<int>(nonterminal_names.size()); }
    int accept_nonterminal() const { return nonterminal_count(); }
    int accept_production() const { return static_cast<int>(productions.size()) - 1; }
    int symbol_count() const { return terminal_count() + nonterminal_count() + 1; }

    bool is_terminal(int symbol) const { return symbol < terminal_count(); }
    // A production of one symbol that passes that symbol's value on unchanged.
    bool passes_through(int production) const {
        return production != accept_production() && productions[production].rhs.size() == 1 &&
               productions[production].action.empty();
    }
    std::string symbol_name(int symbol) const;
    // "Lhs = A B C", for messages and comments.
    std::string describe(int production) const;
};

// Reads and expands a grammar file; the error names the line and the problem.
common::Result<Grammar, std::string> read_grammar(std::string_view text);

}  // namespace lalr
