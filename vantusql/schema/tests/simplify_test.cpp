// Simplification to the normal form.

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// One row: input.simplify() must equal expected.
struct SimplifyCase {
    const char* name;
    Schema input;
    Schema expected;
};

TEST(Simplify, Table) {
    // Together the rows give the rules. An empty any_of becomes UNSAT but stays as an UNSAT member
    // among others, and a single member is unwrapped. ANY absorbs the rest, and nested unions are
    // flattened with duplicates removed. A key that must be missing, or is UNSAT, is dropped; a
    // key that may be missing loses MISSING and its required name. Required names with no key
    // stay, and documents among alternatives merge into one.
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
        // The trace labels both expectations below, including the fixed-point check.
        SCOPED_TRACE(c.name);
        const Schema result = c.input.simplify();
        EXPECT_EQ(result, c.expected);
        // The normal form is a fixed point.
        EXPECT_EQ(result.simplify(), result);
    }
}

TEST(Simplify, KeepsDocumentFlagsAndStatistics) {
    const KeyOverlapStats stats{0.4, 0.7, 9};
    // Key "a" changes under simplification, yet the open flag, the statistics and the unstable
    // flag must carry over.
    const Schema input(document({{"a", any_of({MISSING, INT})}}, {"a"}, true, stats, true));
    const Schema result = input.simplify();
    const Document& d = *result.as_document();
    EXPECT_EQ(d.key_overlap, stats);
    EXPECT_TRUE(d.additional_properties);
    EXPECT_TRUE(d.unstable);

    // A single document among alternatives is kept exactly, statistics included.
    const Schema alone =
        any_of({Schema(document({{"a", INT}}, {"a"}, false, stats)), INT}).simplify();
    // A lone document is not passed through the document union, so its statistics stay exact.
    EXPECT_EQ(alone.as_any_of()->size(), 2u);
    // The document sorts after INT, so it is the last member of the set.
    EXPECT_EQ((alone.as_any_of()->end() - 1)->as_document()->key_overlap, stats);

    // Two measured documents merge through the document union, which counts the union.
    const Schema merged = any_of({sampled({{"a", INT}}), sampled({{"b", INT}})}).simplify();
    // Two documents are merged through Document::union_, which counts one union of disjoint keys:
    // {0.0, 0.8, 1}.
    EXPECT_EQ(merged.as_document()->key_overlap, (KeyOverlapStats{0.0, 0.8, 1}));
}

// The normal form read plainly: every level simplified again, required names erased one at a
// time.
Schema reference_simplify(const Schema& schema);

// Each member is simplified and nested unions are flattened, then collected into a set. ANY
// returns at once, every document folds into one, and the rest are kept. Zero survivors give
// UNSAT, and one survivor is returned unwrapped.
Schema reference_alternatives(const std::vector<Schema>& members) {
    std::vector<Schema> flat;
    for (const Schema& member : members) {
        Schema m = reference_simplify(member);
        if (const SchemaSet* inner = m.as_any_of())
            flat.insert(flat.end(), inner->begin(), inner->end());
        else
            flat.push_back(std::move(m));
    }
    // The documents, in the order of the set, merge left to right.
    std::vector<Schema> kept;
    std::optional<Document> merged;
    // collect gives the set's order and removes duplicates, which decides the order in which
    // documents merge.
    SchemaSet collected = SchemaSet::collect(std::move(flat));
    for (const Schema& m : collected) {
        if (m.is_any())
            return ANY;
        if (const Document* d = m.as_document())
            merged = merged ? Document::union_(std::move(*merged), *d) : *d;
        else
            kept.push_back(m);
    }
    if (merged)
        kept.push_back(Schema(std::move(*merged)));
    // A second collect puts the merged document into set order among the kept members.
    collected = SchemaSet::collect(std::move(kept));
    if (collected.empty())
        return UNSAT;
    if (collected.size() == 1)
        return *collected.begin();
    return Schema::any_of(std::move(collected));
}

Schema reference_simplify(const Schema& schema) {
    if (const Schema* item = schema.as_array())
        return arr(reference_simplify(*item));
    if (const SchemaSet* members = schema.as_any_of())
        return reference_alternatives({members->begin(), members->end()});
    const Document* d = schema.as_document();
    if (!d)
        return schema;
    Document result = *d;
    // Keys are rebuilt, but required starts as a full copy, so names with no key, such as "zz",
    // survive.
    result.keys = KeyMap();
    for (const auto& [key, value] : d->keys) {
        Schema s = reference_simplify(value);
        const Satisfaction missing = s.satisfies(MISSING);
        if (missing != Satisfaction::Not)
            result.required.erase(key);
        // A key that must be missing is dropped. This covers MISSING, any_of({MISSING}) and UNSAT,
        // which satisfies anything.
        if (missing == Satisfaction::Must)
            continue;
        // For example, any_of({UNSAT, MISSING, INT}) keeps {UNSAT, INT} and refolds it to
        // any_of({UNSAT, INT}). ANY may also be missing but is not an any_of, so it stays as it
        // is.
        if (missing == Satisfaction::May && s.as_any_of()) {
            std::vector<Schema> present;
            for (const Schema& m : *s.as_any_of()) {
                if (!m.is_missing())
                    present.push_back(m);
            }
            s = reference_alternatives(present);
        }
        result.keys.insert_or_assign(key, std::move(s));
    }
    return Schema(std::move(result));
}

TEST(Simplify, AgreesWithTheRulesReadPlainlyOnRandomSchemas) {
    // A fixed seed makes any failing schema reproducible.
    std::mt19937 rng(20261215);
    for (int i = 0; i < 20000; ++i) {
        const Schema input = random_schema(rng, 4);
        const Schema expected = reference_simplify(input);
        const Schema actual = input.simplify();
        // identical is used rather than == so that a difference the equality operator would let
        // pass still fails.
        ASSERT_TRUE(identical(actual, expected))
            << common::debug_string(input) << "\n  gives " << common::debug_string(actual)
            << "\n  not " << common::debug_string(expected);
        // The consuming form does the same.
        ASSERT_TRUE(identical(Schema(input).simplify(), expected));
        // Simplifying again skips the documents found settled; that must change nothing the
        // rules would change.
        ASSERT_TRUE(identical(actual.simplify(), reference_simplify(actual)))
            << common::debug_string(actual);
    }
}

// Makes a document schema that is no longer in normal form.
void add_optional_keys(Document& d) {
    // Key "m" must be missing and "o" is required yet may be missing, so the document leaves
    // normal form on both counts.
    d.keys.insert_or_assign("m", MISSING);
    d.keys.insert_or_assign("o", any_of({MISSING, INT}));
    d.required.insert("o");
}

// A simplified schema remembers which documents need no further simplification; every way of
// changing such a document afterwards must make the next simplification look at it again.

TEST(Simplify, ChangesAfterSimplifyingAreSimplifiedAgain) {
    // This schema is simplified once, so its documents are recorded as settled.
    const Schema settled = doc({{"a", doc({{"b", INT}}, {"b"})}}, {"a"}).simplify();
    struct Change {
        const char* name;
        void (*apply)(Schema& s);
    };
    // The changes reach a document through the mutable accessors, through a rebuilt copy and
    // through copy assignment over a nested document.
    const Change changes[] = {
        {"the document in place", [](Schema& s) { add_optional_keys(*s.as_document()); }},
        {"a nested document in place",
         [](Schema& s) { add_optional_keys(*s.as_document()->keys.get("a")->as_document()); }},
        {"a copy of the document, wrapped again",
         [](Schema& s) {
             // std::as_const selects the const accessor, so the copy is read without taking
             // mutable access to the schema.
             Document copy = *std::as_const(s).as_document();
             add_optional_keys(copy);
             s = Schema(std::move(copy));
         }},
        {"a changed copy assigned over the nested document",
         [](Schema& s) {
             Document copy = *std::as_const(s).get_key("a")->as_document();
             add_optional_keys(copy);
             *s.as_document()->keys.get("a")->as_document() = copy;
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        Schema changed = settled;
        change.apply(changed);
        const Schema expected = reference_simplify(changed);
        // This guard makes sure the change really left normal form; otherwise the checks after it
        // would prove nothing.
        EXPECT_FALSE(identical(changed, expected));
        // Both the copying and the consuming simplify must look at the changed document again.
        EXPECT_TRUE(identical(changed.simplify(), expected)) << common::debug_string(changed);
        EXPECT_TRUE(identical(std::move(changed).simplify(), expected));
    }
}

}  // namespace
}  // namespace vantusql::schema::testing
