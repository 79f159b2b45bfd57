/*
 * Compiles a glob text into a flat list of tokens (a literal character, "?", a run of "*", or a
 * bracketed class) and matches whole names against that list. compile decodes the text into code
 * points first and keeps each one's byte offset, so a syntax error can point at the "[" it
 * concerns. matches decodes the name the same way and walks tokens and characters side by side.
 * The Pattern keeps its source text beside the tokens, so as_str returns exactly what was
 * compiled.
 */
#include "schema_builder/glob.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace schema_builder::glob {

namespace {

// The loop relies on decode_utf8 moving pos past each character it reads.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the reservation never has to grow.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(common::decode_utf8(text, pos));
    }
    return out;
}

}  // namespace

std::string PatternError::to_string() const {
    return fmt::format("Pattern syntax error near position {}: {}", position, message);
}

// AnySequence accepts every character here, but matches handles stars itself before it asks
// accepts.
bool Pattern::Token::accepts(char32_t c) const {
    switch (kind) {
        case Kind::Char:
            return c == ch;
        case Kind::AnyChar:
            return true;
        case Kind::AnySequence:
            return true;
        case Kind::Class:
            break;
    }
    // A class accepts c when some range holds it, inclusive at both ends, and "!" flips the
    // answer: "[!a-c]" rejects "b" because member is true and negated is true.
    bool member = false;
    for (const Range& range : ranges) {
        if (range.low <= c && c <= range.high) {
            member = true;
            break;
        }
    }
    return member != negated;
}

common::Result<Pattern, PatternError> Pattern::compile(std::string_view text) {
    Pattern pattern;
    pattern.source_ = std::string(text);
    // Byte offsets of each code point, for the error position.
    std::vector<std::size_t> offsets;
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        chars.push_back(common::decode_utf8(text, pos));
    }
    std::size_t i = 0;
    // The only syntax error is a class without its closing "]"; every other character, including a
    // lone "]" or "!", becomes a literal.
    while (i < chars.size()) {
        const char32_t c = chars[i];
        if (c == U'?') {
            pattern.tokens_.push_back({Token::Kind::AnyChar});
            ++i;
        } else if (c == U'*') {
            // A run of stars is one wildcard.
            if (pattern.tokens_.empty() ||
                pattern.tokens_.back().kind != Token::Kind::AnySequence) {
                pattern.tokens_.push_back({Token::Kind::AnySequence});
            }
            ++i;
        } else if (c == U'[') {
            Token token{Token::Kind::Class};
            std::size_t start = i + 1;
            // "!" negates only right after "["; anywhere else in the class it is a member.
            if (start < chars.size() && chars[start] == U'!') {
                token.negated = true;
                ++start;
            }
            // The first member may be "]" itself, so the search for the end starts after it.
            std::size_t close = start + 1;
            while (close < chars.size() && chars[close] != U']') {
                ++close;
            }
            if (close >= chars.size()) {
                return common::err(PatternError{offsets[i], "unclosed character class"});
            }
            for (std::size_t j = start; j < close;) {
                // A "-" between two members makes a range. In "[a-]" the "-" stands just before
                // "]", so j + 2 < close fails and both "a" and "-" become single members.
                if (j + 2 < close && chars[j + 1] == U'-') {
                    token.ranges.push_back({chars[j], chars[j + 2]});
                    j += 3;
                } else {
                    token.ranges.push_back({chars[j], chars[j]});
                    ++j;
                }
            }
            pattern.tokens_.push_back(std::move(token));
            // Parsing resumes after the closing "]".
            i = close + 1;
        } else {
            Token token{Token::Kind::Char};
            token.ch = c;
            pattern.tokens_.push_back(std::move(token));
            ++i;
        }
    }
    return pattern;
}

bool Pattern::matches(std::string_view name) const {
    const std::vector<char32_t> chars = code_points(name);
    // Greedy matching with one backtrack point (the latest star): quadratic at worst, never
    // exponential.
    std::size_t t = 0;
    std::size_t c = 0;
    // tokens_.size() means no star seen yet, so a mismatch before the first star fails at once.
    std::size_t star_token = tokens_.size();
    std::size_t star_char = 0;
    while (c < chars.size()) {
        if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnySequence) {
            star_token = t++;
            star_char = c;
        } else if (t < tokens_.size() && tokens_[t].accepts(chars[c])) {
            ++t;
            ++c;
        } else if (star_token != tokens_.size()) {
            t = star_token + 1;
            c = ++star_char;
        } else {
            return false;
        }
    }
    // The name is used up, so only trailing stars may remain, each matching nothing; an empty name
    // thus matches "" or "*".
    while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnySequence) {
        ++t;
    }
    return t == tokens_.size();
}

}  // namespace schema_builder::glob
