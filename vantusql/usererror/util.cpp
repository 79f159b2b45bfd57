/*
 * Ranks candidate tokens by edit distance to a misspelt token. levenshtein decodes both texts to
 * code points and runs a row-by-row dynamic program. generate_suggestion keeps candidates at
 * distance 1 or 2, nearest first. An exact match stops it with an error text that names the token
 * and the whole candidate list, written by list_literal.
 */
#include "vantusql/usererror/util.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/utf8.hpp"

namespace vantusql::usererror::util {
namespace {

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, since each code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out += common::decode_utf8(text, pos);
    return out;
}

// The list as a literal: ["a", "b \" c"].
std::string list_literal(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += '"';
        for (const char c : items[i]) {
            // Only quote and backslash are escaped; every other byte is copied as it is.
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

std::size_t levenshtein(std::string_view a, std::string_view b) {
    const std::u32string s = code_points(a);
    const std::u32string t = code_points(b);
    // One row of the distance matrix at a time.
    std::vector<std::size_t> row(t.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= s.size(); ++i) {
        // diagonal holds the previous row's value at j - 1, which is the cost of reaching the
        // prefixes without their last characters.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= t.size(); ++j) {
            const std::size_t above = row[j];
            // Deletion comes from above, insertion from the left, and substitution or match from
            // the diagonal; the cheapest of the three wins.
            row[j] =
                std::min({above + 1, row[j - 1] + 1, diagonal + (s[i - 1] == t[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    // An empty first text skips the loop and returns the seeded row's last value, t.size(); for
    // example, "" against "abc" gives 3.
    return row[t.size()];
}

common::Result<std::vector<std::string>, std::string> generate_suggestion(
    std::string_view token, const std::vector<std::string>& candidates) {
    // Pointers into candidates, which outlives this call, so strings are copied only once, at the
    // end.
    std::vector<std::pair<std::size_t, const std::string*>> kept;
    for (const auto& candidate : candidates) {
        const std::size_t distance = levenshtein(token, candidate);
        // Returns at once, even if nearer candidates were already kept.
        if (distance == 0) {
            return common::err("Unexpected edit distance of 0 found with input: " +
                               std::string(token) + " and expected: " + list_literal(candidates));
        }
        if (distance <= 2)
            kept.emplace_back(distance, &candidate);
    }
    // A stable sort keeps input order among candidates at equal distance.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> suggestions;
    suggestions.reserve(kept.size());
    for (const auto& [distance, candidate] : kept)
        suggestions.push_back(*candidate);
    return suggestions;
}

}  // namespace vantusql::usererror::util
