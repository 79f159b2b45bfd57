// The lexer: the tie rule, comments and white space, Unicode, and an independent check of the
// generated scanner against the token table's patterns, matched by RE2.

#include "vantusql/parser/lexer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantusql/parser/grammar_tables.hpp"
#include "vantusql/parser/tests/tree_dump.hpp"
#include "vantusql/parser/token_patterns.hpp"

namespace vantusql::parser {
namespace {

// Tests the lexer by turning a text into one line of token names and comparing it with expected
// strings, both directly and through the parser's tree dumps. lex calls Lexer::next until it
// reports End or InvalidToken, and names each token through describe_token, which maps the token's
// table row to its terminal. TableLexer is a second scanner built from the same token_patterns()
// rows with RE2. At each position it keeps the longest match, and on a tie it keeps the higher
// row. The generated-text test requires both scanners to produce identical strings on many random
// texts.
std::string describe_token(int row, std::string_view text) {
    const int terminal = grammar::ROW_TERMINAL[row];
    return std::string(grammar::TERMINAL_NAMES[terminal]) + "(" + std::string(text) + ")";
}

// The tokens of a text: "SELECT(select) ID(a)", ending in "invalid@N" at an invalid token.
std::string lex(std::string_view text) {
    // Tokens carry byte offsets into the text, and lexer.text(token) turns a token back into its
    // source slice.
    Lexer lexer(text);
    std::string out;
    // The loop stops only on End or InvalidToken, so an empty text returns an empty string.
    for (;;) {
        const auto next = lexer.next();
        if (next.status == Lexer::Status::End)
            return out;
        // The separator is also written before the invalid marker, so "a #" gives "ID(a)
        // invalid@2".
        if (!out.empty())
            out += ' ';
        if (next.status == Lexer::Status::InvalidToken) {
            // Lexing stops at the first invalid token, and start is a byte offset: in "a \xC3\xA9"
            // the two-byte character begins at offset 2.
            return out + "invalid@" + std::to_string(next.token.start);
        }
        // White space and comments never come back from next, which is why the
        // CommentsAndWhiteSpace cases expect no tokens for them.
        out += describe_token(next.token.row, lexer.text(next.token));
    }
}

TEST(Lexer, KeywordsIdentifiersAndNumbers) {
    const std::pair<std::string, std::string> cases[] = {
        {"SeLeCt select selection _x x1",
         "SELECT(SeLeCt) SELECT(select) ID(selection) ID(_x) ID(x1)"},
        // Long s and the Kelvin sign are case variants of s and k.
        {"\xC5\xBF"
         "elect li\xE2\x84\xAA"
         "e",
         "SELECT(\xC5\xBF"
         "elect) LIKE(li\xE2\x84\xAA"
         "e)"},
        {"paths valueS Values", "PATH(paths) VALUE(valueS) VALUE(Values)"},
        {"INT integer DOUBLE STRING",
         "INT_TYPE(INT) INTEGER(integer) DOUBLE_TYPE(DOUBLE) STRING_TYPE(STRING)"},
        {"123 123. .5 1e5 1.e5 1E+5",
         "INT(123) DOUBLE(123.) DOUBLE(.5) DOUBLE(1e5) DOUBLE(1.e5) DOUBLE(1E+5)"},
        {"1.abc 1.5abc 12abc 1e 1e5x 1.e5x",
         "NUM_PREFIXED_COMPOUND_IDENT(1.abc) DOUBLE(1.5) ID(abc) NUM_PREFIXED_IDENT(12abc) "
         "NUM_PREFIXED_IDENT(1e) NUM_PREFIXED_IDENT(1e5x) NUM_PREFIXED_COMPOUND_IDENT(1.e5x)"},
        {"'it''s' \"a\"\"b\" `c``d` ''",
         "STRING('it''s') DELIMITED_IDENT_QUOTE(\"a\"\"b\") "
         "DELIMITED_IDENT_BACKTICK(`c``d`) STRING('')"},
        {"<> != <= >= => :: ::! .* || < = > : . *",
         "NEQ(<>) NEQ(!=) LTE(<=) GTE(>=) ARROW(=>) DOUBLE_COLON(::) TYPE_ASSERTION(::!) "
         "DOT_STAR(.*) CONCAT(||) LT(<) EQ(=) GT(>) COLON(:) DOT(.) STAR(*)"},
    };
    // Streaming the input after the check names the failing case, because every case shares one
    // test.
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(lex(text), tokens) << text;
}

// Which separators join the words differs by keyword: NOT IN accepts two spaces, a newline or an
// ideographic space, but CHAR VARYING is split by two spaces or a tab.
TEST(Lexer, MultiWordKeywords) {
    const std::pair<std::string, std::string> cases[] = {
        {"NOT  IN", "NOT_IN(NOT  IN)"},
        {"not\nin", "NOT_IN(not\nin)"},
        {"NOT\xE3\x80\x80IN", "NOT_IN(NOT\xE3\x80\x80IN)"},  // ideographic space
        {"NOT /* c */ IN", "NOT(NOT) IN(IN)"},
        // The last word must end there; otherwise only the first word is taken.
        {"NOT inactive", "NOT(NOT) ID(inactive)"},
        {"NOT likely", "NOT(NOT) ID(likely)"},
        {"not\nINTEGER", "NOT(not) INTEGER(INTEGER)"},
        {"NOT IN(", "NOT_IN(NOT IN) LEFT_PAREN(()"},
        {"CHAR VARYING2", "CHAR(CHAR) ID(VARYING2)"},
        {"character varying_x", "CHARACTER(character) ID(varying_x)"},
        {"FETCH FIRSTS", "ID(FETCH) ID(FIRSTS)"},
        {"rows onlyX", "ID(rows) ID(onlyX)"},
        {"CHAR VARYING", "CHAR_VARYING(CHAR VARYING)"},
        {"CHAR  VARYING", "CHAR(CHAR) ID(VARYING)"},
        {"character\tvarying", "CHARACTER(character) ID(varying)"},
        {"FETCH NEXT fetch\n first", "FETCH_FIRST(FETCH NEXT) FETCH_FIRST(fetch\n first)"},
        {"ROW ONLY rows   only", "ROWS_ONLY(ROW ONLY) ROWS_ONLY(rows   only)"},
        {"FETCH", "ID(FETCH)"},
    };
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(lex(text), tokens) << text;
}

TEST(Lexer, CommentsAndWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\xC2\xA0\xC2\x85\xE2\x80\xA8\xE3\x80\x80", ""},
        {"-- note\n\r\n b", "ID(b)"},
        {"a -- note", "ID(a)"},
        {"a - - b", "ID(a) SUB(-) SUB(-) ID(b)"},
        // A block comment ends at the first "*/": two comments keep the text between them.
        {"/* one */ a, /* two */ b", "ID(a) COMMA(,) ID(b)"},
        {"/**/x /*/ y */z /* ** / **/w", "ID(x) ID(z) ID(w)"},
        // Without a closing "*/" there is no comment.
        {"a /* b", "ID(a) DIV(/) STAR(*) ID(b)"},
        {"/* a */ b */", "ID(b) STAR(*) DIV(/)"},
    };
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(lex(text), tokens) << text;
}

// An unterminated quote is reported at the offset of its opening quote, not at the end of the
// text.
TEST(Lexer, InvalidTokens) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"#", "invalid@0"},
        {"a \xC3\xA9", "ID(a) invalid@2"},  // identifiers outside ASCII must be delimited
        {"\"\xC3\xA9\"", "DELIMITED_IDENT_QUOTE(\"\xC3\xA9\")"},
        {"'abc", "invalid@0"},
        {"a `b", "ID(a) invalid@2"},
        // NUL is admitted only inside comments.
        {"a\0b"s, "ID(a) invalid@1"},
        {"'a\0b'"s, "invalid@0"},
        {"-- \0\nb"s, "ID(b)"},
        {"/* \0 */b"s, "ID(b)"},
        // Bytes that are not UTF-8 match nothing, not even inside quotes.
        {"a\xFF", "ID(a) invalid@1"},
        {"'\xC3'", "invalid@0"},
        {"'\xED\xA0\x80'", "invalid@0"},  // an encoded surrogate
    };
    for (const auto& [text, tokens] : cases)
        EXPECT_EQ(lex(text), tokens) << text;
}

// These cases check that the lexer's choices carry into the parse tree. NOT followed by a word
// starting with "in" stays a plain NOT, and the INTEGER keyword after IS NOT becomes the INT type.
TEST(Lexer, StatementsReadAsTheirTokensSay) {
    using testing::parse_dump;
    EXPECT_EQ(parse_dump("SELECT /* one */ a, /* two */ b FROM t"),
              "Select([a, b] from=Collection(t))");
    EXPECT_EQ(parse_dump("SELECT a -- note\n, b"), "Select([a, b])");
    EXPECT_EQ(parse_dump("SELECT * FROM t WHERE NOT inactive"),
              "Select([*] from=Collection(t) where=Not(inactive))");
    EXPECT_EQ(parse_dump("SELECT x IS NOT INTEGER FROM t"),
              "Select([Not(Is(x, INT))] from=Collection(t))");
    EXPECT_EQ(parse_dump("SELECT * FROM t WHERE NOT (inactive)"),
              "Select([*] from=Collection(t) where=Not(Tuple(inactive)))");
    // rfind with position 0 can only return 0 when the dump starts with the given text, so this is
    // a prefix check that leaves the expected-terminal list unchecked.
    EXPECT_EQ(parse_dump("SELECT * FROM 12abc").rfind("unrecognized: 12abc [", 0), 0u);
    EXPECT_EQ(parse_dump("SELECT a NATURAL").rfind("unrecognized: NATURAL [", 0), 0u);
}

// The token table's patterns, run by RE2: at each position the longest match of any row, the
// highest row among those that match it.
class TableLexer {
  public:
    // Each row becomes one RE2 in table order, so the index into rows_ equals the token row that
    // describe_token expects.
    TableLexer() {
        RE2::Options options;
        // Longest-match mode makes each RE2 report its leftmost-longest match instead of the first
        // alternative that succeeds, which the length comparison below depends on.
        options.set_longest_match(true);
        // With logging off, a bad pattern is reported only through the EXPECT below.
        options.set_log_errors(false);
        for (const auto& row : token_patterns()) {
            rows_.push_back(std::make_unique<RE2>(row.pattern, options));
            // A pattern that fails to compile is still kept, so later indexes stay aligned with
            // their rows.
            EXPECT_TRUE(rows_.back()->ok()) << row.pattern << ": " << rows_.back()->error();
            skips_.push_back(row.skip);
        }
    }

    std::string lex(std::string_view text) const {
        std::string out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            // A zero-length match can set best_row but leaves best_length at 0, so it is still
            // reported as invalid below.
            std::size_t best_length = 0;
            std::optional<std::size_t> best_row;
            for (std::size_t row = 0; row < rows_.size(); ++row) {
                absl_string_view match;
                // ANCHOR_START with startpos pos makes a match count only if it begins exactly at
                // pos.
                if (rows_[row]->Match(text, pos, text.size(), RE2::ANCHOR_START, &match, 1) &&
                    match.size() >= best_length &&
                    !(is_multi_word(row) && runs_on(text, pos + match.size()))) {
                    best_length = match.size();
                    best_row = row;
                }
            }
            if (best_length == 0)
                return out + (out.empty() ? "" : " ") + "invalid@" + std::to_string(pos);
            // Skip rows, such as white space and comments, consume text but emit no token.
            if (!skips_[*best_row]) {
                if (!out.empty())
                    out += ' ';
                out += describe_token(static_cast<int>(*best_row), text.substr(pos, best_length));
            }
            pos += best_length;
        }
        return out;
    }

  private:
    using absl_string_view = re2::StringPiece;

    // A multi-word keyword counts only where its last word ends.
    static bool is_multi_word(std::size_t row) {
        // These indexes are positions in token_patterns(), so reordering the table changes which
        // rows get the word-end check.
        return row == 27 || row == 29 || row == 48 || row == 74 || row == 75 || row == 91;
    }
    // The end of the text counts as a word end. Otherwise the byte at end continues the word only
    // if it is an ASCII letter, digit or underscore.
    static bool runs_on(std::string_view text, std::size_t end) {
        if (end >= text.size())
            return false;
        const unsigned char c = static_cast<unsigned char>(text[end]);
        return std::isalnum(c) || c == '_';
    }

    // rows_ and skips_ are parallel: entry i of each describes token row i.
    std::vector<std::unique_ptr<RE2>> rows_;
    std::vector<bool> skips_;
};

// Each text joins 1 to 12 random pieces. The pieces mix keyword words, number fragments, quotes,
// comment markers, non-ASCII characters and a NUL, so that ties, multi-word keywords and
// unterminated quotes or comments appear in many combinations.
TEST(Lexer, AgreesWithTheTokenTableOnGeneratedText) {
    // This pins the table's row count that the hard-coded indexes in is_multi_word are written
    // against.
    ASSERT_EQ(token_patterns().size(), 141u);
    const TableLexer table;
    const std::vector<std::string> pieces = {
        "select",
        "SeLeCt",
        "\xC5\xBF"
        "elect",
        "li\xE2\x84\xAA"
        "e",
        "not",
        "in",
        "like",
        "fetch",
        "next",
        "first",
        "rows",
        "row",
        "only",
        "char",
        "varying",
        "character",
        "paths",
        "value",
        "values",
        "int",
        "double",
        "string",
        "x",
        "_",
        "e",
        "E",
        "a1",
        "0",
        "12",
        "3",
        ".",
        "+",
        "-",
        "*",
        "/",
        "'",
        "\"",
        "`",
        "<",
        ">",
        "=",
        "!",
        ":",
        "|",
        "(",
        ")",
        "[",
        "]",
        "{",
        "}",
        ",",
        ";",
        " ",
        "  ",
        "\t",
        "\n",
        "\r",
        "\xC2\xA0",
        "\xC2\x85",
        "\xE2\x80\xA8",
        "\xE3\x80\x80",
        std::string(1, '\0'),
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "--",
        "/*",
        "*/",
        "''",
        "\"\"",
        "``",
        "#",
        "?",
        "\\",
        "e5",
        "1.",
        ".5",
    };
    // A fixed seed makes every run generate the same 3000 texts, so a failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(1, 12);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int n = count(random); n > 0; --n)
            text += pieces[piece(random)];
        // ASSERT stops at the first disagreement and prints that text.
        ASSERT_EQ(lex(text), table.lex(text)) << "text: " << text;
    }
}

}  // namespace
}  // namespace vantusql::parser
