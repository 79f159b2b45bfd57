#include "tools/lalr/emit.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace lalr {
namespace {

constexpr const char* TOKEN_TYPE = "std::string_view";

std::string banner(const EmitOptions& options) {
    return "// Generated from " + options.source_name +
           " by the LALR(1) generator (tools/lalr); do not edit.\n";
}

std::string normalize(const std::string& type) {
    std::string out;
    for (const char c : type) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

// The value types of the symbol stack: the token text first, then each nonterminal type once.
// A type's place in this list is its kind.
std::vector<std::string> value_types(const Grammar& grammar) {
    std::vector<std::string> types = {TOKEN_TYPE};
    std::vector<std::string> seen = {normalize(TOKEN_TYPE)};
    for (const auto& type : grammar.nonterminal_types) {
        if (std::find(seen.begin(), seen.end(), normalize(type)) == seen.end()) {
            seen.push_back(normalize(type));
            types.push_back(type);
        }
    }
    return types;
}

int kind_of(const std::vector<std::string>& types, const std::string& type) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (normalize(types[i]) == normalize(type))
            return static_cast<int>(i);
    }
    return -1;
}

int lexer_row_count(const Grammar& grammar) {
    int rows = 0;
    for (const int row : grammar.terminal_rows)
        rows = std::max(rows, row + 1);
    return rows;
}

// One table row in braces, or with `braced` false the values of a one-dimensional table.
template <class T>
void emit_row(std::ostream& out, const T* values, int count, bool braced = true) {
    out << (braced ? "    {" : "    ");
    for (int i = 0; i < count; ++i)
        out << (i ? "," : "") << values[i];
    out << (braced ? "},\n" : "\n");
}

}  // namespace

void emit_header(const Grammar& grammar, const Tables& tables, const EmitOptions& options,
                 std::ostream& out) {
    out << banner(options) << "#pragma once\n\n"
        << "#include <cstdint>\n#include <string>\n"
        << "#include <string_view>\n#include <vector>\n\n"
        << "#include \"common/result.hpp\"\n"
        << "#include \"" << options.actions_include << "\"\n\n"
        << "namespace " << options.name_space << " {\n\n"
        << "inline constexpr int TERMINAL_COUNT = " << grammar.terminal_count() << ";\n"
        << "inline constexpr int NONTERMINAL_COUNT = " << grammar.nonterminal_count() << ";\n"
        << "// The grammar's productions and, last, the accept production.\n"
        << "inline constexpr int PRODUCTION_COUNT = " << grammar.productions.size() << ";\n"
        << "inline constexpr int ACCEPT_PRODUCTION = " << grammar.accept_production() << ";\n"
        << "inline constexpr int STATE_COUNT = " << tables.state_count << ";\n"
        << "inline constexpr int LEXER_ROW_COUNT = " << lexer_row_count(grammar) << ";\n"
        << "inline constexpr std::uint8_t NO_TERMINAL = 0xFF;\n"
        << "inline constexpr int CHAIN_ROW_COUNT = " << tables.chain_rows << ";\n"
        << "inline constexpr int GOTO_ENTRY_COUNT = " << tables.goto_entries.size() << ";\n\n"
        << "struct ProductionInfo {\n"
        << "    std::uint8_t rhs_length;\n"
        << "    std::uint16_t lhs;\n"
        << "    bool passes_through;  // one symbol whose value becomes the production's\n"
        << "};\n\n"
        << "// ACTION[terminal][state]: v > 0 shifts and enters state v - 1, v < 0 reduces by\n"
        << "// production -v - 1, 0 is an error. (Terminal first: the lookups for one token stay\n"
        << "// within one column.)\n"
        << "extern const std::int16_t ACTION[TERMINAL_COUNT][STATE_COUNT];\n"
        << "// At the end of input: v < 0 reduces by production -v - 1, anything else is an "
           "error.\n"
        << "extern const std::int16_t END_ACTION[STATE_COUNT];\n"
        << "// The state entered after a reduction to a nonterminal, or -1.\n"
        << "extern const std::int16_t GOTO[STATE_COUNT][NONTERMINAL_COUNT];\n"
        << "// The same, followed through the pass-through reductions that the lookahead (a\n"
        << "// terminal, or TERMINAL_COUNT for the end of input) then calls for: with\n"
        << "// e = GOTO_ENTRIES[GOTO_BASE[state] + nonterminal], the state is\n"
        << "// CHAIN[lookahead][e.chain_row] when e.state == state; otherwise there is no goto.\n"
        << "struct GotoEntry {\n"
        << "    std::uint16_t state;\n"
        << "    std::uint16_t chain_row;\n"
        << "};\n"
        << "extern const std::uint16_t GOTO_BASE[STATE_COUNT];\n"
        << "extern const GotoEntry GOTO_ENTRIES[GOTO_ENTRY_COUNT];\n"
        << "extern const std::int16_t CHAIN[TERMINAL_COUNT + 1][CHAIN_ROW_COUNT];\n"
        << "extern const ProductionInfo PRODUCTIONS[PRODUCTION_COUNT];\n\n"
        << "// ACTION and CHAIN again in a fraction of their size, so that the lookups of a parse\n"
        << "// stay in the nearest caches; the driver reads these (`action`, `chain_end`).\n"
        << "inline constexpr int PACKED_ACTION_COUNT = " << tables.packed_actions.size() << ";\n"
        << "inline constexpr int REDUCE_SET_COUNT = "
        << tables.reduce_sets.size() / tables.reduce_set_words << ";\n"
        << "inline constexpr int REDUCE_SET_WORDS = " << tables.reduce_set_words << ";\n"
        << "inline constexpr int CHAIN_CLASS_COUNT = " << tables.chain_classes << ";\n"
        << "// The shifts (and all actions of the few states that reduce by more than one\n"
        << "// production) by row displacement; PACKED_ACTIONS[STATE_ACTIONS[s].base + t] is\n"
        << "// the action of (s, t) when its state is s. Otherwise s reduces by its one\n"
        << "// production `reduce` if t is in its lookahead set, and t is an error if not.\n"
        << "struct PackedAction {\n"
        << "    std::uint16_t state;\n"
        << "    std::int16_t action;\n"
        << "};\n"
        << "struct StateActions {\n"
        << "    std::uint16_t base;\n"
        << "    std::int16_t reduce;\n"
        << "    std::uint16_t reduce_set;\n"
        << "};\n"
        << "extern const StateActions STATE_ACTIONS[STATE_COUNT];\n"
        << "extern const PackedAction PACKED_ACTIONS[PACKED_ACTION_COUNT];\n"
        << "extern const std::uint64_t REDUCE_SETS[REDUCE_SET_COUNT][REDUCE_SET_WORDS];\n"
        << "// Lookaheads that end every chain alike share a class (the end of input last).\n"
        << "extern const std::uint8_t CHAIN_CLASS[TERMINAL_COUNT + 1];\n"
        << "extern const std::uint16_t CHAIN_BY_CLASS[CHAIN_ROW_COUNT][CHAIN_CLASS_COUNT];\n\n"
        << "// ACTION[terminal][state].\n"
        << "inline std::int16_t action(int terminal, int state) {\n"
        << "    const StateActions& actions = STATE_ACTIONS[state];\n"
        << "    const PackedAction& packed = PACKED_ACTIONS[actions.base + terminal];\n"
        << "    if (packed.state == state)\n"
        << "        return packed.action;\n"
        << "    const std::uint64_t word = REDUCE_SETS[actions.reduce_set][terminal / 64];\n"
        << "    return (word >> (terminal % 64)) & 1 ? actions.reduce : 0;\n"
        << "}\n\n"
        << "// CHAIN[lookahead][row], with the lookahead given by its class.\n"
        << "inline std::uint16_t chain_end(int chain_class, int row) {\n"
        << "    return CHAIN_BY_CLASS[row][chain_class];\n"
        << "}\n\n"
        << "// Terminal names in ascending byte order, which is their number.\n"
        << "extern const std::string_view TERMINAL_NAMES[TERMINAL_COUNT];\n"
        << "// The terminal of each lexer row; NO_TERMINAL for the rows that are skipped.\n"
        << "extern const std::uint8_t ROW_TERMINAL[LEXER_ROW_COUNT];\n\n"
        << "// The symbol stack, one stack per value type: the token text (kind 0), then the\n"
        << "// nonterminals' types. A value sits on its type's stack in the order of the symbols.\n"
        << "// `kinds` holds each symbol's kind, bottom first, in builds with assertions only: "
           "the\n"
        << "// automaton fixes the kinds, so they are a check on the generator, not on the input.\n"
        << "struct Symbols {\n"
        << "    std::vector<std::uint8_t> kinds;\n";
    const auto types = value_types(grammar);
    for (std::size_t i = 0; i < types.size(); ++i) {
        out << "    std::vector<" << types[i] << "> v" << i << ";\n";
    }
    out << "\n"
        << "    // Drops every value; the stacks keep their memory for the next parse.\n"
        << "    void clear() {\n"
        << "        kinds.clear();\n";
    for (std::size_t i = 0; i < types.size(); ++i)
        out << "        v" << i << ".clear();\n";
    out << "    }\n"
        << "};\n\n"
        << "#ifdef NDEBUG\n"
        << "inline constexpr bool CHECK_KINDS = false;\n"
        << "#else\n"
        << "inline constexpr bool CHECK_KINDS = true;\n"
        << "#endif\n\n"
        << "inline void push_token(Symbols& symbols, std::string_view text) {\n"
        << "    if constexpr (CHECK_KINDS)\n"
        << "        symbols.kinds.push_back(0);\n"
        << "    symbols.v0.push_back(text);\n"
        << "}\n\n"
        << "// The value of the start symbol, the only symbol left when the parse accepts.\n"
        << grammar.nonterminal_types[grammar.start] << " take_start(Symbols& symbols);\n\n"
        << "// Runs the action of a production other than the accept production: takes its\n"
        << "// right-hand side's values off the top of the stack and pushes the result, or\n"
        << "// returns the action's error text.\n"
        << "common::Result<void, std::string> reduce(int production, Symbols& symbols);\n\n"
        << "}  // namespace " << options.name_space << "\n";
}

void emit_tables(const Grammar& grammar, const Tables& tables, const EmitOptions& options,
                 std::ostream& out) {
    const int terminals = grammar.terminal_count();
    const int nonterminals = grammar.nonterminal_count();
    out << banner(options) << "#include \"" << options.header_include << "\"\n\n"
        << "namespace " << options.name_space << " {\n\n"
        << "const std::int16_t ACTION[TERMINAL_COUNT][STATE_COUNT] = {\n";
    std::vector<std::int16_t> column(tables.state_count);
    for (int t = 0; t < terminals; ++t) {
        for (int s = 0; s < tables.state_count; ++s)
            column[s] = tables.action_at(s, t, terminals);
        emit_row(out, column.data(), tables.state_count);
    }
    out << "};\n\nconst std::int16_t END_ACTION[STATE_COUNT] = {\n";
    emit_row(out, tables.end_action.data(), tables.state_count, /*braced=*/false);
    out << "};\n\nconst std::int16_t GOTO[STATE_COUNT][NONTERMINAL_COUNT] = {\n";
    for (int s = 0; s < tables.state_count; ++s) {
        emit_row(out, &tables.goto_state[static_cast<std::size_t>(s) * nonterminals], nonterminals);
    }
    out << "};\n\nconst std::uint16_t GOTO_BASE[STATE_COUNT] = {\n";
    emit_row(out, tables.goto_base.data(), tables.state_count, /*braced=*/false);
    out << "};\n\nconst GotoEntry GOTO_ENTRIES[GOTO_ENTRY_COUNT] = {\n    ";
    for (std::size_t i = 0; i < tables.goto_entries.size(); ++i) {
        out << (i ? "," : "") << "{" << tables.goto_entries[i].state << ","
            << tables.goto_entries[i].chain_row << "}";
    }
    out << "\n";
    out << "};\n\nconst std::int16_t CHAIN[TERMINAL_COUNT + 1][CHAIN_ROW_COUNT] = {\n";
    std::vector<std::int16_t> ends(tables.chain_rows);
    for (int t = 0; t <= terminals; ++t) {
        for (int row = 0; row < tables.chain_rows; ++row) {
            ends[row] = tables.chain[static_cast<std::size_t>(row) * (terminals + 1) + t];
        }
        emit_row(out, ends.data(), tables.chain_rows);
    }
    out << "};\n\nconst StateActions STATE_ACTIONS[STATE_COUNT] = {\n    ";
    for (std::size_t s = 0; s < tables.state_actions.size(); ++s) {
        const auto& actions = tables.state_actions[s];
        out << (s ? "," : "") << "{" << actions.base << "," << actions.reduce << ","
            << actions.reduce_set << "}";
    }
    out << "\n};\n\nconst PackedAction PACKED_ACTIONS[PACKED_ACTION_COUNT] = {\n    ";
    for (std::size_t i = 0; i < tables.packed_actions.size(); ++i) {
        out << (i ? "," : "") << "{" << tables.packed_actions[i].state << ","
            << tables.packed_actions[i].action << "}";
    }
    out << "\n};\n\nconst std::uint64_t REDUCE_SETS[REDUCE_SET_COUNT][REDUCE_SET_WORDS] = {\n";
    for (std::size_t i = 0; i < tables.reduce_sets.size(); i += tables.reduce_set_words) {
        out << "    {";
        for (int w = 0; w < tables.reduce_set_words; ++w)
            out << (w ? "," : "") << "0x" << std::hex << tables.reduce_sets[i + w] << std::dec
                << "u";
        out << "},\n";
    }
    out << "};\n\nconst std::uint8_t CHAIN_CLASS[TERMINAL_COUNT + 1] = {\n";
    std::vector<int> classes(tables.chain_class.begin(), tables.chain_class.end());
    emit_row(out, classes.data(), static_cast<int>(classes.size()), /*braced=*/false);
    out << "};\n\nconst std::uint16_t CHAIN_BY_CLASS[CHAIN_ROW_COUNT][CHAIN_CLASS_COUNT] = {\n";
    for (int row = 0; row < tables.chain_rows; ++row) {
        emit_row(out, &tables.chain_by_class[static_cast<std::size_t>(row) * tables.chain_classes],
                 tables.chain_classes);
    }
    out << "};\n\nconst ProductionInfo PRODUCTIONS[PRODUCTION_COUNT] = {\n";
    for (std::size_t p = 0; p < grammar.productions.size(); ++p) {
        const auto& production = grammar.productions[p];
        out << "    {" << production.rhs.size() << ", " << production.lhs << ", "
            << (grammar.passes_through(static_cast<int>(p)) ? "true" : "false") << "},  // " << p
            << ": " << grammar.describe(p) << "\n";
    }
    out << "};\n\nconst std::string_view TERMINAL_NAMES[TERMINAL_COUNT] = {\n";
    for (const auto& name : grammar.terminal_names)
        out << "    \"" << name << "\",\n";
    out << "};\n\nconst std::uint8_t ROW_TERMINAL[LEXER_ROW_COUNT] = {\n    ";
    std::vector<int> row_terminal(lexer_row_count(grammar), 0xFF);
    for (int t = 0; t < terminals; ++t)
        row_terminal[grammar.terminal_rows[t]] = t;
    for (std::size_t row = 0; row < row_terminal.size(); ++row) {
        out << (row ? ", " : "") << row_terminal[row];
    }
    out << "};\n\n}  // namespace " << options.name_space << "\n";
}

void emit_reduce(const Grammar& grammar, const EmitOptions& options, std::ostream& out) {
    const auto types = value_types(grammar);
    const auto kind = [&](int symbol) {
        return grammar.is_terminal(symbol)
                   ? 0
                   : kind_of(types, grammar.nonterminal_types[symbol - grammar.terminal_count()]);
    };
    out << banner(options) << "#include <cstdio>\n#include <cstdlib>\n#include <type_traits>\n\n"
        << "#include \"" << options.header_include << "\"\n\n"
        << "namespace " << options.name_space << " {\n"
        << "namespace {\n\n"
        << "[[noreturn]] void fault(const std::string& message) {\n"
        << "    std::fprintf(stderr, \"%s\\n\", message.c_str());\n"
        << "    std::abort();\n"
        << "}\n\n"
        << "// Checks that the top symbols have the kinds a production's right-hand side gives\n"
        << "// them, and removes them from `kinds` (where kinds are kept).\n"
        << "template <std::size_t N>\n"
        << "void pop_kinds(Symbols& symbols, const std::uint8_t (&expected)[N]) {\n"
        << "    if constexpr (CHECK_KINDS) {\n"
        << "        auto& kinds = symbols.kinds;\n"
        << "        if (kinds.size() < N) fault(\"symbol type mismatch\");\n"
        << "        for (std::size_t i = 0; i < N; ++i) {\n"
        << "            if (kinds[kinds.size() - N + i] != expected[i]) fault(\"symbol type "
           "mismatch\");\n"
        << "        }\n"
        << "        kinds.resize(kinds.size() - N);\n"
        << "    }\n"
        << "}\n\n"
        << "template <class T>\n"
        << "T pop(std::vector<T>& stack) {\n"
        << "    T value = std::move(stack.back());\n"
        << "    stack.pop_back();\n"
        << "    return value;\n"
        << "}\n\n"
        << "// The value `depth` places below the top of its stack.\n"
        << "template <class T>\n"
        << "decltype(auto) from_top(std::vector<T>& stack, std::size_t depth) {\n"
        << "    return stack[stack.size() - 1 - depth];\n"
        << "}\n\n"
        << "template <class T>\n"
        << "void drop(std::vector<T>& stack, std::size_t count) {\n"
        << "    for (std::size_t i = 0; i < count; ++i) stack.pop_back();\n"
        << "}\n\n"
        << "template <class T>\n"
        << "struct IsActionResult : std::false_type {};\n"
        << "template <class T>\n"
        << "struct IsActionResult<common::Result<T, std::string>> : std::true_type {};\n\n"
        << "// Pushes an action's value, or hands on its refusal.\n"
        << "template <class T, class V>\n"
        << "common::Result<void, std::string> deliver(Symbols& symbols, std::vector<T>& stack,\n"
        << "                                          std::uint8_t kind, V&& value) {\n"
        << "    if constexpr (IsActionResult<std::remove_cvref_t<V>>::value) {\n"
        << "        if (!value.ok()) return common::err(std::move(value).error());\n"
        << "        stack.emplace_back(std::move(value).value());\n"
        << "    } else {\n"
        << "        stack.emplace_back(std::forward<V>(value));\n"
        << "    }\n"
        << "    if constexpr (CHECK_KINDS) symbols.kinds.push_back(kind);\n"
        << "    return {};\n"
        << "}\n\n"
        << "}  // namespace\n\n"
        << grammar.nonterminal_types[grammar.start] << " take_start(Symbols& symbols) {\n"
        << "    pop_kinds(symbols, {" << kind(grammar.terminal_count() + grammar.start) << "});\n"
        << "    return pop(symbols.v" << kind(grammar.terminal_count() + grammar.start) << ");\n"
        << "}\n\n"
        << "common::Result<void, std::string> reduce(int production, Symbols& symbols) {\n"
        << "    switch (production) {\n";
    for (int p = 0; p < grammar.accept_production(); ++p) {
        const auto& production = grammar.productions[p];
        out << "        case " << p << ": {  // " << grammar.describe(p) << "\n";
        if (grammar.passes_through(p)) {
            out << "            return {};\n        }\n";
            continue;
        }
        if (!production.rhs.empty()) {
            out << "            pop_kinds(symbols, {";
            for (std::size_t i = 0; i < production.rhs.size(); ++i) {
                out << (i ? ", " : "") << kind(production.rhs[i].symbol);
            }
            out << "});\n";
        }
        // The action reads the right-hand side's values where they lie (the last symbol's
        // value is on top of its stack), and they are dropped after it: a value is moved once,
        // into the action.
        std::map<int, int> above;  // kind -> values of that kind above the symbol
        std::vector<std::string> reads;
        for (auto it = production.rhs.rbegin(); it != production.rhs.rend(); ++it) {
            const int k = kind(it->symbol);
            if (!it->label.empty()) {
                reads.push_back("            auto&& v_" + it->label + " = from_top(symbols.v" +
                                std::to_string(k) + ", " + std::to_string(above[k]) + ");\n");
            }
            ++above[k];
        }
        for (auto it = reads.rbegin(); it != reads.rend(); ++it)
            out << *it;
        out << "            auto result = " << production.action << ";\n";
        for (const auto& [k, count] : above)
            out << "            drop(symbols.v" << k << ", " << count << ");\n";
        const int lhs_kind = kind(grammar.terminal_count() + production.lhs);
        out << "            return deliver(symbols, symbols.v" << lhs_kind << ", " << lhs_kind
            << ", std::move(result));\n        }\n";
    }
    out << "        default:\n"
        << "            fault(\"invalid reduction index \" + std::to_string(production));\n"
        << "    }\n"
        << "}\n\n"
        << "}  // namespace " << options.name_space << "\n";
}

}  // namespace lalr
