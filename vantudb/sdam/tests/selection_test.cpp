/*
 * Tests server selection on hand-built topology descriptions. Fixture pairs a TopologyDescription
 * with a map of live Server records, and `choices` runs attempt_to_select_server 64 times to
 * collect every address that comes out, because the final pick among candidates is drawn at
 * random. The cases cover read-preference modes and tag sets in replica sets, other topology types
 * and deprioritized routers, and the latency window. They also cover the pick by operation count,
 * the staleness filter and its validation, and choose_n's random draw.
 */
#include "vantudb/sdam/selection.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vantudb/sdam/tests/support.hpp"

namespace vantudb::sdam {
namespace {

using namespace testing;
using selection_criteria::ReadPreferenceOptions;
using selection_criteria::TagSet;

// By default a member has a 1 ms round trip, no tags and no last write, so most cases give only an
// address and a type.
struct Member {
    std::string address;
    ServerType type;
    Duration rtt = Duration::from_millis(1);
    std::map<std::string, std::string> tags = {};
    std::optional<std::int64_t> last_write = std::nullopt;
};

// Builds the description from the hello reply its type would send; Unknown and LoadBalancer are
// made directly because neither comes from a reply, and other types keep the base body.
std::shared_ptr<const ServerDescription> member(const Member& m) {
    HelloCommandResponse r = body();
    switch (m.type) {
        case ServerType::RsPrimary:
            r = rs_body("primary", {});
            break;
        case ServerType::RsSecondary:
            r = rs_body("secondary", {});
            break;
        case ServerType::RsArbiter:
            r = rs_body("arbiter", {});
            break;
        case ServerType::Vantus:
            r = router_body();
            break;
        case ServerType::Unknown:
            // An Unknown description has no reply, and so no round-trip time.
            return std::make_shared<const ServerDescription>(addr(m.address));
        case ServerType::LoadBalancer:
            return std::make_shared<const ServerDescription>(
                ServerDescription(addr(m.address)).with_type(ServerType::LoadBalancer));
        default:
            break;
    }
    if (!m.tags.empty())
        r.tags = m.tags;
    // The last write is a BSON date in milliseconds; the staleness cases depend on that unit.
    if (m.last_write)
        r.last_write = hello::LastWrite{bson::DateTime{*m.last_write}};
    return from_reply(m.address, r, m.rtt);
}

struct Fixture {
    TopologyDescription topology;
    ServerMap servers;

    Fixture(TopologyType type, const std::vector<Member>& members) {
        topology.topology_type = type;
        for (const Member& m : members) {
            topology.set_server(member(m));
            // Each described server also gets a Server record, which holds its operation count; a
            // description without one is skipped, as `gone` shows.
            servers.emplace(addr(m.address), std::make_shared<Server>(addr(m.address)));
        }
    }

    // The addresses every one of many passes may choose.
    std::set<std::string> choices(const SelectionCriteria& criteria,
                                  const AddressSet* deprioritized = nullptr) const {
        std::set<std::string> out;
        // Sixty-four passes make it very likely that each candidate the random draw can return
        // shows up; a pass that selects nothing adds nothing.
        for (int i = 0; i < 64; ++i) {
            auto chosen = attempt_to_select_server(criteria, topology, servers, deprioritized);
            EXPECT_TRUE(chosen.ok()) << chosen.error().to_string();
            if (chosen.ok() && *chosen)
                out.insert((**chosen)->address.to_string());
        }
        return out;
    }
};

ReadPreferenceOptions with_tags(std::vector<TagSet> sets) {
    ReadPreferenceOptions o;
    o.tag_sets = std::move(sets);
    return o;
}

ReadPreferenceOptions with_staleness(Duration d) {
    ReadPreferenceOptions o;
    o.max_staleness = d;
    return o;
}

const std::vector<Member> REPLICA_SET = {
    {"p:1", ServerType::RsPrimary, Duration::from_millis(1), {{"dc", "east"}}},
    {"s:1", ServerType::RsSecondary, Duration::from_millis(1), {{"dc", "east"}}},
    {"s:2", ServerType::RsSecondary, Duration::from_millis(1), {{"dc", "west"}}},
    {"arb:1", ServerType::RsArbiter},
};

TEST(SelectionTest, ModesInAReplicaSet) {
    using Set = std::set<std::string>;
    Fixture rs(TopologyType::ReplicaSetWithPrimary, REPLICA_SET);
    EXPECT_EQ(rs.choices(ReadPreference::primary()), Set{"p:1"});
    EXPECT_EQ(rs.choices(ReadPreference::secondary()), (Set{"s:1", "s:2"}));
    EXPECT_EQ(rs.choices(ReadPreference::primary_preferred()), Set{"p:1"});
    EXPECT_EQ(rs.choices(ReadPreference::secondary_preferred()), (Set{"s:1", "s:2"}));
    EXPECT_EQ(rs.choices(ReadPreference::nearest()), (Set{"p:1", "s:1", "s:2"}));
    // Tag sets are tried in order: {dc: east} matches p:1 and s:1, so the empty set after it never
    // comes into play.
    EXPECT_EQ(rs.choices(ReadPreference::nearest(with_tags({{{"dc", "east"}}, {}}))),
              (Set{"p:1", "s:1"}));
    // No member has dc: north, so the trailing empty set matches every eligible member.
    EXPECT_EQ(rs.choices(ReadPreference::nearest(with_tags({{{"dc", "north"}}, {}}))),
              (Set{"p:1", "s:1", "s:2"}));
    // With no empty set to fall back on, a tag set that matches nobody leaves nothing.
    EXPECT_EQ(rs.choices(ReadPreference::secondary(with_tags({{{"dc", "north"}}}))), Set{});
    EXPECT_EQ(
        rs.choices(ReadPreference::secondary(with_tags({{{"dc", "north"}}, {{"dc", "west"}}}))),
        Set{"s:2"});
    // A predicate sees only data-bearing servers outside a single topology.
    EXPECT_EQ(rs.choices(SelectionCriteria::from_predicate(
                  [](const ServerInfo& info) { return info.address().as_tcp()->port != 2; })),
              (Set{"p:1", "s:1"}));
    // Naming the arbiter by address still returns nothing in a replica set.
    EXPECT_EQ(rs.choices(SelectionCriteria::from_address(addr("arb:1"))), Set{});

    Fixture no_primary(TopologyType::ReplicaSetNoPrimary,
                       {REPLICA_SET[1], REPLICA_SET[2], REPLICA_SET[3]});
    EXPECT_EQ(no_primary.choices(ReadPreference::primary()), Set{});
    // With no primary, primaryPreferred falls back to the secondaries.
    EXPECT_EQ(no_primary.choices(ReadPreference::primary_preferred()), (Set{"s:1", "s:2"}));
    Fixture primary_only(TopologyType::ReplicaSetWithPrimary, {REPLICA_SET[0], REPLICA_SET[3]});
    // With no secondary, secondaryPreferred falls back to the primary.
    EXPECT_EQ(primary_only.choices(ReadPreference::secondary_preferred()), Set{"p:1"});
}

TEST(SelectionTest, OtherTopologyTypes) {
    using Set = std::set<std::string>;
    Fixture sharded(TopologyType::Sharded,
                    {{"r:1", ServerType::Vantus}, {"u:1", ServerType::Unknown}});
    // In a sharded topology the secondary mode does not exclude routers, and the Unknown member is
    // never chosen.
    EXPECT_EQ(sharded.choices(ReadPreference::secondary()), Set{"r:1"});
    // The only router deprioritized is still chosen.
    const AddressSet avoid{addr("r:1")};
    EXPECT_EQ(sharded.choices(ReadPreference::primary(), &avoid), Set{"r:1"});
    Fixture two_routers(TopologyType::Sharded,
                        {{"r:1", ServerType::Vantus}, {"r:2", ServerType::Vantus}});
    // Once a second router is available, the deprioritized one is avoided.
    EXPECT_EQ(two_routers.choices(ReadPreference::primary(), &avoid), Set{"r:2"});

    Fixture unknown(TopologyType::Unknown, {{"a:1", ServerType::RsPrimary}});
    // An Unknown topology yields nothing, even with a primary described in it.
    EXPECT_EQ(unknown.choices(ReadPreference::primary()), Set{});
    // A single server that never answered has no round-trip time.
    Fixture never(TopologyType::Single, {{"a:1", ServerType::Unknown}});
    EXPECT_EQ(never.choices(ReadPreference::primary()), Set{});
    Fixture single(TopologyType::Single, {{"a:1", ServerType::RsArbiter}});
    // A Single topology returns its one server whatever its type, here an arbiter.
    EXPECT_EQ(single.choices(ReadPreference::primary()), Set{"a:1"});
    EXPECT_EQ(single.choices(SelectionCriteria::from_address(addr("a:1"))), Set{"a:1"});
    Fixture balanced(TopologyType::LoadBalanced, {{"lb:1", ServerType::LoadBalancer}});
    EXPECT_EQ(balanced.choices(ReadPreference::primary()), Set{"lb:1"});

    // A description without a live server record is skipped.
    Fixture gone(TopologyType::Sharded, {{"r:1", ServerType::Vantus}});
    // Only the live records are cleared; the description still lists r:1.
    gone.servers.clear();
    EXPECT_EQ(gone.choices(ReadPreference::primary()), Set{});
}

TEST(SelectionTest, LatencyWindow) {
    using Set = std::set<std::string>;
    Fixture f(TopologyType::Sharded, {{"a:1", ServerType::Vantus, Duration::from_millis(5)},
                                      {"b:1", ServerType::Vantus, Duration::from_millis(19)},
                                      {"c:1", ServerType::Vantus, Duration::from_millis(21)},
                                      {"d:1", ServerType::Vantus, MAX_DURATION}});
    // The window starts at a:1's 5 ms; with the default threshold, b:1 at 19 ms is inside and c:1
    // at 21 ms is outside.
    EXPECT_EQ(f.choices(ReadPreference::primary()), (Set{"a:1", "b:1"}));
    f.topology.local_threshold = Duration::from_millis(16);
    // A 16 ms threshold puts the limit at 5 + 16 = 21 ms, which c:1 reaches, so the limit is
    // inclusive; d:1 at MAX_DURATION stays out.
    EXPECT_EQ(f.choices(ReadPreference::primary()), (Set{"a:1", "b:1", "c:1"}));
    // The largest duration stays in the window only alone; the limit saturates.
    Fixture unsampled(TopologyType::Sharded, {{"d:1", ServerType::Vantus, MAX_DURATION}});
    EXPECT_EQ(unsampled.choices(ReadPreference::primary()), Set{"d:1"});
}

TEST(SelectionTest, TwoChoicesByOperationCount) {
    Fixture f(TopologyType::Sharded, {{"a:1", ServerType::Vantus}, {"b:1", ServerType::Vantus}});
    // With counts of 3 and 1, the candidate with fewer operations wins among the two drawn, so b:1
    // comes out every time.
    f.servers.at(addr("a:1"))->operation_count = 3;
    f.servers.at(addr("b:1"))->operation_count = 1;
    EXPECT_EQ(f.choices(ReadPreference::primary()), std::set<std::string>{"b:1"});
    // A selected server counts while it is held.
    f.servers.at(addr("a:1"))->operation_count = 1;
    {
        // While the result is held, the chosen server's count goes up, from 1 to 2 here, whichever
        // router was picked.
        auto held = attempt_to_select_server(ReadPreference::primary(), f.topology, f.servers);
        ASSERT_TRUE(held.ok() && *held);
        EXPECT_EQ((**held)->operation_count.load(), 2u);
        // The held server now has 2 and the other has 1, so every pass picks the other one.
        EXPECT_EQ(f.choices(ReadPreference::primary()).size(), 1u);
    }
    // Leaving the scope releases the hold, and both counts are back to 1.
    EXPECT_EQ(f.servers.at(addr("a:1"))->operation_count.load(), 1u);
    EXPECT_EQ(f.servers.at(addr("b:1"))->operation_count.load(), 1u);
    // Equal counts keep the first drawn, which is either.
    EXPECT_EQ(f.choices(ReadPreference::primary()).size(), 2u);
}

TEST(SelectionTest, Failures) {
    Fixture f(TopologyType::ReplicaSetWithPrimary, REPLICA_SET);
    // A compatibility error on the topology fails selection with a ServerSelection error carrying
    // exactly that text.
    f.topology.compatibility_error = "too old";
    auto incompatible = attempt_to_select_server(ReadPreference::primary(), f.topology, f.servers);
    ASSERT_FALSE(incompatible.ok());
    const auto* selection = incompatible.error().kind().get_if<error::ErrorKind::ServerSelection>();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->message, "too old");
    f.topology.compatibility_error.reset();

    struct Case {
        std::optional<Duration> heartbeat;
        Duration max_staleness;
        const char* message;  // null: accepted
    };
    // The lower bound is the larger of 90 s and the heartbeat plus 10 s. No heartbeat gives 90 s,
    // a 100 s heartbeat gives 110 s, and an 80.5 s heartbeat gives 90.5 s, whose message still
    // reads 90 seconds.
    const Case cases[] = {
        {std::nullopt, Duration::from_secs(60),
         "invalid max_staleness value: must be at least 90 seconds"},
        {std::nullopt, Duration::from_secs(90), nullptr},
        {Duration::from_secs(100), Duration::from_secs(105),
         "invalid max_staleness value: must be at least 110 seconds"},
        {Duration::from_secs(100), Duration::from_secs(110), nullptr},
        {Duration::from_millis(80'500), Duration::from_millis(90'499),
         "invalid max_staleness value: must be at least 90 seconds"},
        {Duration::from_millis(80'500), Duration::from_millis(90'500), nullptr},
    };
    for (const Case& c : cases) {
        f.topology.heartbeat_freq = c.heartbeat;
        auto result = attempt_to_select_server(
            ReadPreference::secondary_preferred(with_staleness(c.max_staleness)), f.topology,
            f.servers);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok()) << result.error().to_string();
        } else {
            ASSERT_FALSE(result.ok());
            const auto* invalid = result.error().kind().get_if<error::ErrorKind::InvalidArgument>();
            ASSERT_NE(invalid, nullptr);
            EXPECT_EQ(invalid->message, c.message);
        }
    }
    // Outside a replica set the bound is not checked.
    Fixture sharded(TopologyType::Sharded, {{"r:1", ServerType::Vantus}});
    // A 1 s bound would fail validation in a replica set but is accepted for a sharded topology.
    EXPECT_TRUE(
        attempt_to_select_server(ReadPreference::secondary(with_staleness(Duration::from_secs(1))),
                                 sharded.topology, sharded.servers)
            .ok());
}

TEST(SelectionTest, MaxStaleness) {
    using Set = std::set<std::string>;
    const auto rp = ReadPreference::secondary(with_staleness(Duration::from_secs(100)));
    // Last writes relative to the primary's: s:1 is 50 s behind, s:2 95 s (+10 s heartbeat).
    Fixture with_primary(TopologyType::ReplicaSetWithPrimary,
                         {{"p:1", ServerType::RsPrimary, Duration::from_millis(1), {}, 1'000'000},
                          {"s:1", ServerType::RsSecondary, Duration::from_millis(1), {}, 950'000},
                          {"s:2", ServerType::RsSecondary, Duration::from_millis(1), {}, 905'000}});
    // Update times are taken when the descriptions are built, within milliseconds of each other.
    EXPECT_EQ(with_primary.choices(rp), Set{"s:1"});

    Fixture no_primary_write(TopologyType::ReplicaSetWithPrimary,
                             {{"p:1", ServerType::RsPrimary},
                              {"s:1", ServerType::RsSecondary, Duration::from_millis(1), {}, 1}});
    // When the primary reports no last write, the secondary that does report one is still not
    // chosen.
    EXPECT_EQ(no_primary_write.choices(rp), Set{});

    Fixture without_primary(
        TopologyType::ReplicaSetNoPrimary,
        {{"s:1", ServerType::RsSecondary, Duration::from_millis(1), {}, 1'000'000},
         {"s:2", ServerType::RsSecondary, Duration::from_millis(1), {}, 910'000},
         {"s:3", ServerType::RsSecondary, Duration::from_millis(1), {}, 909'999},
         {"s:4", ServerType::RsSecondary}});
    // Without a primary, the newest secondary write is the reference. s:2 is 90 s behind, 100 s
    // with the heartbeat, and stays; s:3 is 1 ms further behind and drops; s:4 reports no write
    // and is not chosen.
    EXPECT_EQ(without_primary.choices(rp), (Set{"s:1", "s:2"}));
    // No secondary reports a last write: nothing is filtered.
    Fixture unreported(TopologyType::ReplicaSetNoPrimary,
                       {{"s:1", ServerType::RsSecondary}, {"s:2", ServerType::RsSecondary}});
    EXPECT_EQ(unreported.choices(rp), (Set{"s:1", "s:2"}));
    // Hostile write dates do not overflow.
    Fixture extreme(TopologyType::ReplicaSetNoPrimary,
                    {{"s:1",
                      ServerType::RsSecondary,
                      Duration::from_millis(1),
                      {},
                      std::numeric_limits<std::int64_t>::max()},
                     {"s:2",
                      ServerType::RsSecondary,
                      Duration::from_millis(1),
                      {},
                      std::numeric_limits<std::int64_t>::min()}});
    // s:1 holds the largest write and is kept; s:2 is so far below it that the difference exceeds
    // any int64, and it is dropped.
    EXPECT_EQ(extreme.choices(rp), Set{"s:1"});
}

TEST(ChooseNTest, DistinctItemsInDrawOrder) {
    const std::vector<int> items{1, 2, 3, 4, 5};
    // Asking for zero items, or drawing from an empty span, gives an empty result; asking for more
    // items than exist returns all five.
    EXPECT_TRUE(choose_n<int>(items, 0).empty());
    EXPECT_TRUE(choose_n<int>(std::span<const int>(), 3).empty());
    EXPECT_EQ(choose_n<int>(items, 9).size(), 5u);
    std::set<int> first_seen;
    for (int i = 0; i < 200; ++i) {
        auto chosen = choose_n<int>(items, 3);
        ASSERT_EQ(chosen.size(), 3u);
        std::set<int> distinct;
        // The result holds pointers into `items`, so each one is dereferenced.
        for (const int* p : chosen)
            distinct.insert(*p);
        EXPECT_EQ(distinct.size(), 3u);
        // Over 200 draws of three, every item should come first at least once, which shows the
        // result follows draw order rather than input order.
        first_seen.insert(*chosen.front());
    }
    EXPECT_EQ(first_seen.size(), 5u);  // not in slice order
}

}  // namespace
}  // namespace vantudb::sdam
