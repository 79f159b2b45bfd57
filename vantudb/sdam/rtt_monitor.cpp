/*
 * Keeps a per-server round-trip average in a watch channel. rtt_monitor_pair makes one sender that
 * the handle and the monitor task share, and the handle keeps the receiver. The task's execute
 * loop races one sample against the connect limit and folds the elapsed time into the average on
 * success. On failure or timeout it drops its connection, and then it waits a heartbeat period or
 * until shutdown. The handle can also add samples or clear the average through the same sender.
 */
#include "vantudb/sdam/rtt_monitor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/select.hpp"
#include "vantudb/hello/hello.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::sdam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Duration heartbeat_frequency(const ClientOptions& options) {
    return options.heartbeat_freq.value_or(DEFAULT_HEARTBEAT_FREQUENCY);
}

// A zero connect timeout means no limit, so sleep_for_limit never fires and a sample may take as
// long as it needs.
std::optional<Duration> connect_time_limit(const ClientOptions& options) {
    const Duration timeout = options.connect_timeout.value_or(DEFAULT_CONNECT_TIMEOUT);
    if (timeout == Duration())
        return std::nullopt;
    return timeout;
}

// Works in whole nanoseconds in 128 bits so the weighted sum cannot overflow, and each fifth is
// truncated. Example: an average of 100 ms and a sample of 200 ms give 80 ms + 40 ms = 120 ms.
Duration fold_rtt_sample(std::optional<Duration> average, Duration sample) {
    if (!average)
        return sample;
    constexpr unsigned __int128 NANOS = 1'000'000'000;
    const auto nanos = [&](Duration d) {
        return static_cast<unsigned __int128>(d.as_secs()) * NANOS + d.subsec_nanos();
    };
    const unsigned __int128 folded = nanos(*average) * 4 / 5 + nanos(sample) / 5;
    // Four fifths of one duration and a fifth of another never exceed the larger of the two.
    return Duration(static_cast<std::uint64_t>(folded / NANOS),
                    static_cast<std::uint32_t>(folded % NANOS));
}

void RttMonitorHandle::add_sample(Duration sample) const {
    sender_->send_modify(
        [sample](RttInfo& info) { info.average = fold_rtt_sample(info.average, sample); });
}

void RttMonitorHandle::reset_average_rtt() const {
    sender_->send_modify([](RttInfo& info) { info.average.reset(); });
}

// Without a limit the timer waits until the maximum time point, so only the other branch of a race
// can end it.
asio::awaitable<void> sleep_for_limit(std::optional<Duration> limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(limit ? common::async::saturating_deadline(limit->to_chrono())
                           : asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

std::pair<RttMonitorHandle, std::unique_ptr<RttMonitor>> rtt_monitor_pair(
    const ServerAddress& address, const cmap::establish::ConnectionEstablisher& establisher,
    const ClientOptions& options, const TopologyWatcher& watcher,
    const TopologyShutdown& shutdown) {
    auto [sender, receiver] = common::async::watch(RttInfo{});
    auto shared = std::make_shared<common::async::WatchSender<RttInfo>>(std::move(sender));
    return {RttMonitorHandle(std::move(receiver), shared),
            std::make_unique<RttMonitor>(address, establisher, options, watcher, shared, shutdown)};
}

// The first call, and the first call after a failure, only establish the connection and report
// success, so the time spent connecting is what that round folds in. Later calls time one hello.
asio::awaitable<error::Result<void>> RttMonitor::sample_once() {
    if (!connection_) {
        const std::uint32_t id = NEXT_MONITORING_CONNECTION_ID.fetch_add(1);
        auto established = co_await establisher_.establish_monitoring_connection(address_, id);
        if (!established)
            co_return common::err(std::move(established).error());
        connection_.emplace(std::move(established).value().first);
        co_return error::Result<void>();
    }
    auto description = connection_->stream_description();
    if (!description)
        co_return common::err(std::move(description).error());
    cmap::conn::Command command =
        hello::hello_command(options_.server_api, options_.load_balanced.value_or(false),
                             (*description)->hello_ok, std::nullopt);
    // Any reply counts: only the time it took matters.
    auto reply = co_await connection_->send_message(std::move(command));
    if (!reply)
        co_return common::err(std::move(reply).error());
    co_return error::Result<void>();
}

asio::awaitable<void> RttMonitor::execute(std::unique_ptr<RttMonitor> self) {
    const std::optional<Duration> limit = connect_time_limit(self->options_);
    const std::chrono::nanoseconds period = heartbeat_frequency(self->options_).to_chrono();
    const auto executor = co_await asio::this_coro::executor;
    // The loop stops once the watcher reports the topology dead or no receiver is left, which
    // happens when the handle from rtt_monitor_pair is gone.
    while (self->watcher_.is_alive() && self->sender_->receiver_count() > 0) {
        const auto start = std::chrono::steady_clock::now();
        // Whichever branch finishes first cancels the other. Index 0 is the sample, so a timeout
        // or a failed sample leaves the connection to be established again next round.
        auto outcome = co_await (self->sample_once() || sleep_for_limit(limit));
        const bool sampled = outcome.index() == 0 && std::get<0>(outcome).ok();
        if (sampled) {
            const Duration sample = Duration::from_chrono(std::chrono::steady_clock::now() - start);
            self->sender_->send_modify(
                [sample](RttInfo& info) { info.average = fold_rtt_sample(info.average, sample); });
        } else {
            self->connection_.reset();
        }
        // The period counts from the end of the sample. Shutdown's cancellation ends the wait
        // early so the loop condition is checked again at once.
        auto waited = co_await common::async::select_biased(
            self->shutdown_.token.cancelled_branch(),
            common::async::Deadline(executor, common::async::saturating_deadline(period)));
        (void)waited;
    }
}

}  // namespace vantudb::sdam
