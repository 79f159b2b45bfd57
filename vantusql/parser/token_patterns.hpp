#pragma once
// The lexer's token table: 141 rows, each a regular expression (RE2 syntax, matched against
// UTF-8) and whether its matches are skipped. Row order decides ties: of the rows that match
// the longest text, the highest-numbered wins. The scanner itself is generated from lexer.re;
// this table is the reference it is checked against.

#include <string>
#include <vector>

namespace vantusql::parser {

struct TokenPattern {
    std::string pattern;
    bool skip;  // comments and white space
};

const std::vector<TokenPattern>& token_patterns();

}  // namespace vantusql::parser
