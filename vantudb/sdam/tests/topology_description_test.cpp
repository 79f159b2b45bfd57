/*
 * Checks TopologyDescription on its own, with no running topology. Each test seeds a description
 * with unknown servers, folds server descriptions in through update(), and reads back the topology
 * type, the address set, and each server's type or error. The cases cover how each topology type
 * reacts to each server role, stale primaries decided by set version and election id, session
 * timeout and transaction support derived from members, cluster-time advancement, wire-version
 * compatibility, display text, and the comparison used to detect changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vantudb/sdam/tests/support.hpp"

namespace vantudb::sdam {
namespace {

using namespace testing;

// Addresses are collected as strings in a std::set, so the result ignores map order and compares
// directly with the expected brace lists.
std::set<std::string> addresses(const TopologyDescription& t) {
    std::set<std::string> out;
    for (const auto& [address, d] : t.servers())
        out.insert(address.to_string());
    return out;
}

// A missing address reads as Unknown, the same as a present unknown server. Cases that expect a
// removal therefore check addresses() instead.
ServerType type_of(const TopologyDescription& t, std::string_view address) {
    const ServerDescription* d = t.server(addr(address));
    return d != nullptr ? d->server_type() : ServerType::Unknown;
}

// Returns the message of an InvalidResponse error, which is where the stale-primary texts are
// stored. Any other error kind falls back to to_string(). A missing server or a server without an
// error gives an empty string.
std::string error_of(const TopologyDescription& t, std::string_view address) {
    const ServerDescription* d = t.server(addr(address));
    if (d == nullptr || d->error() == nullptr)
        return "";
    const auto* invalid = d->error()->kind().get_if<error::ErrorKind::InvalidResponse>();
    return invalid != nullptr ? invalid->message : d->error()->to_string();
}

// One server description folded into a seeded description: the type and servers after it.
TEST(DiscoveryTest, RulesOfEachTopologyType) {
    struct Case {
        const char* name;
        TopologyType start;
        std::vector<std::string_view> seeds;
        std::shared_ptr<const ServerDescription> incoming;
        TopologyType expected_type;
        std::set<std::string> expected_servers;
    };
    // Worked case: seeds a:1 and z:1 meet a primary listing a:1 and b:1. The primary's hosts
    // replace the seeds, so b:1 joins and z:1, which is not listed, is dropped. The secondary case
    // adds b:1 but keeps z:1.
    const Case cases[] = {
        {"unknown, one seed, standalone",
         TopologyType::Unknown,
         {"a:1"},
         from_reply("a:1", standalone_body()),
         TopologyType::Single,
         {"a:1"}},
        {"unknown, two seeds, standalone removed",
         TopologyType::Unknown,
         {"a:1", "b:1"},
         from_reply("a:1", standalone_body()),
         TopologyType::Unknown,
         {"b:1"}},
        {"unknown, router",
         TopologyType::Unknown,
         {"a:1", "b:1"},
         from_reply("a:1", router_body()),
         TopologyType::Sharded,
         {"a:1", "b:1"}},
        {"unknown, primary adds its hosts and drops the rest",
         TopologyType::Unknown,
         {"a:1", "z:1"},
         from_reply("a:1", rs_body("primary", {"a:1", "b:1"})),
         TopologyType::ReplicaSetWithPrimary,
         {"a:1", "b:1"}},
        {"unknown, secondary adds and removes nothing",
         TopologyType::Unknown,
         {"a:1", "z:1"},
         from_reply("a:1", rs_body("secondary", {"a:1", "b:1"})),
         TopologyType::ReplicaSetNoPrimary,
         {"a:1", "b:1", "z:1"}},
        {"unknown, ghost",
         TopologyType::Unknown,
         {"a:1", "b:1"},
         from_reply("a:1",
                    [] {
                        // This reply has is_replica_set set but no set name and no role. The
                        // expectations leave the type and the servers unchanged.
                        auto r = body();
                        r.is_replica_set = true;
                        return r;
                    }()),
         TopologyType::Unknown,
         {"a:1", "b:1"}},
        {"unknown, error",
         TopologyType::Unknown,
         {"a:1"},
         from_error("a:1", network_error()),
         TopologyType::Unknown,
         {"a:1"}},
        {"single keeps anything",
         TopologyType::Single,
         {"a:1"},
         from_reply("a:1", rs_body("primary", {"b:1"})),
         TopologyType::Single,
         {"a:1"}},
        {"sharded removes a primary",
         TopologyType::Sharded,
         {"a:1", "b:1"},
         from_reply("a:1", rs_body("primary", {"a:1"})),
         TopologyType::Sharded,
         {"b:1"}},
        {"sharded keeps a router",
         TopologyType::Sharded,
         {"a:1", "b:1"},
         from_reply("a:1", router_body()),
         TopologyType::Sharded,
         {"a:1", "b:1"}},
        {"sharded keeps an unknown",
         TopologyType::Sharded,
         {"a:1", "b:1"},
         from_error("a:1", network_error()),
         TopologyType::Sharded,
         {"a:1", "b:1"}},
        {"replica set without primary removes a standalone",
         TopologyType::ReplicaSetNoPrimary,
         {"a:1", "b:1"},
         from_reply("a:1", standalone_body()),
         TopologyType::ReplicaSetNoPrimary,
         {"b:1"}},
        {"replica set without primary, other set name",
         TopologyType::ReplicaSetNoPrimary,
         {"a:1", "b:1"},
         from_reply("a:1", rs_body("secondary", {"a:1", "c:1"}, "other")),
         TopologyType::ReplicaSetNoPrimary,
         {"b:1"}},
        {"replica set without primary, wrong me",
         TopologyType::ReplicaSetNoPrimary,
         {"a:1", "b:1"},
         from_reply("a:1",
                    [] {
                        // me names x:1 while the reply came from a:1. So a:1 is expected to leave,
                        // while the host c:1 from that reply is still added and b:1 is kept.
                        auto r = rs_body("secondary", {"a:1", "c:1"});
                        r.me = "x:1";
                        return r;
                    }()),
         TopologyType::ReplicaSetNoPrimary,
         {"b:1", "c:1"}},
        {"capitals in hosts are the same servers",
         TopologyType::ReplicaSetNoPrimary,
         {"a.example:1"},
         from_reply("a.example:1", rs_body("primary", {"A.Example:1", "B:1"})),
         TopologyType::ReplicaSetWithPrimary,
         {"a.example:1", "b:1"}},
    };
    // Only ReplicaSetNoPrimary starts get the set name "rs", which the "other" case then
    // contradicts. Unknown starts take a name from the first replica-set reply.
    for (const Case& c : cases) {
        TopologyDescription t =
            seeded(c.start, c.seeds,
                   c.start == TopologyType::ReplicaSetNoPrimary ? std::optional<std::string>("rs")
                                                                : std::nullopt);
        // A removal is not an error: every case here expects update() to succeed.
        EXPECT_TRUE(t.update(c.incoming).ok()) << c.name;
        EXPECT_EQ(t.topology_type, c.expected_type) << c.name;
        EXPECT_EQ(addresses(t), c.expected_servers) << c.name;
    }
}

TEST(DiscoveryTest, LoadBalancerDescriptions) {
    // The load-balancer description is built directly with with_type rather than from a reply. It
    // is then offered to the three types that must refuse it.
    auto lb = std::make_shared<const ServerDescription>(
        ServerDescription(addr("a:1")).with_type(ServerType::LoadBalancer));
    for (TopologyType type : {TopologyType::Unknown, TopologyType::ReplicaSetNoPrimary,
                              TopologyType::ReplicaSetWithPrimary}) {
        TopologyDescription t = seeded(type, {"a:1"});
        auto result = t.update(lb);
        // The refusal comes back through the result as an Internal error, and the topology type
        // stays as it was.
        ASSERT_FALSE(result.ok());
        const auto* internal = result.error().kind().get_if<error::ErrorKind::Internal>();
        ASSERT_NE(internal, nullptr);
        EXPECT_EQ(internal->message, "cannot transition to a load balancer");
        EXPECT_EQ(t.topology_type, type);
        EXPECT_EQ(type_of(t, "a:1"), ServerType::LoadBalancer);  // stored before the rule
    }

    // A load-balanced description only stores what it is given.
    TopologyDescription t = seeded(TopologyType::LoadBalanced, {"a:1"});
    // Wire version 2 is below the minimum of 8 and would set a compatibility error in a sharded
    // topology. A 5-minute timeout is recorded in a replica set. LoadBalanced is expected to keep
    // neither, and to leave transactions Undetermined.
    HelloCommandResponse r = body();
    r.max_wire_version = 2;
    r.logical_session_timeout_minutes = 5;
    ASSERT_TRUE(t.update(from_reply("a:1", r)).ok());
    EXPECT_FALSE(t.compatibility_error);
    EXPECT_FALSE(t.logical_session_timeout);
    EXPECT_EQ(t.transaction_support_status, TransactionSupportStatus::Undetermined);
}

TEST(DiscoveryTest, StalePrimaries) {
    // Builds a primary reply at the given address, listing a:1 and b:1. With no election,
    // election_id stays unset instead of becoming some fixed id.
    const auto primary = [](std::string_view address, std::optional<std::int32_t> set_version,
                            std::optional<std::uint8_t> election) {
        HelloCommandResponse r = rs_body("primary", {"a:1", "b:1"});
        r.set_version = set_version;
        if (election)
            r.election_id = oid(*election);
        return from_reply(address, r);
    };
    // The mismatch text is expected on the newcomer b:1 when it loses. The newer-primary text is
    // expected on the old primary a:1 when the newcomer wins.
    const std::string mismatch = "primary marked stale due to electionId/setVersion mismatch";
    const std::string newer = "primary marked stale due to discovery of newer primary";

    struct Case {
        const char* name;
        std::optional<std::int32_t> second_version;
        std::optional<std::uint8_t> second_election;
        bool second_stale;
    };
    // Worked cases against a:1 at version 2 with oid(5): b:1 at 2 with oid(4) ties on version and
    // loses on id, so b:1 becomes Unknown. b:1 at 3 with oid(1) wins on the higher version despite
    // the lower id. b:1 at 2 with no id is also expected to win.
    const Case cases[] = {
        {"lower set version, higher election id", 1, 9, true},
        {"equal set version, lower election id", 2, 4, true},
        {"equal set version, higher election id", 2, 9, false},
        {"higher set version, lower election id", 3, 1, false},
        {"set version without election id", 2, std::nullopt, false},
    };
    for (const Case& c : cases) {
        TopologyDescription t = seeded(TopologyType::Unknown, {"a:1", "b:1"});
        // The first primary sets both maxima, and the second primary is judged against them.
        ASSERT_TRUE(t.update(primary("a:1", 2, 5)).ok());
        EXPECT_EQ(t.max_set_version, 2);
        EXPECT_EQ(t.max_election_id, oid(5));
        ASSERT_TRUE(t.update(primary("b:1", c.second_version, c.second_election)).ok());
        EXPECT_EQ(t.topology_type, TopologyType::ReplicaSetWithPrimary) << c.name;
        if (c.second_stale) {
            EXPECT_EQ(type_of(t, "a:1"), ServerType::RsPrimary) << c.name;
            EXPECT_EQ(type_of(t, "b:1"), ServerType::Unknown) << c.name;
            EXPECT_EQ(error_of(t, "b:1"), mismatch) << c.name;
        } else {
            EXPECT_EQ(type_of(t, "b:1"), ServerType::RsPrimary) << c.name;
            EXPECT_EQ(error_of(t, "a:1"), newer) << c.name;
        }
    }

    // Set version alone raises the maximum, election id stays.
    TopologyDescription t = seeded(TopologyType::Unknown, {"a:1", "b:1"});
    ASSERT_TRUE(t.update(primary("a:1", 2, 5)).ok());
    ASSERT_TRUE(t.update(primary("b:1", 4, std::nullopt)).ok());
    // b:1 wins on set version 4 and raises the maximum. Because it carries no election id, the
    // stored oid(5) is kept.
    EXPECT_EQ(t.max_set_version, 4);
    EXPECT_EQ(t.max_election_id, oid(5));
}

TEST(DiscoveryTest, ReplicaSetWithPrimaryMembers) {
    TopologyDescription t = seeded(TopologyType::Unknown, {"a:1"});
    // seeded() gave no set name, so the primary's set name "rs" becomes the description's.
    ASSERT_TRUE(t.update(from_reply("a:1", rs_body("primary", {"a:1", "b:1", "c:1"}))).ok());
    EXPECT_EQ(t.set_name, "rs");

    // A member of another set, or one that calls itself otherwise, leaves.
    ASSERT_TRUE(t.update(from_reply("b:1", rs_body("secondary", {"a:1"}, "other"))).ok());
    HelloCommandResponse wrong_me = rs_body("secondary", {"a:1"});
    wrong_me.me = "x:1";
    ASSERT_TRUE(t.update(from_reply("c:1", wrong_me)).ok());
    // b:1 reported another set and c:1 named x:1 as itself, so both are removed. With the primary
    // still present, the type stays ReplicaSetWithPrimary.
    EXPECT_EQ(addresses(t), (std::set<std::string>{"a:1"}));
    EXPECT_EQ(t.topology_type, TopologyType::ReplicaSetWithPrimary);

    // The primary failing leaves a set without primary; a standalone is removed.
    ASSERT_TRUE(t.update(from_error("a:1", network_error())).ok());
    // The error makes a:1 Unknown, so the only primary is gone and the type falls back to
    // ReplicaSetNoPrimary.
    EXPECT_EQ(t.topology_type, TopologyType::ReplicaSetNoPrimary);

    // A primary that leaves itself out of its hosts is removed with the others.
    TopologyDescription u = seeded(TopologyType::Unknown, {"a:1", "b:1"});
    // a:1 is dropped because its own host list omits it. b:1 stays and c:1 joins, and with no
    // primary left the type is ReplicaSetNoPrimary.
    ASSERT_TRUE(u.update(from_reply("a:1", rs_body("primary", {"b:1", "c:1"}))).ok());
    EXPECT_EQ(addresses(u), (std::set<std::string>{"b:1", "c:1"}));
    EXPECT_EQ(u.topology_type, TopologyType::ReplicaSetNoPrimary);
}

TEST(DiscoveryTest, SessionTimeoutAndTransactions) {
    TopologyDescription t = seeded(TopologyType::Unknown, {"a:1"});
    // 30 minutes is expected as 1800 seconds. The primary keeps body()'s wire version 21, and
    // transactions are expected as Supported.
    HelloCommandResponse r = rs_body("primary", {"a:1", "b:1", "c:1"});
    r.logical_session_timeout_minutes = 30;
    ASSERT_TRUE(t.update(from_reply("a:1", r)).ok());
    EXPECT_EQ(t.logical_session_timeout, Duration::from_secs(1800));
    EXPECT_EQ(t.transaction_support_status, TransactionSupportStatus::Supported);

    HelloCommandResponse s = rs_body("secondary", {"a:1", "b:1", "c:1"});
    s.logical_session_timeout_minutes = 10;
    // After b:1 reports 10 minutes, the topology timeout is expected as 600 seconds rather than
    // the earlier 1800.
    ASSERT_TRUE(t.update(from_reply("b:1", s)).ok());
    EXPECT_EQ(t.logical_session_timeout, Duration::from_secs(600));

    // Without the field: none, and the wire version then decides transactions.
    HelloCommandResponse bare = rs_body("secondary", {"a:1", "b:1", "c:1"});
    bare.max_wire_version = 8;
    // Each variant of c:1 updates its own copy of t, so both variants start from the state after
    // b:1.
    TopologyDescription u = t;
    ASSERT_TRUE(u.update(from_reply("c:1", bare)).ok());
    // c:1 reports no timeout, so the topology timeout is expected to become empty even though a:1
    // and b:1 each reported one.
    EXPECT_FALSE(u.logical_session_timeout);
    EXPECT_EQ(u.transaction_support_status, TransactionSupportStatus::Supported);
    // For a replica-set member, wire 8 is expected to keep Supported and wire 6 to give
    // Unsupported.
    bare.max_wire_version = 6;
    TopologyDescription v = t;
    ASSERT_TRUE(v.update(from_reply("c:1", bare)).ok());
    EXPECT_EQ(v.transaction_support_status, TransactionSupportStatus::Unsupported);
    // The copy that was changed did not change the original.
    EXPECT_EQ(t.logical_session_timeout, Duration::from_secs(600));
    EXPECT_EQ(type_of(t, "c:1"), ServerType::Unknown);

    // A router of wire version 7 in a sharded topology: unsupported.
    TopologyDescription sharded = seeded(TopologyType::Sharded, {"a:1"});
    HelloCommandResponse router = router_body();
    router.max_wire_version = 7;
    router.logical_session_timeout_minutes = 30;
    ASSERT_TRUE(sharded.update(from_reply("a:1", router)).ok());
    // The router's 30-minute timeout does not help: at wire 7, transactions are expected as
    // Unsupported.
    EXPECT_EQ(sharded.transaction_support_status, TransactionSupportStatus::Unsupported);
}

TEST(DiscoveryTest, ClusterTimeAndCompatibility) {
    TopologyDescription t;
    // The signature carries a keyId string, so two times with the same timestamp can be told apart
    // by their key.
    const auto time = [](std::uint32_t seconds, std::uint32_t increment, std::string key) {
        ClusterTime c;
        c.cluster_time = bson::Timestamp{seconds, increment};
        c.signature.insert("keyId", bson::Value(key));
        return c;
    };
    t.advance_cluster_time(time(5, 1, "first"));
    t.advance_cluster_time(time(5, 1, "equal"));
    // An equal timestamp does not replace the stored one, which keeps key "first". The older 4.9
    // is ignored below, and the same seconds with a greater increment (5.2 over 5.1) replaces it.
    EXPECT_EQ(t.cluster_time, time(5, 1, "first"));
    t.advance_cluster_time(time(4, 9, "older"));
    EXPECT_EQ(t.cluster_time, time(5, 1, "first"));
    t.advance_cluster_time(time(5, 2, "newer"));
    EXPECT_EQ(t.cluster_time, time(5, 2, "newer"));

    TopologyDescription s = seeded(TopologyType::Sharded, {"a:1", "b:1"});
    HelloCommandResponse old = router_body();
    old.max_wire_version = 6;
    ASSERT_TRUE(s.update(from_reply("a:1", old)).ok());
    // The text names the address, the reported version 6 and the required minimum of 8.
    EXPECT_EQ(s.compatibility_error,
              "Server at a:1 reports wire version 6, but this version of the VantuDB C++ driver "
              "requires at least 8 (VantuDB 4.2).");
    // A later reply from the same server at body()'s wire 21 clears the error, so the field
    // follows the current descriptions.
    ASSERT_TRUE(s.update(from_reply("a:1", router_body())).ok());
    EXPECT_FALSE(s.compatibility_error);
}

TEST(TopologyDescriptionTest, DisplayText) {
    TopologyDescription t = seeded(TopologyType::ReplicaSetNoPrimary, {"a:1"}, "rs");
    t.max_set_version = 2;
    t.max_election_id = oid(255);
    // The text lists type, set name, both maxima and each server. The election id prints as 24 hex
    // digits, and oid(255) ends in ff.
    EXPECT_EQ(t.to_string(),
              "{ Type: ReplicaSetNoPrimary, Set Name: rs, Max Set Version: 2, Max Election ID: "
              "0000000000000000000000ff, Servers: [ { Address: a:1, Type: Unknown } ] }");
    // An empty description prints only its type; unset fields are left out.
    EXPECT_EQ(TopologyDescription().to_string(), "{ Type: Unknown }");
}

TEST(TopologyDescriptionTest, ChangeComparisonIgnoresEverythingButTypeErrorAndServers) {
    TopologyDescription a = seeded(TopologyType::ReplicaSetNoPrimary, {"a:1"}, "rs");
    TopologyDescription b = a;
    b.set_name = "other";
    b.cluster_time = ClusterTime{};
    // b differs from a only in set name and cluster time, and the comparison is expected to ignore
    // both.
    EXPECT_TRUE(a.same_servers_and_type(b));
    b.compatibility_error = "x";
    EXPECT_FALSE(a.same_servers_and_type(b));
    TopologyDescription c = a;
    c.set_server(from_error("a:1", network_error()));
    // A server that now holds an error counts as a change. Replacing a:1 with a new unknown
    // description of the same address does not, so descriptions are compared by content rather
    // than by pointer.
    EXPECT_FALSE(a.same_servers_and_type(c));
    TopologyDescription d = a;
    d.set_server(std::make_shared<const ServerDescription>(addr("a:1")));
    EXPECT_TRUE(a.same_servers_and_type(d));
}

}  // namespace
}  // namespace vantudb::sdam
