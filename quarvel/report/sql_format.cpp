/*
 * Pretty-prints a SQL statement for the report without parsing it. tokenize splits the text into
 * words, numbers, quoted strings, comments and punctuation, noting whether whitespace preceded
 * each. Formatter re-emits the tokens, starting clauses, conditions, joins and top-level list
 * items on new indented lines. A stack of open parentheses tells clause level apart from the
 * inside of calls, and a subquery's parenthesis raises the indentation. Token text is copied
 * unchanged, so quoted strings and comments keep their content.
 */
#include "quarvel/report/sql_format.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace report::sql_format {
namespace {

// Deeper nesting is shown at this indentation, so that the output stays linear in the input.
constexpr std::size_t MAX_LEVEL = 16;
constexpr std::string_view INDENT = "  ";

enum class Kind { Word, Quoted, Number, Comment, LineComment, Punctuation };

struct Token {
    Kind kind;
    std::string_view text;
    bool space_before;
};

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character stays inside its
// identifier.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The end of a quoted token that starts at `start` with `quote`; a doubled quote stays inside.
std::size_t quoted_end(std::string_view s, std::size_t start, char quote) {
    // 'it''s' is one token because the doubled quote is skipped. An unterminated quote runs to the
    // end of the text.
    std::size_t i = start + 1;
    while (i < s.size()) {
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return s.size();
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        bool space = false;
        while (i < s.size() && is_space(s[i])) {
            space = true;
            ++i;
        }
        if (i >= s.size())
            break;
        const std::size_t start = i;
        const char c = s[i];
        Kind kind = Kind::Punctuation;
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            kind = Kind::LineComment;
            // The token stops before the newline, which the next pass consumes as whitespace.
            i = s.find('\n', i);
            if (i == std::string_view::npos)
                i = s.size();
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            kind = Kind::Comment;
            std::size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '\'' || c == '"' || c == '`') {
            kind = Kind::Quoted;
            i = quoted_end(s, i, c);
        } else if (c >= '0' && c <= '9') {
            kind = Kind::Number;
            // A digit start takes the following word bytes and dots, so 1.5e3 and 12abc are single
            // Number tokens.
            while (i < s.size() && (is_word_byte(static_cast<unsigned char>(s[i])) || s[i] == '.'))
                ++i;
        } else if (is_word_byte(static_cast<unsigned char>(c))) {
            kind = Kind::Word;
            while (i < s.size() && is_word_byte(static_cast<unsigned char>(s[i])))
                ++i;
        } else {
            static constexpr std::array<std::string_view, 6> PAIRS{"<=", ">=", "<>",
                                                                   "!=", "||", "::"};
            // At the last byte substr yields one character, which matches no pair, so a single
            // byte is taken.
            std::string_view two = s.substr(i, 2);
            i += std::find(PAIRS.begin(), PAIRS.end(), two) != PAIRS.end() ? 2 : 1;
        }
        tokens.push_back({kind, s.substr(start, i - start), space});
    }
    return tokens;
}

bool is_keyword(const Token& t, std::string_view upper) {
    // Only Word tokens qualify, so a quoted "select" is never a keyword; only ASCII letters of the
    // token are upper-cased.
    if (t.kind != Kind::Word || t.text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        char c = t.text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

template <std::size_t N>
bool is_any(const Token& t, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return is_keyword(t, w); });
}

constexpr std::array<std::string_view, 9> CLAUSES{"SELECT", "FROM",  "WHERE",  "GROUP", "ORDER",
                                                  "HAVING", "LIMIT", "OFFSET", "WITH"};
// Words that continue a clause keyword on its line: GROUP BY, SELECT DISTINCT, UNION ALL.
constexpr std::array<std::string_view, 3> CLAUSE_TAILS{"BY", "DISTINCT", "ALL"};
constexpr std::array<std::string_view, 7> JOIN_STARTS{"JOIN",  "INNER",   "LEFT", "RIGHT",
                                                      "CROSS", "NATURAL", "FULL"};
constexpr std::array<std::string_view, 2> CONDITIONS{"AND", "OR"};

class Formatter {
  public:
    std::string run(const std::vector<Token>& tokens) {
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            const Token& t = tokens[k];
            const Token* previous = k > 0 ? &tokens[k - 1] : nullptr;
            // True outside any parenthesis or directly inside a subquery's. Inside a call such as
            // COUNT(a, b), commas and keywords get no line breaks.
            const bool at_clause_level = frames_.empty() || frames_.back();
            if (after_clause_ && is_any(t, CLAUSE_TAILS)) {
                // GROUP BY, SELECT DISTINCT, UNION ALL stay on the keyword's line.
                write(t, false);
                continue;
            }
            after_clause_ = false;
            if (at_clause_level && is_any(t, CLAUSES)) {
                // The keyword sits at the current level and its body one deeper. At level 0,
                // "SELECT a, b FROM t" puts SELECT at column 0, then "a," and "b" on lines
                // indented once, then FROM at column 0.
                break_line(level_);
                write(t);
                break_line(level_ + 1);
                after_clause_ = true;
            } else if (at_clause_level && is_keyword(t, "UNION")) {
                break_line(level_);
                write(t);
                break_line(level_);
                after_clause_ = true;
            } else if (at_clause_level && is_any(t, CONDITIONS)) {
                break_line(level_ + 1);
                write(t);
            } else if (at_clause_level && is_any(t, JOIN_STARTS) &&
                       !(previous && is_any(*previous, JOIN_STARTS)) &&
                       !(previous && is_keyword(*previous, "OUTER"))) {
                break_line(level_ + 1);
                write(t);
            } else if (t.kind == Kind::Punctuation && t.text == "(") {
                // Trace at level 0 for "FROM (SELECT": FROM's body is level 1, the parenthesis
                // raises the level to 2, so the inner SELECT breaks at 2 and its body at 3.
                const bool subquery =
                    k + 1 < tokens.size() &&
                    (is_keyword(tokens[k + 1], "SELECT") || is_keyword(tokens[k + 1], "WITH"));
                write(t);
                frames_.push_back(subquery);
                // A subquery's clauses stand one level below the clause body that holds it.
                if (subquery)
                    level_ += 2;
            } else if (t.kind == Kind::Punctuation && t.text == ")") {
                // An unmatched ')' is written as it is and changes neither stack nor level, so the
                // level never drops below zero.
                if (!frames_.empty()) {
                    if (frames_.back()) {
                        level_ -= 2;
                        // The closing parenthesis starts a line at the enclosing clause body's
                        // indentation.
                        break_line(level_ + 1);
                    }
                    frames_.pop_back();
                }
                write(t);
            } else if (at_clause_level && t.kind == Kind::Punctuation && t.text == ",") {
                write(t);
                break_line(level_ + 1);
            } else {
                write(t);
                // A line comment runs to the end of its line, so the next token must start a new
                // line or it would fall inside the comment.
                if (t.kind == Kind::LineComment)
                    break_line(level_ + 1);
            }
        }
        // Moving the text out leaves this Formatter spent; format builds a fresh one for each
        // statement.
        return std::move(out_);
    }

  private:
    // The line break is written with the next token, so the text never ends in one.
    void break_line(std::size_t level) { pending_ = level; }

    void write(const Token& t, bool take_break = true) {
        // A pending break at the very start is dropped, so the output never begins with a newline.
        // A break replaces the token's space.
        if (pending_ && take_break && !out_.empty()) {
            out_ += '\n';
            for (std::size_t i = 0; i < std::min(*pending_, MAX_LEVEL); ++i)
                out_ += INDENT;
        } else if (t.space_before && !out_.empty()) {
            out_ += ' ';
        }
        // A clause tail leaves the pending break set for the token after it.
        if (take_break)
            pending_.reset();
        out_ += t.text;
    }

    std::string out_;
    std::vector<bool> frames_;  // per open parenthesis: whether it holds a subquery
    std::size_t level_ = 0;
    std::optional<std::size_t> pending_;
    bool after_clause_ = false;
};

}  // namespace

std::string format(std::string_view statement) {
    return Formatter().run(tokenize(statement));
}

}  // namespace report::sql_format
