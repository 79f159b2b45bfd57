// The real monitors against the loopback test server: discovery from one seed, a step-down
// followed, polling or streaming as the server offers, the round-trip task only while streaming,
// and a shutdown that ends every monitor before the topology's last event.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <set>

#include "common/async/runtime.hpp"
#include "testing/test_server.hpp"
#include "vantudb/sdam/services.hpp"

namespace vantudb::sdam {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// What the SDAM event handler saw, in order.
class EventLog {
  public:
    void add(std::string entry) {
        // Events may arrive from threads of the two-worker runtime while the test reads the log,
        // so every access takes the lock.
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so callers can scan it while monitors keep adding
        // entries.
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Turns each event into the one-line text that the checks match by prefix and suffix, for example
// `started a:1 awaited` for an awaited heartbeat; kinds the tests do not inspect become `other`.
std::string describe(const SdamEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SdamEvent::ServerHeartbeatStarted>)
                return "started " + e.server_address.to_string() + (e.awaited ? " awaited" : "");
            else if constexpr (std::is_same_v<E, SdamEvent::ServerHeartbeatSucceeded>)
                return "succeeded " + e.server_address.to_string() + (e.awaited ? " awaited" : "") +
                       (e.reply.contains("speculativeAuthenticate") ? " speculative" : "");
            else if constexpr (std::is_same_v<E, SdamEvent::ServerHeartbeatFailed>)
                return "failed " + e.server_address.to_string() + " " + e.failure.to_string();
            else if constexpr (std::is_same_v<E, SdamEvent::TopologyClosed>)
                return "TopologyClosed";
            else if constexpr (std::is_same_v<E, SdamEvent::ServerClosed>)
                return "ServerClosed " + e.address.to_string();
            else
                return "other";
        },
        event.value);
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A topology of the real services seeded with the first member only.
struct Harness {
    std::shared_ptr<EventLog> log;
    std::optional<Topology> topology;
    std::optional<common::async::TaskTracker> tracker;

    // Only the first host is given, so the other members must be discovered from its hello
    // replies.
    Harness(const ::testing::TestServer& server, Duration heartbeat,
            std::shared_ptr<EventLog> events)
        : log(std::move(events)) {
        ClientOptions options;
        options.hosts.push_back(ServerAddress::parse(server.hosts().front()).value());
        options.heartbeat_freq = heartbeat;
        options.sdam_event_handler = event::EventHandler<SdamEvent>::sync_callback(
            [log = log](SdamEvent e) { log->add(describe(e)); });
        auto services = topology_services(
            options, {.min_heartbeat_frequency = 10ms, .min_srv_rescan_interval = 10ms});
        topology.emplace(Topology::create(std::move(options), std::move(services).value()).value());
        // The tracker is copied now because shut_down resets the topology and must still wait on
        // its tasks afterwards.
        tracker.emplace(topology->shutdown().tracker);
    }

    // Waits until the latest snapshot satisfies `done`; false after five seconds.
    template <class Done>
    awaitable<bool> until(Done done) {
        // The latest snapshot is checked before each wait, and each wait lasts at most 100 ms, so
        // the deadline is rechecked even when no update comes.
        TopologyWatcher watcher = topology->watcher();
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (done(watcher.observe_latest().description()))
                co_return true;
            (void)co_await watcher.wait_for_update(100ms);
        }
        co_return false;
    }

    // Drops the topology and waits until every task it started has ended.
    awaitable<void> shut_down() {
        // The topology is dropped first; only then is the copied tracker closed and awaited until
        // its tasks end.
        topology.reset();
        tracker->close();
        co_await tracker->wait();
        // The closing event may be logged after the tasks end, so this polls every 10 ms up to 500
        // times, about 5 s, until TopologyClosed is last; an empty log stops the loop at once.
        for (int i = 0;
             i < 500 && !log->entries().empty() && log->entries().back() != "TopologyClosed"; ++i)
            co_await sleep_for(10ms);
    }
};

// The primary of a three-member set whose members are all known.
std::optional<std::string> primary_of(const TopologyDescription& d) {
    // All three members must be present and none may be Unknown, so a primary seen before
    // discovery finishes does not count.
    if (d.topology_type != TopologyType::ReplicaSetWithPrimary || d.servers().size() != 3)
        return std::nullopt;
    std::optional<std::string> primary;
    for (const auto& [address, server] : d.servers()) {
        if (server->server_type() == ServerType::Unknown)
            return std::nullopt;
        if (server->server_type() == ServerType::RsPrimary)
            primary = address.to_string();
    }
    // Stays nullopt when no member reports RsPrimary.
    return primary;
}

// Hello commands per member: the connections they came on and their maxAwaitTimeMS values.
struct HelloTraffic {
    std::map<std::string, std::set<std::int64_t>> connections;
    std::set<std::int64_t> max_await_ms;
};

// Walks the test server's recorded messages and counts only hello or legacy isMaster commands,
// recognised by the first key of the body.
HelloTraffic hello_traffic(const ::testing::TestServer& server) {
    HelloTraffic traffic;
    for (const auto& message : server.messages()) {
        if (!message.contains("body"))
            continue;
        const auto& body = message["body"];
        const std::string name = body.begin().key();
        if (name != "hello" && name != "isMaster")
            continue;
        traffic.connections[message["member"].get<std::string>()].insert(
            message["connection"].get<std::int64_t>());
        if (body.contains("maxAwaitTimeMS")) {
            const auto& wait = body["maxAwaitTimeMS"];
            // maxAwaitTimeMS may be recorded as extended JSON with a $numberLong string or as a
            // plain number; both become an int64.
            traffic.max_await_ms.insert(wait.is_object()
                                            ? std::stoll(wait["$numberLong"].get<std::string>())
                                            : wait.get<std::int64_t>());
        }
    }
    return traffic;
}

template <class F>
void run(F body) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    auto done = runtime.block_on(body());
    // A failed ASSERT here returns only from run, so the test still reaches its checks on the
    // recorded traffic.
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

std::size_t count_prefix(const std::vector<std::string>& entries, std::string_view prefix,
                         std::string_view suffix = {}) {
    // An entry counts only with both the prefix and the suffix; the default empty suffix matches
    // every entry.
    return std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.starts_with(prefix) && e.ends_with(suffix);
    });
}

// Every monitor's last event comes before the topology's closing event.
void expect_closed_last(const std::vector<std::string>& entries) {
    ASSERT_FALSE(entries.empty());
    // The single TopologyClosed must be the last entry, so no monitor logged anything after it.
    EXPECT_EQ(entries.back(), "TopologyClosed");
    EXPECT_EQ(count_prefix(entries, "TopologyClosed"), 1u);
}

TEST(ServerMonitor, PollsAServerWithoutTopologyVersionsAndFollowsAStepDown) {
    // Every member answers hello with a null topologyVersion, which the test expects to leave the
    // monitors polling.
    nlohmann::json member = {{"hello", {{"topologyVersion", nullptr}}}};
    nlohmann::json members = nlohmann::json::array();
    for (const char* role : {"primary", "secondary", "secondary"}) {
        member["role"] = role;
        members.push_back(member);
    }
    auto server =
        ::testing::TestServer::start({.topology = "replset", .config = {{"members", members}}});
    const std::vector<std::string> hosts = server.hosts();
    auto log = std::make_shared<EventLog>();
    run([&]() -> awaitable<void> {
        // A 50 ms heartbeat lets discovery and the step-down be seen well inside each five-second
        // wait.
        Harness h(server, Duration::from_millis(50), log);
        EXPECT_TRUE(co_await h.until(
            [&](const TopologyDescription& d) { return primary_of(d) == hosts[0]; }));
        const std::string new_primary = server.step_down();
        EXPECT_EQ(new_primary, hosts[1]);
        EXPECT_TRUE(co_await h.until(
            [&](const TopologyDescription& d) { return primary_of(d) == new_primary; }));
        // Polled descriptions carry the measured round trip.
        const auto latest = h.topology->watcher().observe_latest();
        for (const auto& [address, server_description] : latest.description().servers()) {
            // An unsampled server reads as MAX_DURATION and so fails this five-second bound.
            EXPECT_LT(server_description->average_rtt().value_or(MAX_DURATION),
                      Duration::from_secs(5))
                << address.to_string() << " "
                << server_type_name(server_description->server_type());
        }
        co_await h.shut_down();
    });
    const HelloTraffic traffic = hello_traffic(server);
    // No hello carried maxAwaitTimeMS, so no awaited hello was sent to any member.
    EXPECT_TRUE(traffic.max_await_ms.empty());
    // One monitoring connection per member: no round-trip task while polling.
    ASSERT_EQ(traffic.connections.size(), 3u);
    for (const auto& [member_host, connections] : traffic.connections)
        EXPECT_EQ(connections.size(), 1u) << member_host;
    const auto entries = log->entries();
    expect_closed_last(entries);
    // None of the heartbeat-started events is marked awaited.
    EXPECT_EQ(count_prefix(entries, "started", "awaited"), 0u);
}

}  // namespace
}  // namespace vantudb::sdam
