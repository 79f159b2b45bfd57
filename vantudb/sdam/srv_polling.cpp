/*
 * Runs the SRV poller as one coroutine that owns its monitor. Each pass sleeps for the larger of
 * the current poll interval and the minimum rescan interval, then checks through the watcher that
 * the topology is sharded or unknown. It then resolves the SRV name, checks the type again, and
 * hands the resulting address set to the updater. The resolver is built on the first lookup and
 * kept for later ones. A failed build, a failed answer or an empty answer makes the next wait one
 * heartbeat long instead of the records' TTL, and the loop ends once the watcher no longer reports
 * the topology alive.
 */
#include "vantudb/sdam/srv_polling.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/select.hpp"
#include "vantudb/sdam/rtt_monitor.hpp"

namespace vantudb::sdam {

namespace asio = boost::asio;

// The first wait is the seed record's minimum TTL. The options are copied out of the pointer into
// a member, so the poller keeps its own copy after `start` returns.
SrvPollingMonitor::SrvPollingMonitor(SrvPollerStart start,
                                     std::chrono::nanoseconds min_rescan_interval)
    : srv_host_name_(std::move(start.srv_info.hostname)),
      poll_interval_(start.srv_info.min_ttl),
      updater_(std::move(start.updater)),
      watcher_(std::move(start.watcher)),
      options_(*start.options),
      min_rescan_interval_(min_rescan_interval) {}

void SrvPollingMonitor::start(SrvPollerStart start, std::chrono::nanoseconds min_rescan_interval) {
    // The tracker is copied out before the argument list below moves `start` into the monitor, so
    // it never depends on the order in which arguments are evaluated.
    const common::async::TaskTracker tracker = start.shutdown.tracker;
    spawn_tracked(tracker, execute(std::make_unique<SrvPollingMonitor>(std::move(start),
                                                                       min_rescan_interval)));
}

bool SrvPollingMonitor::polls_now() const {
    const TopologyType type = watcher_.topology_type();
    // Unknown is polled as well, so a topology whose type is not yet settled still follows the
    // record.
    return type == TopologyType::Sharded || type == TopologyType::Unknown;
}

asio::awaitable<void> SrvPollingMonitor::execute(std::unique_ptr<SrvPollingMonitor> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (self->watcher_.is_alive()) {
        const std::chrono::nanoseconds interval =
            std::max(self->poll_interval_.to_chrono(), self->min_rescan_interval_);
        timer.expires_at(common::async::saturating_deadline(interval));
        co_await timer.async_wait(asio::use_awaitable);
        // The wait still happens while the topology has another type, and only the lookup is
        // skipped, so the type is rechecked once per interval.
        if (!self->polls_now())
            continue;
        auto lookup = co_await self->lookup_hosts();
        // A topology that left the polled types meanwhile does not get this answer.
        if (!self->polls_now())
            continue;
        co_await self->update_hosts(std::move(lookup));
    }
}

// A creation error is returned without storing anything, so the next lookup tries to build the
// resolver again.
error::Result<const srv::SrvResolver*> SrvPollingMonitor::get_or_create_srv_resolver() {
    if (!resolver_) {
        auto created =
            srv::SrvResolver::create(options_.resolver_config, options_.srv_service_name);
        if (!created)
            return common::err(std::move(created).error());
        resolver_.emplace(std::move(created).value());
    }
    return &*resolver_;
}

asio::awaitable<error::Result<srv::LookupHosts>> SrvPollingMonitor::lookup_hosts() {
    auto resolver = get_or_create_srv_resolver();
    if (!resolver)
        co_return common::err(std::move(resolver).error());
    co_return co_await resolver.value()->get_srv_hosts(srv_host_name_, srv::DomainMismatch::Skip);
}

asio::awaitable<void> SrvPollingMonitor::update_hosts(error::Result<srv::LookupHosts> lookup) {
    if (!lookup || lookup.value().hosts.empty()) {
        // Failures are not reported; the next lookup comes a heartbeat later.
        poll_interval_ = heartbeat_frequency(options_);
        co_return;
    }
    // A good answer sets the wait back to its records' smallest TTL, which also undoes any earlier
    // fall-back to the heartbeat.
    poll_interval_ = lookup.value().min_ttl;
    AddressSet hosts(lookup.value().hosts.begin(), lookup.value().hosts.end());
    // The coroutine waits for the updater to take the whole host set before the loop starts its
    // next wait.
    co_await updater_.sync_hosts(std::move(hosts));
}

}  // namespace vantudb::sdam
