#pragma once
// The fields an attempt adds to the command an operation built: the session's (identifier,
// transaction number, read-concern times, transaction flags, recovery token) and the cluster
// time. The read preference and the server API are added beside these; pinning a transaction
// is the attempt's own step.

#include <optional>

#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/session/client_session.hpp"

namespace vantudb::client::executor {

struct SessionFieldsInput {
    bool supports_sessions = true;
    bool supports_read_concern = false;
    std::optional<std::int64_t> txn_number;
    bool is_sharded = false;  // the connection's server is a router
    std::optional<std::int32_t> max_wire_version;
    session::Instant now;
};

// Steps 4 and 6 of an attempt, for a session in the slot: concerns dropped inside a
// transaction, then the session's fields by its options and transaction state, and its last
// use set. A caller's (explicit) session with an operation that has no session support is
// refused; an implicit one is simply left off.
error::Result<void> add_session_fields(cmap::conn::command::Command& command,
                                       session::ClientSession& session,
                                       const SessionFieldsInput& input);

// The cluster time sent: the topology's unless the session's is newer.
void add_cluster_time(cmap::conn::command::Command& command, const session::ClientSession* session,
                      const std::optional<session::cluster_time::ClusterTime>& topology);

}  // namespace vantudb::client::executor
