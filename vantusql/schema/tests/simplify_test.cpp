// Simplification to the normal form.

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

struct SimplifyCase {
    const char* name;
    Schema input;
    Schema expected;
};

TEST(Simplify, Table) {
    const std::vector<SimplifyCase> cases = {
        {"empty any-of", any_of({}), UNSAT},
        {"nested empty any-of", any_of({any_of({})}), UNSAT},
        {"empty any-of among others stays as unsat", any_of({any_of({}), INT}),
         any_of({UNSAT, INT})},
        {"single member unwrapped", any_of({INT}), INT},
        {"inside an array", arr(any_of({INT})), arr(INT)},
        {"any absorbs", any_of({ANY, STRING}), ANY},
        {"nested any absorbs", any_of({any_of({ANY}), MISSING}), ANY},
        {"nested any-ofs flattened", any_of({any_of({INT, LONG}), any_of({LONG, DOUBLE})}),
         any_of({INT, LONG, DOUBLE})},
        {"nullish unchanged", any_of({MISSING, NUL}), any_of({MISSING, NUL})},
        {"optional key", doc({{"a", any_of({MISSING, INT})}}, {"a"}), doc({{"a", INT}})},
        {"missing key dropped", doc({{"a", MISSING}, {"b", INT}}, {"a", "b"}),
         doc({{"b", INT}}, {"b"})},
        {"only-missing key dropped", doc({{"a", any_of({MISSING})}}, {"a"}), doc({})},
        {"unsat key dropped", doc({{"a", UNSAT}}, {"a"}), doc({})},
        {"any key stays, not required", doc({{"a", ANY}}, {"a"}), doc({{"a", ANY}})},
        {"unsat member stays in an optional key",
         doc({{"a", any_of({UNSAT, MISSING, INT})}}, {"a"}), doc({{"a", any_of({UNSAT, INT})}})},
        {"unknown required name stays", doc({{"a", INT}}, {"a", "zz"}),
         doc({{"a", INT}}, {"a", "zz"})},
        {"documents merged", any_of({doc({{"a", INT}}, {"a"}), doc({{"b", INT}}, {"b"})}),
         doc({{"a", INT}, {"b", INT}})},
        {"nested schemas simplified", arr(doc({{"a", arr(any_of({any_of({STRING})}))}}, {"a"})),
         arr(doc({{"a", arr(STRING)}}, {"a"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Schema result = c.input.simplify();
        EXPECT_EQ(result, c.expected);
        // The normal form is a fixed point.
        EXPECT_EQ(result.simplify(), result);
    }
}

TEST(Simplify, KeepsDocumentFlagsAndStatistics) {
    const KeyOverlapStats stats{0.4, 0.7, 9};
    const Schema input(document({{"a", any_of({MISSING, INT})}}, {"a"}, true, stats, true));
    const Schema result = input.simplify();
    const Document& d = *result.as_document();
    EXPECT_EQ(d.key_overlap, stats);
    EXPECT_TRUE(d.additional_properties);
    EXPECT_TRUE(d.unstable);

    // A single document among alternatives is kept exactly, statistics included.
    const Schema alone =
        any_of({Schema(document({{"a", INT}}, {"a"}, false, stats)), INT}).simplify();
    EXPECT_EQ(alone.as_any_of()->size(), 2u);
    EXPECT_EQ((alone.as_any_of()->end() - 1)->as_document()->key_overlap, stats);

    // Two measured documents merge through the document union, which counts the union.
    const Schema merged = any_of({sampled({{"a", INT}}), sampled({{"b", INT}})}).simplify();
    EXPECT_EQ(merged.as_document()->key_overlap, (KeyOverlapStats{0.0, 0.8, 1}));
}

}  // namespace
}  // namespace vantusql::schema::testing
