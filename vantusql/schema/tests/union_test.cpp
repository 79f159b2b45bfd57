// The union and the key-overlap statistics of the document union.

#include <gtest/gtest.h>

#include <cmath>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// One row: the union of a and b must equal expected.
struct UnionCase {
    const char* name;
    Schema a;
    Schema b;
    Schema expected;
};

TEST(SchemaUnion, CombinesAlternatives) {
    // Array and document members join one matching member, but two array members make the items
    // ANY. In the document rows, required keeps only names that both sides require. A key listed
    // only by the closed side keeps its schema, while a key missing from the open side becomes
    // ANY.
    const std::vector<UnionCase> cases = {
        {"two atomics", INT, STRING, any_of({INT, STRING})},
        {"unsat is neutral", MISSING, UNSAT, MISSING},
        {"any absorbs", ANY, doc({{"a", INT}}), ANY},
        {"equal operands", arr(INT), arr(INT), arr(INT)},
        {"atomic into any-of", NUL, any_of({INT, STRING}), any_of({NUL, INT, STRING})},
        {"arrays unite items", arr(INT), arr(STRING), arr(any_of({INT, STRING}))},
        {"array joins the array member", arr(INT), any_of({NUL, arr(STRING)}),
         any_of({NUL, arr(any_of({INT, STRING}))})},
        {"array with two array members gives up", arr(INT), any_of({NUL, arr(LONG), arr(STRING)}),
         any_of({NUL, arr(ANY)})},
        {"array into any-of without arrays", arr(INT), any_of({NUL, STRING}),
         any_of({NUL, STRING, arr(INT)})},
        {"two any-ofs only collect", any_of({INT, arr(INT)}), any_of({STRING, arr(STRING)}),
         any_of({INT, STRING, arr(INT), arr(STRING)})},
        {"document joins the document member", doc({{"a", INT}}, {"a"}),
         any_of({NUL, doc({{"b", INT}}, {"b"})}), any_of({NUL, doc({{"a", INT}, {"b", INT}}, {})})},
        {"documents unite key by key", doc({{"a", INT}, {"b", INT}}, {"a", "b"}),
         doc({{"a", STRING}}, {"a"}, true),
         doc({{"a", any_of({INT, STRING})}, {"b", ANY}}, {"a"}, true)},
        {"keys only a closed side lists stay as they are", doc({{"a", INT}}, {"a"}),
         doc({{"b", STRING}}, {"b"}), doc({{"a", INT}, {"b", STRING}}, {})},
        {"operands are simplified first", any_of({INT}), any_of({any_of({INT})}), INT},
        {"document and atomic", doc({}), INT, any_of({INT, doc({})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Schema::union_(c.a, c.b), c.expected);
        // Each row is checked in both orders, so the union must not depend on operand order under
        // ==.
        EXPECT_EQ(Schema::union_(c.b, c.a), c.expected);
    }
}

TEST(DocumentUnion, MeasuresKeyOverlap) {
    // Same keys: the left operand comes back unchanged and nothing is counted.
    Schema same = Schema::union_(sampled({{"a", INT}}), sampled({{"a", INT}}));
    EXPECT_EQ(same.as_document()->key_overlap, FRESH);

    // Nested key sets overlap fully.
    Schema nested = Schema::union_(sampled({{"a", INT}}), sampled({{"a", INT}, {"b", INT}}));
    const Document& n = *nested.as_document();
    EXPECT_EQ(n.keys.size(), 2u);
    EXPECT_EQ(n.required, KeySet{"a"});
    EXPECT_EQ(n.key_overlap, (KeyOverlapStats{1.0, 0.8, 1}));

    // Disjoint key sets do not overlap at all, yet one union is far from unstable.
    Schema disjoint = Schema::union_(sampled({{"a", INT}}), sampled({{"b", INT}}));
    EXPECT_EQ(disjoint.as_document()->key_overlap, (KeyOverlapStats{0.0, 0.8, 1}));
    EXPECT_FALSE(disjoint.is_unstable());

    // Two documents without keys: a ratio that is not a number, treated as 1.0 when pooled.
    Schema empty = Schema::union_(Schema(document({}, {}, false, FRESH)),
                                  Schema(document({}, {}, false, std::nullopt, false)));
    // (the bare empty document sorts first, so it is the left operand: threshold 0.8)
    EXPECT_EQ(empty.as_document()->key_overlap->union_count, 1u);
    EXPECT_TRUE(std::isnan(empty.as_document()->key_overlap->mean_overlap));
    Document pooled = Document::union_(std::move(*empty.as_document()),
                                       document({{"a", INT}}, {"a"}, false, FRESH));
    EXPECT_EQ(pooled.key_overlap, (KeyOverlapStats{1.0, 0.8, 2}));
}

TEST(DocumentUnion, ThresholdOfTheLeftOperandOnly) {
    // When only one side has statistics, the pooled mean weights each side by its count: (0.5 · 2
    // + 0.0 · 1) / 3, with union_count 3.
    Document with = document({{"a", INT}}, {}, false, KeyOverlapStats{0.5, 0.3, 2});
    Document without = document({{"b", INT}});
    Document left_with = Document::union_(with, without);
    EXPECT_EQ(left_with.key_overlap, (KeyOverlapStats{(0.5 * 2 + 0.0) / 3, 0.3, 3}));
    Document left_without = Document::union_(without, with);
    // The left operand has no statistics, so the default threshold 0.8 is used.
    EXPECT_EQ(left_without.key_overlap->instability_threshold, 0.8);
    EXPECT_EQ(left_without.key_overlap->union_count, 3u);
}

TEST(DocumentUnion, TurnsUnstableAtTheNineteenthUnion) {
    // Each document has _id and one key of its own.
    auto numbered = [](int i) {
        std::string key = "k";
        key.append(std::to_string(i));
        // Every document shares only "_id" with the running union, so the overlap falls as the
        // keys pile up.
        return sampled({{"_id", INT}, {std::move(key), INT}});
    };
    Schema running = numbered(0);
    for (int i = 1; i < 20; ++i) {
        running = Schema::union_(std::move(running), numbered(i));
        const KeyOverlapStats stats = *running.as_document()->key_overlap;
        EXPECT_EQ(stats.union_count, static_cast<std::uint32_t>(i));
        // The flag turns on at union 19 and not before.
        EXPECT_EQ(running.is_unstable(), i == 19) << "after union " << i;
        if (i < 19) {
            // Until then, each union adds one key: "_id" plus k0 through ki, which is i + 2 keys.
            EXPECT_EQ(running.as_document()->keys.size(), static_cast<std::size_t>(i + 2));
        }
    }
    EXPECT_NEAR(running.as_document()->key_overlap->mean_overlap, 0.1129, 1e-4);

    // Unstable now: the stable newcomer is the base, so the keys seen before are given up for
    // its own, other keys are allowed, and the flag never clears.
    Schema next = Schema::union_(running, numbered(20));
    EXPECT_TRUE(next.is_unstable());
    EXPECT_EQ(next.as_document()->keys, (KeyMap{{"_id", INT}, {"k20", INT}}));
    EXPECT_TRUE(next.as_document()->additional_properties);
}

TEST(DocumentUnion, UnstableBaseKeepsOnlyItsOwnKeys) {
    Schema unstable(
        document({{"_id", INT}, {"a", INT}, {"b", INT}}, {"_id", "a", "b"}, false, FRESH, true));
    Schema fresh = sampled({{"_id", STRING}, {"c", INT}});
    // Which side is unstable does not matter: the stable side becomes the base either way.
    for (auto [left, right] : {std::pair{unstable, fresh}, std::pair{fresh, unstable}}) {
        Schema united = Schema::union_(left, right);
        const Document& d = *united.as_document();
        // Keys "a" and "b" exist only in the unstable operand and are dropped; "_id" unites INT
        // and STRING.
        EXPECT_EQ(d.keys, (KeyMap{{"_id", any_of({INT, STRING})}, {"c", INT}}));
        EXPECT_EQ(d.required, KeySet{"_id"});
        EXPECT_TRUE(d.additional_properties);
        EXPECT_TRUE(d.unstable);
        // The mean is 0.5 over a single counted union, and the threshold 0.8 is taken from FRESH.
        EXPECT_EQ(d.key_overlap, (KeyOverlapStats{0.5, 0.8, 1}));
    }

    // Without statistics on either side the result has none.
    Document plain = Document::union_(document({{"a", INT}}, {}, false, std::nullopt, true),
                                      document({{"a", INT}, {"b", INT}}));
    EXPECT_TRUE(plain.unstable);
    EXPECT_FALSE(plain.key_overlap);
    EXPECT_EQ(plain.keys.size(), 2u);  // the stable operand is the base

    // Both unstable: the higher mean is the base.
    Document low = document({{"a", INT}}, {}, false, KeyOverlapStats{0.2, 0.8, 5}, true);
    Document high = document({{"b", INT}}, {}, false, KeyOverlapStats{0.4, 0.8, 5}, true);
    Document both = Document::union_(low, high);
    EXPECT_TRUE(both.keys.contains("b"));
    EXPECT_FALSE(both.keys.contains("a"));
}

TEST(DocumentUnion, UnionKeysAndPlainUnion) {
    // union_keys keeps one-sided keys as they are and unites the schemas of shared keys: "c"
    // becomes any_of({INT, LONG}).
    KeyMap keys =
        Document::union_keys(KeyMap{{"a", INT}, {"c", INT}}, KeyMap{{"b", STRING}, {"c", LONG}});
    EXPECT_EQ(keys, (KeyMap{{"a", INT}, {"b", STRING}, {"c", any_of({INT, LONG})}}));

    // Required is the intersection {x} even though neither operand has a key "x"; the open flag
    // comes from either side.
    Document plain = Document::union_(document({{"a", INT}}, {"a", "x"}, false),
                                      document({{"b", INT}}, {"x"}, true));
    EXPECT_EQ(plain.required, KeySet{"x"});
    EXPECT_TRUE(plain.additional_properties);
    EXPECT_FALSE(plain.key_overlap);
    EXPECT_FALSE(plain.unstable);
}

}  // namespace
}  // namespace vantusql::schema::testing
