/*
 * Implements select_server as a loop of passes. Each pass reads the latest topology snapshot, lets
 * the request's override replace the criteria for that snapshot only, and tries to pick a server
 * while avoiding the deprioritized set. A found server is returned together with the criteria that
 * picked it, and a pass error ends the call at once. An empty pass asks for an immediate check,
 * then waits for a topology update within the time left; timed_out builds the error when that time
 * runs out.
 */
#include "vantudb/executor/selection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/debug.hpp"

namespace vantudb::client::executor {

namespace {

using selection_criteria::ReadPreference;
using selection_criteria::SelectionCriteria;

// A deadline far beyond any selection keeps the timer arithmetic in range.
constexpr std::chrono::nanoseconds LONGEST_WAIT = std::chrono::hours(24 * 365);

// The message names the criteria only when some server in the snapshot is available, because then
// the criteria are why nothing matched. It always names the request's criteria, never an
// override's replacement.
error::Error timed_out(const sdam::TopologyDescription& description,
                       const SelectionCriteria& criteria) {
    const auto& servers = description.servers();
    // Availability is judged from each server's type alone, through sdam::is_available.
    const bool any_available = std::any_of(servers.begin(), servers.end(), [](const auto& entry) {
        return sdam::is_available(entry.second->server_type());
    });
    std::string message =
        any_available ? fmt::format(
                            "Server selection timeout: None of the available servers suitable for "
                            "criteria {}. Topology: {}",
                            common::debug_string(criteria), description.to_string())
                      : fmt::format("Server selection timeout: No available servers. Topology: {}",
                                    description.to_string());
    return error::Error(error::ErrorKind::ServerSelection{std::move(message)});
}

}  // namespace

boost::asio::awaitable<error::Result<Selection>> select_server(
    const sdam::TopologyWatcher& client_watcher, SelectionRequest request) {
    // A request without criteria selects the primary. The request is owned by value, so its
    // criteria can be moved out.
    const SelectionCriteria criteria = request.criteria
                                           ? std::move(*request.criteria)
                                           : SelectionCriteria(ReadPreference::primary());
    // Taken before the first pass, so the time-out covers every pass and wait of the call.
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds timeout =
        request.timeout.value_or(DEFAULT_SERVER_SELECTION_TIMEOUT).to_chrono();
    // Its destructor gives back a check request still held, whichever way the call ends.
    sdam::TopologyWatcher watcher(client_watcher);

    while (true) {
        // Each pass re-reads the snapshot, so servers found by the monitors since the last pass
        // are considered.
        const sdam::TopologyState state = watcher.observe_latest();
        const sdam::TopologyDescription& description = state.description();
        std::optional<SelectionCriteria> replacement;
        // An empty std::function is skipped, because calling one would throw.
        if (request.override_criteria) {
            replacement = request.override_criteria(criteria, description);
        }
        const SelectionCriteria& effective = replacement ? *replacement : criteria;
        auto pass = sdam::attempt_to_select_server(effective, description, state.servers(),
                                                   request.deprioritized);
        // A pass's own error is returned without waiting, so it is never retried until the
        // time-out.
        if (!pass) {
            co_return common::err(std::move(pass).error());
        }
        if (pass.value()) {
            // The pair carries the effective criteria, so the caller sees an override's
            // replacement when one applied.
            co_return Selection(std::move(*pass.value()), effective);
        }

        // The check is requested before the time test, so it is asked for even on the pass that
        // then times out.
        watcher.request_immediate_check();
        // Clamped at zero so elapsed is never negative.
        const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                      std::chrono::steady_clock::duration(0));
        // Equality already times out: with the default 30 s and exactly 30 s elapsed, the error is
        // returned.
        if (elapsed >= timeout) {
            co_return common::err(timed_out(description, criteria));
        }
        // For example, a 30 s time-out with 12 s elapsed waits at most 18 s. LONGEST_WAIT caps
        // only time-outs longer than a year.
        const auto remaining = std::min<std::chrono::nanoseconds>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed), LONGEST_WAIT);
        // A false result ends the call with the time-out error, with no further pass over the
        // snapshot.
        if (!co_await watcher.wait_for_update(remaining)) {
            co_return common::err(timed_out(description, criteria));
        }
    }
}

}  // namespace vantudb::client::executor
