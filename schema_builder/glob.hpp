#pragma once
// Glob patterns for namespace names.
//
// The whole name must match. "?" matches any one character and "*" any run of characters, "."
// and "/" included; brackets enclose a character class of single characters and ranges ("a-z"),
// negated by a "!" right after the opening bracket, and a "]" right after the opening bracket
// (or after "[!") is a member, not the end. Matching is case-sensitive and works on Unicode
// scalar values (bytes that are not UTF-8 count one character each).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace schema_builder::glob {

// Why a text is not a glob pattern.
struct PatternError {
    std::size_t position = 0;  // byte offset of the offending "["
    std::string message;

    // "Pattern syntax error near position {}: {}"
    std::string to_string() const;
    bool operator==(const PatternError&) const = default;
};

class Pattern {
  public:
    static common::Result<Pattern, PatternError> compile(std::string_view text);

    bool matches(std::string_view name) const;
    const std::string& as_str() const { return source_; }

  private:
    struct Range {
        char32_t low;
        char32_t high;
    };
    struct Token {
        enum class Kind : unsigned char { Char, AnyChar, AnySequence, Class } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<Range> ranges;

        bool accepts(char32_t c) const;
    };

    std::string source_;
    std::vector<Token> tokens_;
};

}  // namespace schema_builder::glob
