#pragma once
// Server selection for one operation: passes over the latest topology snapshot until a
// suitable server appears or the client's selection time-out has passed since the call began.
//
// A pass that finds nothing asks the monitors to check their servers at once (the watcher
// holds one unit of the topology's check-request count until it sees a change); the call's
// own watcher gives that unit back however the call ends, including when its coroutine is
// destroyed while it waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "vantudb/error/error.hpp"
#include "vantudb/sdam/selection.hpp"
#include "vantudb/sdam/topology.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::client::executor {

inline constexpr Duration DEFAULT_SERVER_SELECTION_TIMEOUT = Duration::from_secs(30);

// The operation's replacement for the criteria in force, for one snapshot; none keeps them.
using CriteriaOverride = std::function<std::optional<selection_criteria::SelectionCriteria>(
    const selection_criteria::SelectionCriteria&, const sdam::TopologyDescription&)>;

struct SelectionRequest {
    std::optional<selection_criteria::SelectionCriteria> criteria;  // none: primary
    const sdam::AddressSet* deprioritized = nullptr;
    CriteriaOverride override_criteria;  // may be empty
    std::optional<Duration> timeout;     // none: 30 seconds
};

using Selection = std::pair<sdam::SelectedServer, selection_criteria::SelectionCriteria>;

// The selected server with the effective criteria, a pass's own error at once, or the
// ServerSelection time-out error.
boost::asio::awaitable<error::Result<Selection>> select_server(
    const sdam::TopologyWatcher& client_watcher, SelectionRequest request);

}  // namespace vantudb::client::executor
