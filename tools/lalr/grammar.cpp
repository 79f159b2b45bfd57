/*
 * Turns grammar text into a Grammar in two stages, and the first error ends the run with a "line
 * N: message" string. Reader walks the text once, taking `%start` and `%token name row` directives
 * and rules of the form `name : type = alternative | alternative ;`. An alternative is a list of
 * symbols, each with an optional `:label`, plus optional `[...]` groups, and may end with `=>
 * action` up to the end of the line. expand_grammar then numbers the terminals, sorted by name,
 * followed by the nonterminals in rule order. It turns each alternative into one production per
 * combination of present and absent groups, checks labels and value types, rewrites each action,
 * and appends the accept production.
 */
#include "tools/lalr/grammar.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace lalr {
namespace {

// The grammar file as written, before optional parts are expanded.
struct Element {
    std::string name;            // a symbol; empty for an optional group
    std::string label;           // of a symbol
    std::vector<Element> group;  // of an optional group
};

// `line` is the line of the '=' or '|' that opens the alternative, because expect has just skipped
// to that character.
struct Alternative {
    std::vector<Element> elements;
    std::string action;
    int line;
};

// `type` is the trimmed text between ':' and the next '=', so a value type cannot contain '='.
struct Rule {
    std::string name;
    std::string type;
    std::vector<Alternative> alternatives;
    int line;
};

struct TerminalDecl {
    std::string name;
    int row;
    int line;
};

// `start_line` remains 0 until a `%start` directive is read.
struct GrammarFile {
    std::string start;
    int start_line = 0;
    std::vector<TerminalDecl> terminals;
    std::vector<Rule> rules;
};

// Casting to unsigned char keeps the <cctype> calls defined for negative char values.
bool is_name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Returns an empty string when the text is all whitespace.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A hand-written scanner over `text_` with a single cursor, `pos_`. Every failure goes through
// fail, which moves the cursor to the end. That makes at_end true, so every loop below stops and
// the caller only needs to check `error_`.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    common::Result<GrammarFile, std::string> read() {
        GrammarFile file;
        while (true) {
            skip_space();
            if (at_end())
                break;
            if (peek() == '%') {
                const std::string directive = take_name_after('%');
                if (directive == "start") {
                    file.start_line = line_;
                    file.start = take_name();
                } else if (directive == "token") {
                    // Braced initializers are evaluated left to right, so take_name runs before
                    // `line_` is read and the recorded line is the name's line.
                    TerminalDecl decl{take_name(), 0, line_};
                    decl.row = take_number();
                    file.terminals.push_back(std::move(decl));
                } else {
                    fail("unknown directive %" + directive);
                }
            } else {
                file.rules.push_back(read_rule());
            }
            // Checked once per top-level item, because fail leaves a half-read rule or declaration
            // in place.
            if (!error_.empty())
                return common::err(error_);
        }
        return file;
    }

  private:
    Rule read_rule() {
        Rule rule;
        rule.line = line_;
        rule.name = take_name();
        expect(':');
        // The '=' is searched for across lines, so a type may span lines. advance_to then recounts
        // the newlines it passes.
        const auto equals = text_.find('=', pos_);
        if (equals == std::string_view::npos) {
            fail("rule " + rule.name + " has no alternatives");
            return rule;
        }
        rule.type = trim(text_.substr(pos_, equals - pos_));
        advance_to(equals);
        expect('=');
        // Alternatives are separated by '|' and closed by ';'. A failed expect or fail sets
        // `error_`, which also ends this loop.
        while (error_.empty()) {
            rule.alternatives.push_back(read_alternative());
            skip_space();
            if (at_end()) {
                fail("rule " + rule.name + " is not closed by ';'");
            } else if (peek() == ';') {
                ++pos_;
                break;
            } else {
                expect('|');
            }
        }
        return rule;
    }

    Alternative read_alternative() {
        Alternative alternative;
        alternative.line = line_;
        alternative.elements = read_elements(/*in_group=*/false);
        skip_space();
        // An action is only recognised right after the elements and runs to the end of that line,
        // so each action fits on one line.
        if (text_.substr(pos_, 2) == "=>") {
            pos_ += 2;
            // find returns npos on the last line, and min turns that into the text size.
            const auto end = std::min(text_.find('\n', pos_), text_.size());
            alternative.action = trim(text_.substr(pos_, end - pos_));
            advance_to(end);
        }
        return alternative;
    }

    // Stops at the first character that cannot start an element. At the top level the caller then
    // checks for "=>", '|' or ';', while inside a group only ']' is accepted.
    std::vector<Element> read_elements(bool in_group) {
        std::vector<Element> elements;
        while (error_.empty()) {
            skip_space();
            if (at_end())
                break;
            const char c = peek();
            if (c == '[') {
                ++pos_;
                Element group;
                group.group = read_elements(/*in_group=*/true);
                expect(']');
                if (group.group.empty())
                    fail("empty optional group");
                elements.push_back(std::move(group));
            } else if (c == '%') {
                // `%empty` adds no element, so an alternative that holds only `%empty` has no
                // symbols.
                if (take_name_after('%') != "empty")
                    fail("expected %empty");
            } else if (is_name_start(c)) {
                Element symbol;
                symbol.name = take_name();
                // The ':' of a label must directly follow the symbol name, as in `expr:lhs`,
                // although space is allowed after it.
                if (!at_end() && peek() == ':') {
                    ++pos_;
                    symbol.label = take_name();
                }
                elements.push_back(std::move(symbol));
            } else {
                if (in_group && c != ']')
                    fail(std::string("unexpected '") + c + "'");
                break;
            }
        }
        return elements;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // All jumps over text that may contain newlines go through here, which keeps `line_` correct
    // for error messages.
    void advance_to(std::size_t target) {
        for (; pos_ < target; ++pos_) {
            if (text_[pos_] == '\n')
                ++line_;
        }
    }

    // A '#' starts a comment that runs to the end of the line.
    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c == '#') {
                advance_to(std::min(text_.find('\n', pos_), text_.size()));
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                advance_to(pos_ + 1);
            } else {
                break;
            }
        }
    }

    // On failure this returns an empty name, and `error_` is set.
    std::string take_name() {
        skip_space();
        const auto start = pos_;
        if (!at_end() && is_name_start(peek())) {
            while (!at_end() && is_name_char(peek()))
                ++pos_;
        }
        if (start == pos_)
            fail("expected a name");
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string take_name_after(char prefix) {
        expect(prefix);
        return take_name();
    }

    // Accumulation stops once the value reaches 100000, so the result is at most 999999 and cannot
    // overflow. With "1234567" it stops at 123456, leaving "7" unread, and the next item then
    // fails with "expected a name".
    int take_number() {
        skip_space();
        int value = 0;
        const auto start = pos_;
        while (!at_end() && std::isdigit(static_cast<unsigned char>(peek())) && value < 100000) {
            value = value * 10 + (peek() - '0');
            ++pos_;
        }
        if (start == pos_)
            fail("expected a number");
        return value;
    }

    // On a mismatch nothing is consumed.
    void expect(char c) {
        skip_space();
        if (at_end() || peek() != c) {
            fail(std::string("expected '") + c + "'");
            return;
        }
        ++pos_;
    }

    // Only the first message is kept, tagged with the line the cursor had reached.
    void fail(std::string message) {
        if (error_.empty())
            error_ = "line " + std::to_string(line_) + ": " + std::move(message);
        pos_ = text_.size();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::string error_;
};

// One combination of the present and absent optional parts of an alternative.
struct Expansion {
    // These point into the GrammarFile's elements, so they are valid only while that file lives.
    std::vector<const Element*> symbols;
    std::set<std::string> absent_labels;
};

// Recurses into nested groups, so the labels of an inner group also count as labels of the outer
// one.
void collect_labels(const std::vector<Element>& elements, std::set<std::string>& labels) {
    for (const auto& element : elements) {
        if (element.name.empty()) {
            collect_labels(element.group, labels);
        } else if (!element.label.empty()) {
            labels.insert(element.label);
        }
    }
}

// Builds the cartesian product of every group being present or absent, with the present variant
// listed first. For `a [b:x] [c:y]` it yields `a b c`, `a b` (y absent), `a c` (x absent) and `a`
// (x and y absent), which is 2^k expansions for k groups side by side.
std::vector<Expansion> expand(const std::vector<Element>& elements) {
    std::vector<Expansion> expansions(1);
    for (const auto& element : elements) {
        if (!element.name.empty()) {
            for (auto& expansion : expansions)
                expansion.symbols.push_back(&element);
            continue;
        }
        std::set<std::string> group_labels;
        collect_labels(element.group, group_labels);
        std::vector<Expansion> next;
        for (const auto& prefix : expansions) {
            // The group is expanded recursively, so nested groups multiply in the same way.
            for (const auto& inner : expand(element.group)) {
                Expansion with = prefix;
                with.symbols.insert(with.symbols.end(), inner.symbols.begin(), inner.symbols.end());
                with.absent_labels.insert(inner.absent_labels.begin(), inner.absent_labels.end());
                next.push_back(std::move(with));
            }
            Expansion without = prefix;
            without.absent_labels.insert(group_labels.begin(), group_labels.end());
            next.push_back(std::move(without));
        }
        expansions = std::move(next);
    }
    return expansions;
}

// The action with every label replaced: a present one by std::move of its local variable
// (named v_<label> in the generated code), an absent one by {}. Names after "::", "." or "->"
// and text inside literals are left alone.
std::string resolve_labels(std::string_view action, const std::set<std::string>& present,
                           const std::set<std::string>& absent) {
    std::string out;
    for (std::size_t i = 0; i < action.size();) {
        const char c = action[i];
        // String and character literals are copied as they are. A backslash skips the character
        // after it, and an unclosed literal runs to the end.
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < action.size() && action[j] != c)
                j += action[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, action.size());
            out.append(action.substr(i, j - i));
            i = j;
            continue;
        }
        if (!is_name_start(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < action.size() && is_name_char(action[j]))
            ++j;
        const std::string name(action.substr(i, j - i));
        // A name that follows '.', "::" or "->" is a member or qualified name and is never treated
        // as a label. For example, `Node{a, b.a}` with label a present becomes
        // `Node{std::move(v_a), b.a}`.
        const bool member =
            (i >= 1 && action[i - 1] == '.') ||
            (i >= 2 && (action.substr(i - 2, 2) == "::" || action.substr(i - 2, 2) == "->"));
        if (!member && present.count(name)) {
            out += "std::move(v_" + name + ")";
        } else if (!member && absent.count(name)) {
            out += "{}";
        } else {
            out += name;
        }
        i = j;
    }
    return out;
}

// Removes all whitespace so that, for example, `std::vector< int >` and `std::vector<int>` compare
// equal.
std::string normalize_type(std::string_view type) {
    std::string out;
    for (const char c : type) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

common::Result<Grammar, std::string> expand_grammar(const GrammarFile& file) {
    Grammar grammar;
    const auto fail = [](int line, const std::string& message) {
        return common::err("line " + std::to_string(line) + ": " + message);
    };

    // Sorting by name makes terminal numbers independent of declaration order.
    std::vector<TerminalDecl> terminals = file.terminals;
    std::sort(terminals.begin(), terminals.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::map<std::string, int> symbols;
    std::set<int> rows;
    for (const auto& terminal : terminals) {
        if (symbols.count(terminal.name))
            return fail(terminal.line, "duplicate terminal " + terminal.name);
        if (!rows.insert(terminal.row).second) {
            return fail(terminal.line,
                        "two terminals for lexer row " + std::to_string(terminal.row));
        }
        // The symbol number is taken before the name is pushed, so terminals are numbered 0, 1, 2
        // and so on, with nonterminals following them in rule order.
        symbols[terminal.name] = grammar.terminal_count();
        grammar.terminal_names.push_back(terminal.name);
        grammar.terminal_rows.push_back(terminal.row);
    }
    for (const auto& rule : file.rules) {
        if (symbols.count(rule.name))
            return fail(rule.line, "duplicate symbol " + rule.name);
        if (rule.type.empty())
            return fail(rule.line, "rule " + rule.name + " has no value type");
        symbols[rule.name] = grammar.terminal_count() + grammar.nonterminal_count();
        grammar.nonterminal_names.push_back(rule.name);
        grammar.nonterminal_types.push_back(rule.type);
    }
    if (file.start.empty())
        return fail(1, "no %start symbol");
    const auto start = symbols.find(file.start);
    // The start symbol must be a nonterminal. `grammar.start` stores its index among the
    // nonterminals, not its symbol number.
    if (start == symbols.end() || start->second < grammar.terminal_count()) {
        return fail(file.start_line, "the start symbol " + file.start + " is no rule");
    }
    grammar.start = start->second - grammar.terminal_count();

    // A terminal's value is its token text.
    const auto type_of = [&](int symbol) -> std::string {
        return grammar.is_terminal(symbol)
                   ? "std::string_view"
                   : grammar.nonterminal_types[symbol - grammar.terminal_count()];
    };
    for (std::size_t r = 0; r < file.rules.size(); ++r) {
        const Rule& rule = file.rules[r];
        for (const auto& alternative : rule.alternatives) {
            std::set<std::string> labels;
            collect_labels(alternative.elements, labels);
            for (const auto& expansion : expand(alternative.elements)) {
                // The rule index r serves as the left-hand side because nonterminals were pushed
                // in rule order.
                Production production{static_cast<int>(r), {}, {}, alternative.line};
                std::set<std::string> present;
                for (const Element* element : expansion.symbols) {
                    const auto found = symbols.find(element->name);
                    if (found == symbols.end()) {
                        return fail(alternative.line, "unknown symbol " + element->name);
                    }
                    // A label is checked only within one expansion, so a repeated label fails only
                    // in the expansions where both copies are present.
                    if (!element->label.empty() && !present.insert(element->label).second) {
                        return fail(alternative.line, "label " + element->label + " used twice");
                    }
                    production.rhs.push_back({found->second, element->label});
                }
                // A single symbol with no action, or whose action is just its own label, passes
                // its value on unchanged. For example, `expr : Expr = term` requires term to have
                // type Expr, ignoring whitespace. The label is then cleared so no local variable
                // is bound.
                const bool passes_through =
                    production.rhs.size() == 1 &&
                    (alternative.action.empty() || alternative.action == production.rhs[0].label);
                if (passes_through) {
                    if (normalize_type(type_of(production.rhs[0].symbol)) !=
                        normalize_type(rule.type)) {
                        return fail(alternative.line,
                                    "passing " + grammar.symbol_name(production.rhs[0].symbol) +
                                        " through to " + rule.name + " needs equal value types");
                    }
                    production.rhs[0].label.clear();
                } else if (alternative.action.empty()) {
                    return fail(alternative.line,
                                "alternative of " + rule.name + " needs an action");
                } else if (alternative.action == "{}") {
                    production.action = rule.type + "{}";
                } else {
                    production.action =
                        resolve_labels(alternative.action, present, expansion.absent_labels);
                    // Each present label must appear in the rewritten action as a moved variable,
                    // so a labelled value that the action never uses is an error.
                    for (const auto& label : present) {
                        if (production.action.find("v_" + label + ")") == std::string::npos) {
                            return fail(alternative.line, "the action does not use " + label);
                        }
                    }
                }
                grammar.productions.push_back(std::move(production));
            }
        }
    }
    // Indices line up with `file.rules`, which allows the error to name the rule's line.
    std::vector<bool> has_production(grammar.nonterminal_count(), false);
    for (const auto& production : grammar.productions)
        has_production[production.lhs] = true;
    for (int n = 0; n < grammar.nonterminal_count(); ++n) {
        if (!has_production[n]) {
            return fail(file.rules[n].line,
                        "rule " + grammar.nonterminal_names[n] + " has no production");
        }
    }
    grammar.productions.push_back(
        {grammar.accept_nonterminal(), {{grammar.terminal_count() + grammar.start, ""}}, "", 0});
    return grammar;
}

}  // namespace

// Symbol numbers below the terminal count name terminals. Above that, the accept nonterminal
// prints as "$accept".
std::string Grammar::symbol_name(int symbol) const {
    if (is_terminal(symbol))
        return terminal_names[symbol];
    const int nonterminal = symbol - terminal_count();
    return nonterminal == accept_nonterminal() ? "$accept" : nonterminal_names[nonterminal];
}

// Gives text such as `expr = expr PLUS term`, and `x = %empty` when the right-hand side is empty.
std::string Grammar::describe(int production) const {
    const Production& p = productions[production];
    std::string text = p.lhs == accept_nonterminal() ? "$accept" : nonterminal_names[p.lhs];
    text += " =";
    if (p.rhs.empty())
        text += " %empty";
    for (const auto& symbol : p.rhs) {
        text += ' ';
        text += symbol_name(symbol.symbol);
    }
    return text;
}

// Parses first, and expands only when parsing succeeded.
common::Result<Grammar, std::string> read_grammar(std::string_view text) {
    auto file = Reader(text).read();
    if (!file.ok())
        return common::err(std::move(file).error());
    return expand_grammar(*file);
}

}  // namespace lalr
