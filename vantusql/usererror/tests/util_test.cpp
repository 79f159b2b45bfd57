/*
 * Tests the edit distance on ASCII and multi-byte UTF-8 text, then the suggestion list. The
 * suggestion tests cover the cutoff at distance 2, the nearest-first stable order, and the error
 * raised when a candidate equals the token.
 */
#include "vantusql/usererror/util.hpp"

#include <gtest/gtest.h>

namespace vantusql::usererror::util {
namespace {

TEST(Levenshtein, CountsEditsInCharacters) {
    // Swapping two letters costs two substitutions, because a transposition is not counted as one
    // edit.
    EXPECT_EQ(levenshtein("FORM", "FROM"), 2u);
    EXPECT_EQ(levenshtein("", "abc"), 3u);
    EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
    // Five letters differ only in case and one letter is inserted: 5 + 1 = 6.
    EXPECT_EQ(levenshtein("selct", "SELECT"), 6u);  // case matters
    // One character each, though two and three bytes in UTF-8.
    EXPECT_EQ(levenshtein("\xC3\xA9", "e"), 1u);
    EXPECT_EQ(levenshtein("\xE2\x82\xAC", "\xC3\xA9"), 1u);
}

// Against FORM, FOR is at distance 1 and FROM at 2, so FOR comes first though listed later.
// Against y, the two punctuation candidates tie at 1 and keep their list order; every other
// candidate is 3 or more.
TEST(GenerateSuggestion, KeepsNearCandidatesNearestFirstInStableOrder) {
    const std::vector<std::string> candidates = {"JOIN", ",", "FROM", ";", "FOR", "UNION"};
    EXPECT_EQ(generate_suggestion("FORM", candidates).value(),
              (std::vector<std::string>{"FOR", "FROM"}));
    EXPECT_EQ(generate_suggestion("y", candidates).value(), (std::vector<std::string>{",", ";"}));
    EXPECT_TRUE(generate_suggestion("SELECTED", candidates).value().empty());
}

TEST(GenerateSuggestion, RefusesACandidateEqualToTheToken) {
    const auto result = generate_suggestion("INT", {"ADD", "\"", "a\\b", "INT"});
    ASSERT_FALSE(result.ok());
    // Quotes and backslashes inside the candidates come out backslash-escaped in the listed
    // literal.
    EXPECT_EQ(
        result.error(),
        "Unexpected edit distance of 0 found with input: INT and expected: [\"ADD\", \"\\\"\", "
        "\"a\\\\b\", \"INT\"]");
}

}  // namespace
}  // namespace vantusql::usererror::util
