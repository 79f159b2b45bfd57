/*
 * Tests add_session_fields and add_cluster_time, which copy a ClientSession's state onto an
 * outgoing Command. make wraps a freshly created server session in an implicit or explicit client
 * session with optional options, and command builds a bare command on database "db". The cases
 * cover the fields each transaction state puts on a command, the refusals for servers without
 * sessions and for snapshot reads on old wire versions, and how the session's and the topology's
 * cluster times are compared.
 */
#include "vantudb/executor/command_fields.hpp"

#include <gtest/gtest.h>

namespace vantudb::client::executor {
namespace {

using cmap::conn::command::Command;
using concern::ReadConcernLevel;
using session::ClientSession;
using session::SessionOptions;
using session::TransactionState;

ClientSession make(bool implicit, std::optional<SessionOptions> options = std::nullopt) {
    // .value() makes a failed server-session creation stop the test at once.
    return ClientSession(session::ServerSession::create(session::Instant{}).value(),
                         std::move(options), implicit);
}

// The default name, find, is a read; cases pass another name where the command's name changes the
// outcome.
Command command(std::string name = "find") {
    Command c;
    c.name = std::move(name);
    c.target_db = "db";
    return c;
}

TEST(CommandFieldsTest, SessionFieldsByState) {
    // One hour past the zero Instant, so the check on last_use shows that the call itself stored
    // now.
    const auto now = session::Instant{} + std::chrono::hours(1);
    {
        // Implicit, no transaction: the identifier and the number only.
        auto s = make(true);
        // An operation time is set, yet the implicit session sends no read concern, which shows
        // that only explicit sessions are causally consistent.
        s.advance_operation_time(bson::Timestamp{3, 3});
        Command c = command();
        // The txn_number argument, 4, is copied onto the command as it is.
        ASSERT_TRUE(
            add_session_fields(c, s, {.supports_read_concern = true, .txn_number = 4, .now = now}));
        EXPECT_EQ(c.lsid, s.id());
        EXPECT_EQ(c.txn_number, 4);
        EXPECT_FALSE(c.read_concern || c.autocommit || c.start_transaction || c.recovery_token);
        EXPECT_EQ(s.server_session().last_use(), now);
    }
    {
        // Explicit sessions are causally consistent: reads wait for the operation time.
        auto s = make(false);
        s.advance_operation_time(bson::Timestamp{3, 3});
        Command c = command();
        ASSERT_TRUE(add_session_fields(c, s, {.supports_read_concern = true, .now = now}));
        ASSERT_TRUE(c.read_concern);
        EXPECT_EQ(c.read_concern->after_cluster_time, (bson::Timestamp{3, 3}));
        // Only afterClusterTime is set; no read concern level is added.
        EXPECT_FALSE(c.read_concern->level);
    }
    {
        auto s = make(true);
        // While a transaction is in progress, the command's own read and write concerns are
        // stripped. autocommit=false is sent, but startTransaction is not, because only the
        // Starting state sends it.
        s.transaction().state = TransactionState::InProgress;
        Command c = command();
        c.read_concern = concern::ReadConcernInternal{ReadConcernLevel::majority()};
        c.write_concern = concern::WriteConcern{.journal = true};
        ASSERT_TRUE(add_session_fields(c, s, {.txn_number = 2, .now = now}));
        EXPECT_FALSE(c.read_concern || c.write_concern);
        EXPECT_EQ(c.autocommit, false);
        EXPECT_FALSE(c.start_transaction);
    }
    {
        auto s = make(true);
        s.transaction().state = TransactionState::Starting;
        // In the Starting state the transaction options' read concern, majority, goes on the first
        // command along with startTransaction.
        s.transaction().options = options::TransactionOptions{
            .read_concern = concern::ReadConcern{ReadConcernLevel::majority()}};
        Command c = command();
        ASSERT_TRUE(add_session_fields(c, s, {.now = now}));
        EXPECT_EQ(c.start_transaction, true);
        EXPECT_EQ(c.autocommit, false);
        ASSERT_TRUE(c.read_concern);
        EXPECT_EQ(c.read_concern->level, ReadConcernLevel::majority());
    }
    // A commit after Committed carries the recovery token only when is_sharded is true.
    for (bool router : {true, false}) {
        auto s = make(true);
        s.transaction().state = TransactionState::Committed;
        s.transaction().recovery_token = bson::Document{{"t", 1}};
        Command c = command("commitTransaction");
        ASSERT_TRUE(add_session_fields(c, s, {.is_sharded = router, .now = now}));
        EXPECT_EQ(c.autocommit, false);
        EXPECT_EQ(c.recovery_token.has_value(), router);
    }
}

TEST(CommandFieldsTest, SessionSupportAndSnapshots) {
    auto implicit = make(true);
    Command kill = command("killCursors");
    // A server without sessions makes the implicit session drop silently, so no lsid is sent,
    // while the explicit session below is refused with an InvalidArgument that names the command.
    ASSERT_TRUE(add_session_fields(kill, implicit, {.supports_sessions = false}));
    EXPECT_FALSE(kill.lsid);

    auto explicit_session = make(false);
    auto refused = add_session_fields(kill, explicit_session, {.supports_sessions = false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind().get_if<error::ErrorKind::InvalidArgument>()->message,
              "killCursors does not support sessions");

    auto snapshot =
        make(false, SessionOptions{.snapshot = true, .snapshot_time = bson::Timestamp{9, 1}});
    Command old = command();
    // A snapshot session is refused with max_wire_version 12 and accepted with 13. The accepted
    // read gets snapshot level and atClusterTime from snapshot_time.
    auto too_old = add_session_fields(old, snapshot, {.max_wire_version = 12});
    ASSERT_FALSE(too_old.ok());
    EXPECT_EQ(too_old.error().kind().get_if<error::ErrorKind::IncompatibleServer>()->message,
              "Snapshot reads require VantuDB 5.0 or later");
    Command read = command();
    ASSERT_TRUE(add_session_fields(read, snapshot, {.max_wire_version = 13}));
    ASSERT_TRUE(read.read_concern);
    EXPECT_EQ(read.read_concern->level, ReadConcernLevel::snapshot());
    EXPECT_EQ(read.read_concern->at_cluster_time, (bson::Timestamp{9, 1}));
}

// The signer key in each cluster time shows which source won. A later topology time wins, a tie
// goes to the topology, an earlier one yields the session's, a missing topology time yields the
// session's, and with neither source no cluster time is set.
TEST(CommandFieldsTest, ClusterTimeTheGreaterTheTopologysOnATie) {
    auto at = [](std::uint32_t t, std::string signer) {
        return session::cluster_time::ClusterTime{bson::Timestamp{t, 0},
                                                  bson::Document{{"k", std::move(signer)}}};
    };
    auto s = make(true);
    s.advance_cluster_time(at(5, "session"));
    const struct {
        std::optional<session::cluster_time::ClusterTime> topology;
        bool with_session;
        std::optional<session::cluster_time::ClusterTime> expected;
    } cases[] = {
        {at(7, "topology"), true, at(7, "topology")}, {at(5, "topology"), true, at(5, "topology")},
        {at(4, "topology"), true, at(5, "session")},  {std::nullopt, true, at(5, "session")},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Command cmd = command();
        // A null session pointer leaves only the topology's time to consider.
        add_cluster_time(cmd, c.with_session ? &s : nullptr, c.topology);
        EXPECT_EQ(cmd.cluster_time, c.expected);
    }
}

}  // namespace
}  // namespace vantudb::client::executor
