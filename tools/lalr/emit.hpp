#pragma once
// Writes the parse tables and the reduction code of a grammar as C++.
//
// The generated header declares the tables, the symbol stack `Symbols` (one stack per value
// type: the token text, then every nonterminal value type) and `reduce`, which runs one
// production's action on the top of a symbol stack. An action is a C++ expression; it yields its
// value, or a common::Result<value, std::string> whose error ends the parse with that text.

#include <ostream>
#include <string>

#include "tools/lalr/automaton.hpp"
#include "tools/lalr/grammar.hpp"

namespace lalr {

struct EmitOptions {
    std::string name_space;       // of the generated code, e.g. "vantusql::parser::grammar"
    std::string header_include;   // how the sources include the generated header
    std::string actions_include;  // the header that declares the actions and value types
    std::string source_name;      // the grammar file, named in the banner
};

void emit_header(const Grammar& grammar, const Tables& tables, const EmitOptions& options,
                 std::ostream& out);
void emit_tables(const Grammar& grammar, const Tables& tables, const EmitOptions& options,
                 std::ostream& out);
void emit_reduce(const Grammar& grammar, const EmitOptions& options, std::ostream& out);

}  // namespace lalr
