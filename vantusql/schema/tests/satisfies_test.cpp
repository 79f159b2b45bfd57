// The containment test.

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

constexpr auto NOT = Satisfaction::Not;
constexpr auto MAY = Satisfaction::May;
constexpr auto MUST = Satisfaction::Must;

// One row of the table: self.satisfies(other) must equal expected, and name is printed with any
// mismatch.
struct SatisfiesCase {
    const char* name;
    Schema self;
    Schema other;
    Satisfaction expected;
};

TEST(Satisfies, Table) {
    // A closed document whose single key "a" is an int and not required; three rows below use it
    // as the other side to show how an absent key is read.
    const Schema closed_a_int = doc({{"a", INT}});
    // Read from the rows, the answer has three values: MUST when self fits other, NOT when it
    // cannot, and MAY when it fits only in part. For example, any_of({INT, STRING}) against
    // any_of({INT, LONG}) gives MAY because INT fits and STRING does not. An empty any_of behaves
    // like UNSAT here, and there is no numeric widening: INT against LONG is NOT.
    const std::vector<SatisfiesCase> cases = {
        {"unsat satisfies unsat", UNSAT, UNSAT, MUST},
        {"unsat satisfies anything", UNSAT, INT, MUST},
        {"empty any-of satisfies unsat", any_of({}), UNSAT, MUST},
        {"empty any-of satisfies anything", any_of({}), INT, MUST},
        {"nothing else satisfies unsat", INT, UNSAT, NOT},
        {"any-of does not satisfy unsat", any_of({INT}), UNSAT, NOT},
        {"everything satisfies any", doc({{"a", INT}}), ANY, MUST},
        {"any satisfies any", ANY, ANY, MUST},
        {"any may satisfy an atomic", ANY, INT, MAY},
        {"any may satisfy an any-of", ANY, any_of({INT, LONG}), MAY},
        {"optional value may be missing", any_of({MISSING, INT}), MISSING, MAY},
        {"only missing must be missing", any_of({MISSING}), MISSING, MUST},
        {"numbers are never missing", any_of({INT, LONG}), MISSING, NOT},
        {"atomic in alternatives", INT, any_of({INT, LONG}), MUST},
        {"atomic not in alternatives", INT, any_of({LONG, DOUBLE}), NOT},
        {"no numeric widening", INT, LONG, NOT},
        {"partly contained alternatives", any_of({INT, STRING}), any_of({INT, LONG}), MAY},
        {"array items", arr(INT), arr(any_of({INT, LONG})), MUST},
        {"array into any array", arr(INT), arr(ANY), MUST},
        {"any array into int array", arr(ANY), arr(INT), MAY},
        {"array is no document", arr(INT), doc({}), NOT},
        {"missing is not an atomic", MISSING, NUL, NOT},
        {"equal documents", doc({{"a", INT}}, {"a"}), doc({{"a", INT}}, {"a"}), MUST},
        {"equal open documents", doc({{"a", INT}}, {}, true), doc({{"a", INT}}, {}, true), MUST},
        {"any document accepts every document", doc({{"a", arr(INT)}}, {"a"}), ANY_DOCUMENT, MUST},
        {"open into closed is at best may", doc({{"a", INT}}, {"a"}, true), closed_a_int, MAY},
        {"absent key of a closed document is missing", doc({}), closed_a_int, NOT},
        {"absent key of an open document is anything", doc({}, {}, true), closed_a_int, MAY},
        {"required key the other cannot have", doc({{"a", INT}}, {"a"}), doc({}), NOT},
        {"extra optional key of a closed document", doc({{"a", INT}, {"b", INT}}, {"a"}),
         doc({{"a", INT}}, {"a"}), MAY},
        {"other requires a key we have but do not require", doc({{"a", INT}}),
         doc({{"a", INT}}, {"a"}), MAY},
        {"other requires a key a closed document lacks", doc({{"b", INT}}, {}, false),
         doc({{"b", INT}}, {"a"}, true), NOT},
        {"other requires a key an open document lacks", doc({{"b", INT}}, {}, true),
         doc({{"b", INT}}, {"a"}, true), MAY},
        {"key schema not contained", doc({{"a", STRING}}), doc({{"a", INT}}, {}, true), NOT},
        {"alternatives fold must and not into may", any_of({INT, doc({})}), doc({}, {}, true), MAY},
    };
    // EXPECT_EQ does not stop the loop, so every failing row is reported, each under its own name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.self.satisfies(c.other), c.expected) << c.name;
    }
}

// Each kind of schema must satisfy itself with MUST: missing, atomic, array, closed and open
// documents, unions, the shared constants and ANY.
TEST(Satisfies, EverySchemaSatisfiesItself) {
    const std::vector<Schema> schemas = {
        MISSING,
        INT,
        arr(INT),
        arr(ANY),
        doc({{"a", INT}}, {"a"}),
        doc({{"a", INT}}, {}, true),
        any_of({NUL, INT}),
        *GEO,
        *UNFOLDED_ANY,
        ANY,
    };
    for (const Schema& s : schemas)
        EXPECT_EQ(s.satisfies(s), MUST);
    // An empty alternative set on the other side gives NOT even for MISSING, since there is no
    // alternative to fit. Compare the table, where an empty any_of on the self side gives MUST.
    EXPECT_EQ(MISSING.satisfies_any_of(SchemaSet{}), NOT);
}

}  // namespace
}  // namespace vantusql::schema::testing
