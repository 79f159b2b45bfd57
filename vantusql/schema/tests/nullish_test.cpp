// The nullish operations and the document operations.

#include <gtest/gtest.h>

#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// Runs subtract_nullish and upconvert_missing_to_null over tables, then checks document_union,
// Document::merge, get_key and is_unstable. The tables show that the nullish operations act on the
// schema itself and on any-of members, leave document keys untouched, and first unfold ANY into
// its members. Each UnaryCase pairs an input with its expected output and a name that is printed
// on failure; unfolded_without builds the expected ANY results.
struct UnaryCase {
    const char* name;
    Schema input;
    Schema expected;
};

// Keeps the members of UNFOLDED_ANY equal to none of the dropped schemas, in the set's order;
// dropping NUL and MISSING leaves 20 of the 22 members.
Schema unfolded_without(std::initializer_list<Schema> dropped) {
    std::vector<Schema> kept;
    for (const Schema& m : *UNFOLDED_ANY->as_any_of()) {
        if (std::find(dropped.begin(), dropped.end(), m) == dropped.end())
            kept.push_back(m);
    }
    return Schema::any_of(SchemaSet::collect(std::move(kept)));
}

TEST(SubtractNullish, Table) {
    const Schema null_key = doc({{"a", NUL}}, {"a"});
    // Results are not simplified: an any-of with only nullish members stays as an empty any-of,
    // and a single survivor stays wrapped.
    const std::vector<UnaryCase> cases = {
        {"null", NUL, UNSAT},
        {"missing", MISSING, UNSAT},
        {"unsat", UNSAT, UNSAT},
        {"other atomic", INT, INT},
        {"only nullish members leave an empty any-of", any_of({NUL, MISSING}), any_of({})},
        {"single survivor is not unwrapped", any_of({NUL, INT}), any_of({INT})},
        {"keys are not visited", null_key, null_key},
        {"any unfolds", ANY, unfolded_without({NUL, MISSING})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.input.subtract_nullish(), c.expected) << c.name;
}

TEST(UpconvertMissingToNull, Table) {
    const Schema missing_key = doc({{"a", MISSING}});
    // MISSING becomes NUL, and in an any-of holding both the two collapse into a single NUL member
    // because the set keeps no duplicates.
    const std::vector<UnaryCase> cases = {
        {"missing", MISSING, NUL},
        {"collapses with null", any_of({MISSING, NUL}), any_of({NUL})},
        {"optional value", any_of({MISSING, INT}), any_of({NUL, INT})},
        {"array items not visited", arr(MISSING), arr(MISSING)},
        {"keys not visited", missing_key, missing_key},
        {"any unfolds", ANY, unfolded_without({MISSING})},
        {"unsat", UNSAT, UNSAT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.input.upconvert_missing_to_null(), c.expected) << c.name;
    }
}

// document_union folds Document::union_ over the documents of either operand; plain applies union_
// once to two documents to build the expected values.
TEST(DocumentOperations, DocumentUnion) {
    const Schema d1 = doc({{"a", INT}}, {"a"});
    const Schema d2 = doc({{"b", INT}}, {"b"});
    const Schema e = doc({{"c", INT}}, {"c"}, true);
    const auto plain = [](const Schema& x, const Schema& y) {
        return Schema(Document::union_(*x.as_document(), *y.as_document()));
    };

    // With an any-of on either side, e is joined first, then each member in set order.
    EXPECT_EQ(Schema::document_union(any_of({d1, d2}), e), plain(plain(e, d1), d2));
    EXPECT_EQ(Schema::document_union(e, any_of({d1, d2})), plain(plain(e, d1), d2));
    // A member that is no document resets the running result to the empty document.
    EXPECT_EQ(Schema::document_union(any_of({NUL, d1}), e), plain(EMPTY_DOCUMENT, d1));
    // ANY is no document, and as the last member its reset leaves the empty document.
    EXPECT_EQ(Schema::document_union(any_of({d1, ANY}), e), *EMPTY_DOCUMENT);
    // A non-document operand on either side gives the empty document.
    EXPECT_EQ(Schema::document_union(INT, d1), *EMPTY_DOCUMENT);
    EXPECT_EQ(Schema::document_union(d1, INT), *EMPTY_DOCUMENT);
    // An empty any-of on the left returns the right operand unchanged, even though INT is no
    // document.
    EXPECT_EQ(Schema::document_union(any_of({}), INT), INT);
}

// Keys on both sides merge into an any-of of the two values; required names are unioned, and the
// result is open here because one side is open.
TEST(DocumentOperations, MergeKeepsEveryKeyAndRequiredName) {
    Document merged = Document::merge(document({{"a", INT}}, {"a"}),
                                      document({{"a", LONG}, {"b", STRING}}, {"b"}, true));
    EXPECT_EQ(merged.keys, (KeyMap{{"a", any_of({INT, LONG})}, {"b", STRING}}));
    EXPECT_EQ(merged.required, (KeySet{"a", "b"}));
    EXPECT_TRUE(merged.additional_properties);
    EXPECT_FALSE(merged.unstable);
    EXPECT_FALSE(merged.key_overlap);

    struct StatsCase {
        std::optional<KeyOverlapStats> left;
        std::optional<KeyOverlapStats> right;
        KeyOverlapStats expected;
    };
    // In the first case the expected numbers are the count-weighted mean of the first field,
    // (0.5*4 + 1.0*4) / 8 = 0.75, the smaller second field and the summed counts; with both counts
    // zero the first field is expected to be 1.0.
    const std::vector<StatsCase> cases = {
        {KeyOverlapStats{0.5, 0.7, 4}, KeyOverlapStats{1.0, 0.8, 4}, {0.75, 0.7, 8}},
        {std::nullopt, KeyOverlapStats{0.5, 0.9, 2}, {0.5, 0.8, 2}},
        {KeyOverlapStats{0.2, 0.6, 0}, KeyOverlapStats{0.3, 0.8, 0}, {1.0, 0.6, 0}},
    };
    for (const auto& c : cases) {
        Document m = Document::merge(document({}, {}, false, c.left),
                                     document({}, {}, false, c.right, true));
        EXPECT_EQ(m.key_overlap, c.expected);
        // The right operand is unstable, and the merge keeps that flag.
        EXPECT_TRUE(m.unstable);
    }
}

TEST(DocumentOperations, GetKeyAndIsUnstable) {
    const Schema d = doc({{"a", INT}});
    EXPECT_EQ(*d.get_key("a"), INT);
    EXPECT_EQ(d.get_key("b"), nullptr);
    // get_key looks only into a document at the top; an any-of holding a document gives nullptr.
    EXPECT_EQ(any_of({NUL, d}).get_key("a"), nullptr);

    const Schema unstable(document({{"a", INT}}, {}, false, std::nullopt, true));
    EXPECT_TRUE(unstable.is_unstable());
    // is_unstable looks through any-of members at any nesting, but not into array items or
    // document keys.
    EXPECT_TRUE(any_of({INT, unstable}).is_unstable());
    EXPECT_TRUE(any_of({INT, any_of({unstable})}).is_unstable());
    EXPECT_FALSE(arr(unstable).is_unstable());
    EXPECT_FALSE(doc({{"inner", unstable}}).is_unstable());
    EXPECT_FALSE(ANY.is_unstable());
}

}  // namespace
}  // namespace vantusql::schema::testing
