// The printer's text reads back as the tree it was printed from: over generated statements of
// every form, over a corpus of logged statements, and, where the printing rules themselves
// prevent it, a record of how.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantusql/ast/tests/trees.hpp"
#include "vantusql/parser/parse.hpp"

namespace vantusql::ast {
namespace {

using definitions::Query;
using testing::printed;

// Random statements built the way the grammar nests its levels, so that their trees hold bare
// operator chains (left-associative, at every precedence level) as well as parentheses. The
// few shapes that cannot print back (see PrintingRulesPreventReadingBack) are left out.
class StatementGenerator {
  public:
    // std::mt19937 gives the same sequence for a seed everywhere, but uniform_int_distribution is
    // left to each standard library, so one seed can yield different statements on different
    // libraries.
    explicit StatementGenerator(unsigned seed) : random_(seed) {}

    // A WITH query 10% of the time and otherwise a UNION chain, both started at depth 2; a tenth
    // of statements also end in a semicolon.
    std::string statement() {
        std::string text = chance(10) ? with_query(2) : union_chain(2);
        return chance(10) ? text + ";" : text;
    }

  private:
    // Levels run from the loosest-binding operator to the tightest; expr and grouped depend on
    // this order, since a level's number bounds which levels may stand in its place.
    enum Level {
        Or,
        And,
        Not,
        Is,
        Like,
        In,
        Between,
        Comparison,
        Concat,
        Add,
        Mul,
        Sign,
        Assertion,
        Path,
        Primary
    };

    // Draws from 0 to 99, so chance(p) holds p percent of the time.
    bool chance(int percent) { return std::uniform_int_distribution(0, 99)(random_) < percent; }
    // Returns an index from 0 to n - 1; n must be at least 1.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    template <class T, std::size_t N>
    const T& any(const std::array<T, N>& items) {
        return items[below(N)];
    }

    // The first item is always built, then 0 to most - 1 more, so a list holds 1 to most items:
    // with most = 3, a draw of 2 yields three items. Items are built in order, each drawing on the
    // generator after the one before.
    template <class F>
    std::string list(int most, F item, std::string_view separator = ", ") {
        std::string out = item();
        for (int n = static_cast<int>(below(static_cast<std::size_t>(most))); n > 0; --n)
            out += std::string(separator) + item();
        return out;
    }

    // Plain names mix with ones the printer must quote (those ending in a keyword, backquoted, or
    // double-quoted with an inner quote), so both quoting paths are exercised.
    std::string name() {
        static constexpr std::array<const char*, 16> names = {
            "a",      "b",      "x1",    "_y",          "Foo",    "minute",        "nearby",
            "person", "`from`", "`a b`", "\"dq\"\"x\"", "`x``y`", "`caf\xC3\xA9`", "`paths`",
            "`1x`",   "`ORDER`"};
        return any(names);
    }

    // Multi-word, sized and lower-case spellings appear; the printer may write these differently,
    // which is fine because the round trip compares trees, not text.
    std::string type() {
        static constexpr std::array<const char*, 37> types = {"INT",
                                                              "INTEGER",
                                                              "SMALLINT",
                                                              "DOUBLE",
                                                              "DOUBLE PRECISION",
                                                              "REAL",
                                                              "FLOAT(5)",
                                                              "DECIMAL",
                                                              "DEC(4)",
                                                              "NUMERIC(10, 2)",
                                                              "VARCHAR(3)",
                                                              "CHAR",
                                                              "CHARACTER VARYING",
                                                              "STRING",
                                                              "BOOL",
                                                              "BIT",
                                                              "BOOLEAN",
                                                              "BSON_DATE",
                                                              "TIMESTAMP",
                                                              "DATE",
                                                              "TIME",
                                                              "DOCUMENT",
                                                              "ARRAY",
                                                              "BINDATA",
                                                              "UNDEFINED",
                                                              "OBJECTID",
                                                              "NULL",
                                                              "REGEX",
                                                              "DBPOINTER",
                                                              "JAVASCRIPT",
                                                              "SYMBOL",
                                                              "JAVASCRIPTWITHSCOPE",
                                                              "BSON_TIMESTAMP",
                                                              "LONG",
                                                              "MINKEY",
                                                              "MAXKEY",
                                                              "char varying(2)"};
        return any(types);
    }

    // Exponent forms, a leading point, 1e999 that reads as infinity, booleans in both cases, and
    // strings with a doubled quote or none.
    std::string literal() {
        static constexpr std::array<const char*, 20> literals = {"0",
                                                                 "7",
                                                                 "2147483647",
                                                                 "2147483648",
                                                                 "9223372036854775807",
                                                                 "1.5",
                                                                 "1e2",
                                                                 "2.5E-3",
                                                                 ".5",
                                                                 "1e999",
                                                                 "0.1",
                                                                 "123456789.125",
                                                                 "5e-324",
                                                                 "1.7976931348623157e308",
                                                                 "TRUE",
                                                                 "false",
                                                                 "NULL",
                                                                 "'x'",
                                                                 "'it''s'",
                                                                 "''"};
        return any(literals);
    }

    // Sixty percent of leaves are names and the rest literals.
    std::string leaf() { return chance(60) ? name() : literal(); }

    // An expression that may stand at the given level: the operator of that level or of any
    // tighter one, or a primary term.
    std::string expr(Level level, int depth) {
        // Depth drops on every nesting, so once it reaches 0 the recursion ends in leaves.
        if (depth <= 0)
            return leaf();
        // Fifteen percent of the time a parenthesised operator of any level is used instead.
        if (chance(15))
            return grouped(depth - 1);
        // For Between, Primary - Between + 1 is 9, so each of the nine levels from Between to
        // Primary is equally likely.
        return apply(static_cast<Level>(level + below(Primary - level + 1)), depth);
    }

    // An operator of any level in parentheses, which it may or may not need.
    std::string grouped(int depth) {
        // Primary is never drawn here, while Or is, so the parentheses can hold an operator looser
        // than the place they stand.
        return "(" + apply(static_cast<Level>(below(Primary)), depth) + ")";
    }

    // An expression whose top is the given level's operator.
    std::string apply(Level level, int depth) {
        // Every operand below is built one step of depth lower than this operator.
        const int d = depth - 1;
        switch (level) {
            case Or:
                // The left operand stays at the operator's own level and the right one is a level
                // tighter, so a bare a OR b OR c can only be built as (a OR b) OR c, the
                // left-leaning shape the parser gives.
                return expr(Or, d) + " OR " + expr(And, d);
            case And:
                // Lower-case and is drawn half the time, so keywords are read in either case.
                return expr(And, d) + (chance(50) ? " AND " : " and ") + expr(Not, d);
            case Not:
                // The negated forms print as NOT ...: only here, where a NOT may stand.
                switch (below(4)) {
                    case 0: {
                        // NOT IN takes the first letters of a name after NOT that begins with
                        // them, so IS NOT INT does not read as a type test.
                        std::string tested = chance(20) ? "MISSING" : type();
                        // INT and INTEGER are the only types in the list that begin with IN.
                        if (tested.starts_with("IN"))
                            tested = "NULL";
                        // The operand is at Like rather than Is, since an IS on the left would
                        // print in parentheses.
                        return expr(Like, d) + " IS NOT " + tested;
                    }
                    case 1:
                        // Both operands are at In, so neither can be a LIKE of either sign.
                        return expr(In, d) + " NOT LIKE " + expr(In, d) + escape();
                    case 2:
                        // The three operands start at Comparison, so none is a BETWEEN.
                        return expr(Comparison, d) + " NOT BETWEEN " + expr(Comparison, d) +
                               " AND " + expr(Comparison, d);
                    default:
                        // A plain NOT may stack on itself, as NOT NOT a prints back unchanged.
                        return "NOT " + expr(Not, d);
                }
            case Is:
                // MISSING is drawn 20% of the time and NUMBER 0.8 × 20% = 16%, otherwise a type;
                // the operand starts at Like because an IS on the left prints in parentheses.
                return expr(Like, d) + " IS " +
                       (chance(20)   ? "MISSING"
                        : chance(20) ? "NUMBER"
                                     : type());
            case Like:
                // The left side may be a chain of positive LIKEs; the pattern is at In, so it is
                // never a LIKE.
                return like_chain(d) + " LIKE " + expr(In, d) + escape();
            case In:
                // IN chains to the left with its right operand at Between; IN and NOT IN are
                // equally likely.
                return expr(In, d) + (chance(50) ? " IN " : " NOT IN ") + expr(Between, d);
            case Between:
                // All three operands are at Comparison, since a BETWEEN operand prints in
                // parentheses.
                return expr(Comparison, d) + " BETWEEN " + expr(Comparison, d) + " AND " +
                       expr(Comparison, d);
            case Comparison: {
                static constexpr std::array<const char*, 7> ops = {" = ",  " <> ", " != ", " < ",
                                                                   " <= ", " > ",  " >= "};
                // A quantified comparison takes its left operand at Concat, not Comparison,
                // because a comparison there would be parenthesised; its subquery gets this
                // operator's lowered depth.
                if (chance(20)) {
                    static constexpr std::array<const char*, 3> quantifiers = {"ANY", "SOME",
                                                                               "ALL"};
                    return expr(Concat, d) + any(ops) + any(quantifiers) + " (" + select(d) + ")";
                }
                // The plain comparison chains to the left through its own level.
                return expr(Comparison, d) + any(ops) + expr(Concat, d);
            }
            case Concat:
                // Concatenation, addition and multiplication all chain left the same way, each
                // with its right operand a level tighter.
                return expr(Concat, d) + " || " + expr(Add, d);
            case Add:
                return expr(Add, d) + (chance(50) ? " + " : " - ") + expr(Mul, d);
            case Mul:
                return expr(Mul, d) + (chance(50) ? " * " : " / ") + expr(Sign, d);
            case Sign:
                // A sign stacks on itself, giving forms like - - a or + - a.
                return (chance(50) ? "- " : "+ ") + expr(Sign, d);
            case Assertion:
                // Half the time a :: conversion chains left at its own level. Otherwise ::! is
                // applied to a path or tighter term, possibly after one :: conversion, and never
                // on top of another ::!, which would print parenthesised.
                if (chance(50))
                    return expr(Assertion, d) + "::" + type();
                return (chance(30) ? expr(Path, d) + "::" + type() : expr(Path, d)) + "::!" +
                       type();
            case Path:
                // A path is its base followed by one to three .name steps, joined with no
                // separator.
                return path_base(d) + list(
                                          3, [this] { return "." + name(); }, "");
            case Primary:
                return primary(d);
        }
        // Reached only for a value outside the enumerators, since every case returns.
        return leaf();
    }

    // Eighty percent of patterns have no ESCAPE; the rest escape with ! or with the quote
    // character written doubled.
    std::string escape() { return chance(20) ? (chance(50) ? " ESCAPE '!'" : " ESCAPE ''''") : ""; }

    // Only positive LIKEs chain: a NOT LIKE on the left would print inside parentheses.
    std::string like_chain(int depth) {
        // While depth remains, each further LIKE on the left has a 20% chance; the chain always
        // ends in an In-level operand.
        if (depth > 0 && chance(20))
            return like_chain(depth - 1) + " LIKE " + expr(In, depth - 1);
        return expr(In, depth);
    }

    // A path's base is never an integer literal: 1.b does not lex as a path.
    std::string path_base(int depth) {
        // A parenthesised expression, an ABS call, a subscripted term, a one-key document or a
        // name, each equally likely.
        switch (below(5)) {
            case 0:
                return "(" + expr(Or, depth) + ")";
            case 1:
                return "ABS(" + expr(Or, depth) + ")";
            case 2:
                return access(depth);
            case 3:
                return "{'k': " + expr(Or, depth) + "}";
            default:
                return name();
        }
    }

    // A subscript's base is a term or a parenthesised operator: a bare path or type assertion
    // there would print in parentheses.
    std::string access(int depth) {
        // A quarter of bases are a parenthesised operator and the rest an array, a name or a call;
        // one or two subscripts follow.
        static constexpr std::array<const char*, 3> bases = {"a", "[1, 2]", "LCASE(b)"};
        return (chance(25) ? grouped(depth) : any(bases)) +
               list(
                   2, [&] { return std::string("[").append(expr(Or, depth)).append("]"); }, "");
    }

    std::string primary(int d) {
        // Operands inside a primary's brackets or parentheses restart at Or, since those
        // delimiters stand between them and the outside.
        const auto e = [this, d] { return expr(Or, d); };
        // below(24) gives 0 to 23 and cases 0 to 17 are named, so six of the 24 values, a quarter,
        // fall through to a bare leaf.
        switch (below(24)) {
            case 0:
                return grouped(d);
            case 1:
                // A two-element tuple.
                return "(" + e() + ", " + e() + ")";
            case 2:
                // Arrays are empty 20% of the time, else hold 1 to 3 elements, sometimes with a
                // trailing comma before the bracket.
                return chance(20) ? "[]" : "[" + list(3, e) + (chance(20) ? ",]" : "]");
            case 3:
                // Documents are empty 20% of the time, else hold 1 to 3 pairs with string keys
                // from literal_key.
                return chance(20) ? "{}"
                                  : "{" + list(3, [&] { return literal_key() + ": " + e(); }) + "}";
            case 4:
                // An operand half the time, one or two WHEN branches, and an ELSE half the time.
                return std::string("CASE ") + (chance(50) ? e() + " " : "") +
                       list(
                           2, [&] { return "WHEN " + e() + " THEN " + e(); }, " ") +
                       (chance(50) ? " ELSE " + e() : "") + " END";
            case 5:
                // ON NULL and ON ERROR values are each added 30% of the time, always in that
                // order.
                return "CAST(" + e() + " AS " + type() +
                       (chance(30) ? ", " + e() + " ON NULL" : "") +
                       (chance(30) ? ", " + e() + " ON ERROR" : "") + ")";
            case 6: {
                // Date parts come in upper case, lower case and with the sql_tsi prefix.
                static constexpr std::array<const char*, 7> parts = {
                    "YEAR",        "sql_tsi_month", "DAY_OF_WEEK",        "ISO_WEEKDAY",
                    "MILLISECOND", "dayofyear",     "SQL_TSI_FRAC_SECOND"};
                return std::string("EXTRACT(") + any(parts) + " FROM " + e() + ")";
            }
            case 7: {
                static constexpr std::array<const char*, 8> calls = {
                    "ABS(",   "count(DISTINCT ", "SUM(ALL ",      "lcase(",
                    "LOG10(", "Coalesce(",       "dateadd(DAY, ", "MERGE_DOCUMENTS("};
                // Each call gets 1 to 3 arguments drawn at Or, after a prefix that mixes letter
                // cases and may hold DISTINCT, ALL or a leading DAY argument.
                return any(calls) + list(3, e) + ")";
            }
            case 8: {
                // Fixed argument forms: a star, DISTINCT star, now() with no arguments, the bare
                // keyword, and an empty ABS call.
                static constexpr std::array<const char*, 5> calls = {
                    "COUNT(*)", "count(DISTINCT *)", "now()", "CURRENT_TIMESTAMP", "ABS()"};
                return any(calls);
            }
            case 9:
                // Only one argument is given, since two arguments, a star or DISTINCT print as
                // text that reads back otherwise, as PrintingRulesPreventReadingBack records.
                return (chance(50) ? "CURRENT_TIMESTAMP(" : "now(") + e() + ")";
            case 10:
                // The search operand is at In, so it may be an IN chain; the string operand is at
                // Between, so an IN reaches it only inside parentheses.
                return "POSITION(" + expr(In, d) + " IN " + expr(Between, d) + ")";
            case 11:
                // Both the FROM/FOR and the comma spelling, each with its length argument half the
                // time.
                return chance(50)
                           ? "SUBSTRING(" + e() + " FROM " + e() +
                                 (chance(50) ? " FOR " + e() : "") + ")"
                           : "SUBSTRING(" + e() + ", " + e() + (chance(50) ? ", " + e() : "") + ")";
            case 12: {
                static constexpr std::array<const char*, 3> sides = {"LEADING ", "TRAILING ",
                                                                     "BOTH "};
                // A string alone, a side and FROM with no characters to trim, or characters with
                // an optional side, then FROM and the string.
                switch (below(3)) {
                    case 0:
                        return "TRIM(" + e() + ")";
                    case 1:
                        return "TRIM(" + std::string(any(sides)) + "FROM " + e() + ")";
                    default:
                        return "TRIM(" + std::string(chance(50) ? any(sides) : "") + e() +
                               " FROM " + e() + ")";
                }
            }
            case 13:
                // Subqueries take the lowered depth d.
                return "(" + select(d) + ")";
            case 14:
                return "EXISTS (" + select(d) + ")";
            case 15:
                return access(d);
            case 16:
                // The {fn ...} escape around a call and the {ts ...} literal form.
                return "{fn ABS(" + e() + ")}";
            case 17:
                return "{ts '2020-01-01'}";
            default:
                return leaf();
        }
    }

    std::string literal_key() {
        // Keys with a doubled quote inside, the empty string and a space.
        static constexpr std::array<const char*, 4> keys = {"'k'", "'it''s'", "''", "'a b'"};
        return any(keys);
    }

    std::string select(int depth) {
        // Clause expressions are drawn at depth + 1; since apply calls select(d), that equals the
        // calling operator's own depth.
        const auto e = [this, depth] { return expr(Or, depth + 1); };
        std::string text = "SELECT";
        // DISTINCT has a 10% chance and ALL 0.9 × 10% = 9%, leaving 81% with neither.
        text += chance(10) ? " DISTINCT" : chance(10) ? " ALL" : "";
        if (chance(10)) {
            // The VALUE form takes one or two expressions, each possibly a name.* item.
            text += " VALUE " + list(2, [&] { return chance(20) ? name() + ".*" : e(); });
        } else {
            // Otherwise 1 to 3 items, each a star, a name.*, an expression aliased with or without
            // AS, or a bare expression.
            text += " " + list(3, [&]() -> std::string {
                        switch (below(5)) {
                            case 0:
                                return "*";
                            case 1:
                                return name() + ".*";
                            case 2:
                                return e() + " AS " + name();
                            case 3:
                                return e() + " " + name();
                            default:
                                return e();
                        }
                    });
        }
        // FROM is added 70% of the time and each later clause on its own draw, so WHERE, HAVING or
        // ORDER BY can appear without FROM.
        if (chance(70))
            text += " FROM " + datasource(depth);
        if (chance(40))
            text += " WHERE " + e();
        if (chance(15)) {
            text +=
                " GROUP BY " + list(2, [&] { return chance(30) ? e() + " AS " + name() : e(); });
            // AGGREGATE is drawn only after GROUP BY, half the time, and each of its items has an
            // alias.
            if (chance(50))
                text += " AGGREGATE " + list(2, [&] { return e() + " AS " + name(); });
        }
        if (chance(15))
            text += " HAVING " + e();
        if (chance(20)) {
            text += " ORDER BY " + list(2, [&] {
                        // A key is a position from 1 to 5, a qualified name or a name, followed by
                        // ASC, DESC or neither.
                        std::string key = chance(30)   ? std::to_string(below(5) + 1)
                                          : chance(50) ? name() + "." + name()
                                                       : name();
                        return key + (chance(30) ? " ASC" : chance(30) ? " DESC" : "");
                    });
        }
        if (chance(20)) {
            // Limits include OFFSET before LIMIT, the two-number LIMIT form and FETCH FIRST.
            static constexpr std::array<const char*, 6> limits = {
                " LIMIT 10",         " LIMIT 10 OFFSET 2", " OFFSET 3",
                " OFFSET 3 LIMIT 4", " LIMIT 5, 6",        " FETCH FIRST 7 ROWS ONLY"};
            text += any(limits);
        }
        return text;
    }

    std::string datasource(int depth) {
        // A first source and 0 to 2 joins; a fifth of joins use a comma, the rest a join keyword
        // with an ON condition 60% of the time, at depth - 1.
        std::string text = source_item(depth);
        for (int joins = static_cast<int>(below(3)); joins > 0; --joins) {
            if (chance(20)) {
                text += ", " + join_operand(depth);
                continue;
            }
            static constexpr std::array<const char*, 7> kinds = {
                " JOIN ",       " LEFT JOIN ",        " LEFT OUTER JOIN ",
                " RIGHT JOIN ", " RIGHT OUTER JOIN ", " INNER JOIN ",
                " CROSS JOIN "};
            text +=
                any(kinds) + join_operand(depth) + (chance(60) ? " ON " + expr(Or, depth - 1) : "");
        }
        return text;
    }

    // The first source is drawn exactly like any later join operand.
    std::string source_item(int depth) { return join_operand(depth); }

    std::string join_operand(int depth) {
        const int d = depth - 1;
        // At depth 0 or below, case 0 is forced and falls to the default collection, which ends
        // the recursion; otherwise both 0 and 5 reach the default, so collections get 2 of 6
        // draws.
        switch (depth <= 0 ? 0 : below(6)) {
            case 1:
                // A derived table always has an alias, with or without AS.
                return "(" + union_chain(d) + ")" + (chance(50) ? " AS " : " ") + name();
            case 2:
                // An array source of 1 or 2 expressions, always aliased with AS.
                return "[" + list(2, [&] { return expr(Or, d); }) + "] AS " + name();
            case 3: {
                std::string options;
                // FLATTEN gets options 60% of the time: 1 or 2 of SEPARATOR and DEPTH, repeats
                // allowed.
                if (chance(60)) {
                    options = " WITH " + list(2, [&] {
                                  return chance(50) ? std::string("SEPARATOR => '_'")
                                                    : std::string("DEPTH => 3");
                              });
                }
                return "FLATTEN(" + datasource(d) + options + ")";
            }
            case 4: {
                std::string options;
                // UNWIND gets 1 to 3 options 70% of the time, repeats allowed: one path, a
                // parenthesised list of one or two paths, an INDEX name, or OUTER in either case.
                if (chance(70)) {
                    options = " WITH " + list(3, [&]() -> std::string {
                                  switch (below(4)) {
                                      case 0:
                                          return "PATH => " + unwind_path();
                                      case 1:
                                          return "PATH => (" +
                                                 list(2, [&] { return unwind_path(); }) + ")";
                                      case 2:
                                          return "INDEX => " + name();
                                      default:
                                          return chance(50) ? "OUTER => TRUE" : "OUTER => false";
                                  }
                              });
                }
                return "UNWIND(" + datasource(d) + options + ")";
            }
            default: {
                static constexpr std::array<const char*, 5> collections = {"t", "coll", "`from`",
                                                                           "db2.t", "`my db`.`c`"};
                std::string text = any(collections);
                if (chance(50))
                    text += (chance(50) ? " AS " : " ") + name();
                return text;
            }
        }
    }

    std::string unwind_path() {
        // 1 to 3 name parts joined by dots; each part carries 0 to 2 bracket groups, which may be
        // empty or end in a trailing comma.
        return list(
            3,
            [&] {
                std::string part = name();
                for (int groups = static_cast<int>(below(3)); groups > 0; --groups) {
                    static constexpr std::array<const char*, 5> options = {
                        "", "INDEX => i", "OUTER => true", "INDEX => j, OUTER => FALSE",
                        "INDEX => k,"};
                    part.append("[").append(any(options)).append("]");
                }
                return part;
            },
            ".");
    }

    std::string union_chain(int depth) {
        // The separator is drawn once, before list runs, so every operator in one chain is the
        // same UNION or UNION ALL.
        return list(
            3, [&] { return select(depth); }, chance(50) ? " UNION " : " UNION ALL ");
    }

    std::string with_query(int depth) {
        // One or two named queries, each a union chain in parentheses, then a body chain, also in
        // parentheses.
        return "WITH " + list(2, [&] { return name() + " AS (" + union_chain(depth) + ")"; }) +
               " (" + union_chain(depth) + ")";
    }

    // The generator's only state; every choice draws from it in call order, so a seed fixes the
    // whole statement.
    std::mt19937 random_;
};

// The error's message text when its shape is a message, else its user message, else a fixed
// fallback.
std::string error_text(const parser::Error& error) {
    if (const auto* message = std::get_if<parser::Error::Message>(&error.shape()))
        return message->text;
    return error.user_message().value_or("unrecognized token");
}

// Parses the statement, prints it, and checks that the text parses back to the same tree and
// prints the same again. Then the same without the statement's grouping parentheses: the
// printer must put back exactly those that the tree needs.
void expect_round_trip(const std::string& statement) {
    const auto query = parser::parse_query(statement);
    ASSERT_TRUE(query.ok()) << "does not parse: " << statement << "\n  "
                            << error_text(query.error());
    // The text must parse, read back as an equal tree, and print to the same text again.
    const std::string text = printed(*query);
    const auto again = parser::parse_query(text);
    ASSERT_TRUE(again.ok()) << "the text of " << statement << "\n  is " << text
                            << "\n  and does not parse: " << error_text(again.error());
    EXPECT_TRUE(testing::tree_equal(*again, *query))
        << "the text of " << statement << "\n  is " << text << "\n  and reads back otherwise";
    EXPECT_EQ(printed(*again), text) << statement;

    // A clone with grouping removed is printed, so the parentheses in bare_text are only those the
    // printer itself added.
    const Query bare = testing::without_grouping(query->clone());
    const std::string bare_text = printed(bare);
    const auto bare_again = parser::parse_query(bare_text);
    ASSERT_TRUE(bare_again.ok()) << "without grouping, the text of " << statement << "\n  is "
                                 << bare_text
                                 << "\n  and does not parse: " << error_text(bare_again.error());
    // Reparsing puts grouping nodes back wherever the printer added parentheses, so they are
    // removed again before comparing with bare.
    EXPECT_TRUE(testing::tree_equal(testing::without_grouping(bare_again->clone()), bare))
        << "without grouping, the text of " << statement << "\n  is " << bare_text
        << "\n  and reads back otherwise";
}

TEST(RoundTrip, GeneratedStatementsPrintBackToTheirTree) {
    // Seeds 0 to 1999, one statement each; the trace names the seed so a failing statement can be
    // rebuilt.
    for (unsigned seed = 0; seed < 2000; ++seed) {
        StatementGenerator generator(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_round_trip(generator.statement());
        // A failed ASSERT inside expect_round_trip only ends that call, so the loop checks here
        // and stops at the first fatal failure.
        if (HasFatalFailure())
            return;
    }
}

TEST(RoundTrip, LoggedStatementsPrintBackToTheirTree) {
    // The path is relative to the working directory, so the test has to run where tests/data can
    // be found.
    std::ifstream corpus("tests/data/statements.sql");
    ASSERT_TRUE(corpus.is_open());
    std::string line;
    int statements = 0;
    while (std::getline(corpus, line)) {
        // One statement per line; blank lines and lines starting with -- are skipped.
        if (line.empty() || line.starts_with("--"))
            continue;
        ++statements;
        expect_round_trip(line);
    }
    // Keeps a corpus with no statements from passing without checking anything.
    EXPECT_GT(statements, 0);
}

// Where the printing rules leave a shape that no text of their own gives back: the text reads
// back as another tree (parentheses that the printer adds read back as a one-element tuple) or
// not at all.
TEST(RoundTrip, PrintingRulesPreventReadingBack) {
    // Each pair is a statement and the exact text printed for it, checked below along with the
    // failure to read back.
    const std::pair<const char*, const char*> cases[] = {
        // Three keywords of the lexer are missing from the printer's keyword set.
        {"SELECT `select`, `date`, `time`", "SELECT select, date, time"},
        // A subscripted path or type assertion is parenthesised.
        {"SELECT a.b[1], a::!INT[2]", "SELECT (a.b)[1], (a::!INT)[2]"},
        // Operands at the operator's own level are parenthesised for IS, BETWEEN, the type
        // assertion and a quantified comparison, whose grammar chains them bare.
        {"SELECT a IS NULL IS NULL", "SELECT (a IS NULL) IS NULL"},
        {"SELECT a BETWEEN 1 AND 2 BETWEEN 3 AND 4", "SELECT (a BETWEEN 1 AND 2) BETWEEN 3 AND 4"},
        {"SELECT a::!INT::!INT", "SELECT (a::!INT)::!INT"},
        {"SELECT a = b = ANY (SELECT 1)", "SELECT (a = b) = ANY(SELECT 1)"},
        // IS NOT, NOT LIKE and NOT BETWEEN are a NOT around the positive form, which binds
        // more loosely than the operator applied to it.
        {"SELECT a NOT LIKE b IS NULL", "SELECT (NOT a LIKE b) IS NULL"},
        {"SELECT a NOT BETWEEN 1 AND 2 IN (b)", "SELECT (NOT a BETWEEN 1 AND 2) IN (b)"},
        {"SELECT a IS NOT NULL IS NULL", "SELECT (NOT a IS NULL) IS NULL"},
        // A path step on an integer literal runs into it.
        {"SELECT 1 .b", "SELECT 1.b"},
        // CURRENT_TIMESTAMP has a call form with one argument only.
        {"SELECT now(DISTINCT)", "SELECT CURRENT_TIMESTAMP"},
        {"SELECT now(a, b), now(*)", "SELECT CURRENT_TIMESTAMP(a, b), CURRENT_TIMESTAMP(*)"},
    };
    for (const auto& [statement, text] : cases) {
        const auto query = parser::parse_query(statement);
        ASSERT_TRUE(query.ok()) << statement;
        EXPECT_EQ(printed(*query), text) << statement;
        const auto again = parser::parse_query(text);
        // Passes when the text fails to parse or parses to another tree; if a shape starts reading
        // back as the same tree, this check fails for that case.
        EXPECT_FALSE(again.ok() && testing::tree_equal(*again, *query)) << statement;
    }
}

}  // namespace
}  // namespace vantusql::ast
