/*
 * Tests select_server against a topology built by hand. Fixture publishes TopologyState snapshots
 * on a watch channel that a TopologyWatcher reads, and it owns the Server objects the published
 * maps point at. A second watched counter rises while a selection waits for a topology check, so
 * the tests can see whether each call gives its check request back. The cases cover time-out
 * messages, effective criteria, waiting for a new snapshot, and cancellation, abandonment or a
 * closed channel while waiting.
 */
#include "vantudb/executor/selection.hpp"

#include <gtest/gtest.h>

#include "common/async/tests/support.hpp"

namespace vantudb::client::executor {
namespace {

using namespace std::chrono_literals;
using common::async::testing::run;
using options::ServerAddress;
using sdam::TopologyDescription;
using sdam::TopologyState;
using sdam::TopologyType;
using selection_criteria::ReadPreference;
using selection_criteria::SelectionCriteria;

ServerAddress addr(std::string_view text) {
    // value() assumes the text parses; every address used in these tests is well formed.
    return ServerAddress::parse(text).value();
}

// Builds a description the way a monitor would, from a made-up hello reply for set "rs" whose host
// list names only this server; secondary decides between primary and secondary.
std::shared_ptr<const sdam::ServerDescription> described(std::string_view address, bool secondary) {
    sdam::HelloCommandResponse r;
    r.max_bson_object_size = 16 * 1024 * 1024;
    r.max_message_size_bytes = 48'000'000;
    r.max_wire_version = 21;
    r.set_name = "rs";
    r.hosts = std::vector<std::string>{std::string(address)};
    r.is_writable_primary = !secondary;
    r.secondary = secondary;
    hello::HelloReply reply{addr(address), std::move(r), bson::RawDocumentBuf(), std::nullopt};
    return std::make_shared<const sdam::ServerDescription>(
        sdam::ServerDescription::from_hello_reply(addr(address), std::move(reply),
                                                  Duration::from_millis(1)));
}

// A topology as selection sees it: published snapshots, live servers and the check count.
struct Fixture {
    std::optional<common::async::WatchSender<TopologyState>> publisher;
    std::optional<sdam::TopologyWatcher> watcher;
    std::optional<common::async::WatchReceiver<std::uint32_t>> checks;
    std::vector<std::shared_ptr<sdam::Server>> live;

    Fixture() {
        // The initial state has an empty description and an empty server map, so a selection made
        // before publish finds no servers.
        auto [sender, receiver] = common::async::watch(
            TopologyState(std::make_shared<TopologyDescription>(),
                          std::make_shared<const TopologyState::WeakServerMap>()));
        auto [counter, counter_receiver] = common::async::watch(std::uint32_t{0});
        publisher.emplace(std::move(sender));
        checks.emplace(std::move(counter_receiver));
        // The watcher gets the counter's sender, so the selection's check requests show up in
        // check_count.
        watcher.emplace(std::move(receiver),
                        std::make_shared<sdam::CheckRequestCounter>(std::move(counter)));
    }

    // Publishes a replica set of the given members, each live.
    void publish(std::vector<std::pair<std::string, bool /*secondary*/>> members) {
        auto d = std::make_shared<TopologyDescription>();
        // The type starts as having no primary and switches to having one as soon as a
        // non-secondary member is added.
        d->topology_type = TopologyType::ReplicaSetNoPrimary;
        auto servers = std::make_shared<TopologyState::WeakServerMap>();
        for (const auto& [address, secondary] : members) {
            if (!secondary)
                d->topology_type = TopologyType::ReplicaSetWithPrimary;
            d->set_server(described(address, secondary));
            // live holds the owning pointers; the published map is built from these same Server
            // objects, and they stay alive as long as the fixture.
            live.push_back(std::make_shared<sdam::Server>(addr(address)));
            servers->emplace(addr(address), live.back());
        }
        publisher->send_replace(TopologyState(d, servers));
    }

    // Reads the current value of the counter: nonzero while some selection has asked for a check
    // and not yet given it back.
    std::uint32_t check_count() const { return *checks->borrow(); }
};

std::string message_of(const error::Error& e) {
    const auto* k = e.kind().get_if<error::ErrorKind::ServerSelection>();
    // Falls back to the full error text when the error is not a ServerSelection error.
    return k != nullptr ? k->message : e.to_string();
}

TEST(SelectionTest, TimeOutMessagesAndTheCheckCount) {
    Fixture f;
    // With no servers and a zero time-out the call fails at once and never leaves a check request
    // raised.
    auto none = run(select_server(*f.watcher, {.timeout = Duration::from_secs(0)}));
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(message_of(none.error())
                    .starts_with("Server selection timeout: No available servers. Topology: "))
        << message_of(none.error());
    EXPECT_EQ(f.check_count(), 0u);

    f.publish({{"b:1", true}});
    // The override's replacement is not what the message prints.
    auto unsuitable = run(select_server(
        *f.watcher, {.override_criteria = [](const SelectionCriteria&, const TopologyDescription&)
                         -> std::optional<SelectionCriteria> { return ReadPreference::primary(); },
                     .timeout = Duration::from_secs(0)}));
    ASSERT_FALSE(unsuitable.ok());
    EXPECT_TRUE(message_of(unsuitable.error())
                    .starts_with("Server selection timeout: None of the available servers "
                                 "suitable for criteria ReadPreference(Primary). Topology: "))
        << message_of(unsuitable.error());
    EXPECT_EQ(f.check_count(), 0u);
}

TEST(SelectionTest, SelectsWithTheEffectiveCriteria) {
    Fixture f;
    f.publish({{"a:1", false}, {"b:1", true}});
    // The default criteria pick the primary, a:1. The pair returns the server and the criteria
    // actually used, and selection raised that server's operation count to 1.
    auto primary = run(select_server(*f.watcher, {}));
    ASSERT_TRUE(primary.ok());
    EXPECT_EQ(primary->first->address, addr("a:1"));
    EXPECT_EQ(primary->second.read_preference()->mode(), ReadPreference::Mode::Primary);
    EXPECT_EQ(primary->first->operation_count.load(), 1u);

    // The override turns a primary preference into a secondary one, so b:1 is chosen and the
    // returned criteria are the replacement.
    auto replaced = run(select_server(
        *f.watcher,
        {.criteria = SelectionCriteria(ReadPreference::primary()),
         .override_criteria = [](const SelectionCriteria&, const TopologyDescription&)
             -> std::optional<SelectionCriteria> { return ReadPreference::secondary(); }}));
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(replaced->first->address, addr("b:1"));
    EXPECT_EQ(replaced->second.read_preference()->mode(), ReadPreference::Mode::Secondary);
}

TEST(SelectionTest, WaitsForAChangeAndGivesTheCheckBack) {
    Fixture f;
    boost::asio::io_context context;
    auto task = common::async::spawn(
        context.get_executor(), select_server(*f.watcher, {.timeout = Duration::from_secs(60)}));
    // A nonzero count shows the selection found no server and is waiting for a new snapshot.
    while (f.check_count() == 0)
        context.run_one_for(100ms);
    f.publish({{"a:1", false}});
    while (!task.is_finished())
        context.run_one_for(100ms);
    auto selected = task.join_blocking();
    ASSERT_TRUE(selected.ok() && selected.value().ok());
    EXPECT_EQ(selected.value().value().first->address, addr("a:1"));
    // After the selection succeeds, its check request has been withdrawn.
    EXPECT_EQ(f.check_count(), 0u);
}

TEST(SelectionTest, CancelledOrAbandonedCallsGiveTheCheckBack) {
    Fixture f;
    {
        boost::asio::io_context context;
        common::async::TaskSet<error::Result<Selection>> set;
        set.spawn(context.get_executor(),
                  select_server(*f.watcher, {.timeout = Duration::from_secs(60)}));
        while (f.check_count() == 0)
            context.run_one_for(100ms);
        // Aborting the waiting task must withdraw its request; the timed run lets the cancellation
        // complete.
        set.abort_all();
        context.run_for(100ms);
        EXPECT_EQ(f.check_count(), 0u);
    }
    {
        // The context goes away with the call still waiting: its frame is destroyed.
        auto context = std::make_unique<boost::asio::io_context>();
        auto task =
            common::async::spawn(context->get_executor(),
                                 select_server(*f.watcher, {.timeout = Duration::from_secs(60)}));
        while (f.check_count() == 0)
            context->run_one_for(100ms);
        // Destroying the context destroys the suspended frame, and that alone must bring the count
        // back to zero.
        context.reset();
        EXPECT_EQ(f.check_count(), 0u);
    }
    // A topology that is gone fails at once, before the time-out.
    f.publisher.reset();
    auto closed = run(select_server(*f.watcher, {.timeout = Duration::from_secs(60)}));
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(message_of(closed.error()).starts_with("Server selection timeout: No available"));
    EXPECT_EQ(f.check_count(), 0u);
}

}  // namespace
}  // namespace vantudb::client::executor
