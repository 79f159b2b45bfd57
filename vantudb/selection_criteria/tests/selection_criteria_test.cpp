/*
 * Checks the debug text, equality, command form and address predicate of selection criteria. A
 * minimal sdam::ServerInfo that holds only an address lets from_address's predicate run without
 * topology monitoring. Each test builds its own values, with no shared state between them.
 */
#include "vantudb/selection_criteria/selection_criteria.hpp"

#include <gtest/gtest.h>

// A stand-in for topology monitoring's server view: only its address matters here.
namespace vantudb::sdam {
class ServerInfo {
  public:
    explicit ServerInfo(client::options::ServerAddress address) : address_(std::move(address)) {}
    client::options::ServerAddress address_;
};
const client::options::ServerAddress& server_info_address(const ServerInfo& info) {
    return info.address_;
}
}  // namespace vantudb::sdam

namespace vantudb::selection_criteria {
namespace {

using client::options::ServerAddress;

// secondaryPreferred with two tag sets, ANALYTICS nodes and then the empty set. It is reused by
// the printing and writing tests, so the empty second set is checked to print as {} and to be
// written as an empty document.
ReadPreference tool_default() {
    ReadPreferenceOptions options;
    options.tag_sets = std::vector<TagSet>{{{"nodeType", "ANALYTICS"}}, {}};
    return ReadPreference::secondary_preferred(options);
}

TEST(SelectionCriteriaTest, PrintsDiagnosticText) {
    // One value with staleness and hedge set, to cover both fields' printed forms; 90 s prints as
    // "90s".
    ReadPreferenceOptions hedged;
    hedged.max_staleness = Duration::from_secs(90);
    hedged.hedge = HedgedReadOptions{true};
    struct Case {
        SelectionCriteria criteria;
        std::string_view text;
    };
    // Each case converts implicitly from ReadPreference to SelectionCriteria; the expected texts
    // pin absent options ("None") apart from empty ones ("Some(... None ...)").
    const Case cases[] = {
        {ReadPreference::primary(), "ReadPreference(Primary)"},
        {ReadPreference::secondary(), "ReadPreference(Secondary { options: None })"},
        {ReadPreference::secondary(ReadPreferenceOptions{}),
         "ReadPreference(Secondary { options: Some(ReadPreferenceOptions { tag_sets: None, "
         "max_staleness: "
         "None, hedge: None }) })"},
        {tool_default(),
         "ReadPreference(SecondaryPreferred { options: Some(ReadPreferenceOptions { tag_sets: "
         "Some([{\"nodeType\": \"ANALYTICS\"}, {}]), max_staleness: None, hedge: None }) })"},
        {ReadPreference::nearest(hedged),
         "ReadPreference(Nearest { options: Some(ReadPreferenceOptions { tag_sets: None, "
         "max_staleness: "
         "Some(90s), hedge: Some(HedgedReadOptions { enabled: true }) }) })"},
        {ReadPreference::primary_preferred(), "ReadPreference(PrimaryPreferred { options: None })"},
        {SelectionCriteria::from_predicate([](const sdam::ServerInfo&) { return true; }),
         "Predicate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::debug_string(c.criteria), c.text);
}

TEST(SelectionCriteriaTest, ComparesReadPreferences) {
    EXPECT_EQ(ReadPreference::primary(), ReadPreference::primary());
    EXPECT_NE(ReadPreference::primary(), ReadPreference::secondary());
    // Defaulted == compares the optionals, so absent options and options with nothing set are
    // different values.
    EXPECT_NE(ReadPreference::secondary(), ReadPreference::secondary(ReadPreferenceOptions{}));
    EXPECT_NE(ReadPreference::secondary(), ReadPreference::nearest());

    ReadPreferenceOptions a;
    a.tag_sets = std::vector<TagSet>{{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}};
    ReadPreferenceOptions same_sets_other_order = a;
    // Swapping the two sets changes the vector's order, and vector equality is ordered, so the
    // next check expects inequality.
    std::swap((*same_sets_other_order.tag_sets)[0], (*same_sets_other_order.tag_sets)[1]);
    ReadPreferenceOptions entries_reinserted;
    // std::map keeps its keys sorted, so inserting b before a gives the same map and the
    // preferences compare equal.
    entries_reinserted.tag_sets = std::vector<TagSet>{{{"b", "2"}, {"a", "1"}}, {{"c", "3"}}};
    EXPECT_NE(ReadPreference::nearest(a), ReadPreference::nearest(same_sets_other_order));
    EXPECT_EQ(ReadPreference::nearest(a), ReadPreference::nearest(entries_reinserted));

    ReadPreferenceOptions secs;
    secs.max_staleness = Duration::from_secs(90);
    ReadPreferenceOptions millis;
    millis.max_staleness = Duration::from_millis(90'000);
    // 90 s and 90 000 ms are the same Duration, so the unit used to build it does not matter.
    EXPECT_EQ(ReadPreference::nearest(secs), ReadPreference::nearest(millis));

    // Primary never carries options.
    EXPECT_EQ(ReadPreference::primary().options_mut(), nullptr);
}

// Writes into a fresh top-level builder and decodes the bytes back for an ordered comparison; a
// refused value fails the EXPECT_TRUE.
bson::Document written(const ReadPreference& rp) {
    bson::DocumentBuilder builder;
    EXPECT_TRUE(append_read_preference(builder, rp));
    return std::move(builder).into_buf()->to_document().value();
}

TEST(SelectionCriteriaTest, WritesTheCommandForm) {
    // Primary writes only "mode", since it never has options to append.
    EXPECT_TRUE(written(ReadPreference::primary())
                    .equal_ordered(
                        bson::Document{{"$readPreference", bson::Document{{"mode", "primary"}}}}));
    // primaryPreferred without options also stops after "mode".
    EXPECT_TRUE(written(ReadPreference::primary_preferred())
                    .equal_ordered(bson::Document{
                        {"$readPreference", bson::Document{{"mode", "primaryPreferred"}}}}));
    EXPECT_TRUE(
        written(tool_default())
            .equal_ordered(bson::Document{
                {"$readPreference",
                 bson::Document{{"mode", "secondaryPreferred"},
                                {"tagSets", bson::Array{bson::Document{{"nodeType", "ANALYTICS"}},
                                                        bson::Document{}}}}}}));

    ReadPreferenceOptions all;
    // 90 s plus 700 000 000 ns. The expected 90 shows the fraction is dropped, not rounded to 91,
    // and hedge with enabled false is still written.
    all.max_staleness = Duration(90, 700'000'000);
    all.hedge = HedgedReadOptions{false};
    EXPECT_TRUE(written(ReadPreference::nearest(all))
                    .equal_ordered(bson::Document{
                        {"$readPreference",
                         bson::Document{{"mode", "nearest"},
                                        {"maxStalenessSeconds", std::int32_t{90}},
                                        {"hedge", bson::Document{{"enabled", false}}}}}}));
}

TEST(SelectionCriteriaTest, AddressPredicateAcceptsOnlyThatServer) {
    const SelectionCriteria criteria =
        SelectionCriteria::from_address(ServerAddress::parse("a:1").value());
    // The copy holds the same shared predicate, so the pointers compare equal rather than the
    // function being copied.
    const SelectionCriteria copy = criteria;
    ASSERT_NE(copy.predicate(), nullptr);
    EXPECT_EQ(copy.predicate(), criteria.predicate());  // copies share the function
    // "A:1" is expected to match "a:1", so the address comparison ignores the host's case, while a
    // different port or host does not match.
    EXPECT_TRUE((*copy.predicate())(sdam::ServerInfo(ServerAddress::parse("A:1").value())));
    EXPECT_FALSE((*copy.predicate())(sdam::ServerInfo(ServerAddress::parse("a:2").value())));
    EXPECT_FALSE((*copy.predicate())(sdam::ServerInfo(ServerAddress::parse("b:1").value())));
}

}  // namespace
}  // namespace vantudb::selection_criteria
