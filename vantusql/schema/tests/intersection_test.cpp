// Intersection and the enumeration of alternatives.

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

struct IntersectionCase {
    const char* name;
    Schema a;
    Schema b;
    Schema expected;
};

TEST(Intersection, Table) {
    const Schema with_stats(document({{"a", any_of({MISSING, INT})}}, {"a"}, false, FRESH, true));
    const Schema simplified_stats(document({{"a", INT}}, {}, false, FRESH, true));
    const std::vector<IntersectionCase> cases = {
        {"any on the left", ANY, any_of({INT}), INT},
        {"any on the right", any_of({INT}), ANY, INT},
        {"any with any", ANY, ANY, ANY},
        {"unsat with any", UNSAT, ANY, UNSAT},
        {"different atomics", INT, LONG, UNSAT},
        {"atomic in any-of", INT, any_of({INT, LONG}), INT},
        {"atomic not in any-of", INT, any_of({LONG, DOUBLE}), UNSAT},
        {"missing in any-of", MISSING, any_of({MISSING, NUL}), MISSING},
        {"missing and null", MISSING, NUL, UNSAT},
        {"arrays of different items", arr(INT), arr(STRING), UNSAT},
        {"array with any array", arr(INT), arr(ANY), arr(INT)},
        {"array and document", arr(INT), doc({}), UNSAT},
        {"any-of with any-of", any_of({INT, STRING}), any_of({STRING, DOUBLE}), STRING},
        {"disjoint any-ofs", any_of({INT, STRING}), any_of({LONG, DOUBLE}), UNSAT},
        {"array in any-of", arr(ANY), any_of({INT, arr(STRING)}), arr(STRING)},
        {"any document keeps the other as simplified", ANY_DOCUMENT, with_stats, simplified_stats},
        {"the other way round", with_stats, ANY_DOCUMENT, simplified_stats},
        {"empty document with itself has no keys", EMPTY_DOCUMENT, EMPTY_DOCUMENT, UNSAT},
        {"closed documents narrow keys", doc({{"a", INT}}, {"a"}),
         doc({{"a", any_of({INT, LONG})}}), doc({{"a", INT}}, {"a"})},
        {"key of a closed document against an open one", doc({{"a", INT}}, {"a"}),
         doc({{"b", STRING}}, {}, true), doc({{"a", INT}})},
        {"open left: conflicting key comes back with the right schema", doc({{"a", INT}}, {}, true),
         doc({{"a", STRING}}), doc({{"a", STRING}})},
        {"closed left: conflicting key is dropped", doc({{"a", STRING}}),
         doc({{"a", INT}}, {}, true), UNSAT},
        {"open documents stay open", doc({{"a", INT}}, {}, true), doc({{"b", INT}}, {"b"}, true),
         doc({{"a", INT}, {"b", INT}}, {}, true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.intersection(c.b), c.expected) << c.name;
    }
    // Statistics of the document passed through are kept too.
    EXPECT_EQ(ANY_DOCUMENT->intersection(with_stats).as_document()->key_overlap, FRESH);
}

TEST(Intersection, AlternativesOfBothSides) {
    const Schema a = any_of({INT, arr(INT), doc({{"x", INT}}, {"x"})});
    const Schema b = any_of({INT, STRING, arr(any_of({INT, STRING})), doc({{"x", ANY}}, {}, true)});
    EXPECT_EQ(a.intersection(b), any_of({INT, arr(INT), doc({{"x", INT}}, {"x"})}));
}

TEST(CartesianProduct, PairsEveryAlternative) {
    const auto pairs = any_of({INT, LONG}).cartesian_product(DOUBLE);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::pair(INT, DOUBLE));
    EXPECT_EQ(pairs[1], std::pair(LONG, DOUBLE));

    const auto unfolded = ANY.cartesian_product(any_of({DOUBLE}));
    ASSERT_EQ(unfolded.size(), 22u);
    EXPECT_EQ(unfolded.front(), std::pair(MISSING, DOUBLE));
    EXPECT_EQ(unfolded.back(), std::pair(ANY_DOCUMENT.get(), DOUBLE));

    EXPECT_EQ(UNSAT.schema_set().size(), 1u);
    EXPECT_EQ(ANY.schema_set().size(), 22u);
}

}  // namespace
}  // namespace vantusql::schema::testing
