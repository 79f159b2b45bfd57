/*
 * Builds syntax-tree pieces from token text: a LIKE node whose optional escape text must decode to
 * exactly one Unicode scalar value, and names read from quoted text by collapsing doubled quotes.
 * process_delimited_ident strips the delimiters and hands the inside to undouble.
 */
#include "vantusql/parser/util.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/utf8.hpp"

namespace vantusql::parser::util {

using ast::definitions::Box;
using ast::definitions::Expression;
using ast::definitions::LikeExpr;

common::Result<Box<Expression>, std::string> parse_like_expr(Box<Expression> expr,
                                                             Box<Expression> pattern,
                                                             std::optional<std::string> escape) {
    std::optional<char32_t> escape_char;
    if (escape) {
        std::size_t pos = 0;
        if (!escape->empty())
            escape_char = common::decode_utf8(*escape, pos);
        // An empty escape leaves escape_char unset; otherwise decoding stops after the first
        // character, so any bytes left over mean more than one character. "ab" stops at 1 of 2
        // bytes and fails, while the two-byte "é" stops at 2 of 2 and passes.
        if (!escape_char || pos != escape->size()) {
            return common::err(std::string("Escape character must be a string of length 1."));
        }
    }
    return std::make_unique<Expression>(LikeExpr{std::move(expr), std::move(pattern), escape_char});
}

std::string undouble(std::string_view text, char quote) {
    std::size_t found = text.find(quote);
    if (found == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0;; found = text.find(quote, pos)) {
        if (found == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        // The lexer admits a quote inside only doubled.
        out.append(text.substr(pos, found + 1 - pos));
        pos = found + 2;
    }
}

std::string process_delimited_ident(std::string_view token) {
    const char delimiter = token.empty() ? '\0' : token.front();
    if ((delimiter != '"' && delimiter != '`') || token.size() < 2) {
        // The lexer hands over only the two delimited-identifier tokens.
        std::fputs(
            "internal error: entered unreachable code: delimiters other than double-quote "
            "and backtick are not supported\n",
            stderr);
        std::abort();
    }
    // The token `a``b` gives the inner text a``b, then a`b.
    return undouble(token.substr(1, token.size() - 2), delimiter);
}

}  // namespace vantusql::parser::util
