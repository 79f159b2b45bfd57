#include "vantusql/parser/token_patterns.hpp"

#include <array>
#include <string_view>

namespace vantusql::parser {
namespace {

// Unicode White_Space, inside multi-word keywords and between tokens.
constexpr std::string_view WHITE_SPACE =
    R"([\x{9}-\x{D} \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// The keywords, rows 8 to 112, in alphabetical order.
constexpr std::array<std::string_view, 105> KEYWORDS = {
    "AGGREGATE",
    "ALL",
    "AND",
    "ANY",
    "ARRAY",
    "AS",
    "ASC",
    "BETWEEN",
    "BINDATA",
    "BIT",
    "BOOL",
    "BOOLEAN",
    "BOTH",
    "BSON_DATE",
    "BSON_TIMESTAMP",
    "BY",
    "CASE",
    "CAST",
    "CHAR",
    "CHAR VARYING",
    "CHARACTER",
    "CHARACTER VARYING",
    "CROSS",
    "CURRENT_TIMESTAMP",
    "DATE",
    "DBPOINTER",
    "DEC",
    "DECIMAL",
    "DEPTH",
    "DESC",
    "DISTINCT",
    "DOCUMENT",
    "DOUBLE",
    "ELSE",
    "END",
    "ERROR",
    "ESCAPE",
    "EXISTS",
    "EXTRACT",
    "FALSE",
    "FETCH",
    "FLATTEN",
    "FLOAT",
    "FOR",
    "FROM",
    "GROUP",
    "HAVING",
    "IN",
    "INDEX",
    "INNER",
    "INT",
    "INTEGER",
    "IS",
    "JAVASCRIPT",
    "JAVASCRIPTWITHSCOPE",
    "JOIN",
    "LEADING",
    "LEFT",
    "LIKE",
    "LIMIT",
    "LONG",
    "MAXKEY",
    "MINKEY",
    "MISSING",
    "NATURAL",
    "NOT",
    "NOT IN",
    "NOT LIKE",
    "NULL",
    "NUMBER",
    "NUMERIC",
    "OBJECTID",
    "OFFSET",
    "ON",
    "OR",
    "ORDER",
    "OUTER",
    "PATH",
    "POSITION",
    "PRECISION",
    "REAL",
    "REGEX",
    "RIGHT",
    "ROW",
    "SELECT",
    "SEPARATOR",
    "SMALLINT",
    "SOME",
    "STRING",
    "SUBSTRING",
    "SYMBOL",
    "THEN",
    "TIME",
    "TIMESTAMP",
    "TRAILING",
    "TRIM",
    "TRUE",
    "UNDEFINED",
    "UNION",
    "UNWIND",
    "VALUE",
    "VARCHAR",
    "WHEN",
    "WHERE",
    "WITH",
};
constexpr int FIRST_KEYWORD_ROW = 8;

// Rows 117 to 140.
constexpr std::array<std::string_view, 24> PUNCTUATION = {
    "(", ")", "*",  "+", ",",  "-", ".",  ".*", "/", ":", "::", "::!",
    ";", "<", "<=", "=", "=>", ">", ">=", "[",  "]", "{", "||", "}",
};

// A keyword's letters in either case (s and k also as long s and Kelvin sign); a blank stands
// for one U+0020, and between words of rows that allow any white space, the word list is
// joined by one or more white-space characters.
std::string letters(std::string_view word) {
    std::string out;
    for (const char c : word) {
        if (c < 'A' || c > 'Z') {
            out += c;
            continue;
        }
        out += '[';
        out += c;
        out += static_cast<char>(c - 'A' + 'a');
        if (c == 'S')
            out += R"(\x{17F})";
        if (c == 'K')
            out += R"(\x{212A})";
        out += ']';
    }
    return out;
}

std::string white_space_run() {
    return std::string(WHITE_SPACE) + "+";
}

std::string keyword(int row, std::string_view word) {
    std::string body;
    switch (row) {
        case 48:  // FETCH FIRST or FETCH NEXT
            body = letters("FETCH") + white_space_run() + "(?:" + letters("FIRST") + "|" +
                   letters("NEXT") + ")";
            break;
        case 74:  // NOT IN
        case 75:  // NOT LIKE
            body = letters("NOT") + white_space_run() + letters(word.substr(4));
            break;
        case 85:   // PATH or PATHS
        case 108:  // VALUE or VALUES
            body = letters(word) + letters("S") + "?";
            break;
        case 91:  // ROW ONLY or ROWS ONLY
            body = letters("ROW") + letters("S") + "?" + white_space_run() + letters("ONLY");
            break;
        default:
            body = letters(word);
    }
    return "(?:" + body + ")";
}

std::string literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view("()*+-.[]{}|\\^$?").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

std::vector<TokenPattern> build_table() {
    std::vector<TokenPattern> rows = {
        {R"((?:[0-9]*[A-Z_a-z][0-9A-Z_a-z]*))", false},
        {R"((?:[0-9]+\.[A-Za-z][0-9A-Z_a-z]*))", false},
        {R"((?:"((?:[\x{1}-!\#-\x{10FFFF}]|(?:"")))*"))", false},
        {R"((?:((?:(?:[0-9]*\.[0-9]+)|(?:[0-9]+(\.)?)))((?:[Ee]([\+\-])?[0-9]+))?([0-9]+)?))",
         false},
        {R"((?:[A-Z_a-z][0-9A-Z_a-z]*))", false},
        {R"((?:\x{60}((?:[\x{1}-_a-\x{10FFFF}]|(?:\x{60}\x{60})))*\x{60}))", false},
        {R"((?:'((?:[\x{1}-\&\(-\x{10FFFF}]|(?:'')))*'))", false},
        {R"((?:((?:<>))|((?:!=))))", false},
    };
    for (std::size_t i = 0; i < KEYWORDS.size(); ++i) {
        rows.push_back({keyword(FIRST_KEYWORD_ROW + static_cast<int>(i), KEYWORDS[i]), false});
    }
    // A line comment runs to the end of its line and takes the line breaks after it.
    rows.push_back({R"((?:(?:\-\-)[\x{0}-\x{9}\x{B}\x{C}\x{E}-\x{10FFFF}]*[\x{A}\x{D}]*))", true});
    // A block comment ends at the first "*/" after its "/*".
    rows.push_back(
        {R"((?:/\*(?:[\x{0}-\)\+-\x{10FFFF}]|\*+[\x{0}-\)\+-\.0-\x{10FFFF}])*\*+/))", true});
    rows.push_back({"[0-9]+", false});
    rows.push_back({std::string(WHITE_SPACE) + "*", true});
    for (const auto punctuation : PUNCTUATION)
        rows.push_back({literal(punctuation), false});
    return rows;
}

}  // namespace

const std::vector<TokenPattern>& token_patterns() {
    static const std::vector<TokenPattern> table = build_table();
    return table;
}

}  // namespace vantusql::parser
