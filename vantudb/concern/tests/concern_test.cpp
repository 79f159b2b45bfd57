/*
 * Exercises the concern writers by running each against a fresh builder and decoding the finished
 * buffer back into a Document for ordered comparison. It covers the write-concern forms (node
 * count, majority, custom tag, wtimeout and j) and an empty write concern producing no element. It
 * also covers the refusal of an oversized node count, read concerns with and without fields, the
 * round trip of level texts, and the acknowledgment rule.
 */
#include "vantudb/concern/concern.hpp"

#include <gtest/gtest.h>

#include "bson/codec.hpp"

namespace vantudb::concern {
namespace {

// The command document a writer produces.
template <class F>
bson::Document written(F&& write) {
    bson::DocumentBuilder builder;
    // The writer's own result and the builder's finish are checked separately, because a refused
    // value and a builder failure are reported in different places.
    auto r = write(builder);
    EXPECT_TRUE(r) << r.error().to_string();
    auto buf = std::move(builder).into_buf();
    EXPECT_TRUE(buf);
    return buf->to_document().value();
}

bson::Document write_concern_doc(const WriteConcern& wc) {
    return written([&](bson::DocumentBuilder& b) { return append_write_concern(b, wc); });
}

TEST(ConcernTest, WritesWriteConcerns) {
    WriteConcern w0;
    // Nodes{0} is still written as w: 0; only is_acknowledged treats it differently.
    w0.w = Acknowledgment{Acknowledgment::Nodes{0}};
    EXPECT_TRUE(write_concern_doc(w0).equal_ordered(
        bson::Document{{"writeConcern", bson::Document{{"w", std::int32_t{0}}}}}));

    WriteConcern journal_only;
    journal_only.journal = true;
    EXPECT_TRUE(write_concern_doc(journal_only)
                    .equal_ordered(bson::Document{{"writeConcern", bson::Document{{"j", true}}}}));

    WriteConcern full;
    full.w = Acknowledgment{Acknowledgment::Custom{"dc"}};
    // 2147483648 ms is one past the int32 range, yet wtimeout is expected as int64 rather than
    // failing like the node count further down.
    full.w_timeout = Duration::from_millis(2147483648);
    full.journal = false;
    EXPECT_TRUE(write_concern_doc(full).equal_ordered(bson::Document{
        {"writeConcern",
         bson::Document{{"w", "dc"}, {"wtimeout", std::int64_t{2147483648}}, {"j", false}}}}));

    WriteConcern majority;
    majority.w = Acknowledgment{Acknowledgment::Majority{}};
    EXPECT_EQ(*write_concern_doc(majority).get("writeConcern"),
              bson::Value(bson::Document{{"w", "majority"}}));

    // A default WriteConcern is empty, so nothing is appended and the finished document has no
    // elements.
    EXPECT_TRUE(write_concern_doc(WriteConcern{}).empty());

    WriteConcern too_many;
    // 2147483648 is the smallest u32 that does not fit in int32; the refusal comes back from
    // append_write_concern itself, not from the builder.
    too_many.w = Acknowledgment{Acknowledgment::Nodes{2147483648u}};
    bson::DocumentBuilder builder;
    auto r = append_write_concern(builder, too_many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot serialize u32 2147483648 as i32");
}

TEST(ConcernTest, WritesReadConcerns) {
    ReadConcernInternal none;
    // Even with nothing set, readConcern appears, as an empty subdocument.
    EXPECT_TRUE(written([&](bson::DocumentBuilder& b) {
                    return append_read_concern(b, none);
                }).equal_ordered(bson::Document{{"readConcern", bson::Document{}}}));

    ReadConcernInternal after;
    after.after_cluster_time = bson::Timestamp{5, 1};
    EXPECT_TRUE(
        written([&](bson::DocumentBuilder& b) { return append_read_concern(b, after); })
            .equal_ordered(bson::Document{
                {"readConcern", bson::Document{{"afterClusterTime", bson::Timestamp{5, 1}}}}}));

    ReadConcernInternal all;
    // A custom level is written as its own text, here "someLevel", in the same place a named level
    // would take.
    all.level = ReadConcernLevel::custom("someLevel");
    all.at_cluster_time = bson::Timestamp{1, 2};
    all.after_cluster_time = bson::Timestamp{3, 4};
    EXPECT_TRUE(
        written([&](bson::DocumentBuilder& b) { return append_read_concern(b, all); })
            .equal_ordered(bson::Document{
                {"readConcern", bson::Document{{"level", "someLevel"},
                                               {"atClusterTime", bson::Timestamp{1, 2}},
                                               {"afterClusterTime", bson::Timestamp{3, 4}}}}}));
}

TEST(ConcernTest, LevelsKeepTheirTexts) {
    // Each text, named or not, must come back unchanged through from_str and as_str; "Local"
    // differs from a named level only in case, so it becomes Custom.
    for (std::string_view text :
         {"local", "majority", "linearizable", "available", "snapshot", "Local", "x"}) {
        EXPECT_EQ(ReadConcernLevel::from_str(text).as_str(), text);
    }
    EXPECT_EQ(ReadConcernLevel::from_str("snapshot").kind(), ReadConcernLevel::Kind::Snapshot);
    EXPECT_EQ(ReadConcernLevel::from_str("Snapshot").kind(), ReadConcernLevel::Kind::Custom);
}

TEST(ConcernTest, OnlyWZeroWithoutJournalIsUnacknowledged) {
    // The steps walk the rule in turn: unset w is acknowledged, w=0 alone is not, and adding
    // j=true makes it acknowledged again.
    WriteConcern wc;
    EXPECT_TRUE(wc.is_acknowledged());
    wc.w = Acknowledgment{Acknowledgment::Nodes{0}};
    EXPECT_FALSE(wc.is_acknowledged());
    wc.journal = true;
    EXPECT_TRUE(wc.is_acknowledged());
}

}  // namespace
}  // namespace vantudb::concern
