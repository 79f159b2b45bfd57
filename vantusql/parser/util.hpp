#pragma once
// Grammar helpers shared by several productions.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vantusql/ast/definitions.hpp"

namespace vantusql::parser::util {

// expr LIKE pattern [ESCAPE 'c']: the escape text must be exactly one character (a Unicode
// scalar value, whatever its UTF-8 length), else "Escape character must be a string of
// length 1.".
common::Result<ast::definitions::Box<ast::definitions::Expression>, std::string> parse_like_expr(
    ast::definitions::Box<ast::definitions::Expression> expr,
    ast::definitions::Box<ast::definitions::Expression> pattern, std::optional<std::string> escape);

// The text with each doubled quote character read as one.
std::string undouble(std::string_view text, char quote);

// The name a delimited-identifier token stands for: the text between its delimiters (its first
// and last character, a double quote or a backtick), each doubled delimiter read as one.
std::string process_delimited_ident(std::string_view token);

}  // namespace vantusql::parser::util
