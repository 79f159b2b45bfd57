/*
 * Picks one server for an operation from one topology snapshot. attempt_to_select_server checks
 * compatibility and max staleness, then narrows the descriptions in order: deprioritization first,
 * then the predicate or the topology type and read preference (staleness before tags), then the
 * latency window. The survivors are matched to live Server objects, and of two random picks the
 * one with fewer operations in flight wins. SelectedServer keeps that operation count raised while
 * it lives, and SelectionRng supplies the randomness.
 */
#include "vantudb/sdam/selection.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantudb::sdam {

namespace {

using Mode = ReadPreference::Mode;

constexpr Duration MIN_MAX_STALENESS = Duration::from_secs(90);
constexpr Duration IDLE_WRITE_PERIOD = Duration::from_secs(10);

// Clamps to the largest int64 so the staleness arithmetic gets a signed value even for huge
// durations.
std::int64_t saturating_millis(Duration d) {
    const unsigned __int128 millis = d.as_millis();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    return millis > static_cast<unsigned __int128>(max) ? max : static_cast<std::int64_t>(millis);
}

std::optional<bson::DateTime> last_write(const ServerDescription& d) {
    const HelloCommandResponse* r = d.response();
    if (r == nullptr || !r->last_write)
        return std::nullopt;
    return r->last_write->last_write_date;
}

bool has_type(const ServerDescription& d, std::initializer_list<ServerType> types) {
    return std::find(types.begin(), types.end(), d.server_type()) != types.end();
}

DescriptionList of_type(const DescriptionList& servers, std::initializer_list<ServerType> types) {
    DescriptionList out;
    for (const ServerDescription* d : servers) {
        if (has_type(*d, types))
            out.push_back(d);
    }
    return out;
}

// Removes candidates whose estimated staleness exceeds max_staleness, working in milliseconds with
// h as the heartbeat frequency. A candidate missing any timestamp the estimate needs is removed.
void filter_by_max_staleness(const TopologyDescription& topology, DescriptionList& candidates,
                             Duration max_staleness) {
    const std::int64_t m = saturating_millis(max_staleness);
    const std::int64_t h =
        saturating_millis(topology.heartbeat_freq.value_or(DEFAULT_HEARTBEAT_FREQUENCY));
    // Server clocks and write dates come from the peer; 128-bit sums cannot overflow.
    using Wide = __int128;

    // The first primary in map order is the reference point, and when one exists only the primary
    // formula is used.
    const ServerDescription* primary = nullptr;
    for (const auto& [address, d] : topology.servers()) {
        if (d->server_type() == ServerType::RsPrimary) {
            primary = d.get();
            break;
        }
    }
    if (primary != nullptr) {
        const auto p_update = primary->last_update_time();
        const auto p_write = last_write(*primary);
        std::erase_if(candidates, [&](const ServerDescription* s) {
            const auto s_update = s->last_update_time();
            const auto s_write = last_write(*s);
            if (!p_update || !p_write || !s_update || !s_write)
                return true;
            // Example: S updated at 10000 and wrote at 4000 (6000 behind), P updated at 10000 and
            // wrote at 9000 (1000 behind), and h is 10000. Staleness is 15000, which is kept under
            // a max of 90000.
            const Wide staleness = (Wide(s_update->millis) - s_write->millis) -
                                   (Wide(p_update->millis) - p_write->millis) + h;
            return staleness > m;
        });
        return;
    }
    // Without a primary, the newest write date among all secondaries is the reference. If no
    // secondary has one, no candidate is removed.
    std::optional<std::int64_t> newest;
    for (const auto& [address, d] : topology.servers()) {
        if (d->server_type() != ServerType::RsSecondary)
            continue;
        if (auto w = last_write(*d))
            newest = newest ? std::max(*newest, w->millis) : w->millis;
    }
    if (!newest)
        return;
    std::erase_if(candidates, [&](const ServerDescription* s) {
        const auto w = last_write(*s);
        // Example: newest 50000, candidate wrote at 45000, h 10000 gives 15000.
        return !w || Wide(*newest) - w->millis + h > m;
    });
}

// An empty tag set matches every server, even one without tags. Otherwise each key must be present
// with an equal value.
bool matches_tag_set(const ServerDescription& d, const selection_criteria::TagSet& set) {
    if (set.empty())
        return true;
    const HelloCommandResponse* r = d.response();
    if (r == nullptr || !r->tags)
        return false;
    for (const auto& [key, value] : set) {
        const auto it = r->tags->find(key);
        if (it == r->tags->end() || it->second != value)
            return false;
    }
    return true;
}

// Tag sets are tried in order, and the first one matched by any candidate decides. When none
// matches, no candidate is left, so an empty set at the end acts as a fallback to all candidates.
void filter_by_tag_sets(DescriptionList& candidates,
                        const std::vector<selection_criteria::TagSet>& tag_sets) {
    for (const auto& set : tag_sets) {
        DescriptionList matching;
        for (const ServerDescription* d : candidates) {
            if (matches_tag_set(*d, set))
                matching.push_back(d);
        }
        if (!matching.empty()) {
            candidates = std::move(matching);
            return;
        }
    }
    candidates.clear();
}

DescriptionList filter_in_replica_set(const TopologyDescription& topology,
                                      const DescriptionList& servers, const ReadPreference& rp) {
    switch (rp.mode()) {
        case Mode::Primary:
            return of_type(servers, {ServerType::RsPrimary});
        case Mode::Secondary:
            return filter_servers_with_read_preference(topology, servers, {ServerType::RsSecondary},
                                                       rp);
        // The primary is returned as it is, without staleness or tag filters; only the secondary
        // fallback is filtered.
        case Mode::PrimaryPreferred: {
            DescriptionList primaries = of_type(servers, {ServerType::RsPrimary});
            if (!primaries.empty())
                return primaries;
            return filter_servers_with_read_preference(topology, servers, {ServerType::RsSecondary},
                                                       rp);
        }
        // Only secondaries go through the filters, and the primary is the fallback when none of
        // them pass.
        case Mode::SecondaryPreferred: {
            DescriptionList secondaries = filter_servers_with_read_preference(
                topology, servers, {ServerType::RsSecondary}, rp);
            if (!secondaries.empty())
                return secondaries;
            return of_type(servers, {ServerType::RsPrimary});
        }
        case Mode::Nearest:
            return filter_servers_with_read_preference(
                topology, servers, {ServerType::RsPrimary, ServerType::RsSecondary}, rp);
    }
    return {};
}

// Applies only in replica-set topologies, and only to a non-primary read preference that sets
// max_staleness. The least allowed value is the larger of 90 s and the heartbeat plus 10 s: a 10 s
// heartbeat gives 90 s, and a 100 s heartbeat gives 110 s.
error::Result<void> check_max_staleness(const TopologyDescription& topology,
                                        const SelectionCriteria& criteria) {
    if (topology.topology_type != TopologyType::ReplicaSetNoPrimary &&
        topology.topology_type != TopologyType::ReplicaSetWithPrimary) {
        return {};
    }
    const ReadPreference* rp = criteria.read_preference();
    if (rp == nullptr || rp->is_primary() || !rp->options() || !rp->options()->max_staleness)
        return {};
    const Duration h = topology.heartbeat_freq.value_or(DEFAULT_HEARTBEAT_FREQUENCY);
    const Duration least = std::max(MIN_MAX_STALENESS, h + IDLE_WRITE_PERIOD);
    if (*rp->options()->max_staleness < least) {
        const std::uint64_t h_secs = h.as_secs();
        // The message counts whole seconds and adds 10 only when that cannot wrap around.
        const std::uint64_t plus_ten =
            h_secs > std::numeric_limits<std::uint64_t>::max() - 10 ? h_secs : h_secs + 10;
        return common::err(Error::invalid_argument(
            fmt::format("invalid max_staleness value: must be at least {} seconds",
                        std::max<std::uint64_t>(MIN_MAX_STALENESS.as_secs(), plus_ten))));
    }
    return {};
}

std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

}  // namespace

// Counts the operation at once, so any selection made while this one lives sees it in
// operation_count.
SelectedServer::SelectedServer(std::shared_ptr<Server> server) : server_(std::move(server)) {
    server_->operation_count.fetch_add(1);
}

// Releases the held server first, so its count drops before the other's server is taken, and
// self-assignment changes nothing. The defaulted move constructor leaves the source empty, so the
// source's destructor does not decrement.
SelectedServer& SelectedServer::operator=(SelectedServer&& other) noexcept {
    if (this != &other) {
        release();
        server_ = std::move(other.server_);
    }
    return *this;
}

SelectedServer::~SelectedServer() {
    release();
}

// A second call finds no server and does nothing.
void SelectedServer::release() noexcept {
    if (server_) {
        server_->operation_count.fetch_sub(1);
        server_.reset();
    }
}

SelectionRng::SelectionRng() {
    unsigned char seed[32];
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called
    // until all 32 bytes are filled. Any other error aborts.
    while (filled < sizeof seed) {
        const ssize_t got = getrandom(seed + filled, sizeof seed - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::abort();  // no entropy: nothing sensible can go on
        }
        filled += static_cast<std::size_t>(got);
    }
    std::memcpy(state_, seed, sizeof seed);
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0)
        state_[0] = 1;  // the one state the generator cannot leave
}

// xoshiro256**.
SelectionRng::result_type SelectionRng::operator()() noexcept {
    // The output comes from the state before it is advanced.
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

// Without read preference options this is only the type filter. A zero max_staleness turns off the
// staleness filter, and tag sets are skipped when the list is empty or staleness left no
// candidates.
DescriptionList filter_servers_with_read_preference(const TopologyDescription& topology,
                                                    const DescriptionList& servers,
                                                    std::initializer_list<ServerType> types,
                                                    const ReadPreference& rp) {
    DescriptionList candidates = of_type(servers, types);
    const auto& options = rp.options();
    if (!options)
        return candidates;
    if (options->max_staleness && *options->max_staleness != Duration())
        filter_by_max_staleness(topology, candidates, *options->max_staleness);
    if (options->tag_sets && !options->tag_sets->empty() && !candidates.empty())
        filter_by_tag_sets(candidates, *options->tag_sets);
    return candidates;
}

DescriptionList filter_servers_by_selection_criteria_inner(const TopologyDescription& topology,
                                                           const SelectionCriteria& criteria,
                                                           const AddressSet* deprioritized) {
    // Deprioritized servers are dropped before any other filter.
    DescriptionList servers;
    servers.reserve(topology.servers().size());
    for (const auto& [address, d] : topology.servers()) {
        if (deprioritized == nullptr || !deprioritized->contains(address))
            servers.push_back(d.get());
    }
    // A predicate replaces the read preference. Outside a Single topology only data-bearing
    // servers are offered to it, and the topology type plays no other part.
    if (const auto* predicate = criteria.predicate()) {
        std::erase_if(servers, [&](const ServerDescription* d) {
            const bool eligible =
                topology.topology_type == TopologyType::Single || is_data_bearing(d->server_type());
            return !eligible || !(*predicate)(ServerInfo(*d));
        });
        return servers;
    }
    // Requires criteria without a predicate to carry a read preference.
    const ReadPreference& rp = *criteria.read_preference();
    switch (topology.topology_type) {
        case TopologyType::Unknown:
            return {};
        case TopologyType::Single:
        case TopologyType::LoadBalanced:
            return servers;
        case TopologyType::Sharded:
            // In a sharded topology the read preference plays no part, and every Vantus server
            // qualifies.
            return of_type(servers, {ServerType::Vantus});
        case TopologyType::ReplicaSetNoPrimary:
        case TopologyType::ReplicaSetWithPrimary:
            return filter_in_replica_set(topology, servers, rp);
    }
    return {};
}

// Keeps servers whose average round trip is at most the fastest plus local_threshold. With a 5 ms
// fastest and a 15 ms threshold, a 20 ms server stays and a 21 ms one goes. Servers without an
// average survive only as load balancers, and when no server has an average only load balancers
// are kept.
void apply_latency_window(const TopologyDescription& topology, DescriptionList& servers) {
    std::optional<Duration> fastest;
    for (const ServerDescription* d : servers) {
        if (d->average_rtt())
            fastest = fastest ? std::min(*fastest, *d->average_rtt()) : *d->average_rtt();
    }
    if (!fastest) {
        std::erase_if(servers, [](const ServerDescription* d) {
            return d->server_type() != ServerType::LoadBalancer;
        });
        return;
    }
    const Duration limit = *fastest + topology.local_threshold.value_or(DEFAULT_LOCAL_THRESHOLD);
    std::erase_if(servers, [&](const ServerDescription* d) {
        if (d->average_rtt())
            return *d->average_rtt() > limit;
        return d->server_type() != ServerType::LoadBalancer;
    });
}

error::Result<std::optional<SelectedServer>> attempt_to_select_server(
    const SelectionCriteria& criteria, const TopologyDescription& topology,
    const ServerMap& servers, const AddressSet* deprioritized) {
    if (topology.compatibility_error) {
        return common::err(Error(error::ErrorKind::ServerSelection{*topology.compatibility_error}));
    }
    QV_TRY(check_max_staleness(topology, criteria));

    // If deprioritization leaves nothing, the pass runs again over all servers, so deprioritized
    // servers remain a last resort.
    DescriptionList suitable =
        filter_servers_by_selection_criteria_inner(topology, criteria, deprioritized);
    if (suitable.empty() && deprioritized != nullptr && !deprioritized->empty())
        suitable = filter_servers_by_selection_criteria_inner(topology, criteria, nullptr);
    apply_latency_window(topology, suitable);

    // Descriptions without a Server in the map are skipped. If none are left, the result is an
    // empty optional, not an error.
    std::vector<const std::shared_ptr<Server>*> live;
    live.reserve(suitable.size());
    for (const ServerDescription* d : suitable) {
        const auto it = servers.find(d->address());
        if (it != servers.end())
            live.push_back(&it->second);
    }
    if (live.empty())
        return std::optional<SelectedServer>();

    std::size_t chosen = 0;
    // Two distinct candidates are drawn uniformly: the second draw has one fewer value and skips
    // over the first. Example with 3 candidates: first is 1, and a second draw of 1 becomes 2. The
    // one with fewer operations in flight wins and ties go to the first; a lone candidate is taken
    // without drawing.
    if (live.size() >= 2) {
        SelectionRng rng;
        std::uniform_int_distribution<std::size_t> first_pick(0, live.size() - 1);
        const std::size_t first = first_pick(rng);
        std::uniform_int_distribution<std::size_t> second_pick(0, live.size() - 2);
        std::size_t second = second_pick(rng);
        if (second >= first)
            ++second;
        chosen = (*live[second])->operation_count.load() < (*live[first])->operation_count.load()
                     ? second
                     : first;
    }
    return std::optional<SelectedServer>(SelectedServer(*live[chosen]));
}

}  // namespace vantudb::sdam
