/*
 * Checks jaro and jaro_winkler against known values to within 1e-6, including the edge cases: two
 * empty strings score 1, one empty string scores 0, and strings with no common characters score 0.
 */
#include "vantudb/options/similarity.hpp"

#include <gtest/gtest.h>

namespace vantudb::client::options {
namespace {

TEST(SimilarityTest, MatchesTheTextbookValues) {
    struct Case {
        std::string_view a;
        std::string_view b;
        double jaro;
        double jaro_winkler;
    };
    // Although "éa" and "éb" share a leading é, Jaro-Winkler adds no prefix bonus at this low a
    // Jaro score.
    const Case cases[] = {
        {"MARTHA", "MARHTA", 0.944444, 0.961111},
        {"DIXON", "DICKSONX", 0.766667, 0.813333},
        {"DWAYNE", "DUANE", 0.822222, 0.84},
        {"", "", 1.0, 1.0},
        {"a", "", 0.0, 0.0},
        {"abc", "xyz", 0.0, 0.0},
        // Characters, not bytes: each é is one character.
        {"éa", "éb", 0.666667, 0.666667},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(jaro(c.a, c.b), c.jaro, 1e-6) << c.a << " / " << c.b;
        EXPECT_NEAR(jaro_winkler(c.a, c.b), c.jaro_winkler, 1e-6) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace vantudb::client::options
