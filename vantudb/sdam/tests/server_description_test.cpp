/*
 * Checks ServerDescription built from hello replies and from errors. It covers the server type
 * each combination of reply fields yields, which names are lower-cased, and what the readers
 * return for unchecked, failed and answered servers. It also covers the wire-version messages,
 * equality, topology-version ordering, and ServerInfo's display text. Each reply starts from the
 * support helpers' base body and is changed field by field before from_reply or from_error builds
 * the description.
 */
#include <gtest/gtest.h>

#include "vantudb/sdam/tests/support.hpp"

namespace vantudb::sdam {
namespace {

using namespace testing;

TEST(ServerTypeTest, DerivedByTheFirstRuleThatApplies) {
    // Each case edits the base reply, and the expected type shows which rule wins when several
    // fields are set.
    struct Case {
        const char* name;
        void (*set)(HelloCommandResponse&);
        ServerType expected;
    };
    const Case cases[] = {
        {"router even with a set name",
         [](auto& r) {
             // A msg of isdbgrid makes the server a router even when a set name is also present.
             r.msg = "isdbgrid";
             r.set_name = "rs";
         },
         ServerType::Vantus},
        {"no set name", [](auto&) {}, ServerType::Standalone},
        {"no set name, isreplicaset", [](auto& r) { r.is_replica_set = true; },
         ServerType::RsGhost},
        {"hidden writable primary",
         [](auto& r) {
             r.set_name = "rs";
             r.hidden = true;
             // hidden outranks is_writable_primary, so a hidden member counts as RsOther.
             r.is_writable_primary = true;
         },
         ServerType::RsOther},
        {"legacy ismaster",
         [](auto& r) {
             r.set_name = "rs";
             // The legacy is_master flag alone is enough for a primary.
             r.is_master = true;
         },
         ServerType::RsPrimary},
        {"secondary",
         [](auto& r) {
             r.set_name = "rs";
             r.secondary = true;
         },
         ServerType::RsSecondary},
        {"arbiter",
         [](auto& r) {
             r.set_name = "rs";
             r.arbiter_only = true;
         },
         ServerType::RsArbiter},
        {"member that is nothing else", [](auto& r) { r.set_name = "rs"; }, ServerType::RsOther},
        {"msg other than isdbgrid", [](auto& r) { r.msg = "isdbgri"; }, ServerType::Standalone},
    };
    for (const Case& c : cases) {
        HelloCommandResponse r = body();
        c.set(r);
        EXPECT_EQ(server_type_from_hello_response(r), c.expected) << c.name;
    }
}

TEST(ServerDescriptionTest, ReplyHostsAndMeAreLowerCasedPrimaryAndSetNameKeepTheirCase) {
    // The two hosts differ only in case, and both remain after lower-casing, so duplicates are not
    // removed.
    HelloCommandResponse r = rs_body("secondary", {"A.example:1", "a.example:1"}, "RS");
    r.passives = {"P:2"};
    r.arbiters = {"Arb:3"};
    r.me = "ME:4";
    r.primary = "Prim:1";
    // The address is lower-cased too, so Me:4 becomes me:4, which matches the lower-cased me and
    // keeps invalid_me false.
    auto d = from_reply("Me:4", r);
    EXPECT_EQ(d->address(), addr("me:4"));
    EXPECT_EQ(*d->response()->hosts, (std::vector<std::string>{"a.example:1", "a.example:1"}));
    EXPECT_EQ(*d->response()->me, "me:4");
    EXPECT_EQ(*d->response()->primary, "Prim:1");
    EXPECT_EQ(*d->set_name().value(), "RS");
    EXPECT_FALSE(d->invalid_me().value());
    // known_hosts lists hosts, then passives, then arbiters, in that order.
    EXPECT_EQ(d->known_hosts().value(),
              (std::vector{addr("a.example:1"), addr("a.example:1"), addr("p:2"), addr("arb:3")}));
    EXPECT_TRUE(d->last_update_time().has_value());
    // from_reply gives a 1 ms round trip when none is passed.
    EXPECT_EQ(d->average_rtt(), Duration::from_millis(1));
}

TEST(ServerDescriptionTest, ReadersFollowTheReplyState) {
    const ServerDescription unknown(addr("a:1"));
    EXPECT_EQ(unknown.server_type(), ServerType::Unknown);
    // A description that was never updated has no update time, and its readers return empty values
    // rather than errors.
    EXPECT_FALSE(unknown.last_update_time());
    EXPECT_FALSE(unknown.set_name().value());
    EXPECT_TRUE(unknown.known_hosts().value().empty());
    EXPECT_FALSE(unknown.invalid_me().value());

    auto failed = from_error("a:1", network_error());
    EXPECT_EQ(failed->server_type(), ServerType::Unknown);
    // A failed check sets the update time but no round trip, and the reply readers return the
    // stored error.
    EXPECT_TRUE(failed->last_update_time());
    EXPECT_FALSE(failed->average_rtt());
    ASSERT_FALSE(failed->set_name().ok());
    EXPECT_EQ(failed->set_name().error().to_string(), network_error().to_string());
    EXPECT_FALSE(failed->known_hosts().ok());
    EXPECT_FALSE(failed->wire_version_error());

    HelloCommandResponse r = rs_body("primary", {"a:1", "not a host:x"});
    r.logical_session_timeout_minutes = 30;
    auto bad = from_reply("a:1", r);
    // One host that does not parse turns the whole known_hosts result into an error.
    EXPECT_FALSE(bad->known_hosts().ok());
    // A session timeout of 30 minutes reads back as 1800 s.
    EXPECT_EQ(*bad->logical_session_timeout().value(), Duration::from_secs(1800));

    HelloCommandResponse wrong_me = body();
    wrong_me.me = "b:1";
    // A me that differs from the described address marks invalid_me.
    EXPECT_TRUE(from_reply("a:1", wrong_me)->invalid_me().value());
}

TEST(ServerDescriptionTest, WireVersionMessages) {
    HelloCommandResponse too_new = body();
    too_new.min_wire_version = 30;
    too_new.max_wire_version = 31;
    // A minimum of 30 is above the supported maximum of 29, which gives the requires message.
    EXPECT_EQ(*from_reply("h:1", too_new)->wire_version_error(),
              "Server at h:1 requires wire version 30, but this version of the VantuDB C++ "
              "driver only supports up to 29");
    HelloCommandResponse too_old = body();
    too_old.max_wire_version = 7;
    // A maximum of 7 is below the required 8.
    EXPECT_EQ(*from_reply("h:1", too_old)->wire_version_error(),
              "Server at h:1 reports wire version 7, but this version of the VantuDB C++ driver "
              "requires at least 8 (VantuDB 4.2).");
    HelloCommandResponse absent = body();
    absent.min_wire_version.reset();
    absent.max_wire_version.reset();
    // Absent versions read as 0, and the address without a port takes 27017.
    EXPECT_EQ(*from_reply("h", absent)->wire_version_error(),
              "Server at h:27017 reports wire version 0, but this version of the VantuDB C++ "
              "driver requires at least 8 (VantuDB 4.2).");
    HelloCommandResponse fits = body();
    fits.min_wire_version = 8;
    fits.max_wire_version = 29;
    // A range from 8 through 29 overlaps the supported one, so there is no error.
    EXPECT_FALSE(from_reply("h:1", fits)->wire_version_error());
}

TEST(ServerDescriptionTest, Equality) {
    HelloCommandResponse base = rs_body("secondary", {"a:1", "b:1"});
    HelloCommandResponse written = base;
    written.last_write = hello::LastWrite{bson::DateTime{123}};
    written.connection_id = 7;
    // Last write, connection id and round trip do not affect equality.
    EXPECT_EQ(*from_reply("a:1", base, Duration::from_millis(1)),
              *from_reply("a:1", written, Duration::from_millis(90)));

    HelloCommandResponse other_hosts = base;
    other_hosts.hosts = {"b:1", "a:1"};
    // Host order does matter for equality.
    EXPECT_FALSE(*from_reply("a:1", base) == *from_reply("a:1", other_hosts));
    HelloCommandResponse versioned = base;
    versioned.topology_version = TopologyVersion{oid(1), 2};
    EXPECT_FALSE(*from_reply("a:1", base) == *from_reply("a:1", versioned));

    // Command errors compare by code and not by message, while network errors do compare by
    // message.
    EXPECT_EQ(*from_error("a:1", command_error(91, "one")),
              *from_error("a:1", command_error(91, "two")));
    EXPECT_FALSE(*from_error("a:1", command_error(91)) == *from_error("a:1", command_error(92)));
    EXPECT_FALSE(*from_error("a:1", network_error("one")) ==
                 *from_error("a:1", network_error("two")));
    EXPECT_EQ(*from_error("a:1", network_error("one")), *from_error("a:1", network_error("one")));
    // A failed description differs from one never checked, and addresses compare after
    // lower-casing.
    EXPECT_FALSE(*from_error("a:1", network_error()) == ServerDescription(addr("a:1")));
    EXPECT_EQ(ServerDescription(addr("A:1")), ServerDescription(addr("a:1")));
    EXPECT_FALSE(ServerDescription(addr("a:1")) == ServerDescription(addr("a:2")));
}

TEST(ServerDescriptionTest, OlderTopologyVersion) {
    const auto with_version = [](bson::ObjectId pid, std::int64_t counter) {
        HelloCommandResponse r = body();
        r.topology_version = TopologyVersion{pid, counter};
        return from_reply("a:1", r);
    };
    auto stored = with_version(oid(1), 5);
    // A version is older only with the same process id and a smaller counter; a different process
    // id or a missing version is never older.
    EXPECT_TRUE(is_older_topology_version(*with_version(oid(1), 4), *stored));
    EXPECT_FALSE(is_older_topology_version(*with_version(oid(1), 5), *stored));
    EXPECT_FALSE(is_older_topology_version(*with_version(oid(2), 4), *stored));
    EXPECT_FALSE(is_older_topology_version(*from_reply("a:1", body()), *stored));
    // A command error carries its own version.
    auto error = from_error("a:1", command_error(10107, "", TopologyVersion{oid(1), 3}));
    // Counter 3 under the same process id is older than the stored 5.
    EXPECT_TRUE(is_older_topology_version(*error, *stored));
}

TEST(ServerInfoTest, DisplayText) {
    EXPECT_EQ(ServerInfo(ServerDescription(addr("a:1"))).to_string(),
              "{ Address: a:1, Type: Unknown }");
    EXPECT_EQ(ServerInfo(*from_error("a:1", Error::invalid_argument("boom"))).to_string(),
              "{ Address: a:1, Type: Unknown, Error: " +
                  Error::invalid_argument("boom").to_string() + " }");

    HelloCommandResponse r = rs_body("primary", {"a:1"});
    r.set_version = 3;
    r.tags = std::map<std::string, std::string>{{"dc", "east"}};
    r.max_wire_version = 7;
    // The last update time between the fixed start and end varies, so only the two ends are
    // matched.
    const std::string text = ServerInfo(from_reply("a:1", r, Duration::from_millis(5))).to_string();
    EXPECT_TRUE(
        text.starts_with("{ Address: a:1, Type: RsPrimary, Average RTT: 5ms, Last Update "
                         "Time: "))
        << text;
    // Fields the reply leaves unset, such as the minimum wire version, print as 0.
    EXPECT_TRUE(text.ends_with(
        ", Max Wire Version: 7, Min Wire Version: 0, Replica Set Name: rs, Replica Set Version: 3, "
        "Tags: {\"dc\": \"east\"}, Compatiblity Error: Server at a:1 reports wire version 7, but "
        "this version of the VantuDB C++ driver requires at least 8 (VantuDB 4.2). }"))
        << text;
}

}  // namespace
}  // namespace vantudb::sdam
