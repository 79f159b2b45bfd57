// Order, equality, copies and the constant schemas.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// Checks the total order of Schema::cmp, and an equality that ignores key-overlap statistics while
// cmp orders them by presence. It checks that KeyMap and KeySet order names by unsigned bytes, and
// it checks SchemaSet insertion against collection. It also covers deep clones, and the constant
// schemas with their members and their first use from several threads. Each OrderCase holds a pair
// in which less must compare below greater in both directions.
struct OrderCase {
    const char* name;
    Schema less;
    Schema greater;
};

TEST(SchemaOrder, OrdersVariantsThenContent) {
    // The cases fix the order of variants: MISSING, then atomics, then arrays, then documents,
    // with an empty any-of below ANY; within a variant, content decides, and document key names
    // count before their schemas.
    const std::vector<OrderCase> cases = {
        {"missing before atomic", MISSING, MIN_KEY},
        {"atomic before array", MAX_KEY, arr(UNSAT)},
        {"empty any-of before any", any_of({}), ANY},
        {"array by item", arr(INT), arr(LONG)},
        {"array before document", arr(ANY), doc({})},
        {"any-of prefix", any_of({INT}), any_of({INT, STRING})},
        {"any-of member by member", any_of({INT, STRING}), any_of({LONG})},
        {"document key prefix", doc({{"a", ANY}}), doc({{"a", ANY}, {"b", INT}})},
        {"document key name before schema", doc({{"a", ANY}}), doc({{"b", UNSAT}})},
        {"document required", doc({{"a", INT}}), doc({{"a", INT}}, {"a"})},
        {"document additional properties", doc({{"a", INT}}, {"a"}, false),
         doc({{"a", INT}}, {"a"}, true)},
        {"upper case before lower case", doc({{"Zeta", INT}}), doc({{"alpha", INT}})},
        {"prefix key before longer", doc({{"a", INT}}), doc({{"ab", INT}})},
        {"longer key before next", doc({{"ab", INT}}), doc({{"b", INT}})},
        {"statistics present after absent", Schema(document({{"a", INT}})),
         Schema(document({{"a", INT}}, {}, false, FRESH))},
        {"unstable after stable", Schema(document({})),
         Schema(document({}, {}, false, std::nullopt, true))},
        {"empty document before any document", EMPTY_DOCUMENT, ANY_DOCUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Schema::cmp(c.less, c.greater) < 0);
        EXPECT_TRUE(Schema::cmp(c.greater, c.less) > 0);
        // A copy compares equal to its source.
        EXPECT_TRUE(Schema::cmp(c.less, Schema(c.less)) == 0);
    }
    EXPECT_TRUE(Schema::cmp(UNSAT, UNSAT) == 0);
}

TEST(SchemaEquality, IgnoresStatisticsWhichOrderOnlyByPresence) {
    const Schema bare = Schema(document({{"a", INT}}, {"a"}));
    const Schema fresh = Schema(document({{"a", INT}}, {"a"}, false, FRESH));
    const Schema counted =
        Schema(document({{"a", INT}}, {"a"}, false, KeyOverlapStats{0.5, 0.8, 7}));

    EXPECT_EQ(bare, fresh);
    // cmp puts absent statistics before present ones, yet ignores their values: fresh and counted
    // compare as 0.
    EXPECT_TRUE(Schema::cmp(bare, fresh) < 0);
    EXPECT_EQ(fresh, counted);
    EXPECT_TRUE(Schema::cmp(fresh, counted) == 0);

    // An any-of holds the bare and the measured document as two members.
    const Schema both = any_of({fresh, bare});
    // Because cmp tells the two apart, the set keeps both, so it differs from any_of({fresh})
    // though its members are equal under ==.
    ASSERT_EQ(both.as_any_of()->size(), 2u);
    EXPECT_NE(both, any_of({fresh}));

    // Equality still sees the other fields, at any depth.
    EXPECT_NE(bare, Schema(document({{"a", INT}}, {})));
    // Both the required set and nested key schemas still count for equality.
    EXPECT_NE(arr(bare), arr(Schema(document({{"a", LONG}}, {"a"}))));
    EXPECT_NE(Schema(document({})), Schema(document({}, {}, false, std::nullopt, true)));
}

// Key names order by their bytes as unsigned values, a prefix first, wherever the first
// difference lies (the comparison reads names a word at a time).
TEST(KeyOrder, NamesOrderByUnsignedBytes) {
    std::vector<std::string> names;
    // Names are the prefixes of twenty 'm' bytes, plus each position replaced by a low, a letter,
    // DEL or a high byte, together with the prefix ending at that position.
    const std::string base(20, 'm');
    for (std::size_t length = 0; length <= base.size(); ++length)
        names.push_back(base.substr(0, length));
    for (std::size_t at = 0; at < base.size(); ++at) {
        // As plain char, 0x80 and 0xff may be negative, yet they must sort after 'z' and 0x7f.
        for (const char byte : {'\x01', 'a', 'z', '\x7f', '\x80', '\xff'}) {
            std::string name = base;
            name[at] = byte;
            names.push_back(name);
            names.push_back(name.substr(0, at + 1));
        }
    }
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return std::string_view(a).compare(b) < 0;
    });
    // The same name can be built twice, and the map and set hold it once, so the expected list
    // drops repeats.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    // Inserting in reverse means that insertion order cannot produce the sorted result by chance.
    std::reverse(names.begin(), names.end());
    KeyMap keys;
    KeySet required;
    for (const std::string& name : names) {
        keys.insert_or_assign(name, INT);
        required.insert(name);
    }
    std::vector<std::string> in_map;
    for (const auto& entry : keys)
        in_map.push_back(entry.first);
    EXPECT_EQ(in_map, expected);
    EXPECT_EQ(std::vector<std::string>(required.begin(), required.end()), expected);
    for (const std::string& name : expected) {
        EXPECT_TRUE(required.contains(name));
        EXPECT_NE(keys.get(name), nullptr);
    }
}

TEST(SchemaSetTest, InsertKeepsOrderAndFirstCollectKeepsLast) {
    SchemaSet set;
    // insert reports whether the member was new, and the second NUL is refused.
    EXPECT_TRUE(set.insert(STRING));
    EXPECT_TRUE(set.insert(MISSING));
    EXPECT_TRUE(set.insert(NUL));
    EXPECT_FALSE(set.insert(NUL));
    EXPECT_EQ(Schema::any_of(set), any_of({MISSING, NUL, STRING}));
    std::vector<Schema> order(set.begin(), set.end());
    // Iteration follows cmp order, not insertion order: STRING was inserted first but comes last.
    EXPECT_EQ(order, (std::vector<Schema>{MISSING, NUL, STRING}));

    // Of order-equal members, insertion keeps the one present and collection the last one.
    const Schema first = Schema(document({{"a", INT}}, {}, false, KeyOverlapStats{0.1, 0.8, 1}));
    const Schema second = Schema(document({{"a", INT}}, {}, false, KeyOverlapStats{0.9, 0.8, 2}));
    // Both documents carry statistics, so cmp treats them as one member despite their different
    // values.
    SchemaSet inserted{first};
    inserted.insert(second);
    EXPECT_EQ(inserted.front().as_document()->key_overlap->union_count, 1u);
    SchemaSet collected{first, second};
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected.front().as_document()->key_overlap->union_count, 2u);
}

TEST(SchemaCopy, IsDeepAndCarriesStatistics) {
    Schema original = Schema(
        document({{"a", arr(doc({{"b", INT}}))}}, {"a"}, false, KeyOverlapStats{0.25, 0.7, 3}));
    // The clone keeps the statistics, which equality alone would not show.
    Schema copy = original.clone();
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.as_document()->key_overlap, (KeyOverlapStats{0.25, 0.7, 3}));

    // Changing the copy leaves the original alone.
    copy.as_document()->keys.get("a")->as_array()->as_document()->keys.insert_or_assign("c", INT);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.as_document()->keys.get("a")->as_array()->as_document()->keys.size(), 1u);

    // Assigning a part of a schema to the schema itself keeps the part.
    Schema nested = arr(arr(INT));
    // The inner array is moved out of nested and assigned back into nested itself.
    nested = std::move(*nested.as_array());
    EXPECT_EQ(nested, arr(INT));
}

TEST(ConstantSchemas, HaveTheirMembers) {
    const SchemaSet& non_nullish = *NON_NULLISH->as_any_of();
    // 20 members: the 22 of the unfolded ANY minus MISSING and NUL.
    EXPECT_EQ(non_nullish.size(), 20u);
    EXPECT_TRUE(non_nullish.contains(Schema(Atomic::Undefined)));
    EXPECT_TRUE(non_nullish.contains(MIN_KEY));
    EXPECT_FALSE(non_nullish.contains(MISSING));
    EXPECT_FALSE(non_nullish.contains(NUL));

    const SchemaSet& unfolded = *UNFOLDED_ANY->as_any_of();
    EXPECT_EQ(unfolded.size(), 22u);
    EXPECT_EQ(unfolded.front(), MISSING);
    // The unfolded ANY starts with MISSING and ends with ANY_ARRAY then ANY_DOCUMENT, in line with
    // the variant order.
    EXPECT_EQ(*(unfolded.end() - 1), *ANY_DOCUMENT);
    EXPECT_EQ(*(unfolded.end() - 2), *ANY_ARRAY);

    // GEO requires only "coordinates"; also requiring "type" gives a different schema.
    EXPECT_EQ(*GEO, any_of({arr(NUMERIC), doc({{"type", STRING}, {"coordinates", arr(NUMERIC)}},
                                              {"coordinates"})}));
    EXPECT_NE(*GEO, any_of({arr(NUMERIC), doc({{"type", STRING}, {"coordinates", arr(NUMERIC)}},
                                              {"coordinates", "type"})}));

    EXPECT_EQ(*NUMERIC_OR_NULLISH,
              any_of({MISSING, NUL, INT, LONG, DOUBLE, Schema(Atomic::Decimal)}));
    EXPECT_EQ(*DATE_COERCIBLE, any_of({Schema(Atomic::Timestamp), DATE, Schema(Atomic::ObjectId)}));
    EXPECT_EQ(ANY_DOCUMENT->as_document()->additional_properties, true);
    EXPECT_EQ(EMPTY_DOCUMENT->as_document()->additional_properties, false);
}

TEST(ConstantSchemas, FirstUseFromManyThreadsSeesOneValue) {
    std::vector<const Schema*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Eight threads reach BITS_APPLICABLE at once, and every pointer must equal the first, so
        // first use builds a single object.
        threads.emplace_back([&seen, i] { seen[i] = &*BITS_APPLICABLE; });
    }
    for (auto& t : threads)
        t.join();
    for (const Schema* s : seen)
        EXPECT_EQ(s, seen.front());
    EXPECT_EQ(seen.front()->as_any_of()->size(), 5u);
}

}  // namespace
}  // namespace vantusql::schema::testing
