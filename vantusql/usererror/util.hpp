#pragma once
// Suggestions for a misspelt token.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vantusql::usererror::util {

// The Levenshtein distance between two texts, counted in Unicode scalar values, characters
// compared exactly.
std::size_t levenshtein(std::string_view a, std::string_view b);

// The candidates within an edit distance of 2 of the token, nearest first; candidates at equal
// distance keep their order. A candidate equal to the token is an error: no suggestion can be
// made then, and the text says so.
common::Result<std::vector<std::string>, std::string> generate_suggestion(
    std::string_view token, const std::vector<std::string>& candidates);

}  // namespace vantusql::usererror::util
