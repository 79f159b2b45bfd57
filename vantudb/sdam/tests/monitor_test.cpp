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
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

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

    Harness(const ::testing::TestServer& server, Duration heartbeat,
            std::shared_ptr<EventLog> events,
            std::optional<client::options::ServerMonitoringMode> mode = std::nullopt)
        : log(std::move(events)) {
        ClientOptions options;
        options.hosts.push_back(ServerAddress::parse(server.hosts().front()).value());
        options.heartbeat_freq = heartbeat;
        options.server_monitoring_mode = mode;
        options.sdam_event_handler = event::EventHandler<SdamEvent>::sync_callback(
            [log = log](SdamEvent e) { log->add(describe(e)); });
        auto services = topology_services(
            options, {.min_heartbeat_frequency = 10ms, .min_srv_rescan_interval = 10ms});
        topology.emplace(Topology::create(std::move(options), std::move(services).value()).value());
        tracker.emplace(topology->shutdown().tracker);
    }

    // Waits until the latest snapshot satisfies `done`; false after five seconds.
    template <class Done>
    awaitable<bool> until(Done done) {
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
        topology.reset();
        tracker->close();
        co_await tracker->wait();
        for (int i = 0;
             i < 500 && !log->entries().empty() && log->entries().back() != "TopologyClosed"; ++i)
            co_await sleep_for(10ms);
    }
};

// The primary of a three-member set whose members are all known.
std::optional<std::string> primary_of(const TopologyDescription& d) {
    if (d.topology_type != TopologyType::ReplicaSetWithPrimary || d.servers().size() != 3)
        return std::nullopt;
    std::optional<std::string> primary;
    for (const auto& [address, server] : d.servers()) {
        if (server->server_type() == ServerType::Unknown)
            return std::nullopt;
        if (server->server_type() == ServerType::RsPrimary)
            primary = address.to_string();
    }
    return primary;
}

// Hello commands per member: the connections they came on and their maxAwaitTimeMS values.
struct HelloTraffic {
    std::map<std::string, std::set<std::int64_t>> connections;
    std::set<std::int64_t> max_await_ms;
};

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
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

std::size_t count_prefix(const std::vector<std::string>& entries, std::string_view prefix,
                         std::string_view suffix = {}) {
    return std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.starts_with(prefix) && e.ends_with(suffix);
    });
}

// Every monitor's last event comes before the topology's closing event.
void expect_closed_last(const std::vector<std::string>& entries) {
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "TopologyClosed");
    EXPECT_EQ(count_prefix(entries, "TopologyClosed"), 1u);
}

TEST(RoundTripAverage, FoldsEachSampleWithAFifthOfItsWeight) {
    struct Case {
        std::optional<Duration> average;
        Duration sample;
        Duration expected;
    };
    const Case cases[] = {
        {std::nullopt, Duration::from_millis(10), Duration::from_millis(10)},
        {Duration::from_millis(10), Duration::from_millis(20), Duration::from_millis(12)},
        {Duration(0, 1), Duration(0, 1), Duration()},
        {Duration(2, 999'999'999), Duration(), Duration(2, 399'999'999)},
        // The largest average does not overflow the nanosecond arithmetic.
        {MAX_DURATION, MAX_DURATION, Duration(~std::uint64_t{0}, 999'999'998)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fold_rtt_sample(c.average, c.sample), c.expected);
}

// Polling: a server that offers no topology versions, or a client told to poll.
TEST(ServerMonitor, PollsAndFollowsAStepDown) {
    using client::options::ServerMonitoringMode;
    nlohmann::json member = {{"hello", {{"topologyVersion", nullptr}}}};
    nlohmann::json no_versions = nlohmann::json::array();
    for (const char* role : {"primary", "secondary", "secondary"}) {
        member["role"] = role;
        no_versions.push_back(member);
    }
    struct Case {
        const char* name;
        nlohmann::json config;
        std::optional<ServerMonitoringMode> mode;
    };
    const Case cases[] = {
        {"no topology versions", {{"members", no_versions}}, ServerMonitoringMode::Stream},
        {"poll mode", nlohmann::json::object(), ServerMonitoringMode::Poll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = ::testing::TestServer::start({.topology = "replset", .config = c.config});
        const std::vector<std::string> hosts = server.hosts();
        auto log = std::make_shared<EventLog>();
        run([&]() -> awaitable<void> {
            Harness h(server, Duration::from_millis(50), log, c.mode);
            EXPECT_TRUE(co_await h.until(
                [&](const TopologyDescription& d) { return primary_of(d) == hosts[0]; }));
            const std::string new_primary = server.step_down();
            EXPECT_EQ(new_primary, hosts[1]);
            EXPECT_TRUE(co_await h.until(
                [&](const TopologyDescription& d) { return primary_of(d) == new_primary; }));
            // Polled descriptions carry the measured round trip.
            const auto latest = h.topology->watcher().observe_latest();
            for (const auto& [address, description] : latest.description().servers()) {
                EXPECT_LT(description->average_rtt().value_or(MAX_DURATION), Duration::from_secs(5))
                    << address.to_string();
            }
            co_await h.shut_down();
        });
        const HelloTraffic traffic = hello_traffic(server);
        EXPECT_TRUE(traffic.max_await_ms.empty());
        // One monitoring connection per member: no round-trip task while polling.
        ASSERT_EQ(traffic.connections.size(), 3u);
        for (const auto& [member_host, connections] : traffic.connections)
            EXPECT_EQ(connections.size(), 1u) << member_host;
        const auto entries = log->entries();
        expect_closed_last(entries);
        EXPECT_EQ(count_prefix(entries, "started", "awaited"), 0u);
    }
}

// A waiting selection gets a polling monitor to check again after the minimum gap, long before
// its heartbeat (10 s).
TEST(ServerMonitor, ChecksEarlyForAWaitingSelection) {
    auto server = ::testing::TestServer::start();
    auto log = std::make_shared<EventLog>();
    run([&]() -> awaitable<void> {
        Harness h(server, Duration::from_secs(10), log,
                  client::options::ServerMonitoringMode::Poll);
        for (int i = 0; i < 500 && count_prefix(log->entries(), "succeeded") == 0; ++i)
            co_await sleep_for(10ms);
        TopologyWatcher selection = h.topology->watcher();
        selection.request_immediate_check();
        for (int i = 0; i < 500 && count_prefix(log->entries(), "succeeded") < 2; ++i)
            co_await sleep_for(10ms);
        EXPECT_GE(count_prefix(log->entries(), "succeeded"), 2u);
        selection.retract_immediate_check_request();
        co_await h.shut_down();
    });
}

// A network error on a server seen as available is reported and the check repeated at once: the
// streamed check fails when its connection closes, and the heartbeat (10 s) is far longer than
// the test waits.
TEST(ServerMonitor, RetriesANetworkErrorOnAnAvailableServerAtOnce) {
    auto server = ::testing::TestServer::start();
    const std::string host = server.hosts().front();
    auto log = std::make_shared<EventLog>();
    // The heartbeat events from the first failure on.
    const auto after_failure = [&log] {
        std::vector<std::string> entries = log->entries();
        std::erase(entries, "other");
        const auto failed = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
            return e.starts_with("failed");
        });
        return failed == entries.end() ? std::vector<std::string>()
                                       : std::vector<std::string>(failed, entries.end());
    };
    run([&]() -> awaitable<void> {
        Harness h(server, Duration::from_secs(10), log);
        for (int i = 0; i < 500 && count_prefix(log->entries(), "started", "awaited") == 0; ++i)
            co_await sleep_for(10ms);
        server.control({{"op", "closeConnections"}});
        for (int i = 0; i < 500 && count_prefix(after_failure(), "succeeded") == 0; ++i)
            co_await sleep_for(10ms);
        // The round-trip task would otherwise sleep out its heartbeat.
        h.topology->shutdown().token.cancel();
        co_await h.shut_down();
    });
    const std::vector<std::string> entries = after_failure();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_TRUE(entries[0].starts_with("failed " + host)) << entries[0];
    EXPECT_EQ(entries[1], "started " + host);
    EXPECT_EQ(entries[2], "succeeded " + host);
}

// An application's network error makes the worker cancel the streamed check in flight; the check
// fails with that error at once, though the server would hold it for a heartbeat (10 s).
TEST(ServerMonitor, TheWorkerCancelsAStreamedCheck) {
    auto server = ::testing::TestServer::start();
    const std::string host = server.hosts().front();
    auto log = std::make_shared<EventLog>();
    run([&]() -> awaitable<void> {
        Harness h(server, Duration::from_secs(10), log);
        for (int i = 0; i < 500 && count_prefix(log->entries(), "started", "awaited") == 0; ++i)
            co_await sleep_for(10ms);
        Error reset(error::ErrorKind::from(error::IoError(
            std::make_error_code(std::errc::connection_reset), "reset under the application")));
        cmap::conn::ConnectionGeneration generation;
        generation.value = cmap::conn::ConnectionGeneration::Normal{0};
        HandshakePhase phase{HandshakePhase::AfterCompletion{21, generation}};
        EXPECT_TRUE(co_await h.topology->updater().handle_application_error(
            ServerAddress::parse(host).value(), reset, phase));
        for (int i = 0; i < 500 && count_prefix(log->entries(), "failed") == 0; ++i)
            co_await sleep_for(10ms);
        h.topology->shutdown().token.cancel();
        co_await h.shut_down();
    });
    const auto entries = log->entries();
    const auto failed = std::find_if(entries.begin(), entries.end(),
                                     [](const std::string& e) { return e.starts_with("failed"); });
    ASSERT_NE(failed, entries.end());
    EXPECT_NE(failed->find("reset under the application"), std::string::npos) << *failed;
}

TEST(ServerMonitor, StreamsWhenTheServerOffersTopologyVersions) {
    auto server = ::testing::TestServer::start({.topology = "replset"});
    const std::vector<std::string> hosts = server.hosts();
    auto log = std::make_shared<EventLog>();
    run([&]() -> awaitable<void> {
        Harness h(server, Duration::from_millis(300), log);
        EXPECT_TRUE(co_await h.until(
            [&](const TopologyDescription& d) { return primary_of(d) == hosts[0]; }));
        // A streamed check returns when the server's state changes, not a heartbeat later.
        const std::string new_primary = server.step_down(hosts[2]);
        EXPECT_TRUE(co_await h.until(
            [&](const TopologyDescription& d) { return primary_of(d) == new_primary; }));
        // Let every member's round-trip task take its samples.
        co_await sleep_for(400ms);
        co_await h.shut_down();
    });
    const HelloTraffic traffic = hello_traffic(server);
    EXPECT_EQ(traffic.max_await_ms, std::set<std::int64_t>{300});
    // Each member: the monitoring connection and the round-trip task's own.
    ASSERT_EQ(traffic.connections.size(), 3u);
    for (const auto& [member_host, connections] : traffic.connections)
        EXPECT_EQ(connections.size(), 2u) << member_host;
    const auto entries = log->entries();
    expect_closed_last(entries);
    for (const std::string& host : hosts)
        EXPECT_GT(count_prefix(entries, "succeeded " + host, "awaited"), 0u) << host;
    EXPECT_EQ(count_prefix(entries, "succeeded", "speculative"), 0u);
}

// SRV polling: the record's hosts are names the system cannot resolve, so these topologies run no
// monitors and no pools; only the poller and the worker are real.
class SrvPolling : public ::testing::Test {
  protected:
    static constexpr std::string_view SRV_HOST = "cluster.test.example";

    static nlohmann::json records(const std::vector<std::string>& targets) {
        nlohmann::json out = nlohmann::json::array();
        for (const std::string& target : targets) {
            out.push_back({{"name", "_vantudb._tcp.cluster.test.example"},
                           {"type", "SRV"},
                           {"ttl", 0},
                           {"port", 27017},
                           {"target", target + ".test.example."},
                           {"priority", 0},
                           {"weight", 0}});
        }
        return out;
    }

    void SetUp() override {
        server_.emplace(::testing::TestServer::start(
            {.config = {{"dns", {{"records", records({"a", "b"})}}}}}));
    }

    void set_records(const std::vector<std::string>& targets) {
        server_->control({{"op", "setDnsRecords"}, {"records", records(targets)}});
    }

    std::size_t dns_queries() { return server_->control({{"op", "dnsQueries"}})["queries"].size(); }

    // Seeded as an SRV string would seed it, with the hosts "a" and "b".
    Topology topology(std::function<void(ClientOptions&)> adjust = {}) {
        ClientOptions options;
        for (const char* host : {"a.test.example:27017", "b.test.example:27017"})
            options.hosts.push_back(ServerAddress::parse(host).value());
        options.srv_info = client::options::SrvInfo{std::string(SRV_HOST), Duration()};
        options.resolver_config =
            client::options::ResolverConfig{{{"127.0.0.1", server_->dns_port()}}, {}};
        options.heartbeat_freq = Duration::from_millis(20);
        if (adjust)
            adjust(options);
        TopologyServices services =
            topology_services(options, {.min_srv_rescan_interval = 10ms}).value();
        services.make_pool = nullptr;
        services.start_monitor = nullptr;
        return Topology::create(std::move(options), std::move(services)).value();
    }

    static std::set<std::string> hosts_of(const TopologyDescription& d) {
        std::set<std::string> out;
        for (const auto& [address, server] : d.servers())
            out.insert(address.to_string());
        return out;
    }

    // Waits until the topology's hosts satisfy `done`; false after five seconds.
    template <class Done>
    static awaitable<bool> until_hosts(Topology& topology, Done done) {
        TopologyWatcher watcher = topology.watcher();
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (done(hosts_of(watcher.observe_latest().description())))
                co_return true;
            (void)co_await watcher.wait_for_update(100ms);
        }
        co_return false;
    }

    std::optional<::testing::TestServer> server_;
};

TEST_F(SrvPolling, AddsAndRemovesHostsAsTheRecordChanges) {
    run([&]() -> awaitable<void> {
        Topology t = topology();
        set_records({"b", "c", "c"});  // a host listed twice is one server
        const std::set<std::string> b_and_c{"b.test.example:27017", "c.test.example:27017"};
        EXPECT_TRUE(co_await until_hosts(t, [&](const auto& hosts) { return hosts == b_and_c; }));
        // An answer without usable hosts changes nothing.
        set_records({});
        const std::size_t before = dns_queries();
        for (int i = 0; i < 500 && dns_queries() < before + 2; ++i)
            co_await sleep_for(10ms);
        EXPECT_EQ(hosts_of(t.watcher().observe_latest().description()), b_and_c);
        // The poller ends with the worker.
        common::async::TaskTracker tracker = t.shutdown().tracker;
        { Topology dropped = std::move(t); }
        tracker.close();
        co_await tracker.wait();
    });
}

TEST_F(SrvPolling, KeepsAtMostSrvMaxHosts) {
    run([&]() -> awaitable<void> {
        Topology t = topology([](ClientOptions& o) { o.srv_max_hosts = 2; });
        // No room: the hosts kept stay, the new ones wait.
        set_records({"a", "b", "c", "d"});
        const std::size_t before = dns_queries();
        for (int i = 0; i < 500 && dns_queries() < before + 2; ++i)
            co_await sleep_for(10ms);
        const std::set<std::string> a_and_b{"a.test.example:27017", "b.test.example:27017"};
        EXPECT_EQ(hosts_of(t.watcher().observe_latest().description()), a_and_b);
        // b leaves: one of the new hosts takes its place.
        set_records({"a", "c", "d"});
        EXPECT_TRUE(co_await until_hosts(t, [](const std::set<std::string>& hosts) {
            return hosts.size() == 2 && hosts.contains("a.test.example:27017") &&
                   !hosts.contains("b.test.example:27017");
        }));
    });
}

TEST_F(SrvPolling, LooksNothingUpWhileTheTopologyIsAReplicaSet) {
    run([&]() -> awaitable<void> {
        Topology t = topology([](ClientOptions& o) { o.replica_set = "rs0"; });
        co_await sleep_for(200ms);
        EXPECT_EQ(dns_queries(), 0u);
    });
}

}  // namespace
}  // namespace vantudb::sdam
