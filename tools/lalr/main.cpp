// The LALR(1) parse-table generator.
//
//   lalr_generator GRAMMAR --namespace NS --actions-include H
//                  --header OUT.hpp --header-include I --tables OUT.cpp --reduce OUT.cpp
//   lalr_generator GRAMMAR --check
//
// Reads the grammar file, builds the LALR(1) tables and writes them with the reduction code.
// A grammar with conflicts is refused: they are listed and nothing is written. --check only
// prints the grammar's size and its conflicts.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tools/lalr/automaton.hpp"
#include "tools/lalr/emit.hpp"
#include "tools/lalr/grammar.hpp"

namespace {

int usage() {
    std::cerr << "usage: lalr_generator GRAMMAR (--check | --namespace NS --actions-include H "
                 "--header OUT --header-include I --tables OUT --reduce OUT)\n";
    return 2;
}

bool write_file(const std::string& path, const std::string& contents) {
    // Rewriting an unchanged file would only make the build recompile what includes it.
    if (std::ifstream in(path, std::ios::binary); in) {
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == contents)
            return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string grammar_path = argv[1];
    std::map<std::string, std::string> options;
    bool check = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            options[arg.substr(2)] = argv[++i];
        } else {
            return usage();
        }
    }

    std::ifstream in(grammar_path, std::ios::binary);
    if (!in) {
        std::cerr << grammar_path << ": cannot read the grammar\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto grammar = lalr::read_grammar(text.str());
    if (!grammar.ok()) {
        std::cerr << grammar_path << ": " << grammar.error() << "\n";
        return 1;
    }
    const lalr::Tables tables = lalr::build_tables(*grammar);
    const std::string conflicts = lalr::describe_conflicts(*grammar, tables);
    if (check) {
        std::cout << grammar->terminal_count() << " terminals, " << grammar->nonterminal_count()
                  << " nonterminals, " << grammar->productions.size() - 1 << " productions, "
                  << tables.state_count << " states, " << tables.conflicts.size() << " conflicts\n"
                  << conflicts;
        return tables.conflicts.empty() ? 0 : 1;
    }
    if (!conflicts.empty()) {
        std::cerr << grammar_path << ": the grammar is not LALR(1):\n" << conflicts;
        return 1;
    }
    for (const char* required :
         {"namespace", "actions-include", "header", "header-include", "tables", "reduce"}) {
        if (!options.count(required))
            return usage();
    }
    const lalr::EmitOptions emit{options["namespace"], options["header-include"],
                                 options["actions-include"],
                                 grammar_path.substr(grammar_path.find_last_of('/') + 1)};
    std::ostringstream header, tables_source, reduce_source;
    lalr::emit_header(*grammar, tables, emit, header);
    lalr::emit_tables(*grammar, tables, emit, tables_source);
    lalr::emit_reduce(*grammar, emit, reduce_source);
    if (!write_file(options["header"], header.str()) ||
        !write_file(options["tables"], tables_source.str()) ||
        !write_file(options["reduce"], reduce_source.str())) {
        std::cerr << "lalr_generator: cannot write the output files\n";
        return 1;
    }
    return 0;
}
