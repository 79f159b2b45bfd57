/*
 * Runs the real Topology worker on a two-thread async runtime with fake collaborators. The pools
 * log ready and clear calls and keep a generation counter. The monitor tasks log check and cancel
 * requests until every handle to them is dropped. SDAM events land in the same Log, so a test
 * drives the topology through its updater, waits for the log to settle, and compares the order of
 * events, pool calls and monitor requests. Watchers are used to wait for snapshots, read cluster
 * time and server types, count check requests, and rewrite a command's read preference.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "vantudb/sdam/tests/support.hpp"
#include "vantudb/sdam/topology.hpp"

namespace vantudb::sdam {
namespace {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(...)                               \
    if (!(__VA_ARGS__)) {                            \
        ADD_FAILURE() << "failed: " << #__VA_ARGS__; \
        co_return;                                   \
    }

using namespace testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// What the topology did, in order: events, pool calls and monitor ends.
class Log {
  public:
    void add(std::string entry) {
        // Entries come from the event callback, the pools and the monitor tasks, any of which may
        // run on either runtime thread. Every access therefore holds the mutex.
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Swaps in an empty vector, so the next phase of a test starts its count from zero.
        return std::exchange(entries_, {});
    }
    std::size_t ordered_size() {
        std::lock_guard lock(mutex_);
        // Monitor ends are left out of this count, so a late monitor end cannot satisfy a settle()
        // meant for events or pool calls.
        return std::count_if(entries_.begin(), entries_.end(),
                             [](const std::string& e) { return !e.starts_with("monitor ended"); });
    }
    // Without the monitors' ends, which happen on their own tasks.
    std::vector<std::string> take_in_order() {
        std::vector<std::string> all = take();
        std::erase_if(all, [](const std::string& e) { return e.starts_with("monitor ended"); });
        return all;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Names the event, adding the address for per-server events. ServerDescriptionChanged reads its
// address through its event pointer. Any kind not listed is named "Heartbeat".
std::string event_name(const SdamEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SdamEvent::ServerDescriptionChanged>)
                return "ServerDescriptionChanged " + e.event->address.to_string();
            else if constexpr (std::is_same_v<E, SdamEvent::ServerOpening>)
                return "ServerOpening " + e.address.to_string();
            else if constexpr (std::is_same_v<E, SdamEvent::ServerClosed>)
                return "ServerClosed " + e.address.to_string();
            else if constexpr (std::is_same_v<E, SdamEvent::TopologyDescriptionChanged>)
                return "TopologyDescriptionChanged";
            else if constexpr (std::is_same_v<E, SdamEvent::TopologyOpening>)
                return "TopologyOpening";
            else if constexpr (std::is_same_v<E, SdamEvent::TopologyClosed>)
                return "TopologyClosed";
            else
                return "Heartbeat";
        },
        event.value);
}

// Fake pool whose only effects are log lines and a generation counter. Each clear adds one to the
// counter. generation() reports the counter, or an empty per-service map when the harness marked
// the pool as load balanced.
class FakePool final : public ServerPool {
  public:
    FakePool(std::shared_ptr<Log> log, ServerAddress address, std::uint32_t generation)
        : log_(std::move(log)), address_(std::move(address)), generation_(generation) {}

    awaitable<void> mark_as_ready() override {
        log_->add("ready " + address_.to_string());
        co_return;
    }
    awaitable<void> clear(Error, std::optional<bson::ObjectId> service_id) override {
        // A service id adds " service" to the line, which the load-balanced error case looks for.
        // The error argument is ignored.
        log_->add("clear " + address_.to_string() + (service_id ? " service" : ""));
        ++generation_;
        co_return;
    }
    PoolGeneration generation() const override {
        if (load_balanced_)
            return PoolGeneration{std::map<bson::ObjectId, std::uint32_t>{}};
        // The counter is atomic because this read takes no lock while clear() may run on another
        // worker thread.
        return PoolGeneration{generation_.load()};
    }
    // The harness sets this right after construction, before the pool is handed to the topology.
    bool load_balanced_ = false;

  private:
    std::shared_ptr<Log> log_;
    ServerAddress address_;
    std::atomic<std::uint32_t> generation_{0};
};

// Runs a test body on a runtime of two workers.
template <class F>
void run(F body) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    // block_on waits for the test coroutine on this thread. If the result is not ok, its error
    // text is printed with the failed assertion.
    auto done = runtime.block_on(body());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // Waits on a timer of the coroutine's own executor rather than blocking the thread, so the
    // worker and the monitor tasks keep running.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Events reach the handler on the event task, after the worker has answered: waits until `n`
// entries (other than monitor ends) are there, or five seconds passed.
awaitable<void> settle(Log& log, std::size_t n) {
    // Polls once a millisecond, up to 5000 times, and returns early once n ordered entries exist.
    // It never fails on its own; a shortfall shows up in the comparison that follows.
    for (int i = 0; i < 5000 && log.ordered_size() < n; ++i)
        co_await sleep_for(1ms);
}

// Notes the worker's requests until no handle is left.
awaitable<void> fake_monitor(Log& log, MonitorStart& s) {
    // The address text is copied once, because it is used in every log line and after the loop.
    const std::string address = s.address.to_string();
    for (;;) {
        auto chosen = co_await common::async::select_biased(
            s.receiver.handle_listener.all_handles_dropped_branch(),
            s.receiver.individual_check_request_receiver.changed_branch(),
            s.receiver.cancellation_receiver.changed_branch());
        // The index tells what woke the monitor: 0 means every handle was dropped, 1 a check
        // request, 2 a cancellation change. An empty result or index 0 ends the monitor.
        if (!chosen || chosen->index() == 0)
            break;
        if (chosen->index() == 1 && std::get<1>(*chosen).ok())
            log.add("check " + address);
        // A cancellation change is logged only when its latest value holds an Error, so other
        // values on that channel leave no line.
        if (chosen->index() == 2 && std::get<2>(*chosen).ok() &&
            std::holds_alternative<Error>(s.receiver.cancellation_receiver.borrow()->value))
            log.add("cancel " + address);
    }
    // This line is logged from the monitor's own task after the loop, which is why Log keeps such
    // lines out of ordered counts.
    log.add("monitor ended " + address);
}

// A topology whose monitors do nothing but note requests and end when told to.
struct Harness {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<std::mutex> monitors_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::string, MonitorRequestReceiver*>> monitors =
        std::make_shared<std::map<std::string, MonitorRequestReceiver*>>();
    // Optional so a test can reset() it to shut the topology down while still holding updater and
    // watcher copies.
    std::optional<Topology> topology;

    explicit Harness(ClientOptions options, bool events = true, std::uint32_t generation = 0) {
        if (events) {
            // Each delivered event is logged by name. With events set to false the handler stays
            // unset, and only pool and monitor lines appear.
            options.sdam_event_handler = event::EventHandler<SdamEvent>::sync_callback(
                [log = log](SdamEvent e) { log->add(event_name(e)); });
        }
        TopologyServices services;
        // Read before options is moved into Topology::create, because the pool factory captures
        // the flag.
        const bool load_balanced = options.load_balanced.value_or(false);
        // Every pool starts at the harness's generation. This lets the error tests build pools at
        // 3 and then present errors from generation 2.
        services.make_pool =
            [log = log, generation, load_balanced](
                const ServerAddress& address, const TopologyUpdater&,
                const TopologyShutdown&) -> awaitable<std::shared_ptr<ServerPool>> {
            auto pool = std::make_shared<FakePool>(log, address, generation);
            pool->load_balanced_ = load_balanced;
            co_return pool;
        };
        services.start_monitor = [log = log](MonitorStart start) {
            // The tracker is copied out before start is moved into the coroutine, because the
            // arguments to spawn_tracked are evaluated in no fixed order.
            const common::async::TaskTracker tracker = start.shutdown.tracker;
            // The coroutine lambda has no captures and takes log and s by value. Both therefore
            // live in its frame after the temporary lambda and start_monitor are gone.
            spawn_tracked(tracker, [](std::shared_ptr<Log> log, MonitorStart s) -> awaitable<void> {
                co_await fake_monitor(*log, s);
            }(log, std::move(start)));
        };
        // The worker seeds servers on its own task after creation, so tests use until() before
        // they expect any servers.
        topology.emplace(Topology::create(std::move(options), std::move(services)).value());
    }

    // Waits until the latest snapshot satisfies `done`.
    template <class Done>
    awaitable<TopologyState> until(Done done) {
        TopologyWatcher watcher = topology->watcher();
        for (;;) {
            // The latest snapshot is checked first, so a condition that is already met returns
            // without waiting.
            TopologyState state = watcher.observe_latest();
            if (done(state.description()))
                co_return state;
            // A wait that times out adds a test failure; the loop then checks the latest snapshot
            // again.
            EXPECT_TRUE(co_await watcher.wait_for_update(5s));
        }
    }
};

// Parses each host and leaves the rest of ClientOptions at its defaults: no set name, no direct
// connection and no load balancing unless a test sets them.
ClientOptions options_for(std::vector<std::string_view> hosts) {
    ClientOptions options;
    for (auto host : hosts)
        options.hosts.push_back(addr(host));
    return options;
}

TEST(TopologyTest, EmptySnapshotBeforeTheWorkerRuns) {
    run([]() -> awaitable<void> {
        Harness h([] { return options_for({"a:1"}); }());
        TopologyState first = h.topology->watcher().observe_latest();
        // The worker may have seeded already; the initial snapshot is the empty one.
        if (first.description().servers().empty()) {
            EXPECT_EQ(first.description().topology_type, TopologyType::Unknown);
            EXPECT_TRUE(first.servers().empty());
        }
        // No cluster time has been advanced yet, so the watcher reports none.
        EXPECT_FALSE(h.topology->watcher().cluster_time());
        co_return;
    });
}

TEST(TopologyTest, SeedingDiscoveryAndShutdownEventOrder) {
    run([]() -> awaitable<void> {
        ClientOptions options = [] { return options_for({"A:1", "a:1", "b:1"}); }();
        options.replica_set = "rs";
        Harness h(std::move(options));
        // The replica_set option makes the seeded snapshot ReplicaSetNoPrimary from the start.
        TopologyState seeded = co_await h.until([](const auto& d) { return !d.servers().empty(); });
        EXPECT_EQ(seeded.description().topology_type, TopologyType::ReplicaSetNoPrimary);
        EXPECT_EQ(seeded.description().servers().size(), 2u);  // capitals are the same server
        EXPECT_FALSE(seeded.description().single_seed);
        EXPECT_EQ(seeded.servers().size(), 2u);
        // The four ordered entries are the topology opening, its description change and one
        // ServerOpening per distinct seed. Only the first three are checked by content.
        co_await settle(*h.log, 4);
        auto seeding = h.log->take();
        CO_ASSERT(seeding.size() == 4u);
        EXPECT_EQ(seeding[0], "TopologyOpening");
        EXPECT_EQ(seeding[1], "TopologyDescriptionChanged");
        EXPECT_TRUE(seeding[2].starts_with("ServerOpening"));

        // A primary: its pool is made ready before its change is reported; c:1 joins, b:1 goes.
        const auto primary = [] { return *from_reply("a:1", rs_body("primary", {"a:1", "c:1"})); };
        // update() returns true when the description changed.
        EXPECT_TRUE(co_await h.topology->updater().update(primary()));
        // (Braced lists are built outside the coroutine: g++ 12 cannot put them in its frame.)
        const auto after_primary = [] {
            return std::vector<std::string>{"ready a:1", "ServerDescriptionChanged a:1",
                                            "ServerClosed b:1", "TopologyDescriptionChanged",
                                            "ServerOpening c:1"};
        }();
        // settle() waits for the five ordered entries. If the monitor end of b:1 arrives too,
        // take_in_order drops it.
        co_await settle(*h.log, after_primary.size());
        EXPECT_EQ(h.log->take_in_order(), after_primary);
        // The same again changes nothing and reports nothing.
        EXPECT_FALSE(co_await h.topology->updater().update(primary()));
        // An arbiter's pool is not made ready.
        EXPECT_TRUE(co_await h.topology->updater().update([] {
            return *from_reply("c:1", rs_body("arbiter", {"a:1", "c:1"}));
        }()));
        const auto after_arbiter = [] {
            return std::vector<std::string>{"ServerDescriptionChanged c:1",
                                            "TopologyDescriptionChanged"};
        }();
        co_await settle(*h.log, after_arbiter.size());
        EXPECT_EQ(h.log->take_in_order(), after_arbiter);
        // An update for a server that is not part of the topology.
        EXPECT_FALSE(co_await h.topology->updater().update(
            [] { return *from_reply("z:1", rs_body("primary", {"z:1"})); }()));
        EXPECT_TRUE(h.log->take_in_order().empty());

        // These copies outlive the topology and show that calls made after shutdown fail at once.
        TopologyUpdater updater = h.topology->updater();
        TopologyWatcher watcher = h.topology->watcher();
        h.topology.reset();
        // is_alive turns false once the worker is gone. Polling for it avoids depending on how
        // long shutdown takes.
        while (watcher.is_alive())
            co_await sleep_for(1ms);
        // Two servers closed, the emptied description, the topology closed: the monitors end
        // before the last of these.
        co_await settle(*h.log, 4);
        auto closing = h.log->take();
        std::erase(closing, "monitor ended b:1");  // removed earlier, ends on its own
        // The six entries are ServerClosed for a:1 and c:1, their two monitor ends, the emptied
        // description change and TopologyClosed.
        CO_ASSERT(closing.size() == 6u);
        for (std::size_t i = 0; i < 4; ++i) {
            // By position, entries 0 and 1 must be ServerClosed and entries 2 and 3 monitor ends;
            // within each pair the address order is not checked.
            EXPECT_TRUE(closing[i].starts_with(i < 2 ? "ServerClosed" : "monitor ended"))
                << closing[i];
        }
        EXPECT_EQ(closing[4], "TopologyDescriptionChanged");
        EXPECT_EQ(closing[5], "TopologyClosed");
        // After shutdown, advancing the cluster time reports false.
        EXPECT_FALSE(co_await updater.advance_cluster_time(ClusterTime{}));
        // Marks the latest snapshot as seen, so the wait below can only return for a new update.
        watcher.observe_latest();
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await watcher.wait_for_update(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);  // at once, not at the limit
    });
}

TEST(TopologyTest, SingleTopologyChecksTheReplicaSetName) {
    run([]() -> awaitable<void> {
        struct Case {
            std::optional<std::string> reported;
            const char* message;  // null: applied
        };
        // A reply with no set name and a reply naming "other" are each expected to leave an
        // InvalidArgument error with these texts on a:1. A reply naming "rs" is expected to make
        // a:1 a primary.
        const std::vector<Case> cases = [] {
            return std::vector<Case>{
                {std::nullopt,
                 "Connection string replicaSet name \"rs\" does not match actual "
                 "name <none>"},
                {"other",
                 "Connection string replicaSet name \"rs\" does not match actual name "
                 "\"other\""},
                {"rs", nullptr},
            };
        }();
        for (const Case& c : cases) {
            ClientOptions options = [] { return options_for({"a:1"}); }();
            options.replica_set = "rs";
            // direct_connection is set together with a set name, so each reply is still checked
            // against "rs".
            options.direct_connection = true;
            Harness h(std::move(options), false);
            co_await h.until([](const auto& d) { return !d.servers().empty(); });
            // With no reported name, the reply is a plain standalone body rather than a set
            // member.
            HelloCommandResponse r = c.reported ? rs_body("primary", {}, *c.reported) : body();
            // Every case expects true, because the description of a:1 changes whether it gets the
            // error or the primary role.
            EXPECT_TRUE(co_await h.topology->updater().update(*from_reply("a:1", r)));
            TopologyState state = h.topology->watcher().observe_latest();
            const ServerDescription* d = state.description().server(addr("a:1"));
            if (c.message == nullptr) {
                EXPECT_EQ(d->server_type(), ServerType::RsPrimary);
            } else {
                CO_ASSERT(d->error() != nullptr);
                EXPECT_EQ(d->error()->kind().get_if<error::ErrorKind::InvalidArgument>()->message,
                          c.message);
            }
        }
    });
}

TEST(TopologyTest, LoadBalancedSeedIsSelectableWithoutMonitor) {
    run([]() -> awaitable<void> {
        // The seed is written in capitals but looked up below as "lb:1".
        ClientOptions options = [] { return options_for({"LB:1"}); }();
        options.load_balanced = true;
        Harness h(std::move(options));
        // In load-balanced mode the seed is expected to become a LoadBalancer without any reply.
        TopologyState state = co_await h.until([](const auto& d) {
            const ServerDescription* lb = d.server(addr("lb:1"));
            return lb != nullptr && lb->server_type() == ServerType::LoadBalancer;
        });
        EXPECT_EQ(state.description().topology_type, TopologyType::LoadBalanced);
        EXPECT_EQ(state.description().transaction_support_status,
                  TransactionSupportStatus::Supported);
        // Selection with a primary read preference is expected to succeed on the load balancer.
        auto selected = attempt_to_select_server(ReadPreference::primary(), state.description(),
                                                 state.servers());
        CO_ASSERT(selected.ok() && *selected);
        h.topology.reset();
        co_await sleep_for(20ms);
        // No monitor was started for the load balancer, so after shutdown and a 20 ms pause no
        // monitor end is logged.
        for (const auto& entry : h.log->take())
            EXPECT_FALSE(entry.starts_with("monitor ended")) << entry;
    });
}

TEST(TopologyTest, ClusterTimeAdvancesAndSyncHosts) {
    run([]() -> awaitable<void> {
        ClientOptions options = [] { return options_for({"a:1", "b:1"}); }();
        // srv_max_hosts caps the server count that sync_hosts may reach at 3.
        options.srv_max_hosts = 3;
        Harness h(std::move(options), false);
        co_await h.until([](const auto& d) { return !d.servers().empty(); });
        ClusterTime time;
        time.cluster_time = bson::Timestamp{7, 1};
        EXPECT_TRUE(co_await h.topology->updater().advance_cluster_time(time));
        time.cluster_time = bson::Timestamp{6, 1};
        // The older 6.1 call still returns true, but the watcher keeps 7.1.
        EXPECT_TRUE(co_await h.topology->updater().advance_cluster_time(time));
        EXPECT_EQ(h.topology->watcher().cluster_time()->cluster_time, (bson::Timestamp{7, 1}));

        // Two survivors, four new hosts, at most three: one new host joins.
        EXPECT_TRUE(co_await h.topology->updater().sync_hosts([] {
            return AddressSet{addr("a:1"), addr("b:1"), addr("c:1"),
                              addr("d:1"), addr("e:1"), addr("f:1")};
        }()));
        TopologyState state = h.topology->watcher().observe_latest();
        EXPECT_EQ(state.description().servers().size(), 3u);
        EXPECT_TRUE(state.description().server(addr("a:1")) != nullptr);
        EXPECT_FALSE(co_await h.topology->updater().sync_hosts({}) == false);
        // Syncing to the empty set removes every server.
        EXPECT_TRUE(h.topology->watcher().observe_latest().description().servers().empty());
        // Syncing to the empty set again changes nothing and returns false.
        EXPECT_FALSE(co_await h.topology->updater().sync_hosts({}));
    });
}

awaitable<bool> advance_later(TopologyUpdater updater) {
    // The 20 ms delay lets the watcher below already be waiting when 9.1 arrives.
    co_await sleep_for(20ms);
    ClusterTime time;
    time.cluster_time = bson::Timestamp{9, 1};
    co_return co_await updater.advance_cluster_time(time);
}

TEST(TopologyTest, WaitingForAnUpdateWithoutALimitWaits) {
    run([]() -> awaitable<void> {
        Harness h([] { return options_for({"a:1"}); }(), false);
        co_await h.until([](const auto& d) { return !d.servers().empty(); });
        TopologyWatcher watcher = h.topology->watcher();
        (void)watcher.observe_latest();
        auto later = common::async::spawn(co_await boost::asio::this_coro::executor,
                                          advance_later(h.topology->updater()));
        // A time-out past the clock's range is no deadline, not one already passed.
        EXPECT_TRUE(co_await watcher.wait_for_update(std::chrono::nanoseconds::max()));
        EXPECT_TRUE(watcher.cluster_time().has_value());
        // join() yields the spawned coroutine's result; advancing to 9.1 is expected to return
        // true.
        EXPECT_TRUE((co_await later.join()).value());
    });
}

TEST(TopologyTest, CheckRequestsCountWaitingWatchers) {
    run([]() -> awaitable<void> {
        Harness h([] { return options_for({"a:1"}); }(), false);
        // The receiver reads the number of watchers that are currently asking for a check.
        TopologyCheckRequestReceiver counter =
            h.topology->watcher().subscribe_to_topology_check_requests();
        {
            TopologyWatcher waiting = h.topology->watcher();
            waiting.request_immediate_check();
            waiting.request_immediate_check();
            // Two requests from one watcher count once. A second watcher that asks for nothing
            // does not raise the count.
            EXPECT_EQ(*counter.borrow(), 1u);
            TopologyWatcher other = h.topology->watcher();
            EXPECT_EQ(*counter.borrow(), 1u);
        }
        // Dropping the requesting watcher at the end of the block withdraws its request, so the
        // count returns to 0.
        EXPECT_EQ(*counter.borrow(), 0u);
        co_return;
    });
}

// The error-handling rules, each case on a fresh replica set whose primary a:1 reported topology
// version (pid 1, counter 5) and whose pool is at generation 3.
TEST(TopologyTest, ApplicationAndMonitorErrors) {
    using Phase = HandshakePhase;
    const auto normal = [](std::uint32_t g) {
        return ConnectionGeneration{ConnectionGeneration::Normal{g}};
    };
    // after(wire) describes a completed handshake at the pool's generation 3 with the given max
    // wire version; normal(g) is a plain generation g.
    const auto after = [&](std::int32_t wire) {
        return Phase{Phase::AfterCompletion{wire, normal(3)}};
    };
    const auto overloaded = [] {
        Error e = network_error();
        // A network error with the overloaded label; the case expects false and no effect.
        e.add_label(error::SYSTEM_OVERLOADED_ERROR);
        return e;
    };
    struct Case {
        const char* name;
        std::string address;
        Error error;
        std::optional<Phase> phase;  // none: a monitor error
        bool answer;
        std::vector<std::string> effects;
    };
    // answer is the handler's return value; effects are the pool and monitor lines in order.
    // Against stored version (oid(1), 5), the same version is ignored, while counter 6 or another
    // process id only asks for a check. A pre-hello error at generation 2 is older than the pool's
    // 3 and is ignored; at 3 it clears and cancels. A time-out after completion is ignored, one
    // during the handshake clears and cancels, and an authentication failure only clears.
    const std::vector<Case> cases = [&] {
        return std::vector<Case>{
            {"incompatible",
             "a:1",
             Error(error::ErrorKind::IncompatibleServer{"x"}),
             Phase{Phase::PreHello{PoolGeneration{3u}}},
             false,
             {}},
            {"unknown address", "z:1", network_error(), after(17), false, {}},
            {"state change with the stored version",
             "a:1",
             command_error(10107, "", TopologyVersion{oid(1), 5}),
             after(17),
             false,
             {}},
            {"state change with a newer version",
             "a:1",
             command_error(10107, "", TopologyVersion{oid(1), 6}),
             after(17),
             true,
             {"check a:1"}},
            {"state change of another process",
             "a:1",
             command_error(10107, "", TopologyVersion{oid(2), 1}),
             after(17),
             true,
             {"check a:1"}},
            {"shutdown code",
             "a:1",
             command_error(91),
             after(17),
             true,
             {"clear a:1", "check a:1"}},
            {"state change on an old server",
             "a:1",
             command_error(10107),
             after(7),
             true,
             {"clear a:1", "check a:1"}},
            {"state change before completion",
             "a:1",
             command_error(13435),
             Phase{Phase::PostHello{normal(3)}},
             true,
             {"clear a:1", "check a:1"}},
            {"other command error after completion", "a:1", command_error(2), after(17), false, {}},
            {"pre-hello of an older generation",
             "a:1",
             network_error(),
             Phase{Phase::PreHello{PoolGeneration{2u}}},
             false,
             {}},
            {"pre-hello of the current generation",
             "a:1",
             network_error(),
             Phase{Phase::PreHello{PoolGeneration{3u}}},
             true,
             {"clear a:1", "cancel a:1"}},
            {"post-hello of a stale generation",
             "a:1",
             network_error(),
             Phase{Phase::PostHello{normal(2)}},
             false,
             {}},
            {"time-out after completion", "a:1", timeout_error(), after(17), false, {}},
            {"time-out in the handshake",
             "a:1",
             timeout_error(),
             Phase{Phase::PostHello{normal(3)}},
             true,
             {"clear a:1", "cancel a:1"}},
            {"network error after completion",
             "a:1",
             network_error(),
             after(17),
             true,
             {"clear a:1", "cancel a:1"}},
            {"authentication failure",
             "a:1",
             Error::authentication_error("SCRAM", "bad"),
             Phase{Phase::PostHello{normal(3)}},
             true,
             {"clear a:1"}},
            {"overloaded", "a:1", overloaded(), after(17), false, {}},
            {"monitor error", "a:1", network_error(), std::nullopt, true, {"clear a:1"}},
            {"monitor error, unknown address", "z:1", network_error(), std::nullopt, false, {}},
        };
    }();
    run([&]() -> awaitable<void> {
        for (const Case& c : cases) {
            ClientOptions options = [] { return options_for({"a:1"}); }();
            options.replica_set = "rs";
            Harness h(std::move(options), false, 3);
            HelloCommandResponse r = [] { return rs_body("primary", {"a:1"}); }();
            r.topology_version = TopologyVersion{oid(1), 5};
            EXPECT_TRUE(co_await h.topology->updater().update(*from_reply("a:1", r)));
            // Drops the seeding and ready lines, so only the effects of the handled error are
            // compared.
            h.log->take();
            // A phase selects handle_application_error; without one, the error is handled as the
            // monitor's own.
            const bool answer = c.phase ? co_await h.topology->updater().handle_application_error(
                                              addr(c.address), c.error, *c.phase)
                                        : co_await h.topology->updater().handle_monitor_error(
                                              addr(c.address), c.error);
            EXPECT_EQ(answer, c.answer) << c.name;
            co_await settle(*h.log, c.effects.size());
            co_await sleep_for(5ms);  // room for an effect that should not be there
            EXPECT_EQ(h.log->take_in_order(), c.effects) << c.name;
            const ServerType type = h.topology->watcher().server_type(addr("a:1"));
            // a:1 should be Unknown exactly when the handler answered true for a:1. Errors for
            // z:1, or errors that were ignored, leave the primary as it was.
            EXPECT_EQ(type == ServerType::Unknown, c.answer && c.address == "a:1") << c.name;
        }

        // A state change that changes nothing still asks for a check.
        ClientOptions options = [] { return options_for({"a:1"}); }();
        options.replica_set = "rs";
        Harness h(std::move(options), false, 3);
        co_await h.until([](const auto& d) { return !d.servers().empty(); });
        // (Requests are a latest value: the monitor sees two quick ones as one, so each is
        // awaited before the next.)
        const auto one_check = [] { return std::vector<std::string>{"check a:1"}; }();
        // a:1 is still the seeded unknown here. The first error stores an error description and
        // returns true. The second leaves the description as it is and returns false, yet still
        // requests a check.
        EXPECT_TRUE(co_await h.topology->updater().handle_application_error(
            addr("a:1"), command_error(10107, "first"), after(17)));
        co_await settle(*h.log, 1);
        EXPECT_EQ(h.log->take_in_order(), one_check);
        EXPECT_FALSE(co_await h.topology->updater().handle_application_error(
            addr("a:1"), command_error(10107, "second"), after(17)));
        co_await settle(*h.log, 1);
        EXPECT_EQ(h.log->take_in_order(), one_check);

        // Load balanced: a post-hello network error clears the service's generation only when
        // it has one.
        ClientOptions lb_options = [] { return options_for({"lb:1"}); }();
        lb_options.load_balanced = true;
        Harness lb(std::move(lb_options), false);
        co_await lb.until([](const auto& d) {
            const ServerDescription* server = d.server(addr("lb:1"));
            return server != nullptr && server->server_type() == ServerType::LoadBalancer;
        });
        lb.log->take();
        // A load-balanced connection generation carrying service oid(7) and count 0.
        const Phase with_service{
            Phase::PostHello{ConnectionGeneration{ConnectionGeneration::LoadBalanced{oid(7), 0}}}};
        EXPECT_TRUE(co_await lb.topology->updater().handle_application_error(
            addr("lb:1"), network_error(), with_service));
        // A normal generation carries no service, so nothing is cleared and the call returns
        // false.
        EXPECT_FALSE(co_await lb.topology->updater().handle_application_error(
            addr("lb:1"), network_error(), Phase{Phase::PostHello{normal(0)}}));
        // The two calls together are expected to produce exactly one clear, tagged with service.
        const auto one_clear = [] { return std::vector<std::string>{"clear lb:1 service"}; }();
        EXPECT_EQ(lb.log->take_in_order(), one_clear);
    });
}

TEST(TopologyWatcherTest, CommandReadPreference) {
    using Mode = ReadPreference::Mode;
    // Builds the given mode with one tag set, dc=east; any mode not listed gives primary
    // preferred.
    const auto with_tags = [](Mode mode) {
        selection_criteria::ReadPreferenceOptions o;
        o.tag_sets = std::vector<selection_criteria::TagSet>{{{"dc", "east"}}};
        switch (mode) {
            case Mode::Secondary:
                return ReadPreference::secondary(o);
            case Mode::SecondaryPreferred:
                return ReadPreference::secondary_preferred(o);
            case Mode::Nearest:
                return ReadPreference::nearest(o);
            default:
                return ReadPreference::primary_preferred(o);
        }
    };
    // Criteria given as an address predicate rather than as a read preference.
    const SelectionCriteria predicate = SelectionCriteria::from_address(addr("a:1"));
    struct Case {
        const char* name;
        TopologyType topology;
        std::optional<HelloCommandResponse> server;  // at a:1; none: not in the snapshot
        SelectionCriteria criteria;
        std::optional<ReadPreference> expected;  // the command had none before
    };
    // In a Single topology, a secondary turns primary into primary preferred and keeps a tagged
    // secondary. A sharded router passes on secondary preferred but not primary. Load balanced
    // passes on a read preference unchanged and nothing for a predicate. With no server in a
    // sharded snapshot, a predicate becomes primary preferred.
    const Case cases[] = {
        {"single standalone", TopologyType::Single, standalone_body(), with_tags(Mode::Nearest),
         std::nullopt},
        {"single secondary, primary", TopologyType::Single, rs_body("secondary", {}),
         ReadPreference::primary(), ReadPreference::primary_preferred()},
        {"single secondary, tags kept", TopologyType::Single, rs_body("secondary", {}),
         with_tags(Mode::Secondary), with_tags(Mode::Secondary)},
        {"single router, predicate", TopologyType::Single, router_body(), predicate, std::nullopt},
        {"sharded router, primary", TopologyType::Sharded, router_body(), ReadPreference::primary(),
         std::nullopt},
        {"sharded router, secondary preferred", TopologyType::Sharded, router_body(),
         ReadPreference::secondary_preferred(), ReadPreference::secondary_preferred()},
        {"sharded, gone server, primary", TopologyType::Sharded, std::nullopt,
         ReadPreference::primary(), std::nullopt},
        {"sharded, gone server, predicate", TopologyType::Sharded, std::nullopt, predicate,
         ReadPreference::primary_preferred()},
        {"load balanced, nearest", TopologyType::LoadBalanced, std::nullopt,
         with_tags(Mode::Nearest), with_tags(Mode::Nearest)},
        {"load balanced, predicate", TopologyType::LoadBalanced, std::nullopt, predicate,
         std::nullopt},
        {"replica set, secondary", TopologyType::ReplicaSetWithPrimary, rs_body("primary", {}),
         with_tags(Mode::Secondary), with_tags(Mode::Secondary)},
    };
    for (const Case& c : cases) {
        auto d = std::make_shared<TopologyDescription>();
        d->topology_type = c.topology;
        if (c.server)
            d->set_server(from_reply("a:1", *c.server));
        // The watcher is built directly over a watch channel that holds the snapshot and an empty
        // weak server map, with its own check counter, so no topology or worker is needed.
        auto [sender, receiver] = common::async::watch(
            TopologyState(d, std::make_shared<const TopologyState::WeakServerMap>()));
        auto [counter, counter_receiver] = common::async::watch(std::uint32_t{0});
        TopologyWatcher watcher(std::move(receiver),
                                std::make_shared<CheckRequestCounter>(std::move(counter)));
        cmap::conn::command::Command command;
        // The command starts with no read preference, so the first expectation shows exactly what
        // the call added.
        watcher.update_command_with_read_pref(addr("a:1"), command, c.criteria);
        EXPECT_EQ(command.read_preference, c.expected) << c.name;
        // Leaving the command unchanged keeps what it carried.
        command.read_preference = ReadPreference::nearest();
        watcher.update_command_with_read_pref(addr("a:1"), command, c.criteria);
        EXPECT_EQ(command.read_preference, c.expected ? c.expected : ReadPreference::nearest())
            << c.name;
    }
}

}  // namespace
}  // namespace vantudb::sdam
