// The LR driver: runs the generated LALR(1) tables over the lexer's tokens, with the symbol
// stack's values built by the grammar's actions. Nothing here recurses.

#include "vantusql/parser/parse.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/quote.hpp"
#include "vantusql/parser/grammar_tables.hpp"
#include "vantusql/parser/lexer.hpp"
#include "vantusql/usererror/util.hpp"

namespace vantusql::parser {
namespace {

using ast::definitions::Query;
using grammar::END_ACTION;
using grammar::PRODUCTIONS;
using grammar::Symbols;

using StateStack = std::vector<std::uint16_t>;

// The parser's two stacks. Each thread keeps one pair from parse to parse, emptied after each,
// so that a statement's parse allocates nothing but its tree; after an unusually deep statement
// the memory is given back.
struct Stacks {
    StateStack states;
    Symbols symbols;
};

constexpr std::size_t KEPT_STATES = 256;

class StacksLease {
  public:
    StacksLease() : stacks_(kept()) { stacks_.states.push_back(0); }
    StacksLease(const StacksLease&) = delete;
    StacksLease& operator=(const StacksLease&) = delete;
    ~StacksLease() {
        if (stacks_.states.capacity() > KEPT_STATES) {
            stacks_ = Stacks{};
        } else {
            stacks_.states.clear();
            stacks_.symbols.clear();
        }
    }

    StateStack& states() { return stacks_.states; }
    Symbols& symbols() { return stacks_.symbols; }

  private:
    static Stacks& kept() {
        thread_local Stacks stacks;
        return stacks;
    }

    Stacks& stacks_;
};

[[noreturn]] void fault(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// The state entered after a reduction that uncovered `uncovered`, with a lookahead of class
// `chain_class` (grammar::CHAIN_CLASS of a terminal, or of TERMINAL_COUNT at the end of input)
// next. The tables' chain shortcut also takes the pass-through reductions that follow on this
// lookahead (a nonterminal handed on unchanged to the next precedence level, typically a dozen
// in a row), so the stack ends as it would after taking them one by one.
std::uint16_t state_after(std::uint16_t uncovered, int production, int chain_class) {
    const grammar::GotoEntry& entry =
        grammar::GOTO_ENTRIES[grammar::GOTO_BASE[uncovered] + PRODUCTIONS[production].lhs];
    if (entry.state != uncovered)
        fault("no goto state for a reduction");
    return grammar::chain_end(chain_class, entry.chain_row);
}

// The names of the terminals that could come next, in terminal order. Each terminal is tried
// on the stack as the parser would: reductions first (LALR lookaheads may allow some that the
// terminal cannot follow), then a shift means yes and an error entry no. The trial works on the
// stack's states from below `depth` and its own pushes above them, so the stack itself is
// neither changed nor copied.
std::vector<std::string> expected_terminals(const StateStack& states) {
    std::vector<std::string> names;
    std::vector<std::uint16_t> pushed;
    for (int terminal = 0; terminal < grammar::TERMINAL_COUNT; ++terminal) {
        std::size_t depth = states.size();
        pushed.clear();
        const auto top = [&] { return pushed.empty() ? states[depth - 1] : pushed.back(); };
        for (;;) {
            const std::int16_t action = grammar::action(terminal, top());
            if (action == 0)
                break;
            const int production = -action - 1;
            if (action > 0 || production == grammar::ACCEPT_PRODUCTION) {
                names.emplace_back(grammar::TERMINAL_NAMES[terminal]);
                break;
            }
            std::size_t length = PRODUCTIONS[production].rhs_length;
            const std::size_t from_pushed = std::min(length, pushed.size());
            pushed.resize(pushed.size() - from_pushed);
            length -= from_pushed;
            if (length >= depth)
                fault("state stack underflow");
            depth -= length;
            pushed.push_back(state_after(top(), production, grammar::CHAIN_CLASS[terminal]));
        }
    }
    return names;
}

// ["A", "B"]
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += common::quote(names[i]);
    }
    return out + "]";
}

// Enters the state after a production and runs its action; an action's refusal is returned
// (and ends the parse, so the state it already entered does not matter). The table lookups
// come first: they do not depend on the action, and so overlap with its work.
inline common::Result<void, std::string> reduce(int production, int chain_class, StateStack& states,
                                                Symbols& symbols) {
    const grammar::ProductionInfo& info = PRODUCTIONS[production];
    if (states.size() <= info.rhs_length)
        fault("state stack underflow");
    states.resize(states.size() - info.rhs_length);
    states.push_back(state_after(states.back(), production, chain_class));
    // A pass-through production leaves its one value where it is.
    if (info.passes_through)
        return {};
    return grammar::reduce(production, symbols);
}

// The terminals that messages print otherwise than by their name: the punctuation, and the
// keywords whose name joins words with an underscore.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> TOKEN_MAP = {{
    {"ADD", "+"},
    {"ARROW", "=>"},
    {"COLON", ":"},
    {"COMMA", ","},
    {"CONCAT", "||"},
    {"DELIMITED_IDENT_BACKTICK", "`"},
    {"DELIMITED_IDENT_QUOTE", "\""},
    {"DIV", "/"},
    {"DOT", "."},
    {"DOT_STAR", ".*"},
    {"DOUBLE_COLON", "::"},
    {"EQ", "="},
    {"FETCH_FIRST", "FETCH FIRST"},
    {"GT", ">"},
    {"GTE", ">="},
    {"LEFT_BRACKET", "["},
    {"LEFT_CURLY_BRACE", "{"},
    {"LEFT_PAREN", "("},
    {"LT", "<"},
    {"LTE", "<="},
    {"NEQ", "<>"},
    {"NOT_IN", "NOT IN"},
    {"NOT_LIKE", "NOT LIKE"},
    {"RIGHT_BRACKET", "]"},
    {"RIGHT_CURLY_BRACE", "}"},
    {"RIGHT_PAREN", ")"},
    {"ROWS_ONLY", "ROWS ONLY"},
    {"SEMICOLON", ";"},
    {"STAR", "*"},
    {"SUB", "-"},
    {"TYPE_ASSERTION", "::!"},
}};

}  // namespace

common::Result<Query, Error> parse_query(std::string_view text) {
    Lexer lexer(text);
    StacksLease stacks;
    StateStack& states = stacks.states();
    Symbols& symbols = stacks.symbols();
    std::size_t last_location = 0;

    for (;;) {
        const Lexer::Next next = lexer.next();
        if (next.status == Lexer::Status::InvalidToken) {
            return common::err(
                Error::Message{"InvalidToken at " + std::to_string(next.token.start)});
        }
        if (next.status == Lexer::Status::End)
            break;
        const Token& token = next.token;
        last_location = token.end;
        const int terminal = grammar::ROW_TERMINAL[token.row];
        const int chain_class = grammar::CHAIN_CLASS[terminal];
        for (;;) {
            const std::int16_t action = grammar::action(terminal, states.back());
            if (action > 0) {
                states.push_back(static_cast<std::uint16_t>(action - 1));
                grammar::push_token(symbols, lexer.text(token));
                break;
            }
            if (action == 0) {
                return common::err(Error::UnrecognizedToken{std::string(lexer.text(token)),
                                                            expected_terminals(states)});
            }
            const int production = -action - 1;
            if (production == grammar::ACCEPT_PRODUCTION) {
                // Accepting before the input ends; the tables never ask for it.
                return common::err(Error::Message{"ExtraToken at " + std::to_string(token.start) +
                                                  " with token Token(" + std::to_string(token.row) +
                                                  ", " + common::quote(lexer.text(token)) + ")"});
            }
            if (auto status = reduce(production, chain_class, states, symbols); !status.ok())
                return common::err(Error::Message{std::move(status).error()});
        }
    }

    for (;;) {
        const std::int16_t action = END_ACTION[states.back()];
        if (action >= 0) {
            return common::err(Error::Message{"UnrecognizedEOF at " +
                                              std::to_string(last_location) + " with expected " +
                                              debug_list(expected_terminals(states))});
        }
        const int production = -action - 1;
        if (production == grammar::ACCEPT_PRODUCTION)
            return grammar::take_start(symbols);
        if (auto status =
                reduce(production, grammar::CHAIN_CLASS[grammar::TERMINAL_COUNT], states, symbols);
            !status.ok()) {
            return common::err(Error::Message{std::move(status).error()});
        }
    }
}

std::string get_token(std::string_view terminal_name) {
    for (const auto& [name, printed] : TOKEN_MAP) {
        if (name == terminal_name)
            return std::string(printed);
    }
    return std::string(terminal_name);
}

std::optional<std::string> Error::user_message() const {
    const auto* unrecognized = std::get_if<UnrecognizedToken>(&shape_);
    if (unrecognized == nullptr)
        return std::nullopt;
    const std::string& token = unrecognized->token;

    std::vector<std::string> printed;
    printed.reserve(unrecognized->expected.size());
    for (const auto& name : unrecognized->expected)
        printed.push_back(get_token(name));
    const auto join = [](const std::vector<std::string>& forms) {
        std::string out;
        for (std::size_t i = 0; i < forms.size(); ++i)
            out += (i ? "`, `" : "") + forms[i];
        return out;
    };

    auto suggestions = usererror::util::generate_suggestion(token, printed);
    if (!suggestions.ok())
        return "Unrecognized token `" + token + "`. " + suggestions.error();
    if (!suggestions->empty() && suggestions->size() <= 3) {
        return "Unrecognized token `" + token + "`, did you mean `" + join(*suggestions) + "`?";
    }
    return "Unrecognized token `" + token + "`, expected: `" + join(printed) + "`";
}

}  // namespace vantusql::parser
