/*
 * Checks the answers OperationWithDefaults supplies and that the Operation concept accepts types
 * built on it. Ping supplies only a name, build and a reply handler, so every other answer it
 * gives comes from the defaults. Write adds a write concern and a retryability, which shows that
 * is_acknowledged follows the write concern the type reports rather than a fixed default.
 */
#include "vantudb/operation/operation.hpp"

#include <gtest/gtest.h>

namespace vantudb::operation {
namespace {

using concern::Acknowledgment;
using concern::WriteConcern;

// An operation that keeps every default.
struct Ping : OperationWithDefaults<Ping> {
    // name() returns this NAME, as the first test checks.
    static constexpr std::string_view NAME = "ping";
    using Output = bson::Document;

    error::Result<Command> build(const StreamDescription& /*description*/) const {
        bson::DocumentBuilder body;
        body.append("ping", 1);
        // The body's first key is the command name, which the first test checks against name().
        return Command::new_raw(std::string(NAME), "admin", std::move(body).into_buf().value());
    }
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        const RawCommandResponse& reply, ExecutionContext& /*context*/) const {
        // The whole reply is returned as a document.
        co_return reply.raw.to_document().value();
    }
};
// Compilation fails here if Ping misses any requirement of the Operation concept.
static_assert(Operation<Ping>);

// One whose write concern is inherited from its handle unless it has its own.
struct Write : OperationWithDefaults<Write> {
    static constexpr std::string_view NAME = "insert";
    using Output = bson::Document;
    std::optional<WriteConcern> own;
    std::optional<WriteConcern> inherited;

    // own wins whenever it is set, even if inherited is also set; with neither set the result is
    // empty.
    std::optional<WriteConcern> write_concern() const { return own ? own : inherited; }
    Retryability retryability() const { return Retryability::Write; }
    error::Result<Command> build(const StreamDescription&) const;
    boost::asio::awaitable<error::Result<Output>> handle_response_async(const RawCommandResponse&,
                                                                        ExecutionContext&) const;
};
static_assert(Operation<Write>);

StreamDescription description() {
    return StreamDescription{.server_address = client::options::ServerAddress::tcp("a", 1)};
}

TEST(OperationTest, DefaultsAndRepeatableBuild) {
    const Ping ping;
    EXPECT_EQ(ping.name(), "ping");
    EXPECT_FALSE(ping.read_concern());
    EXPECT_FALSE(ping.write_concern());
    EXPECT_TRUE(ping.is_acknowledged());
    EXPECT_FALSE(ping.selection_criteria());
    EXPECT_FALSE(ping.pinned_connection());
    EXPECT_TRUE(ping.supports_sessions());
    EXPECT_EQ(ping.retryability(), Retryability::None);
    EXPECT_FALSE(ping.supports_read_concern(description()));
    // A plain 0 is accepted as the topology argument, and the default gives no override.
    EXPECT_FALSE(ping.override_criteria(
        selection_criteria::SelectionCriteria(selection_criteria::ReadPreference::primary()), 0));
    auto empty = bson::RawDocumentBuf();
    // An empty reply gives an ok result holding no timestamp, so a missing atClusterTime is not an
    // error.
    auto at = ping.extract_at_cluster_time(empty.view());
    ASSERT_TRUE(at.ok());
    EXPECT_FALSE(at.value());

    // Two builds of the same operation give equal commands, so a retry can build again.
    auto first = ping.build(description());
    auto second = ping.build(description());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->name, second->name);
    EXPECT_TRUE(first->body.view() == second->body.view());
    // The name is the first key of the body.
    EXPECT_EQ((*first->body.view().begin())->key(), ping.name());
}

TEST(OperationTest, AcknowledgementFollowsTheEffectiveWriteConcern) {
    const WriteConcern unacknowledged{.w = Acknowledgment{Acknowledgment::Nodes{0}}};
    // journal = true keeps a w:0 write concern acknowledged, as the last case expects.
    const WriteConcern journaled{.w = Acknowledgment{Acknowledgment::Nodes{0}}, .journal = true};
    const WriteConcern majority{.w = Acknowledgment{Acknowledgment::Majority{}}};
    const struct {
        const char* name;
        std::optional<WriteConcern> own, inherited;
        bool acknowledged;
    } cases[] = {
        {"none", {}, {}, true},
        {"inherited w=0", {}, unacknowledged, false},
        {"own w=0", unacknowledged, majority, false},
        {"own overrides inherited w=0", majority, unacknowledged, true},
        {"w=0 with journal", journaled, {}, true},
    };
    // A fresh Write per case keeps one case's concerns from leaking into the next.
    for (const auto& c : cases) {
        Write write;
        write.own = c.own;
        write.inherited = c.inherited;
        EXPECT_EQ(write.is_acknowledged(), c.acknowledged) << c.name;
    }
}

}  // namespace
}  // namespace vantudb::operation
