/*
 * Runs the monitoring loop for one server. Each pass sends a hello over the monitor's own
 * connection and hands the reply, or the error, to the topology updater. perform_hello races that
 * attempt against a cancellation and a time limit. It also emits heartbeat events and feeds
 * round-trip samples into rtt_. On any failure it drops the connection, the average and the
 * topology version, so the next check starts fresh. When the server is streaming and the check
 * succeeded, the loop goes straight to the next check; otherwise it waits for the heartbeat
 * interval or a check request. The round-trip task stays pending until streaming first begins.
 */
#include "vantudb/sdam/monitor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "vantudb/cmap/establish/metadata.hpp"
#include "vantudb/hello/hello.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::sdam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using client::options::ServerMonitoringMode;

namespace {

using Clock = std::chrono::steady_clock;

Error internal(std::string message) {
    return Error(error::ErrorKind::Internal{std::move(message)});
}

// The reply as the heartbeat-succeeded event shows it: never the speculative login.
bson::Document event_reply(const HelloReply& reply) {
    auto document = reply.raw_command_response.to_document();
    if (!document) {
        bson::Document failed;
        failed.insert("deserialization error", bson::Value(document.error().to_string()));
        return failed;
    }
    bson::Document out = std::move(document).value();
    out.remove("speculativeAuthenticate");
    return out;
}

}  // namespace

bool streaming_allowed(const ClientOptions& options) {
    // An unset mode is treated the same as Auto.
    switch (options.server_monitoring_mode.value_or(ServerMonitoringMode::Auto)) {
        case ServerMonitoringMode::Stream:
            return true;
        case ServerMonitoringMode::Poll:
            return false;
        case ServerMonitoringMode::Auto:
            break;
    }
    // Auto streams unless a function-as-a-service environment is detected.
    return !cmap::establish::handshake::detect_faas_environment(
                cmap::establish::handshake::Environment::system())
                .has_value();
}

Monitor::Monitor(MonitorStart start, cmap::establish::ConnectionEstablisher establisher,
                 MonitoringTimings timings)
    : address_(std::move(start.address)),
      establisher_(std::move(establisher)),
      updater_(std::move(start.updater)),
      watcher_(std::move(start.watcher)),
      emitter_(std::move(start.emitter)),
      options_(*start.options),
      rtt_([&] {
          // This lambda reads address_, establisher_, options_ and watcher_, which are declared,
          // and so built, before rtt_. It reads start.shutdown, which shutdown_ only moves from
          // later. It fills pending_rtt_monitor_, which is declared just before rtt_, so the
          // assignment lands in a member that already exists.
          auto [handle, monitor] =
              rtt_monitor_pair(address_, establisher_, options_, watcher_, start.shutdown);
          pending_rtt_monitor_ = std::move(monitor);
          return std::move(handle);
      }()),
      requests_(std::move(start.receiver)),
      allow_streaming_(streaming_allowed(options_)),
      shutdown_(std::move(start.shutdown)),
      timings_(timings),
      heartbeat_frequency_(heartbeat_frequency(options_)) {}

void Monitor::start(MonitorStart start, cmap::establish::ConnectionEstablisher establisher,
                    MonitoringTimings timings) {
    // The tracker is copied out before start is moved into the new Monitor, so it is never read
    // from a moved-from object.
    const common::async::TaskTracker tracker = start.shutdown.tracker;
    spawn_tracked(tracker, execute(std::make_unique<Monitor>(std::move(start),
                                                             std::move(establisher), timings)));
}

void Monitor::emit(SdamEvent event) const {
    if (emitter_)
        (void)emitter_->emit(std::move(event));  // delivery is not awaited
}

asio::awaitable<void> Monitor::execute(std::unique_ptr<Monitor> self) {
    // The monitor lives as long as some handle to it is still alive; execute owns the Monitor,
    // which is freed when this coroutine ends.
    while (self->requests_.handle_listener.is_alive()) {
        const bool success = co_await self->check_server();
        // A topology version from the last reply is what switches the loop to streaming, provided
        // the options allow it.
        const bool streaming = self->topology_version_.has_value() && self->allow_streaming_;
        // The pending monitor is moved out the first time, so the round-trip task is spawned at
        // most once.
        if (streaming && self->pending_rtt_monitor_) {
            // Streamed checks measure nothing; the round-trip task takes over.
            const common::async::TaskTracker tracker = self->shutdown_.tracker;
            spawn_tracked(tracker, RttMonitor::execute(std::move(self->pending_rtt_monitor_)));
        }
        // While streaming, the next reply arrives unasked, so there is no wait between checks.
        if (streaming && success)
            continue;
        co_await self->wait_for_check_request(self->timings_.min_heartbeat_frequency,
                                              self->heartbeat_frequency_.to_chrono());
        // A cancellation sent while no check ran is not for the next check.
        self->requests_.cancellation_receiver.mark_unchanged();
    }
}

asio::awaitable<bool> Monitor::check_server() {
    HelloResult result = co_await perform_hello();
    // The retry happens only on a network error, and only when the watcher does not list the
    // server as Unknown. The first error is reported before the retry. If the retry fails, that
    // error is reported again further down.
    if (const Error* e = std::get_if<Error>(&result);
        e != nullptr && e->is_network_error() &&
        watcher_.server_type(address_) != ServerType::Unknown) {
        // A server that was available gets one immediate second chance.
        Error first = *e;
        co_await handle_error(std::move(first));
        result = co_await perform_hello();
    }
    if (auto* reply = std::get_if<HelloReply>(&result)) {
        // With no samples yet, the description gets MAX_DURATION as its round-trip time.
        const Duration average = rtt_.average_rtt().value_or(MAX_DURATION);
        ServerDescription description =
            ServerDescription::from_hello_reply(address_, std::move(*reply), average);
        co_await updater_.update(std::move(description));
        co_return true;
    }
    if (auto* e = std::get_if<Error>(&result)) {
        Error failed = std::move(*e);
        co_await handle_error(std::move(failed));
    }
    co_return false;
}

asio::awaitable<bool> Monitor::handle_error(Error error) {
    co_return co_await updater_.handle_monitor_error(address_, std::move(error));
}

asio::awaitable<Monitor::HelloResult> Monitor::perform_hello() {
    // A fresh id is drawn only when a new connection is about to be made; an open connection keeps
    // its own id.
    const std::uint32_t driver_connection_id =
        connection_ ? connection_->id : NEXT_MONITORING_CONNECTION_ID.fetch_add(1);
    const auto server_connection_id = [this] {
        return connection_ ? connection_->server_id : std::optional<std::int64_t>();
    };
    // A hello is awaited exactly when it will carry a topology version, as attempt_hello decides.
    const bool awaited = topology_version_.has_value() && allow_streaming_;
    if (emitter_) {
        emit(SdamEvent{SdamEvent::ServerHeartbeatStarted{address_, awaited, driver_connection_id,
                                                         server_connection_id()}});
    }

    // An awaited hello may be held by the server for up to heartbeat_frequency_. For example, a 10
    // s heartbeat plus a 10 s connect limit gives 20 s before the timeout fires.
    std::optional<Duration> limit = connect_time_limit(options_);
    if (limit && topology_version_)
        limit = heartbeat_frequency_ + *limit;

    const Clock::time_point start = Clock::now();
    // The || race finishes with whichever branch completes first and cancels the others. Index 0
    // is the hello outcome, index 1 a cancellation reason, and index 2 the limit expiring.
    auto raced = co_await (attempt_hello(driver_connection_id) || wait_for_cancellation() ||
                           sleep_for_limit(limit));
    // Clamped so the reported duration is never negative.
    const auto duration = std::max(Clock::now() - start, Clock::duration::zero());

    // Every case of the switch overwrites this value.
    HelloResult result = internal("unreachable");
    switch (raced.index()) {
        case 0: {
            auto attempt = std::get<0>(std::move(raced));
            if (attempt)
                result = std::move(attempt).value();
            else
                result = std::move(attempt).error();
            break;
        }
        case 1:
            result = Cancelled{std::get<1>(std::move(raced))};
            break;
        default:
            result = runtime::io::timeout_error();
            break;
    }

    if (auto* reply = std::get_if<HelloReply>(&result)) {
        // Awaited replies are held by the server, so their time says nothing about round-trip
        // latency.
        if (!awaited)
            rtt_.add_sample(Duration::from_chrono(duration));
        if (emitter_) {
            emit(SdamEvent{SdamEvent::ServerHeartbeatSucceeded{
                duration, event_reply(*reply), address_, awaited, driver_connection_id,
                server_connection_id()}});
        }
        // A reply without a topology version resets this, which turns streaming off again.
        topology_version_ = reply->command_response.topology_version;
        co_return result;
    }
    if (emitter_) {
        const Error* e = std::get_if<Error>(&result);
        // A cancellation is reported through the error it carries.
        Error failure = e != nullptr ? *e : std::get<Cancelled>(result).error;
        emit(SdamEvent{SdamEvent::ServerHeartbeatFailed{duration, std::move(failure), address_,
                                                        awaited, driver_connection_id,
                                                        server_connection_id()}});
    }
    // The next check starts over on a new connection.
    connection_.reset();
    rtt_.reset_average_rtt();
    topology_version_.reset();
    co_return result;
}

asio::awaitable<error::Result<HelloReply>> Monitor::attempt_hello(std::uint32_t connection_id) {
    // The handshake time counts as a round-trip sample, and the handshake's own reply serves as
    // the result of this check.
    if (!connection_) {
        const Clock::time_point start = Clock::now();
        auto established =
            co_await establisher_.establish_monitoring_connection(address_, connection_id);
        if (!established)
            co_return common::err(std::move(established).error());
        rtt_.add_sample(Duration::from_chrono(Clock::now() - start));
        auto [connection, reply] = std::move(established).value();
        connection_.emplace(std::move(connection));
        co_return std::move(reply);
    }
    // Set on a streaming connection, where the previous reply announced more to come.
    if (connection_->more_to_come) {
        // The server streams: its next reply comes unasked.
        auto raw = co_await connection_->receive_message();
        if (!raw)
            co_return common::err(std::move(raw).error());
        co_return hello::into_hello_reply(std::move(raw).value());
    }
    auto description = connection_->stream_description();
    if (!description)
        co_return common::err(std::move(description).error());
    std::optional<std::pair<TopologyVersion, Duration>> awaitable;
    // The awaitable form of hello is sent only with streaming allowed and a known version;
    // otherwise this is a plain hello.
    if (allow_streaming_ && topology_version_)
        awaitable.emplace(*topology_version_, heartbeat_frequency_);
    cmap::conn::Command command =
        hello::hello_command(options_.server_api, options_.load_balanced.value_or(false),
                             (*description)->hello_ok, awaitable);
    co_return co_await hello::run_hello(*connection_, std::move(command), nullptr);
}

asio::awaitable<Error> Monitor::wait_for_cancellation() {
    auto changed = co_await requests_.cancellation_receiver.changed();
    Error reason = internal("server closed");
    // The "server closed" reason is kept when the new value holds no Error.
    if (!changed.ok() && changed.error() == common::async::RecvError::cancelled)
        co_return reason;  // the check ended first; nothing was taken
    if (changed.ok()) {
        auto value = requests_.cancellation_receiver.borrow();
        if (const Error* e = std::get_if<Error>(&value->value))
            reason = *e;
    }
    // Requests that came during the cancelled check are answered by this outcome.
    requests_.individual_check_request_receiver.mark_unchanged();
    co_return reason;
}

asio::awaitable<void> Monitor::wait_for_check_request(std::chrono::nanoseconds delay,
                                                      std::chrono::nanoseconds timeout) {
    const auto executor = co_await asio::this_coro::executor;
    const Clock::time_point deadline = common::async::saturating_deadline(timeout);
    const Clock::time_point delay_end = common::async::saturating_deadline(delay);
    bool delay_passed = false;
    // A random starting index keeps ready branches from being picked in a fixed order. The branch
    // indices used below are 0 shutdown, 1 individual request, 2 all handles dropped, 3 heartbeat
    // deadline, 4 end of the minimum delay, 5 topology request.
    SelectionRng rng;
    for (;;) {
        auto chosen = co_await common::async::select_from(
            static_cast<std::size_t>(rng() % 6), shutdown_.token.cancelled_branch(),
            requests_.individual_check_request_receiver.changed_branch(),
            requests_.handle_listener.all_handles_dropped_branch(),
            common::async::Deadline(executor, deadline),
            common::async::when(!delay_passed, common::async::Deadline(executor, delay_end)),
            common::async::when(delay_passed,
                                requests_.topology_check_request_receiver.changed_branch()));
        // A failed select ends the wait, and the loop then checks again whether handles are alive.
        if (!chosen)
            co_return;
        switch (chosen->index()) {
            case 4:
                delay_passed = true;
                // A topology-wide request that arrived during the minimum delay is answered as
                // soon as the delay ends.
                if (*requests_.topology_check_request_receiver.borrow() > 0)
                    co_return;
                break;
            case 5:
                // Topology requests are only listened for after the delay, so they cannot force
                // checks closer together than min_heartbeat_frequency.
                if (!std::get<5>(*chosen).ok() ||
                    *requests_.topology_check_request_receiver.borrow() > 0)
                    co_return;
                break;
            // Shutdown, an individual request, dropped handles or the heartbeat deadline each end
            // the wait at once.
            default:
                co_return;
        }
    }
}

}  // namespace vantudb::sdam
