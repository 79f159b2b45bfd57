// Intersection and the enumeration of alternatives.

#include <gtest/gtest.h>

#include "common/debug.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// Checks Schema::intersection three ways: against a table of operand pairs with expected results,
// against a case with alternatives on both sides, and against reference_intersection on 20000
// random pairs. reference_intersection simplifies both operands again at every level. It then
// recurses through any-of sets, arrays and documents, and gathers the surviving alternatives back
// into one schema with from_alternatives. The file also checks that cartesian_product pairs each
// left alternative with the right operand, and it checks the schema-set sizes of UNSAT and ANY.
// Each IntersectionCase holds two operands, the expected result and a name that is printed when a
// check fails.
struct IntersectionCase {
    const char* name;
    Schema a;
    Schema b;
    Schema expected;
};

TEST(Intersection, Table) {
    // An unstable document with FRESH statistics whose key "a" is required but may be MISSING or
    // INT; simplified_stats is the form expected back when it meets ANY_DOCUMENT: "a" becomes INT
    // and is no longer required, while the statistics and the unstable flag stay.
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
        // [] is in both.
        {"arrays of different items", arr(INT), arr(STRING), arr(UNSAT)},
        {"array with any array", arr(INT), arr(ANY), arr(INT)},
        {"array and document", arr(INT), doc({}), UNSAT},
        {"any-of with any-of", any_of({INT, STRING}), any_of({STRING, DOUBLE}), STRING},
        {"disjoint any-ofs", any_of({INT, STRING}), any_of({LONG, DOUBLE}), UNSAT},
        {"array in any-of", arr(ANY), any_of({INT, arr(STRING)}), arr(STRING)},
        {"any document keeps the other as simplified", ANY_DOCUMENT, with_stats, simplified_stats},
        {"the other way round", with_stats, ANY_DOCUMENT, simplified_stats},
        // {} is in both.
        {"empty document with itself", EMPTY_DOCUMENT, EMPTY_DOCUMENT, EMPTY_DOCUMENT},
        {"a key required on one side that the closed other side lacks",
         doc({{"a", INT}}, {"a"}), doc({{"b", INT}}), UNSAT},
        {"a required key whose values have nothing in common", doc({{"a", INT}}, {"a"}),
         doc({{"a", STRING}}), UNSAT},
        {"closed documents narrow keys", doc({{"a", INT}}, {"a"}),
         doc({{"a", any_of({INT, LONG})}}), doc({{"a", INT}}, {"a"})},
        {"key of a closed document against an open one", doc({{"a", INT}}, {"a"}),
         doc({{"b", STRING}}, {}, true), doc({{"a", INT}})},
        {"open left: conflicting key comes back with the right schema", doc({{"a", INT}}, {}, true),
         doc({{"a", STRING}}), doc({{"a", STRING}})},
        // {} is in both.
        {"closed left: conflicting key is dropped", doc({{"a", STRING}}),
         doc({{"a", INT}}, {}, true), EMPTY_DOCUMENT},
        {"open documents stay open", doc({{"a", INT}}, {}, true), doc({{"b", INT}}, {"b"}, true),
         doc({{"a", INT}, {"b", INT}}, {}, true)},
    };
    // Equality ignores statistics, so these checks cannot see whether FRESH survived; the extra
    // check after the loop reads key_overlap directly for that.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.intersection(c.b), c.expected) << c.name;
    }
    // Statistics of the document passed through are kept too.
    EXPECT_EQ(ANY_DOCUMENT->intersection(with_stats).as_document()->key_overlap, FRESH);
}

// Worked: INT meets INT, arr(INT) meets arr(INT or STRING) and gives arr(INT), and the closed
// document requiring x meets the open one whose x is ANY and gives itself; STRING has no partner
// on the left and is dropped.
TEST(Intersection, AlternativesOfBothSides) {
    const Schema a = any_of({INT, arr(INT), doc({{"x", INT}}, {"x"})});
    const Schema b = any_of({INT, STRING, arr(any_of({INT, STRING})), doc({{"x", ANY}}, {}, true)});
    EXPECT_EQ(a.intersection(b), any_of({INT, arr(INT), doc({{"x", INT}}, {"x"})}));
}

// ---- the intersection as first written: both operands simplified again at every level ----
// Its cost grows with the square of the depth, but it is the plain reading of the rules, and
// the intersection must give exactly its results.

Schema reference_intersection(const Schema& self, const Schema& other);

// Turns a list of per-alternative results into one schema by collecting them into a SchemaSet and
// passing it to schema_from_anyof_intersection.
Schema from_alternatives(std::vector<Schema> results) {
    return Schema::schema_from_anyof_intersection(SchemaSet::collect(std::move(results)));
}

// Intersects x with each member in turn and keeps only the results that are not UNSAT, so an empty
// list means that no member overlaps x.
std::vector<Schema> reference_each(const Schema& x, const SchemaSet& members) {
    std::vector<Schema> results;
    for (const Schema& m : members) {
        Schema r = reference_intersection(x, m);
        if (!r.is_unsat())
            results.push_back(std::move(r));
    }
    return results;
}

// Intersects two documents key by key; a side with no keys, nothing required, open and stable
// accepts any document, so the other side is returned as it is, statistics included.
Schema reference_documents(const Document& d, const Document& e) {
    const auto any_document = [](const Document& x) {
        return x.keys.empty() && x.required.empty() && x.additional_properties && !x.unstable;
    };
    if (any_document(d))
        return Schema(e);
    if (any_document(e))
        return Schema(d);
    // A key is certain when it is required and its schema cannot be MISSING, so every matching
    // document carries it.
    const auto certain = [](const Document& x, const std::string& key, const Schema& value) {
        return x.required.contains(key) && value.satisfies(MISSING) == Satisfaction::Not;
    };
    Document result;
    for (const auto& [key, ours] : d.keys) {
        if (const Schema* theirs = e.keys.get(key)) {
            Schema both = reference_intersection(ours, *theirs);
            // An empty overlap on a key empties the whole result only if one side must carry that
            // key; otherwise the key is left out, since documents without it still match both
            // sides.
            if (both.is_unsat()) {
                if (certain(d, key, ours) || certain(e, key, *theirs))
                    return UNSAT;
                continue;
            }
            result.keys.insert_or_assign(key, std::move(both));
            // The key is required in the result if either side requires it.
            if (d.required.contains(key) || e.required.contains(key))
                result.required.insert(key);
        } else if (e.additional_properties) {
            result.keys.insert_or_assign(key, ours);
        } else if (certain(d, key, ours)) {
            return UNSAT;
        }
    }
    // Mirror check: a closed left side cannot match a document that must carry a key the left side
    // lacks.
    if (!d.additional_properties) {
        for (const auto& [key, theirs] : e.keys) {
            if (!d.keys.contains(key) && certain(e, key, theirs))
                return UNSAT;
        }
    }
    // An open left side admits every key of the right side. This also brings back keys skipped for
    // an empty overlap. Worked: open {a: INT} against closed {a: STRING} skips a at the first
    // loop, then adds it here as STRING, which gives doc({{"a", STRING}}).
    if (d.additional_properties) {
        for (const auto& [key, theirs] : e.keys) {
            if (!result.keys.contains(key))
                result.keys.insert_or_assign(key, theirs);
        }
    }
    // The result admits unlisted keys only when both sides do.
    result.additional_properties = d.additional_properties && e.additional_properties;
    return Schema(std::move(result));
}

// Reading of the intersection rules that simplifies both operands first and recurses on simplified
// parts, so its cost grows with depth squared.
Schema reference_intersection(const Schema& self, const Schema& other) {
    const Schema a = self.simplify();
    const Schema b = other.simplify();
    // ANY is the identity and UNSAT absorbs; this order makes ANY with UNSAT give UNSAT.
    if (a.is_any())
        return b;
    if (b.is_any())
        return a;
    if (a.is_unsat() || b.is_unsat())
        return UNSAT;
    const SchemaSet* sa = a.as_any_of();
    const SchemaSet* sb = b.as_any_of();
    // With both sides any-of, each left member meets every right member; the non-empty results for
    // that member are folded into one schema, and the results for all members are folded again.
    if (sa && sb) {
        std::vector<Schema> results;
        for (const Schema& s : *sa) {
            Schema r = from_alternatives(reference_each(s, *sb));
            if (!r.is_unsat())
                results.push_back(std::move(r));
        }
        return from_alternatives(std::move(results));
    }
    // With one side any-of, MISSING or an atomic survives only if the set holds it exactly, while
    // an array or document meets each member and the results are folded.
    if (sa || sb) {
        const SchemaSet& set = sa ? *sa : *sb;
        const Schema& x = sa ? b : a;
        if (x.is_missing() || x.as_atomic())
            return set.contains(x) ? x : UNSAT;
        if (x.as_array() || x.as_document())
            return from_alternatives(reference_each(x, set));
        return UNSAT;
    }
    // Schemas of different kinds never overlap; past this point a and b have the same kind.
    if (a.kind() != b.kind())
        return UNSAT;
    if (a.is_missing())
        return MISSING;
    if (a.as_atomic())
        return *a.as_atomic() == *b.as_atomic() ? a : UNSAT;
    // Arrays intersect through their items, so disjoint items give arr(UNSAT) rather than UNSAT,
    // because the empty array matches both.
    if (a.as_array()) {
        return arr(reference_intersection(*a.as_array(), *b.as_array()));
    }
    if (a.as_document())
        return reference_documents(*a.as_document(), *b.as_document());
    return UNSAT;
}

// The fixed seed makes every run draw the same 20000 pairs of depth up to 4; on a mismatch both
// operands and both results are printed.
TEST(Intersection, AgreesWithTheRulesReadPlainlyOnRandomSchemas) {
    std::mt19937 rng(20261214);
    for (int i = 0; i < 20000; ++i) {
        const Schema a = random_schema(rng, 4);
        const Schema b = random_schema(rng, 4);
        const Schema expected = reference_intersection(a, b);
        const Schema actual = a.intersection(b);
        ASSERT_TRUE(identical(actual, expected))
            << common::debug_string(a) << "\n  with " << common::debug_string(b) << "\n  gives "
            << common::debug_string(actual) << "\n  not " << common::debug_string(expected);
    }
}

// Worked: any_of({INT, LONG}) with DOUBLE gives two pairs in member order, (INT, DOUBLE) then
// (LONG, DOUBLE).
TEST(CartesianProduct, PairsEveryAlternative) {
    const auto pairs = any_of({INT, LONG}).cartesian_product(DOUBLE);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::pair(INT, DOUBLE));
    EXPECT_EQ(pairs[1], std::pair(LONG, DOUBLE));

    // ANY unfolds into its 22 alternatives, from MISSING to ANY_DOCUMENT, and the single-member
    // any-of on the right is paired as its member DOUBLE.
    const auto unfolded = ANY.cartesian_product(any_of({DOUBLE}));
    ASSERT_EQ(unfolded.size(), 22u);
    EXPECT_EQ(unfolded.front(), std::pair(MISSING, DOUBLE));
    EXPECT_EQ(unfolded.back(), std::pair(ANY_DOCUMENT.get(), DOUBLE));

    // UNSAT counts as a one-member set, while ANY's set has the same 22 members as its unfolded
    // form.
    EXPECT_EQ(UNSAT.schema_set().size(), 1u);
    EXPECT_EQ(ANY.schema_set().size(), 22u);
}

}  // namespace
}  // namespace vantusql::schema::testing
