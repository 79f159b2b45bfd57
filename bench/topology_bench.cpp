// Topology: one server-selection pass over 3 and 50 servers, and the worker's cost of a
// cluster-time advance (in place, then a new snapshot published), against copying the
// description map of 50 servers once (the baseline, measured in the same run).
//
// Every benchmark reports its heap allocations per pass ("allocs") through a counting global
// operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

#include "common/async/runtime.hpp"
#include "vantudb/sdam/selection.hpp"
#include "vantudb/sdam/topology.hpp"

// The replaced global operators pair malloc with free, which g++ cannot see through once they are
// inlined into a new-expression.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace vantudb;
using namespace vantudb::sdam;

ServerAddress address_of(int i) {
    return ServerAddress::tcp("member" + std::to_string(i) + ".cluster.example", 27017);
}

// A replica-set member as a monitor would describe it, with the usual fields of a reply.
std::shared_ptr<const ServerDescription> member(int i, int count) {
    HelloCommandResponse r;
    r.max_bson_object_size = 16 * 1024 * 1024;
    r.max_message_size_bytes = 48'000'000;
    r.min_wire_version = 0;
    r.max_wire_version = 21;
    r.set_name = "production-replica-set";
    r.set_version = 4;
    r.logical_session_timeout_minutes = 30;
    r.is_writable_primary = i == 0;
    r.secondary = i != 0;
    r.me = address_of(i).to_string();
    r.hosts.emplace();
    for (int h = 0; h < count; ++h)
        r.hosts->push_back(address_of(h).to_string());
    r.tags = std::map<std::string, std::string>{{"dc", i % 2 ? "east" : "west"}, {"rack", "r1"}};
    r.last_write = hello::LastWrite{bson::DateTime{1'700'000'000'000}};
    HelloReply reply{address_of(i), std::move(r), bson::RawDocumentBuf(), std::nullopt};
    return std::make_shared<const ServerDescription>(ServerDescription::from_hello_reply(
        address_of(i), std::move(reply), Duration::from_millis(2)));
}

struct Deployment {
    TopologyDescription description;
    ServerMap servers;

    explicit Deployment(int count) {
        description.topology_type = TopologyType::ReplicaSetWithPrimary;
        description.set_name = "production-replica-set";
        for (int i = 0; i < count; ++i) {
            description.set_server(member(i, count));
            servers.emplace(address_of(i), std::make_shared<Server>(address_of(i)));
        }
        operation::ClusterTime time;
        time.cluster_time = bson::Timestamp{1'700'000'000, 1};
        time.signature.insert("hash", bson::Value(std::string(20, 'h')));
        time.signature.insert("keyId", bson::Value(std::int64_t{7}));
        description.cluster_time = std::move(time);
    }
};

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// Nearest with a tag set: every member is a candidate, the tags and the latency window run.
void BM_Selection(benchmark::State& state) {
    Deployment d(static_cast<int>(state.range(0)));
    selection_criteria::ReadPreferenceOptions options;
    options.tag_sets = std::vector<selection_criteria::TagSet>{{{"rack", "r1"}}};
    const SelectionCriteria criteria(ReadPreference::nearest(options));
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        auto chosen = attempt_to_select_server(criteria, d.description, d.servers);
        benchmark::DoNotOptimize(chosen);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_Selection)->Arg(3)->Arg(50);

// Baseline: one copy of the description map of 50 servers, every description copied.
void BM_Baseline_CopyDescriptionMap(benchmark::State& state) {
    Deployment d(static_cast<int>(state.range(0)));
    std::unordered_map<ServerAddress, ServerDescription> map;
    for (const auto& [address, description] : d.description.servers())
        map.emplace(address, *description);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        auto copy = map;
        benchmark::DoNotOptimize(copy);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_Baseline_CopyDescriptionMap)->Arg(50);

// What the worker does for one cluster-time advance: merge in place, then publish a snapshot
// (a copy of the description sharing its server map, and the servers' shared weak map).
void BM_ClusterTimeAdvanceStep(benchmark::State& state) {
    Deployment d(static_cast<int>(state.range(0)));
    auto weak = std::make_shared<TopologyState::WeakServerMap>();
    for (const auto& [address, server] : d.servers)
        weak->emplace(address, server);
    std::shared_ptr<const TopologyState::WeakServerMap> servers = weak;
    auto [publisher, receiver] = common::async::watch(TopologyState());
    operation::ClusterTime time = *d.description.cluster_time;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        ++time.cluster_time.increment;
        d.description.advance_cluster_time(time);
        TopologyState previous = publisher.send_replace(
            TopologyState(std::make_shared<const TopologyDescription>(d.description), servers));
        benchmark::DoNotOptimize(previous);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ClusterTimeAdvanceStep)->Arg(50);

// The whole report: an advance sent to a running topology of 50 servers and answered, one after
// another, on a runtime of one worker thread.
void BM_ClusterTimeAdvanceReport(benchmark::State& state) {
    auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
    auto done = runtime.block_on([&]() -> boost::asio::awaitable<void> {
        ClientOptions options;
        for (int i = 0; i < state.range(0); ++i)
            options.hosts.push_back(address_of(i));
        Topology topology = Topology::create(std::move(options), TopologyServices{}).value();
        TopologyWatcher watcher = topology.watcher();
        while (watcher.observe_latest().description().servers().empty())
            co_await watcher.wait_for_update(std::chrono::seconds(5));
        operation::ClusterTime time;
        time.signature.insert("keyId", bson::Value(std::int64_t{7}));
        const std::size_t before = allocations.load();
        for (auto _ : state) {
            ++time.cluster_time.increment;
            benchmark::DoNotOptimize(co_await topology.updater().advance_cluster_time(time));
        }
        report_allocations(state, before);
    }());
    if (!done.ok())
        state.SkipWithError("the runtime failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClusterTimeAdvanceReport)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
